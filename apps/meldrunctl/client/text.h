// Small text helpers of the client.
#pragma once

#include <string>
#include <string_view>

namespace client::internal {

// RedactURL returns url for messages: a password in its user information
// is replaced by "xxxxx" ("http://admin:xxxxx@host"); everything else, and
// any text that is no URL with an authority, is kept as it is.
std::string RedactURL(std::string_view url);

}  // namespace client::internal
