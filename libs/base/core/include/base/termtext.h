// Text from outside (a Console, a session daemon) on its way to a terminal.
#pragma once

#include <string>
#include <string_view>

namespace base {

// TerminalSafe returns s with every control character replaced by one '?':
// C0 controls (U+0000-U+001F, tab and NUL included), DEL and the C1 controls
// (U+0080-U+009F). Such text can neither move the cursor, recolour or retitle
// the terminal nor shift the columns of a table. Every other byte, printable
// non-ASCII text included, is kept as it is.
//
//   TerminalSafe("a\x1b[2Jb") == "a?[2Jb"
//   TerminalSafe("caf\xc3\xa9") == "caf\xc3\xa9"
std::string TerminalSafe(std::string_view s);

// HasControl reports whether TerminalSafe would change s.
bool HasControl(std::string_view s);

// CutUTF8 returns the longest prefix of s of at most max bytes that does not
// end inside a UTF-8 character: a character that would cross the limit is
// left out whole. Bytes that are no valid UTF-8 count as one character each.
// A text that is cut where its source stopped reading can be given with up to
// three bytes more than max, so a character cut by the source is seen whole.
//
//   CutUTF8("ab\xc3\xa9", 3) == "ab"
//   CutUTF8("ab\xc3\xa9", 4) == "ab\xc3\xa9"
std::string_view CutUTF8(std::string_view s, size_t max);

}  // namespace base
