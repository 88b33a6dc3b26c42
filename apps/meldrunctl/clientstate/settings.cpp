// Config, settings.json and ca.pem, the state directory's permissions.
#include <sys/stat.h>

#include <cerrno>

#include "base/file.h"
#include "base/hostport.h"
#include "base/json/json.h"
#include "clientstate/config.h"

namespace base::json {
// Reads and writes the remembered Console coordinates in the state directory and checks that
// directory's permissions. attachConfig starts from the caller's values and lets LoadSettings fill
// in the empty ones; SaveSettings goes the other way and replaces ca.pem and settings.json in one
// commit. The member names given here are the format of settings.json for both directions.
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
  // A bracket left after the split means a malformed address; host is then not written, and
  // serverName falls back to the whole address.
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
    // Only a missing file counts as nothing saved. A state directory that is itself a file gives
    // ENOTDIR, which is returned as an error.
    if (text.error().sys_errno() == ENOENT) return base::Ok();
    return text.error();
  }
  Settings s;
  // Decoded into a local record, so a file that fails to decode leaves cfg untouched.
  if (base::Status st = base::json::Decode(*text, s); !st.ok()) {
    return base::Wrapf(st.error(), "{}: {}", kSettingsFile, st.error());
  }
  if (cfg.ControlAddr.empty()) cfg.ControlAddr = s.Console;
  // Each field is judged on its own: an address given by the caller is still joined by the saved
  // server name when none was given.
  if (cfg.ServerName.empty()) cfg.ServerName = s.ServerName;
  if (cfg.CAFile.empty()) {
    std::string ca = JoinPath(cfg.StateDir, kCAFile);
    if (base::FileExists(ca)) cfg.CAFile = ca;
  }
  return base::Ok();
}

base::Result<std::string> SettingsJSON(const Config& cfg) {
  return base::json::Encode(Settings{.Console = cfg.ControlAddr, .ServerName = cfg.ServerName});
}

base::Status SaveSettings(const Config& cfg) {
  // Read whole before anything is staged: CAFile may be the ca.pem about to be replaced, and an
  // unreadable one must leave the directory as it was.
  auto ca = base::ReadFile(cfg.CAFile);
  if (!ca.ok()) return ca.error();
  auto js = SettingsJSON(cfg);
  if (!js.ok()) return js.error();
  base::StagedFiles files;
  BASE_RETURN_IF_ERROR(files.Stage(JoinPath(cfg.StateDir, kCAFile), *ca, 0600));
  BASE_RETURN_IF_ERROR(files.Stage(JoinPath(cfg.StateDir, kSettingsFile), *js, 0600));
  return files.Commit();
}

std::string CAPath(const std::string& state_dir) {
  return JoinPath(state_dir, kCAFile);
}

base::Result<std::vector<std::string>> CheckStatePermissions(const std::string& state_dir) {
  std::vector<std::string> warnings;
  struct Entry {
    std::string path;
    bool key;
  };
  // The directory is listed too, since whoever may write to it can replace the files inside.
  const Entry entries[] = {{state_dir, false},
                           {JoinPath(state_dir, kKeyFile), true},
                           {JoinPath(state_dir, kCertFile), false},
                           {JoinPath(state_dir, kCAFile), false},
                           {JoinPath(state_dir, kSettingsFile), false}};
  for (const Entry& e : entries) {
    // Links are followed: what counts is the file that is read.
    struct stat st {};
    if (::stat(e.path.c_str(), &st) != 0) continue;
    const unsigned mode = st.st_mode & 07777;
    // A writable entry ends the check at once, while a readable key only adds a warning. For
    // key.pem at 0640 the write bits (022) give 0 and the read bits (044) give 040, so it is a
    // warning.
    if ((mode & (S_IWGRP | S_IWOTH)) != 0) {
      return base::Errorf(base::ErrorKind::kInvalid,
                          "permissions {:04o} for {} are too open: group or others can write it",
                          mode, e.path);
    }
    if (e.key && (mode & (S_IRGRP | S_IROTH)) != 0) {
      warnings.push_back(fmt::format(
          "permissions {:04o} for {} are too open: group or others can read the client key", mode,
          e.path));
    }
  }
  return warnings;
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
  // Tested after LoadSettings, so a value from either source will do. ServerName may stay empty,
  // as serverName derives it from the address.
  if (cfg.ControlAddr.empty() || cfg.CAFile.empty()) {
    return base::Error(
        "-console and -ca are required (or enroll first; they are remembered in the state dir)",
        base::ErrorKind::kInvalid);
  }
  return cfg;
}

}  // namespace attach
