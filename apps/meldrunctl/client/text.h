// Small text helpers of the client.
#pragma once

#include <string>
#include <string_view>

namespace client::internal {

// TrimSpace removes leading and trailing white space: ASCII blanks, tabs,
// line breaks, and the Unicode white space characters (U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Bytes of
// invalid UTF-8 are not white space.
std::string_view TrimSpace(std::string_view s);

// RedactURL returns url for messages: a password in its user information
// is replaced by "xxxxx" ("http://admin:xxxxx@host"); everything else, and
// any text that is no URL with an authority, is kept as it is.
std::string RedactURL(std::string_view url);

}  // namespace client::internal
