// Fuzz entry: settings.json as it lies in the state directory, read by
// LoadSettings into a configuration that leaves the Console's coordinates
// open (or sets them, which the file must not override). The first byte
// picks which fields the caller set and whether a ca.pem lies beside.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "clientstate/config.h"

namespace {

// The directory, made once and removed at exit (kept in a plain array, which
// outlives every destructor).
char g_dir[] = "/tmp/settings-fuzz-XXXXXX";

void RemoveStateDir();

std::string StateDir() {
  static const bool made = [] {
    if (mkdtemp(g_dir) == nullptr) std::abort();
    std::atexit(RemoveStateDir);
    return true;
  }();
  (void)made;
  return g_dir;
}

void Put(const std::string& path, const uint8_t* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) std::abort();
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  close(fd);
}

void RemoveStateDir() {
  const std::string dir = g_dir;
  unlink((dir + "/settings.json").c_str());
  unlink((dir + "/ca.pem").c_str());
  rmdir(dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string dir = StateDir();
  Put(dir + "/settings.json", data + 1, size - 1);
  if (mode & 4) {
    static const uint8_t kPem[] = "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n";
    Put(dir + "/ca.pem", kPem, sizeof kPem - 1);
  } else {
    unlink((dir + "/ca.pem").c_str());
  }
  attach::Config cfg;
  cfg.StateDir = dir;
  if (mode & 1) cfg.ControlAddr = "console.example:7000";
  if (mode & 2) cfg.ServerName = "console.example";
  if (mode & 8) cfg.CAFile = "/nonexistent/ca.pem";
  const attach::Config before = cfg;
  base::Status st = attach::LoadSettings(cfg);
  // What the caller set stays as it was.
  if (!before.ControlAddr.empty() && cfg.ControlAddr != before.ControlAddr) std::abort();
  if (!before.ServerName.empty() && cfg.ServerName != before.ServerName) std::abort();
  if (!before.CAFile.empty() && cfg.CAFile != before.CAFile) std::abort();
  if (st.ok()) (void)attach::serverName(cfg);
  return 0;
}
