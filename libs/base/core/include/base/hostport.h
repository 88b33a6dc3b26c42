// Network addresses as text: "host:port", "[v6 host]:port".
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace base {

// SplitHostPort splits "host:port" and "[host]:port" (the host then
// without its brackets): the port after the one colon outside brackets.
// Errors (kInvalid): "missing ']' in address", "missing port in address",
// "too many colons in address".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr);

// JoinHostPort writes "host:port", a host with a colon (IPv6) in square
// brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

// CheckPort refuses a decimal port above 65535, which a resolver would take
// modulo 65536 (and so bind or dial another port than the one asked for).
// A port that is empty or not all digits (a service name) is left to the
// resolver. Error (kInvalid): "invalid port".
Status CheckPort(std::string_view port);

}  // namespace base
