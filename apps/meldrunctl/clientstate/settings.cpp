// Config, settings.json and ca.pem.
#include <cerrno>

#include "clientstate/config.h"
#include "base/json/json.h"
#include "base/file.h"
#include "base/hostport.h"

namespace base::json {
template <>
struct RecordFields<attach::Settings> {
  static constexpr auto Get() {
    return Fields("Settings", Field("console", &attach::Settings::Console),
                  Field("server_name", &attach::Settings::ServerName, kOmitEmpty));
  }
};
}  // namespace base::json

namespace attach {

using base::JoinPath;

namespace {

// hostOf is the host of "host:port" or "[host]:port" as a dialer reads
// them, with no bracket left in the host or the port.
bool hostOf(const std::string& addr, std::string* host) {
  auto hp = base::SplitHostPort(addr);
  if (!hp.ok()) return false;
  if (hp->first.find_first_of("[]") != std::string::npos) return false;
  if (hp->second.find_first_of("[]") != std::string::npos) return false;
  *host = std::move(hp->first);
  return true;
}

}  // namespace

std::string serverName(const Config& cfg) {
  if (!cfg.ServerName.empty()) return cfg.ServerName;
  std::string host;
  if (hostOf(cfg.ControlAddr, &host)) return host;
  return cfg.ControlAddr;
}

base::Status LoadSettings(Config& cfg) {
  auto text = base::ReadFile(JoinPath(cfg.StateDir, kSettingsFile));
  if (!text.ok()) {
    if (text.error().sys_errno() == ENOENT) return base::Ok();
    return text.error();
  }
  Settings s;
  if (base::Status st = base::json::Decode(*text, s); !st.ok()) {
    return base::Wrapf(st.error(), "{}: {}", kSettingsFile, st.error());
  }
  if (cfg.ControlAddr.empty()) cfg.ControlAddr = s.Console;
  if (cfg.ServerName.empty()) cfg.ServerName = s.ServerName;
  if (cfg.CAFile.empty()) {
    std::string ca = JoinPath(cfg.StateDir, kCAFile);
    if (base::FileExists(ca)) cfg.CAFile = ca;
  }
  return base::Ok();
}

base::Status SaveSettings(const Config& cfg) {
  auto ca = base::ReadFile(cfg.CAFile);
  if (!ca.ok()) return ca.error();
  BASE_RETURN_IF_ERROR(base::WriteFileAtomic(JoinPath(cfg.StateDir, kCAFile), *ca, 0600));
  auto js = base::json::Encode(Settings{.Console = cfg.ControlAddr, .ServerName = cfg.ServerName});
  if (!js.ok()) return js.error();
  return base::WriteFileAtomic(JoinPath(cfg.StateDir, kSettingsFile), *js, 0600);
}

std::string CAPath(const std::string& state_dir) { return JoinPath(state_dir, kCAFile); }

base::Status WritePinnedCA(const std::string& state_dir, const std::string& pem) {
  BASE_RETURN_IF_ERROR(base::MkdirAll(state_dir, 0700));
  return base::WriteFileAtomic(CAPath(state_dir), pem, 0600);
}

base::Result<Config> attachConfig(const std::string& console, const std::string& ca,
                                  const std::string& state_dir, const std::string& server_name,
                                  const std::string& name) {
  Config cfg{.ControlAddr = console,
             .ServerName = server_name,
             .CAFile = ca,
             .StateDir = state_dir,
             .Name = name};
  BASE_RETURN_IF_ERROR(LoadSettings(cfg));
  if (cfg.ControlAddr.empty() || cfg.CAFile.empty()) {
    return base::Error(
        "-console and -ca are required (or enroll first; they are remembered in the state dir)",
        base::ErrorKind::kInvalid);
  }
  return cfg;
}

}  // namespace attach
