// URLs in messages and in what is handed to other programs: their user
// information may hold a password.
#pragma once

#include <string>
#include <string_view>

namespace base {

// RedactURL returns url for messages: a password in its user information
// is replaced by "xxxxx" ("http://admin:xxxxx@host"); everything else, and
// any text that is no URL with an authority, is kept as it is.
std::string RedactURL(std::string_view url);

// WithoutUserinfo returns url without its user information and the "@"
// after it ("https://host/p" for "https://admin:s3cret@host/p"); everything
// else, and any text that is no URL with an authority, is kept as it is.
std::string WithoutUserinfo(std::string_view url);

}  // namespace base
