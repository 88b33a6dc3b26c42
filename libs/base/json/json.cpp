/*
 * Scans, reads and writes JSON text. A byte-at-a-time state machine finds where a value ends and
 * words its syntax errors; Parse runs it over the whole text first, and the cursors then walk the
 * accepted text with simple skipping code that leans on that check. Nothing builds a tree: a Value
 * holds raw JSON text plus a kind, and strings are decoded when asked for. The encoder works the
 * other way, appending to one output string with a single comma flag and keeping the first error
 * until Finish. The number parsers at the end report failure through their return value and leave
 * the output argument alone.
 */
#include "base/json/json.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/utf8.h"

namespace base::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects a byte that IsHexDigit accepts. Anything not a digit or a lower-case letter is taken as
// upper case, so 'B' gives 11 but other bytes give meaningless numbers.
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

Error Invalid(std::string msg) {
  return Error(std::move(msg), ErrorKind::kInvalid);
}

constexpr std::uint32_t kReplacement = 0xFFFD;

// QuoteChar renders an offending byte for a syntax error as Go does: 'x'.
std::string QuoteChar(char ch) {
  // The cast to unsigned matters where char is signed: without it, bytes from 0x80 up would be
  // negative, fail the range tests below and index kHex out of bounds.
  auto c = static_cast<unsigned char>(ch);
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  switch (c) {
    case '\a':
      s += "\\a";
      break;
    case '\b':
      s += "\\b";
      break;
    case '\f':
      s += "\\f";
      break;
    case '\n':
      s += "\\n";
      break;
    case '\r':
      s += "\\r";
      break;
    case '\t':
      s += "\\t";
      break;
    case '\v':
      s += "\\v";
      break;
    case '\\':
      s += "\\\\";
      break;
    default:
      if (c < 0x20 || c == 0x7F) {
        s += "\\x";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else if (c >= 0x80 && c <= 0xA0) {
        // A byte read as a Latin-1 rune; these are not printable.
        s += "\\u00";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else if (c == 0xAD) {
        s += "\\u00ad";
      } else {
        // Bytes above 0xA0 are treated as code points, not as parts of a UTF-8 sequence, so the
        // byte 0xE9 comes out as the two-byte encoding of U+00E9 and the message stays valid
        // UTF-8.
        AppendRune(s, c);
      }
  }
  s += '\'';
  return s;
}

// Scanner states.
enum State : int {
  kBeginValue,
  kBeginValueOrEmpty,   // after '['
  kBeginStringOrEmpty,  // after '{'
  kBeginString,         // after ',' in an object
  kEndValue,            // after a value inside a container
  kInString,
  kInStringEsc,
  // These four states must stay adjacent and in this order, because Step moves from one hex digit
  // to the next by adding 1 to the state.
  kInStringEscU1,
  kInStringEscU12,
  kInStringEscU123,
  kInStringEscU1234,
  kNeg,
  kZero,
  kDigits,
  kDot,
  kDotDigits,
  kExp,
  kExpSign,
  kExpDigits,
  kLiteral,
  kDone,
};

// Stack entries.
constexpr std::uint8_t kObjectKey = 0;
constexpr std::uint8_t kObjectValue = 1;
constexpr std::uint8_t kArray = 2;

// In text known to be valid JSON: the index just past the value at i.
std::size_t SkipValue(std::string_view s, std::size_t i) {
  // Requires i < s.size(). Brackets are only counted, not matched by type, which is enough because
  // the scanner has already checked the nesting. In [1,"]"] the quoted bracket is passed over with
  // its string, so the result is 7, the full length. Text that ends early yields s.size().
  char c = s[i];
  if (c == '"') {
    for (i++; i < s.size(); i++) {
      if (s[i] == '\\') {
        i++;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    return s.size();
  }
  if (c == '{' || c == '[') {
    int depth = 0;
    for (; i < s.size(); i++) {
      char d = s[i];
      if (d == '"') {
        // The nested call returns the index after the closing quote; the loop's own i++ makes up
        // for the 1 taken off. The recursion goes one level deep at most, as it starts on a quote.
        i = SkipValue(s, i) - 1;
      } else if (d == '{' || d == '[') {
        depth++;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return s.size();
  }
  // Number or literal.
  for (; i < s.size(); i++) {
    char d = s[i];
    if (!(IsDigit(d) || (d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z') || d == '-' || d == '+' ||
          d == '.')) {
      break;
    }
  }
  return i;
}

std::size_t SkipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && IsSpace(s[i])) i++;
  return i;
}

// Unquote decodes the JSON string literal s (with its quotes), known valid.
std::string Unquote(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Index of the closing quote. The literal must have both its quotes: an empty view would make
  // this subtraction wrap around.
  std::size_t end = s.size() - 1;
  auto read4 = [&](std::size_t at, std::uint32_t& v) {
    if (at + 6 > end || s[at] != '\\' || s[at + 1] != 'u') return false;
    v = 0;
    for (int k = 0; k < 4; k++) {
      if (!IsHexDigit(s[at + 2 + k])) return false;
      v = (v << 4) | static_cast<std::uint32_t>(HexValue(s[at + 2 + k]));
    }
    return true;
  };
  for (std::size_t i = 1; i < end;) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      char e = s[i + 1];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t r = 0;
          (void)read4(i, r);
          i += 6;
          if (r >= 0xD800 && r < 0xE000) {
            std::uint32_t r2 = 0;
            if (r < 0xDC00 && read4(i, r2) && r2 >= 0xDC00 && r2 < 0xE000) {
              i += 6;
              AppendRune(out, 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00));
            } else {
              AppendRune(out, kReplacement);
            }
          } else {
            AppendRune(out, r);
          }
          // Continues the outer loop, since i has already moved past the six or twelve bytes;
          // falling through to the i += 2 below would drop two more.
          continue;
        }
        default:
          break;  // cannot happen in valid text
      }
      i += 2;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      i++;
      continue;
    }
    // The scanner lets bytes from 0x80 up through without checking their UTF-8, so malformed
    // sequences are dealt with here by writing U+FFFD. The view stops at end, which keeps a
    // truncated sequence from taking in the closing quote.
    const DecodedRune d = DecodeRune(s.substr(i, end - i));
    if (d.bad()) {
      AppendRune(out, kReplacement);
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

// AppendEscapedString writes s as a JSON string literal, escaped as Go's
// encoder does with HTML escaping on.
void AppendEscapedString(std::string& out, std::string_view s) {
  out += '"';
  // Bytes from start up to i are pending: they need no escaping and are copied in one append when
  // something that does need it turns up, or at the end. Each branch that writes an escape must
  // therefore flush first and then set start to the new i.
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        i++;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      i++;
      start = i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    const auto size = d.size;
    const char32_t r = d.rune;
    if (d.bad()) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      i += static_cast<std::size_t>(size);
      start = i;
      continue;
    }
    // U+2028 and U+2029 are legal in JSON strings but were line terminators in older JavaScript.
    // The low four bits, 8 or 9, supply the last hex digit.
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.substr(start, i - start));
      out += "\\u202";
      out += kHex[r & 0xF];
      i += static_cast<std::size_t>(size);
      start = i;
      continue;
    }
    i += static_cast<std::size_t>(size);
  }
  out.append(s.substr(start));
  out += '"';
}

}  // namespace

// ---------------------------------------------------------------------------
// Scanner

void Scanner::Reset() {
  status_ = ScanStatus::kNeedMore;
  state_ = kBeginValue;
  stack_.clear();
  started_ = false;
  offset_ = 0;
  begin_ = 0;
  end_ = 0;
  literal_ = {};
  literal_pos_ = 0;
  error_.clear();
}

ScanStatus Scanner::Fail(char c, std::string_view context) {
  error_ = "invalid character " + QuoteChar(c) + " " + std::string(context);
  status_ = ScanStatus::kError;
  // Parks the machine: in kDone, Step just returns status_, so the first error stays in place
  // until Reset.
  state_ = kDone;
  return status_;
}

// EndOfValue is called when a value has just ended with the byte at offset_
// (consumed).
ScanStatus Scanner::EndOfValue() {
  // With no container open this was the top-level value, and end_ is one past its last byte.
  // Inside a container the machine goes on to kEndValue to wait for a separator or closing
  // bracket. Callers closing a container must pop its entry first, or the emptiness test would
  // look at the wrong level.
  if (stack_.empty()) {
    end_ = offset_ + 1;
    state_ = kDone;
    status_ = ScanStatus::kComplete;
    return status_;
  }
  state_ = kEndValue;
  return ScanStatus::kNeedMore;
}

// Advances by one byte and returns the new status, which Feed stores. A state that finds the byte
// belongs to its successor changes state_ and calls Step again with the same byte, so offset_
// still points at that byte throughout.
ScanStatus Scanner::Step(char c) {
  switch (state_) {
    case kBeginValueOrEmpty:
      if (IsSpace(c)) return ScanStatus::kNeedMore;
      if (c == ']') {
        stack_.pop_back();
        return EndOfValue();
      }
      // Only the first element may be replaced by a closing bracket. After a comma the state is
      // plain kBeginValue, which is why [] passes and [1,] fails on the bracket. Objects do the
      // same with kBeginString.
      state_ = kBeginValue;
      return Step(c);
    case kBeginStringOrEmpty:
      if (IsSpace(c)) return ScanStatus::kNeedMore;
      if (c == '}') {
        stack_.pop_back();
        return EndOfValue();
      }
      state_ = kBeginString;
      return Step(c);
    case kBeginString:
      if (IsSpace(c)) return ScanStatus::kNeedMore;
      if (c == '"') {
        state_ = kInString;
        return ScanStatus::kNeedMore;
      }
      return Fail(c, "looking for beginning of object key string");
    case kBeginValue:
      if (IsSpace(c)) return ScanStatus::kNeedMore;
      // Marks the first byte that is not a space, once per scan; nested values find started_
      // already set. It is set before the byte is judged, so a scan that fails on its very first
      // byte still reports as started.
      if (!started_) {
        started_ = true;
        begin_ = offset_;
      }
      switch (c) {
        case '{':
        case '[':
          // Tested before the push, so at most kMaxDepth containers can be open at once.
          if (stack_.size() >= kMaxDepth) {
            error_ = "exceeded max depth";
            status_ = ScanStatus::kError;
            state_ = kDone;
            return status_;
          }
          stack_.push_back(c == '{' ? kObjectKey : kArray);
          state_ = c == '{' ? kBeginStringOrEmpty : kBeginValueOrEmpty;
          return ScanStatus::kNeedMore;
        case '"':
          state_ = kInString;
          return ScanStatus::kNeedMore;
        case '-':
          state_ = kNeg;
          return ScanStatus::kNeedMore;
        case '0':
          state_ = kZero;
          return ScanStatus::kNeedMore;
        case 't':
          literal_ = "true";
          literal_pos_ = 1;
          state_ = kLiteral;
          return ScanStatus::kNeedMore;
        case 'f':
          literal_ = "false";
          literal_pos_ = 1;
          state_ = kLiteral;
          return ScanStatus::kNeedMore;
        case 'n':
          literal_ = "null";
          literal_pos_ = 1;
          state_ = kLiteral;
          return ScanStatus::kNeedMore;
        default:
          if (c >= '1' && c <= '9') {
            state_ = kDigits;
            return ScanStatus::kNeedMore;
          }
          return Fail(c, "looking for beginning of value");
      }
    case kEndValue: {
      if (IsSpace(c)) return ScanStatus::kNeedMore;
      // The stack is not empty here, because kEndValue is entered only with a container open. For
      // objects the top entry tells whether the string just ended was a key or a value: ':' turns
      // kObjectKey into kObjectValue and ',' turns it back.
      std::uint8_t& top = stack_.back();
      if (top == kObjectKey) {
        if (c == ':') {
          top = kObjectValue;
          state_ = kBeginValue;
          return ScanStatus::kNeedMore;
        }
        return Fail(c, "after object key");
      }
      if (top == kObjectValue) {
        if (c == ',') {
          top = kObjectKey;
          state_ = kBeginString;
          return ScanStatus::kNeedMore;
        }
        if (c == '}') {
          stack_.pop_back();
          return EndOfValue();
        }
        return Fail(c, "after object key:value pair");
      }
      if (c == ',') {
        state_ = kBeginValue;
        return ScanStatus::kNeedMore;
      }
      if (c == ']') {
        stack_.pop_back();
        return EndOfValue();
      }
      return Fail(c, "after array element");
    }
    case kInString:
      if (c == '"') return EndOfValue();
      if (c == '\\') {
        state_ = kInStringEsc;
        return ScanStatus::kNeedMore;
      }
      if (static_cast<unsigned char>(c) < 0x20) return Fail(c, "in string literal");
      return ScanStatus::kNeedMore;
    case kInStringEsc:
      switch (c) {
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
        case '\\':
        case '/':
        case '"':
          state_ = kInString;
          return ScanStatus::kNeedMore;
        case 'u':
          state_ = kInStringEscU1;
          return ScanStatus::kNeedMore;
        default:
          return Fail(c, "in string escape code");
      }
    case kInStringEscU1:
    case kInStringEscU12:
    case kInStringEscU123:
    case kInStringEscU1234:
      if (!IsHexDigit(c)) return Fail(c, "in \\u hexadecimal character escape");
      // After the fourth digit the string resumes. Surrogate pairing is not checked here; Unquote
      // settles it.
      state_ = state_ == kInStringEscU1234 ? kInString : state_ + 1;
      return ScanStatus::kNeedMore;
    case kNeg:
      if (c == '0') {
        state_ = kZero;
        return ScanStatus::kNeedMore;
      }
      if (c >= '1' && c <= '9') {
        state_ = kDigits;
        return ScanStatus::kNeedMore;
      }
      return Fail(c, "in numeric literal");
    case kZero:
    case kDigits:
      // A leading zero takes no further digits, so in 01 the number ends after the 0. At top level
      // the scan completes there and ScanWhole then rejects the '1'; inside an array the '1' fails
      // as a byte after an element.
      if (state_ == kDigits && IsDigit(c)) return ScanStatus::kNeedMore;
      if (c == '.') {
        state_ = kDot;
        return ScanStatus::kNeedMore;
      }
      if (c == 'e' || c == 'E') {
        state_ = kExp;
        return ScanStatus::kNeedMore;
      }
      break;  // the number ended before c
    case kDot:
      if (IsDigit(c)) {
        state_ = kDotDigits;
        return ScanStatus::kNeedMore;
      }
      return Fail(c, "after decimal point in numeric literal");
    case kDotDigits:
      if (IsDigit(c)) return ScanStatus::kNeedMore;
      if (c == 'e' || c == 'E') {
        state_ = kExp;
        return ScanStatus::kNeedMore;
      }
      break;
    case kExp:
      if (c == '+' || c == '-') {
        state_ = kExpSign;
        return ScanStatus::kNeedMore;
      }
      // The sign is optional, so a byte that is not a sign is judged as kExpSign would judge it: a
      // digit is required, and a second sign fails.
      [[fallthrough]];
    case kExpSign:
      if (IsDigit(c)) {
        state_ = kExpDigits;
        return ScanStatus::kNeedMore;
      }
      return Fail(c, "in exponent of numeric literal");
    case kExpDigits:
      if (IsDigit(c)) return ScanStatus::kNeedMore;
      break;
    case kLiteral:
      if (c != literal_[literal_pos_]) {
        return Fail(c, "in literal " + std::string(literal_) + " (expecting " +
                           QuoteChar(literal_[literal_pos_]) + ")");
      }
      if (++literal_pos_ == literal_.size()) return EndOfValue();
      return ScanStatus::kNeedMore;
    default:
      return status_;
  }
  // A number ended just before c.
  if (stack_.empty()) {
    // Unlike strings and brackets, a number is ended by a byte that is not part of it, so end_
    // excludes c. For "12 " the space arrives at offset 2 and end_ is 2.
    end_ = offset_;
    state_ = kDone;
    status_ = ScanStatus::kComplete;
    return status_;
  }
  // The byte that ended the number is itself a separator, a closing bracket, a space or an error,
  // so it is handed on to kEndValue instead of being lost.
  state_ = kEndValue;
  return Step(c);
}

ScanStatus Scanner::Feed(std::string_view more) {
  // Text may arrive in pieces split at arbitrary bytes, since all progress lives in the members.
  // Once a value completes, the rest of the input is ignored, and offset_ is not moved past the
  // completing byte.
  for (char c : more) {
    if (status_ != ScanStatus::kNeedMore) return status_;
    status_ = Step(c);
    if (status_ != ScanStatus::kComplete) offset_++;
  }
  return status_;
}

ScanStatus Scanner::Finish() {
  if (status_ != ScanStatus::kNeedMore) return status_;
  // Only a top-level number can be complete without a byte that shows it. The states listed are
  // those where the number is already well formed; "-", "1." and "1e" stay at kNeedMore.
  if (stack_.empty() &&
      (state_ == kZero || state_ == kDigits || state_ == kDotDigits || state_ == kExpDigits)) {
    end_ = offset_;
    state_ = kDone;
    status_ = ScanStatus::kComplete;
  }
  return status_;
}

ScanResult ScanValue(std::string_view buf, bool at_eof) {
  Scanner s;
  s.Feed(buf);
  // Without at_eof a buffer holding just 12 stays at kNeedMore, because more digits could still
  // follow.
  if (at_eof) s.Finish();
  ScanResult r;
  r.status = s.status();
  r.started = s.started();
  r.begin = s.begin();
  r.end = s.end();
  r.error = s.error();
  return r;
}

// ScanWhole scans text as one whole value, reporting errors as Go's
// Unmarshal does: at the end of the input a space is stepped through, so an
// unfinished literal or number names the missing part. On success, begin
// and end delimit the value.
static Status ScanWhole(std::string_view text, std::size_t& begin, std::size_t& end) {
  Scanner s;
  s.Feed(text);
  s.Finish();
  // For "tru" the space produces an error saying 'e' was expected, while "[1" merely ends its
  // number and still needs more, giving the end-of-input message below.
  if (s.status() == ScanStatus::kNeedMore) s.Feed(" ");
  switch (s.status()) {
    case ScanStatus::kError:
      return Invalid(s.error());
    case ScanStatus::kNeedMore:
      return Invalid("unexpected end of JSON input");
    case ScanStatus::kComplete:
      break;
  }
  // Starts at end(), not after it, so the byte that ended a number is checked too: 12x is refused
  // here.
  for (std::size_t i = s.end(); i < text.size(); i++) {
    if (!IsSpace(text[i])) {
      return Invalid("invalid character " + QuoteChar(text[i]) + " after top-level value");
    }
  }
  begin = s.begin();
  end = s.end();
  return Ok();
}

Status Valid(std::string_view text) {
  std::size_t begin = 0, end = 0;
  return ScanWhole(text, begin, end);
}

Result<std::string> Compact(std::string_view text) {
  // The loop below depends on this check: it reads the byte after a backslash without a bounds
  // test, and it escapes '<', '>' and '&' without looking at in_string, as valid text has them
  // only inside strings.
  BASE_RETURN_IF_ERROR(Valid(text));
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (!in_string && IsSpace(c)) continue;
    if (c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & ~1u) == 0xA8) {
      out += "\\u202";
      out += kHex[text[i + 2] & 0xF];
      i += 2;
      continue;
    }
    out += c;
    if (in_string && c == '\\') {
      // Copies the escaped byte along with its backslash, so that an escaped quote does not flip
      // in_string.
      out += text[++i];
    } else if (c == '"') {
      in_string = !in_string;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Value

Value::Value(std::string_view raw) : raw_(raw) {
  // Judges by the first byte alone and checks nothing else, so raw must be one valid value with no
  // space before it. An empty view counts as null, and whatever is left, such as '-' or a digit,
  // is a number.
  switch (raw.empty() ? 'n' : raw[0]) {
    case 'n':
      kind_ = Kind::kNull;
      break;
    case 't':
    case 'f':
      kind_ = Kind::kBool;
      break;
    case '"':
      kind_ = Kind::kString;
      break;
    case '[':
      kind_ = Kind::kArray;
      break;
    case '{':
      kind_ = Kind::kObject;
      break;
    default:
      kind_ = Kind::kNumber;
      break;
  }
}

Result<Value> Value::Parse(std::string_view text) {
  std::size_t begin = 0, end = 0;
  BASE_RETURN_IF_ERROR(ScanWhole(text, begin, end));
  // Cutting at begin and end drops the surrounding white space, which the constructor needs to
  // find the kind from the first byte.
  return Value(text.substr(begin, end - begin));
}

std::string_view Value::KindName() const {
  switch (kind_) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

std::string Value::AsString() const {
  if (kind_ != Kind::kString) return std::string();
  return Unquote(raw_);
}

Value::MemberCursor Value::Members() const {
  MemberCursor c;
  // Strips the outer braces, so the cursor sees only members, separators and spaces. For a value
  // of another kind rest_ is not set. Elements does the same for brackets.
  if (kind_ == Kind::kObject) c.rest_ = raw_.substr(1, raw_.size() - 2);
  return c;
}

Value::ElementCursor Value::Elements() const {
  ElementCursor c;
  if (kind_ == Kind::kArray) c.rest_ = raw_.substr(1, raw_.size() - 2);
  return c;
}

// Consumes one member per call and leaves the comma for the next: from "a":1,"b":2 it yields a and
// 1, and rest_ becomes ,"b":2. Duplicate keys are returned one after the other, in text order;
// choosing between them is up to the caller.
bool Value::MemberCursor::Next(std::string& key, Value& value) {
  std::size_t i = SkipSpace(rest_, 0);
  if (i < rest_.size() && rest_[i] == ',') i = SkipSpace(rest_, i + 1);
  if (i >= rest_.size() || rest_[i] != '"') {
    rest_ = {};
    return false;
  }
  std::size_t kend = SkipValue(rest_, i);
  key = Unquote(rest_.substr(i, kend - i));
  i = SkipSpace(rest_, kend);
  i = SkipSpace(rest_, i + 1);  // the colon
  if (i >= rest_.size()) {
    rest_ = {};
    return false;
  }
  std::size_t vend = SkipValue(rest_, i);
  value = Value(rest_.substr(i, vend - i));
  rest_ = rest_.substr(vend);
  return true;
}

bool Value::ElementCursor::Next(Value& value) {
  std::size_t i = SkipSpace(rest_, 0);
  if (i < rest_.size() && rest_[i] == ',') i = SkipSpace(rest_, i + 1);
  if (i >= rest_.size()) {
    rest_ = {};
    return false;
  }
  // SkipValue passes over a nested container whole, so commas inside it are not mistaken for
  // separators of this array.
  std::size_t vend = SkipValue(rest_, i);
  value = Value(rest_.substr(i, vend - i));
  rest_ = rest_.substr(vend);
  return true;
}

// ---------------------------------------------------------------------------
// DecodeState

Error DecodeState::TypeError(std::string_view what, std::string_view type) const {
  std::string msg = "json: cannot unmarshal " + std::string(what) + " into ";
  if (stack_.empty()) {
    msg += "value of type ";
  } else {
    msg += "struct field ";
    // Names the innermost record but the full path of fields: with entries (A, b) and (B, c) the
    // message reads "struct field B.b.c of type".
    msg += stack_.back().first;
    for (const auto& [record, field] : stack_) {
      msg += '.';
      msg += field;
    }
    msg += " of type ";
  }
  msg += type;
  return Invalid(std::move(msg));
}

// ---------------------------------------------------------------------------
// Encoder

void Encoder::Separate() {
  // One flag is enough for nested containers. Opening one clears it, so the first element gets no
  // comma, and closing one sets it, because the container was itself an element of its parent. Key
  // writes its own comma and clears the flag, so the value after the colon gets none.
  if (need_comma_) out_ += ',';
  need_comma_ = true;
}

void Encoder::Null() {
  Separate();
  out_ += "null";
}

void Encoder::Bool(bool b) {
  Separate();
  out_ += b ? "true" : "false";
}

void Encoder::Int(std::int64_t v) {
  Separate();
  out_ += std::to_string(v);
}

void Encoder::Uint(std::uint64_t v) {
  Separate();
  out_ += std::to_string(v);
}

void Encoder::Double(double v, int bits) {
  Separate();
  if (!std::isfinite(v)) {
    // JSON has no form for these values. The null keeps the output well formed, but Finish returns
    // the recorded error instead of the text.
    out_ += "null";
    Fail(Invalid(std::string("json: unsupported value: ") + (std::isnan(v) ? "NaN"
                                                             : v > 0       ? "+Inf"
                                                                           : "-Inf")));
    return;
  }
  // Go: shortest form, 'f' notation unless the magnitude is below 1e-6 or
  // at least 1e21, then 'e' with a two-digit exponent trimmed to one digit
  // ("1e-07" becomes "1e-7").
  double a = std::fabs(v);
  bool exp = false;
  // Zero is kept out of the tests, as it lies below 1e-6 and would otherwise get an exponent.
  if (a != 0) {
    if (bits == 32) {
      auto f = static_cast<float>(a);
      exp = f < 1e-6f || f >= 1e21f;
    } else {
      exp = a < 1e-6 || a >= 1e21;
    }
  }
  char buf[64];
  auto fmt = exp ? std::chars_format::scientific : std::chars_format::fixed;
  // The shortest digits depend on the type: the float nearest 0.1 prints as 0.1 when converted as
  // a float, but as 0.10000000149011612 when converted as a double.
  std::to_chars_result r = bits == 32
                               ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), fmt)
                               : std::to_chars(buf, buf + sizeof buf, v, fmt);
  std::string s(buf, r.ptr);
  if (exp) {
    std::size_t n = s.size();
    // Only negative exponents need this, since positive ones start at 21 and have no leading zero.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out_ += s;
}

void Encoder::String(std::string_view s) {
  Separate();
  AppendEscapedString(out_, s);
}

void Encoder::Base64(std::span<const std::uint8_t> data) {
  Separate();
  out_ += '"';
  out_ += EncodeBase64(data);
  out_ += '"';
}

void Encoder::Raw(std::string_view json) {
  Separate();
  // Checks the caller's text and brings it to the same escaping as String, so a broken fragment
  // cannot spoil the surrounding output.
  auto c = Compact(json);
  if (!c.ok()) {
    out_ += "null";
    Fail(Invalid("json: invalid raw message: " + c.error().message()));
    return;
  }
  out_ += *c;
}

void Encoder::BeginObject() {
  Separate();
  out_ += '{';
  need_comma_ = false;
}

void Encoder::Key(std::string_view key) {
  if (need_comma_) out_ += ',';
  AppendEscapedString(out_, key);
  out_ += ':';
  need_comma_ = false;
}

void Encoder::EndObject() {
  out_ += '}';
  need_comma_ = true;
}

void Encoder::BeginArray() {
  Separate();
  out_ += '[';
  need_comma_ = false;
}

void Encoder::EndArray() {
  out_ += ']';
  need_comma_ = true;
}

void Encoder::Fail(Error e) {
  // Keeps the first error; later ones are dropped.
  if (!err_) err_ = std::move(e);
}

Result<std::string> Encoder::Finish() && {
  // An error wins over the text written so far. Both are moved out, so the encoder is spent after
  // this call.
  if (err_) return std::move(*err_);
  return std::move(out_);
}

// ---------------------------------------------------------------------------
// Numbers and keys

namespace internal {

bool ParseInt(std::string_view text, std::int64_t& out) {
  bool neg = !text.empty() && text[0] == '-';
  std::string_view digits = neg ? text.substr(1) : text;
  if (digits.empty()) return false;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (!IsDigit(c)) return false;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying that v * 10 + d fits. With v at 1844674407370955161, a further 5
    // gives exactly the 64-bit maximum and passes, while a 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  constexpr auto kMaxPos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (neg) {
    // The negative range reaches one further than the positive one. That last magnitude,
    // 9223372036854775808, does not fit in int64_t, so it cannot be cast and negated and gets its
    // own case.
    if (v > kMaxPos + 1) return false;
    out =
        v == kMaxPos + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
  } else {
    if (v > kMaxPos) return false;
    out = static_cast<std::int64_t>(v);
  }
  return true;
}

bool ParseUint(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    // Signs, points and exponents are refused here, so "-0" and "1e3" both fail even though they
    // are valid JSON numbers.
    if (!IsDigit(c)) return false;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

bool ParseFloat(std::string_view text, int bits, double& out) {
  // strtod needs a terminated string; number texts are short.
  std::string s(text);
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return false;
  if (std::isinf(d)) return false;  // overflow (underflow rounds to zero, as in Go)
  // With bits at 32 only the range is narrowed: out still receives the double, not a value rounded
  // to float.
  if (bits == 32 && std::isinf(static_cast<float>(d))) return false;
  out = d;
  return true;
}

bool KeyMatchesFold(std::string_view key, std::string_view name) {
  // Folds ASCII letters only; other bytes must match exactly. Folding never changes the length, so
  // names of different sizes can be turned away at once.
  if (key.size() != name.size()) return false;
  for (std::size_t i = 0; i < key.size(); i++) {
    char a = key[i], b = name[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

}  // namespace internal
}  // namespace base::json
