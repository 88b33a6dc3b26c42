// Fixed texts and values of meldrunctl, in one place.
#pragma once

#include <string_view>

namespace meldrunctl {

#ifndef MELDRUN_VERSION
#define MELDRUN_VERSION "0.0.0-dev"
#endif
// Set by the build.
inline constexpr std::string_view kVersion = MELDRUN_VERSION;

// The public Console's web address: the default of `client login -console-url`.
inline constexpr std::string_view kDefaultConsoleURL = "https://console.quorvel.net";
// Every join token the Console mints begins with this prefix.
inline constexpr std::string_view kJoinTokenPrefix = "qvjt_";

// Default Console API base URL when QUORVEL_CONSOLE is unset or empty.
inline constexpr std::string_view kDefaultConsoleAPI = "http://127.0.0.1:8080";

// The help text, with the two values above filled in.
std::string_view HelpText();

}  // namespace meldrunctl
