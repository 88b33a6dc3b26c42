#include "base/utf8.h"

namespace base {

DecodedRune DecodeRune(std::string_view s) {
  constexpr DecodedRune kBad{kReplacementRune, 1};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t i) -> int {
    if (i >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 < 0) return kBad;
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // Second byte ranges exclude overlong forms (E0) and surrogates (ED).
    const auto b1 = s.size() > 1 ? static_cast<unsigned char>(s[1]) : 0;
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (s.size() < 2 || b1 < lo || b1 > hi) return kBad;
    const int c2 = cont(2);
    if (c2 < 0) return kBad;
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | c2), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // Second byte ranges exclude overlong forms (F0) and values past U+10FFFF.
    const auto b1 = s.size() > 1 ? static_cast<unsigned char>(s[1]) : 0;
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (s.size() < 2 || b1 < lo || b1 > hi) return kBad;
    const int c2 = cont(2);
    const int c3 = cont(3);
    if (c2 < 0 || c3 < 0) return kBad;
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) | (c2 << 6) | c3), 4};
  }
  return kBad;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).size);
    ++n;
  }
  return n;
}

// A correctly encoded U+FFFD passes, because bad() and not the rune value decides.
bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    const DecodedRune d = DecodeRune(s);
    if (d.bad()) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values past U+10FFFF have no valid encoding, so replacing them first keeps the
  // branches below to well-formed output.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementRune;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    // U+20AC becomes E2 82 AC: the top 4 bits, then two groups of 6.
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {

// The length of the white space rune that ends s, or 0.
size_t TrailingSpace(std::string_view s) {
  // A UTF-8 sequence is at most 4 bytes; try each possible start.
  for (size_t n = 1; n <= 4 && n <= s.size(); n++) {
    // The size must equal n so that the rune ends exactly at the end of s. For a tail of E2 80 A8,
    // n = 1 and n = 2 start on continuation bytes and fail, and n = 3 yields U+2028.
    const DecodedRune d = DecodeRune(s.substr(s.size() - n));
    if (d.size == n && !d.bad()) return IsSpace(d.rune) ? n : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    // A malformed byte is not white space, so trimming stops there and keeps it.
    if (d.bad() || !IsSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    const size_t n = TrailingSpace(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string_view CutUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // Only a character that starts in the last three bytes before the limit
  // can cross it.
  for (size_t back = 1; back <= 3 && back <= max; back++) {
    // The loop condition back <= max keeps this from wrapping below zero; with max 0 the loop is
    // skipped and the result is empty.
    const size_t at = max - back;
    const auto b = static_cast<unsigned char>(s[at]);
    if (b >= 0x80 && b <= 0xbf) continue;  // a continuation byte: look further back
    const DecodedRune d = DecodeRune(s.substr(at));
    // With max 4 and a four-byte character at offset 1, 1 + 4 > 4, so the cut moves back to 1.
    if (!d.bad() && at + d.size > max) return s.substr(0, at);
    break;
  }
  return s.substr(0, max);
}

}  // namespace base
