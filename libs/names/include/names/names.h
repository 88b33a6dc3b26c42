// Names and targets: the mesh's identifiers, checked and normalised with
// fixed patterns and fixed messages.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace names {

// Target names one app on one daemon of one user: "username/daemon/app".
struct Target {
  std::string Username;
  std::string Daemon;
  std::string App;

  // "username/daemon".
  std::string DaemonKey() const;
};

// DaemonKey joins a user name and a daemon name: "username/daemon".
std::string DaemonKey(std::string_view username, std::string_view daemon);

base::Result<Target> ParseTarget(std::string_view s);

base::Status ValidateName(std::string_view n);
base::Status ValidateDaemonName(std::string_view n);
base::Status ValidateHostName(std::string_view n);

// The canonical (trimmed, lower-cased) form of a bare e-mail address.
base::Result<std::string> NormalizeEmail(std::string_view email);

// "#rrggbb" in lower case, or "" for the default colour.
base::Result<std::string> NormalizeWorkstationColor(std::string_view c);

// At most this many bytes in a normalised e-mail address.
inline constexpr size_t kMaxEmailLen = 254;

}  // namespace names
