// UTF-8 decoding and encoding, and Unicode white space: the one home of the
// rune-level helpers every text-handling library uses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

constexpr char32_t kReplacementRune = 0xFFFD;

// DecodeRune decodes the first UTF-8 sequence of s (s must not be empty).
// Returns the rune and its length in bytes; for a byte that does not start a
// valid, shortest-form sequence of a Unicode scalar value it returns U+FFFD
// and length 1 (a literal U+FFFD has length 3, so the two are told apart).
struct DecodedRune {
  char32_t rune;
  size_t size;
  bool bad() const { return size == 1 && rune == kReplacementRune; }
};
DecodedRune DecodeRune(std::string_view s);

// RuneCount counts runes as DecodeRune splits s (each invalid byte is one).
size_t RuneCount(std::string_view s);

// ValidUTF8 reports whether s is entirely valid, shortest-form UTF-8 of
// Unicode scalar values.
bool ValidUTF8(std::string_view s);

// AppendRune appends the UTF-8 form of r; a surrogate or a value past
// U+10FFFF is appended as U+FFFD.
void AppendRune(std::string& out, char32_t r);

// IsSpace reports Unicode White_Space: ASCII blanks, tabs and line breaks,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000.
bool IsSpace(char32_t r);

// TrimSpace removes leading and trailing white space (IsSpace). Bytes of
// invalid UTF-8 are not white space.
std::string_view TrimSpace(std::string_view s);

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
