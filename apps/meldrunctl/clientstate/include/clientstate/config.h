// The mesh client's configuration and the client state directory.
//
// The state directory holds key.pem and cert.pem (written by identity),
// ca.pem (the pinned Console CA) and settings.json (the remembered Console
// coordinates). Every file here is replaced atomically: a crash or a full
// disk leaves the old content or the complete new one, never a mix. An
// enrolment replaces cert.pem, ca.pem and settings.json together, and only
// once all three are written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace attach {

// The state directory used when -state-dir is not given: relative to the
// current working directory.
inline constexpr const char* kDefaultStateDir = "cindral-client-state";
inline constexpr const char* kSettingsFile = "settings.json";
inline constexpr const char* kCAFile = "ca.pem";
inline constexpr const char* kKeyFile = "key.pem";
inline constexpr const char* kCertFile = "cert.pem";

// Config is what every mesh client operation is given, by value.
struct Config {
  std::string ControlAddr{};  // the Console control listener, "host:port"
  std::string ServerName{};   // TLS server name; empty: derived (serverName)
  std::string CAFile{};       // PEM file pinning the Console CA
  std::string StateDir{};     // the client state directory
  std::string Name{};         // client identity name, sent as the hello's daemon
  bool NoDirect = false;      // attach: no direct peer attempt

  // Limits; zero means the normal value. DialTimeout bounds the whole
  // dial, the hello exchange, and a request and its reply (10 s).
  // QUICTimeout is the QUIC attempt inside the dial (AutoDialer's own 5 s).
  base::Duration DialTimeout{0};
  base::Duration QUICTimeout{0};
};

// serverName is ServerName when set; otherwise the host of ControlAddr
// (brackets of an IPv6 host removed), or the whole ControlAddr when it does
// not split as host:port.
std::string serverName(const Config& cfg);

// Settings is the record kept in settings.json.
struct Settings {
  std::string Console{};     // "console": the control listener "host:port"
  std::string ServerName{};  // "server_name", left out when empty
};

// LoadSettings completes cfg from StateDir: ControlAddr and ServerName from
// settings.json where cfg leaves them empty, and CAFile from ca.pem when it
// is empty and the file exists. A missing settings.json changes nothing
// (ca.pem is then not looked at either). A settings.json that does not
// decode fails with "settings.json: <cause>"; other read errors are
// returned as they come.
base::Status LoadSettings(Config& cfg);

// SettingsJSON is the text of settings.json for cfg's ControlAddr and
// ServerName.
base::Result<std::string> SettingsJSON(const Config& cfg);

// SaveSettings copies the file CAFile to StateDir/ca.pem and writes
// settings.json, both with permissions 0600, replacing the two together.
// CAFile may be that same ca.pem.
base::Status SaveSettings(const Config& cfg);

// CAPath is the pinned CA's file in the state directory.
std::string CAPath(const std::string& state_dir);

// CheckStatePermissions looks at the state directory and its four files
// the way ssh looks at a key: a directory or file that group or others may
// write (whoever can write ca.pem chooses the pinned CA) fails with
// "permissions <mode> for <path> are too open: group or others can write
// it". A key.pem that group or others may read is used, with the warning
// returned ("permissions <mode> for <path> are too open: group or others
// can read the client key"). What does not exist is not looked at.
base::Result<std::vector<std::string>> CheckStatePermissions(const std::string& state_dir);

// attachConfig builds the configuration from the common client flags and
// completes it from the state directory. Fails with LoadSettings' errors,
// or when the control address or the CA file is still unknown.
base::Result<Config> attachConfig(const std::string& console, const std::string& ca,
                                  const std::string& state_dir, const std::string& server_name,
                                  const std::string& name);

// Enroll obtains a client certificate with a join token: it loads or
// creates the key in StateDir, says hello with the token and the public key
// over a session that presents no certificate, checks the issued
// certificate (it must parse, certify our key and chain to the pinned CA)
// and then replaces cert.pem, ca.pem (a copy of CAFile) and settings.json
// together. A failure leaves key.pem behind and every other file as it was;
// an unusable certificate fails with "console issued an unusable
// certificate: <reason>".
base::Status Enroll(const base::Context& ctx, const Config& cfg, const std::string& token);

// EnrollPinned is Enroll with the pinned CA given as PEM text (the one a
// browser login received) instead of read from CAFile; CAFile is ignored.
// Nothing is written but key.pem until the certificate is in: ca_pem
// becomes StateDir/ca.pem only together with it.
base::Status EnrollPinned(const base::Context& ctx, const Config& cfg, const std::string& token,
                          std::string_view ca_pem);

}  // namespace attach
