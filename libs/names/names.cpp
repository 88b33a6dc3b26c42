/*
 * Checks identifiers by hand-written character scans and cleans up e-mail addresses and colours,
 * giving back either a value or an error with a fixed message. The Validate functions and
 * ParseTarget take the text exactly as given, so a capital letter or a stray space is refused. The
 * Normalize functions pass the text through TrimLower first and check the result. Nothing is kept
 * between calls.
 */
#include "names/names.h"

#include <utf8proc.h>

#include <vector>

#include "base/quote.h"
#include "base/utf8.h"

namespace names {

using base::Errorf;
using base::Quote;

namespace {

// Plain ASCII ranges: the locale has no say, and a byte of a multi-byte character never matches.
bool LowerAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// usernameRe: ^[a-z0-9]{2,32}$
bool MatchUsername(std::string_view s) {
  if (s.size() < 2 || s.size() > 32) return false;
  for (char c : s) {
    if (!LowerAlnum(c)) return false;
  }
  return true;
}

// nameRe: ^[a-z0-9]([a-z0-9-]{0,30}[a-z0-9])?$
bool MatchName(std::string_view s) {
  // The empty check comes first because front() and back() are undefined on an empty view.
  if (s.empty() || s.size() > 32) return false;
  if (!LowerAlnum(s.front()) || !LowerAlnum(s.back())) return false;
  for (char c : s) {
    if (!LowerAlnum(c) && c != '-') return false;
  }
  return true;
}

// ^[a-z0-9][a-z0-9_-]{0,max-1}$ (daemonNameRe with 65, workstationRe with 32)
bool MatchDaemonLike(std::string_view s, size_t max) {
  // max counts the first character too. The last one is free, so "my_box-" passes here while
  // MatchName refuses it.
  if (s.empty() || s.size() > max) return false;
  if (!LowerAlnum(s.front())) return false;
  for (char c : s) {
    if (!LowerAlnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

// colorRe: ^#[0-9a-f]{6}$
bool MatchColor(std::string_view s) {
  if (s.size() != 7 || s[0] != '#') return false;
  for (char c : s.substr(1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Trims Unicode white space from both ends and lower-cases every rune;
// bytes of invalid UTF-8 are kept as they are.
std::string TrimLower(std::string_view s) {
  s = base::TrimSpace(s);
  std::string out;
  while (!s.empty()) {
    const base::DecodedRune d = base::DecodeRune(s);
    if (d.bad()) {
      // The raw byte is kept, so BareAddrSpec still sees the text as invalid UTF-8 and refuses it.
      out += s[0];
    } else {
      base::AppendRune(
          out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.rune))));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

// atext of RFC 5322, with non-ASCII characters allowed (RFC 6532).
bool IsAtext(unsigned char c) {
  // Lets each byte of a non-ASCII character through unchecked; BareAddrSpec has validated the
  // UTF-8 before this runs.
  if (c >= 0x80) return true;
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '/':
    case '=':
    case '?':
    case '^':
    case '_':
    case '`':
    case '{':
    case '|':
    case '}':
    case '~':
      return true;
    default:
      return false;
  }
}

// dot-atom-text: 1*atext *("." 1*atext)
bool DotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char prev = 0;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (ch == '.') {
      // Refuses "a..b" at the second dot. With the end checks above, every dot has text on both
      // sides.
      if (prev == '.') return false;
    } else if (!IsAtext(c)) {
      return false;
    }
    prev = ch;
  }
  return true;
}

// A bare addr-spec that a single-address parser gives back unchanged:
// dot-atom "@" dot-atom, nothing else.
bool BareAddrSpec(std::string_view e) {
  if (!base::ValidUTF8(e)) return false;
  // For "a@b@c" the part before the last @ is "a@b", which DotAtom refuses, as @ is not atext.
  size_t at = e.rfind('@');
  if (at == std::string_view::npos) return false;
  return DotAtom(e.substr(0, at)) && DotAtom(e.substr(at + 1));
}

}  // namespace

std::string DaemonKey(std::string_view username, std::string_view daemon) {
  std::string k(username);
  k += '/';
  k += daemon;
  return k;
}

std::string Target::DaemonKey() const {
  // The qualifier is needed: inside the member, a bare DaemonKey would name the member itself,
  // which takes no arguments.
  return names::DaemonKey(Username, Daemon);
}

base::Status ValidateName(std::string_view n) {
  if (MatchName(n)) return base::Ok();
  return Errorf(base::ErrorKind::kInvalid,
                "invalid name {}: must match [a-z0-9]([a-z0-9-]*[a-z0-9])?, max 32 chars",
                Quote(n));
}

base::Status ValidateDaemonName(std::string_view n) {
  if (MatchDaemonLike(n, 65)) return base::Ok();
  return Errorf(base::ErrorKind::kInvalid,
                "invalid daemon name {}: must match [a-z0-9][a-z0-9_-]*, max 65 chars", Quote(n));
}

base::Status ValidateHostName(std::string_view n) {
  if (MatchDaemonLike(n, 32)) return base::Ok();
  return Errorf(base::ErrorKind::kInvalid,
                "invalid host name {}: must match [a-z0-9][a-z0-9_-]*, max 32 chars", Quote(n));
}

base::Result<Target> ParseTarget(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Empty pieces count: "alice//web" gives three pieces and fails later on the empty daemon name,
  // while "alice/laptop/web/" gives four and fails the count.
  for (;;) {
    size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(s.substr(start));
      break;
    }
    parts.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
  if (parts.size() != 3) {
    return Errorf(base::ErrorKind::kInvalid, "invalid target {}: want username/daemon/app",
                  Quote(s));
  }
  if (!MatchUsername(parts[0])) {
    return Errorf(base::ErrorKind::kInvalid, "invalid target {}: bad username", Quote(s));
  }
  if (auto st = ValidateDaemonName(parts[1]); !st.ok()) {
    return base::Wrapf(st.error(), "invalid target {}: {}", Quote(s), st.error());
  }
  if (auto st = ValidateName(parts[2]); !st.ok()) {
    return base::Wrapf(st.error(), "invalid target {}: {}", Quote(s), st.error());
  }
  return Target{std::string(parts[0]), std::string(parts[1]), std::string(parts[2])};
}

base::Result<std::string> NormalizeEmail(std::string_view email) {
  std::string e = TrimLower(email);
  if (e.empty()) return Errorf(base::ErrorKind::kInvalid, "email is required");
  // Counts bytes after lower-casing, which can change the length: the Kelvin sign takes three
  // bytes, its lower case k one.
  if (e.size() > kMaxEmailLen) {
    return Errorf(base::ErrorKind::kInvalid, "email must be at most {} characters", kMaxEmailLen);
  }
  if (!BareAddrSpec(e)) {
    // Quotes the caller's own text, not the normalised e.
    return Errorf(base::ErrorKind::kInvalid, "invalid email address {}", Quote(email));
  }
  return e;
}

base::Result<std::string> NormalizeWorkstationColor(std::string_view c) {
  std::string s = TrimLower(c);
  // Blanks alone also mean the default colour; MatchColor would refuse the empty string.
  if (s.empty()) return std::string();
  if (MatchColor(s)) return s;
  return Errorf(base::ErrorKind::kInvalid,
                "invalid color {}: must be \"#rrggbb\" (or empty for the default)", Quote(s));
}

}  // namespace names
