// Config, settings.json and ca.pem.
#include <cerrno>

#include "clientstate/config.h"
#include "base/json/json.h"
#include "base/file.h"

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

// splitHostPort splits "host:port" and "[host]:port" as a dialer reads
// them: exactly one colon outside brackets, the port after it.
bool splitHostPort(const std::string& addr, std::string* host) {
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return false;
    }
    std::string inner = addr.substr(1, close - 1);
    if (inner.find_first_of("[]") != std::string::npos) return false;
    if (addr.find_first_of("[]", close + 1) != std::string::npos) return false;
    *host = inner;
    return true;
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  std::string h = addr.substr(0, colon);
  if (h.find(':') != std::string::npos) return false;  // IPv6 without brackets
  if (h.find_first_of("[]") != std::string::npos) return false;
  if (addr.find_first_of("[]", colon + 1) != std::string::npos) return false;
  *host = h;
  return true;
}

}  // namespace

std::string serverName(const Config& cfg) {
  if (!cfg.ServerName.empty()) return cfg.ServerName;
  std::string host;
  if (splitHostPort(cfg.ControlAddr, &host)) return host;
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
