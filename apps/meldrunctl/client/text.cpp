#include "text.h"

#include "base/quote.h"

namespace client::internal {

namespace {

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The length of the white space rune that ends s, or 0.
size_t TrailingSpace(std::string_view s) {
  // A UTF-8 sequence is at most 4 bytes; try each possible start.
  for (size_t n = 1; n <= 4 && n <= s.size(); n++) {
    std::string_view tail = s.substr(s.size() - n);
    base::DecodedRune d = base::DecodeRune(tail);
    if (d.size == n && d.rune != 0xFFFD) return IsSpace(d.rune) ? n : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    base::DecodedRune d = base::DecodeRune(s);
    if (d.rune == 0xFFFD || !IsSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    size_t n = TrailingSpace(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string RedactURL(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const size_t auth = scheme_end + 3;
  size_t auth_end = url.find_first_of("/?#", auth);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  // The user information ends at the authority's last "@"; its password
  // starts after its first ":".
  const size_t at = url.substr(auth, auth_end - auth).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const size_t colon = url.substr(auth, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, auth + colon + 1));
  out += "xxxxx";
  out += url.substr(auth + at);
  return out;
}

}  // namespace client::internal
