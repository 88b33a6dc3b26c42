#include "base/termtext.h"

#include "base/utf8.h"

namespace base {

namespace {

// Length of the control character at s[i], or 0 when there is none.
size_t ControlAt(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x20 || b == 0x7f) return 1;
  if (b == 0xc2 && i + 1 < s.size()) {
    const auto c = static_cast<unsigned char>(s[i + 1]);
    if (c >= 0x80 && c <= 0x9f) return 2;
  }
  return 0;
}

}  // namespace

std::string TerminalSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (size_t n = ControlAt(s, i)) {
      out += '?';
      i += n;
    } else {
      out += s[i++];
    }
  }
  return out;
}

bool HasControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++)
    if (ControlAt(s, i)) return true;
  return false;
}

std::string_view CutUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // Only a character that starts in the last three bytes before the limit
  // can cross it.
  for (size_t back = 1; back <= 3 && back <= max; back++) {
    const size_t at = max - back;
    const auto b = static_cast<unsigned char>(s[at]);
    if (b >= 0x80 && b <= 0xbf) continue;  // a continuation byte: look further back
    const DecodedRune d = DecodeRune(s.substr(at));
    if (!d.bad() && at + d.size > max) return s.substr(0, at);
    break;
  }
  return s.substr(0, max);
}

}  // namespace base
