// Small text helpers of the client.
#pragma once

#include <string_view>

namespace client::internal {

// TrimSpace removes leading and trailing white space: ASCII blanks, tabs,
// line breaks, and the Unicode white space characters (U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Bytes of
// invalid UTF-8 are not white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace client::internal
