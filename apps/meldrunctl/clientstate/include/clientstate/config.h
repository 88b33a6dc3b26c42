// The mesh client's configuration and the client state directory.
//
// The state directory holds key.pem and cert.pem (written by identity),
// ca.pem (the pinned Console CA) and settings.json (the remembered Console
// coordinates). Every file here is replaced atomically: a crash or a full
// disk leaves the old content or the complete new one, never a mix.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace attach {

// The state directory used when -state-dir is not given: relative to the
// current working directory.
inline constexpr const char* kDefaultStateDir = "cindral-client-state";
inline constexpr const char* kSettingsFile = "settings.json";
inline constexpr const char* kCAFile = "ca.pem";

// Config is what every mesh client operation is given, by value.
struct Config {
  std::string ControlAddr{};  // the Console control listener, "host:port"
  std::string ServerName{};   // TLS server name; empty: derived (serverName)
  std::string CAFile{};       // PEM file pinning the Console CA
  std::string StateDir{};     // the client state directory
  std::string Name{};         // client identity name, sent as the hello's daemon
  bool NoDirect = false;    // attach: no direct peer attempt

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

// SaveSettings copies the file CAFile to StateDir/ca.pem and writes
// settings.json, both with permissions 0600. CAFile may be that same
// ca.pem.
base::Status SaveSettings(const Config& cfg);

// CAPath is the pinned CA's file in the state directory.
std::string CAPath(const std::string& state_dir);

// WritePinnedCA creates the state directory (with its parents, 0700) and
// writes pem to its ca.pem, permissions 0600.
base::Status WritePinnedCA(const std::string& state_dir, const std::string& pem);

// attachConfig builds the configuration from the common client flags and
// completes it from the state directory. Fails with LoadSettings' errors,
// or when the control address or the CA file is still unknown.
base::Result<Config> attachConfig(const std::string& console, const std::string& ca,
                                  const std::string& state_dir, const std::string& server_name,
                                  const std::string& name);

// Enroll obtains a client certificate with a join token: it loads or
// creates the key in StateDir, says hello with the token and the public key
// over a session that presents no certificate, and saves the issued
// certificate and the settings. A failure leaves key.pem behind, and
// cert.pem and settings.json only when the Console issued a certificate.
base::Status Enroll(const base::Context& ctx, const Config& cfg, const std::string& token);

}  // namespace attach
