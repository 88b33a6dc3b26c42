// Double-quoted strings with escapes, as error messages and logs show user
// input ("%q").
#pragma once

#include <string>
#include <string_view>

#include "base/utf8.h"  // DecodeRune and RuneCount, used with Quote

namespace base {

// Quote returns s in double quotes. `"` and `\` are backslash-escaped;
// \a \b \f \n \r \t \v use their short escapes; other control characters
// (below U+0020, and U+007F) become \xNN; each byte that is not part of a
// valid UTF-8 sequence becomes \xNN; a valid rune that IsPrint rejects
// becomes \uNNNN, or \UNNNNNNNN above U+FFFF. Printable text, including
// non-ASCII, is kept as it is. Hex digits are lower case.
//
//   Quote("a\tb")       == "\"a\\tb\""
//   Quote("\x1b[0m")    == "\"\\x1b[0m\""
//   Quote("caf\xc3\xa9") == "\"café\""
std::string Quote(std::string_view s);

// AppendQuoted appends Quote(s) to out.
void AppendQuoted(std::string& out, std::string_view s);

// IsPrint reports whether rune r is shown as it is: letters, marks, numbers,
// punctuation and symbols of the Unicode character database, plus U+0020.
// Other white space, format and control characters, private-use, surrogate
// and unassigned code points are not printable.
bool IsPrint(char32_t r);

}  // namespace base
