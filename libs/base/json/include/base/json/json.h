// The JSON wire layer.
//
// Records declare their fields once; Encode and Decode do the rest, with the
// conventions the peers (written in Go) expect:
//
//  - Encode writes compact JSON, keys in field order. A field marked
//    kOmitEmpty is left out when it is false, 0, "", an empty list or map,
//    empty bytes, an empty RawMessage or an absent std::optional (a present
//    optional is always written, even when it holds "" or false).
//  - Strings are escaped as Go's encoding/json does: \" \\ \n \r \t, other
//    control characters as \u00XX, "<" ">" "&" U+2028 U+2029 as \u003c
//    \u003e \u0026 \u2028 \u2029, and each byte of invalid UTF-8 as \ufffd.
//  - Bytes (a byte vector) travel as standard padded Base64.
//  - std::map<std::string, T> is written with its keys sorted bytewise.
//  - An empty list or map that is written is "[]" or "{}"; an absent
//    optional and an empty RawMessage that are written are "null".
//  - Decode ignores unknown members, leaves missing members untouched (so
//    decoding into a fresh record leaves them at zero), and
//    matches keys exactly or else ASCII case-insensitively. null leaves
//    scalars and records untouched and empties lists, maps, bytes and
//    optionals. Duplicate keys: the last one wins. Wrong types, numbers that
//    do not fit and invalid JSON give an Error (kind kInvalid); nothing
//    throws.
//
// Declaring a record:
//
//   struct Hello {
//     std::string Token;
//     std::int64_t ProtoMin = 0;
//     std::vector<std::string> Candidates;
//     static constexpr auto JsonFields() {
//       using namespace base::json;
//       return Fields("Hello", Field("token", &Hello::Token, kOmitEmpty),
//                     Field("proto_min", &Hello::ProtoMin),
//                     Field("candidates", &Hello::Candidates, kOmitEmpty));
//     }
//   };
//
// A record that cannot carry the member function specialises
// base::json::RecordFields<T> with a static constexpr Get() instead.
//
// Supported field types: bool, every integer type, float, double,
// std::string, Bytes, RawMessage, records, std::vector<T>,
// std::map<std::string, T>, std::optional<T>, and any type with a JsonCodec
// specialisation (see below: that is how a time type is added).
//
// Nobody builds JSON text by hand: every record goes through this layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/error.h"

namespace base::json {

// Bytes is a byte string; it travels as standard padded Base64.
using Bytes = std::vector<std::uint8_t>;

// RawMessage holds the exact bytes of a JSON value. Encoding writes them
// compacted (with the same HTML and separator escaping as strings); an empty
// RawMessage encodes as null. Decoding stores the member's value byte for
// byte, as it appeared in the input (a JSON null is stored as "null").
struct RawMessage {
  std::string text;
  bool empty() const { return text.empty(); }
  friend bool operator==(const RawMessage&, const RawMessage&) = default;
};

// ---------------------------------------------------------------------------
// Finding the end of a value in a byte stream.

enum class ScanStatus {
  kComplete,  // one whole value has been seen
  kNeedMore,  // the bytes so far are a valid beginning; feed more
  kError,     // the bytes cannot begin a valid value
};

// Scanner finds where the first complete JSON value after leading white
// space ends, fed in pieces of any size. Work is linear in the bytes fed:
// earlier pieces are never scanned again. Nesting deeper than kMaxDepth is
// an error. Offsets count from the first byte fed since construction or
// Reset().
class Scanner {
 public:
  static constexpr std::size_t kMaxDepth = 10000;

  Scanner() { Reset(); }
  void Reset();

  // Scans more bytes. kComplete: the value ends at end(); bytes of `more`
  // after it were not consumed (a number ends at the first byte that cannot
  // continue it). Further Feed calls after kComplete or kError return the
  // same status until Reset().
  ScanStatus Feed(std::string_view more);
  // Says no more bytes will come: completes a top-level number; otherwise
  // a value still open stays kNeedMore (the caller decides between "end of
  // input" when !started() and "unexpected end" when started()).
  ScanStatus Finish();

  ScanStatus status() const { return status_; }
  // Whether a byte other than white space has been seen.
  bool started() const { return started_; }
  // Offset of the value's first byte; valid once started().
  std::size_t begin() const { return begin_; }
  // One past the value's last byte; valid on kComplete.
  std::size_t end() const { return end_; }
  // The syntax error ("invalid character 'x' looking for beginning of
  // value"); empty unless kError.
  const std::string& error() const { return error_; }

 private:
  ScanStatus Step(char c);
  ScanStatus Fail(char c, std::string_view context);
  ScanStatus EndOfValue();

  ScanStatus status_ = ScanStatus::kNeedMore;
  int state_ = 0;
  std::vector<std::uint8_t> stack_;  // open containers: 0 object, 1 array
  bool started_ = false;
  std::size_t offset_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::string_view literal_;  // true, false or null while matching one
  std::size_t literal_pos_ = 0;
  std::string error_;
};

// ScanValue is a one-shot Scanner over buf. With at_eof, the buffer is all
// there is (a top-level number may end at its end).
struct ScanResult {
  ScanStatus status = ScanStatus::kNeedMore;
  std::size_t begin = 0;  // first byte of the value, when started
  std::size_t end = 0;    // one past the value, when kComplete
  bool started = false;   // a byte other than white space was seen
  std::string error;      // when kError
};
ScanResult ScanValue(std::string_view buf, bool at_eof);

// Valid checks that text is exactly one JSON value with optional white space
// around it. Errors: "unexpected end of JSON input", "invalid character ..."
Status Valid(std::string_view text);

// Compact validates text and removes insignificant white space, escaping
// "<" ">" "&" U+2028 U+2029 inside strings as Encode does.
Result<std::string> Compact(std::string_view text);

// Bytes travel in the standard padded Base64 of base/base64.h.
using base::DecodeBase64;
using base::EncodeBase64;

// ---------------------------------------------------------------------------
// Reading: a view of one value inside validated text.

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

// Value is a read-only view of one JSON value inside text that has already
// been validated; it borrows that text. Obtain one from Value::Parse or from
// the cursors of another Value (or receive one in JsonCodec::Decode).
class Value {
 public:
  // Validates text (one value, white space around it allowed) and views it.
  static Result<Value> Parse(std::string_view text);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  // The exact bytes of the value.
  std::string_view raw() const { return raw_; }
  // Go's name for the kind, as used in type errors: "string", "number",
  // "bool", "array", "object", "null".
  std::string_view KindName() const;

  // kBool only.
  bool AsBool() const { return raw_ == "true"; }
  // kString only: the unescaped text; invalid UTF-8 and unpaired surrogate
  // escapes become U+FFFD.
  std::string AsString() const;

  // Members of an object in order (duplicates included).
  class MemberCursor {
   public:
    bool Next(std::string& key, Value& value);

   private:
    friend class Value;
    std::string_view rest_;
  };
  MemberCursor Members() const;  // kObject only
  // Elements of an array in order.
  class ElementCursor {
   public:
    bool Next(Value& value);

   private:
    friend class Value;
    std::string_view rest_;
  };
  ElementCursor Elements() const;  // kArray only

  Value() = default;

 private:
  explicit Value(std::string_view raw);
  std::string_view raw_ = "null";
  Kind kind_ = Kind::kNull;
};

// DecodeState carries where decoding is (innermost record, path of field
// names from the top) so errors can say so.
class DecodeState {
 public:
  // "json: cannot unmarshal <what> into struct field <Record>.<path> of type
  // <type>", or "... into value of type <type>" at the top. `what` is a kind
  // name ("string") or, for a number that does not fit, "number <text>".
  Error TypeError(std::string_view what, std::string_view type) const;

  void Push(std::string_view record, std::string_view field) { stack_.emplace_back(record, field); }
  void Pop() { stack_.pop_back(); }

 private:
  std::vector<std::pair<std::string_view, std::string_view>> stack_;
};

// ---------------------------------------------------------------------------
// Writing.

// Encoder appends compact JSON to a string. Commas and colons are placed
// automatically: inside an object call Key then one value. The first error
// (from Fail, a non-finite number or an invalid raw value) sticks; later
// calls still append but Finish reports the error.
class Encoder {
 public:
  void Null();
  void Bool(bool b);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  // Go's float format; NaN and infinities fail ("json: unsupported value:
  // NaN"). bits is 64 or 32 (picks the shortest form for that width).
  void Double(double v, int bits = 64);
  void String(std::string_view s);
  void Base64(std::span<const std::uint8_t> data);
  // A JSON value given as text: validated and compacted.
  void Raw(std::string_view json);
  void BeginObject();
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void EndArray();

  void Fail(Error e);
  bool failed() const { return err_.has_value(); }
  Result<std::string> Finish() &&;

 private:
  void Separate();
  std::string out_;
  bool need_comma_ = false;
  std::optional<Error> err_;
};

// ---------------------------------------------------------------------------
// The customisation point.

// JsonCodec<T> says how one type travels. Specialise it for a type of your
// own (a time type, say) with:
//
//   template <> struct base::json::JsonCodec<MyTime> {
//     static std::string TypeName() { return "time.Time"; }
//     static bool IsEmpty(const MyTime& t);          // for kOmitEmpty
//     static void Encode(Encoder& e, const MyTime& t);
//     static Status Decode(const Value& v, MyTime& out, DecodeState& st);
//   };
//
// Decode should leave `out` untouched on null and return
// st.TypeError(v.KindName(), TypeName()) for a value of the wrong kind.
template <typename T, typename Enable = void>
struct JsonCodec;

enum FieldOption : unsigned { kNone = 0, kOmitEmpty = 1 };

template <typename R, typename M>
struct FieldDesc {
  using Record = R;
  using Member = M;
  std::string_view name;
  M R::*member;
  unsigned options;
};

// Field declares one member: its JSON key, the member, and options.
template <typename R, typename M>
constexpr FieldDesc<R, M> Field(std::string_view name, M R::*member, unsigned options = kNone) {
  return FieldDesc<R, M>{name, member, options};
}

template <typename... Fs>
struct FieldList {
  std::string_view name;  // the record's name, used in error messages
  std::tuple<Fs...> fields;
};

// Fields lists a record's fields in wire order.
template <typename... Fs>
constexpr FieldList<Fs...> Fields(std::string_view record_name, Fs... fields) {
  return FieldList<Fs...>{record_name, std::tuple<Fs...>(fields...)};
}

// RecordFields<T>::Get() returns T's FieldList; by default T::JsonFields().
template <typename T>
struct RecordFields {
  static constexpr auto Get() requires requires { T::JsonFields(); }
  { return T::JsonFields(); }
};

template <typename T>
concept IsRecord = requires {
  RecordFields<T>::Get();
};

// ---------------------------------------------------------------------------
// Entry points.

// Encode serialises v compactly. Fails only on a non-finite number or an
// invalid RawMessage.
template <typename T>
Result<std::string> Encode(const T& v) {
  Encoder e;
  JsonCodec<T>::Encode(e, v);
  return std::move(e).Finish();
}

// DecodeValue decodes a value already parsed (for use inside codecs).
template <typename T>
Status DecodeValue(const Value& v, T& out, DecodeState& st) {
  return JsonCodec<T>::Decode(v, out, st);
}

// Decode validates text as one JSON value and decodes it into out. Members
// absent from the text leave out's fields as they were: decode into a fresh
// record to get zero values.
template <typename T>
Status Decode(std::string_view text, T& out) {
  auto v = Value::Parse(text);
  if (!v.ok()) return std::move(v).error();
  DecodeState st;
  return JsonCodec<T>::Decode(*v, out, st);
}

// ---------------------------------------------------------------------------
// Codecs of the built-in types (implementation details below this line).

namespace internal {
// Integer text to value: false when it is not a plain integer or does not
// fit.
bool ParseInt(std::string_view text, std::int64_t& out);
bool ParseUint(std::string_view text, std::uint64_t& out);
bool ParseFloat(std::string_view text, int bits, double& out);
bool KeyMatchesFold(std::string_view key, std::string_view name);
}  // namespace internal

template <>
struct JsonCodec<bool> {
  static std::string TypeName() { return "bool"; }
  static bool IsEmpty(bool b) { return !b; }
  static void Encode(Encoder& e, bool b) { e.Bool(b); }
  static Status Decode(const Value& v, bool& out, DecodeState& st) {
    if (v.IsNull()) return Ok();
    if (v.kind() != Kind::kBool) return st.TypeError(v.KindName(), TypeName());
    out = v.AsBool();
    return Ok();
  }
};

template <typename T>
struct JsonCodec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::string TypeName() {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  }
  static bool IsEmpty(T v) { return v == 0; }
  static void Encode(Encoder& e, T v) {
    if constexpr (std::is_signed_v<T>) {
      e.Int(static_cast<std::int64_t>(v));
    } else {
      e.Uint(static_cast<std::uint64_t>(v));
    }
  }
  static Status Decode(const Value& v, T& out, DecodeState& st) {
    if (v.IsNull()) return Ok();
    if (v.kind() != Kind::kNumber) return st.TypeError(v.KindName(), TypeName());
    if constexpr (std::is_signed_v<T>) {
      std::int64_t n = 0;
      if (!internal::ParseInt(v.raw(), n) ||
          n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          n > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        return st.TypeError("number " + std::string(v.raw()), TypeName());
      }
      out = static_cast<T>(n);
    } else {
      std::uint64_t n = 0;
      if (!internal::ParseUint(v.raw(), n) ||
          n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return st.TypeError("number " + std::string(v.raw()), TypeName());
      }
      out = static_cast<T>(n);
    }
    return Ok();
  }
};

template <typename T>
struct JsonCodec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static constexpr int kBits = sizeof(T) == 4 ? 32 : 64;
  static std::string TypeName() { return kBits == 32 ? "float32" : "float64"; }
  static bool IsEmpty(T v) { return v == 0; }
  static void Encode(Encoder& e, T v) { e.Double(static_cast<double>(v), kBits); }
  static Status Decode(const Value& v, T& out, DecodeState& st) {
    if (v.IsNull()) return Ok();
    if (v.kind() != Kind::kNumber) return st.TypeError(v.KindName(), TypeName());
    double d = 0;
    if (!internal::ParseFloat(v.raw(), kBits, d)) {
      return st.TypeError("number " + std::string(v.raw()), TypeName());
    }
    out = static_cast<T>(d);
    return Ok();
  }
};

template <>
struct JsonCodec<std::string> {
  static std::string TypeName() { return "string"; }
  static bool IsEmpty(const std::string& s) { return s.empty(); }
  static void Encode(Encoder& e, const std::string& s) { e.String(s); }
  static Status Decode(const Value& v, std::string& out, DecodeState& st) {
    if (v.IsNull()) return Ok();
    if (v.kind() != Kind::kString) return st.TypeError(v.KindName(), TypeName());
    out = v.AsString();
    return Ok();
  }
};

template <>
struct JsonCodec<RawMessage> {
  static std::string TypeName() { return "json.RawMessage"; }
  static bool IsEmpty(const RawMessage& m) { return m.empty(); }
  static void Encode(Encoder& e, const RawMessage& m) {
    if (m.empty()) {
      e.Null();
    } else {
      e.Raw(m.text);
    }
  }
  static Status Decode(const Value& v, RawMessage& out, DecodeState&) {
    out.text.assign(v.raw());
    return Ok();
  }
};

// Bytes: Base64 text.
template <>
struct JsonCodec<Bytes> {
  static std::string TypeName() { return "[]uint8"; }
  static bool IsEmpty(const Bytes& b) { return b.empty(); }
  static void Encode(Encoder& e, const Bytes& b) { e.Base64(b); }
  static Status Decode(const Value& v, Bytes& out, DecodeState& st) {
    if (v.IsNull()) {
      out.clear();
      return Ok();
    }
    if (v.kind() != Kind::kString) return st.TypeError(v.KindName(), TypeName());
    auto b = DecodeBase64(v.AsString());
    if (!b.ok()) return std::move(b).error();
    out = std::move(*b);
    return Ok();
  }
};

template <typename T>
struct JsonCodec<std::vector<T>, std::enable_if_t<!std::is_same_v<T, std::uint8_t>>> {
  static std::string TypeName() { return "[]" + JsonCodec<T>::TypeName(); }
  static bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
  static void Encode(Encoder& e, const std::vector<T>& v) {
    e.BeginArray();
    for (const auto& x : v) JsonCodec<T>::Encode(e, x);
    e.EndArray();
  }
  static Status Decode(const Value& v, std::vector<T>& out, DecodeState& st) {
    if (v.IsNull()) {
      out.clear();
      return Ok();
    }
    if (v.kind() != Kind::kArray) return st.TypeError(v.KindName(), TypeName());
    out.clear();
    auto cur = v.Elements();
    Value el;
    while (cur.Next(el)) {
      T x{};
      BASE_RETURN_IF_ERROR(JsonCodec<T>::Decode(el, x, st));
      out.push_back(std::move(x));
    }
    return Ok();
  }
};

template <typename T>
struct JsonCodec<std::map<std::string, T>> {
  static std::string TypeName() { return "map[string]" + JsonCodec<T>::TypeName(); }
  static bool IsEmpty(const std::map<std::string, T>& m) { return m.empty(); }
  static void Encode(Encoder& e, const std::map<std::string, T>& m) {
    e.BeginObject();
    for (const auto& [k, x] : m) {
      e.Key(k);
      JsonCodec<T>::Encode(e, x);
    }
    e.EndObject();
  }
  static Status Decode(const Value& v, std::map<std::string, T>& out, DecodeState& st) {
    if (v.IsNull()) {
      out.clear();
      return Ok();
    }
    if (v.kind() != Kind::kObject) return st.TypeError(v.KindName(), TypeName());
    auto cur = v.Members();
    std::string key;
    Value el;
    while (cur.Next(key, el)) {
      T x{};
      BASE_RETURN_IF_ERROR(JsonCodec<T>::Decode(el, x, st));
      out[key] = std::move(x);
    }
    return Ok();
  }
};

template <typename T>
struct JsonCodec<std::optional<T>> {
  static std::string TypeName() { return JsonCodec<T>::TypeName(); }
  static bool IsEmpty(const std::optional<T>& o) { return !o.has_value(); }
  static void Encode(Encoder& e, const std::optional<T>& o) {
    if (o.has_value()) {
      JsonCodec<T>::Encode(e, *o);
    } else {
      e.Null();
    }
  }
  static Status Decode(const Value& v, std::optional<T>& out, DecodeState& st) {
    if (v.IsNull()) {
      out.reset();
      return Ok();
    }
    if (!out.has_value()) out.emplace();
    return JsonCodec<T>::Decode(v, *out, st);
  }
};

template <typename T>
requires IsRecord<T>
struct JsonCodec<T> {
  static constexpr auto kFields = RecordFields<T>::Get();

  static std::string TypeName() { return std::string(kFields.name); }
  static bool IsEmpty(const T&) { return false; }  // as in Go: a struct is never empty

  static void Encode(Encoder& e, const T& v) {
    e.BeginObject();
    std::apply([&](const auto&... f) { (EncodeField(e, v, f), ...); }, kFields.fields);
    e.EndObject();
  }

  static Status Decode(const Value& v, T& out, DecodeState& st) {
    if (v.IsNull()) return Ok();
    if (v.kind() != Kind::kObject) return st.TypeError(v.KindName(), TypeName());
    auto cur = v.Members();
    std::string key;
    Value el;
    while (cur.Next(key, el)) {
      BASE_RETURN_IF_ERROR(DecodeMember(key, el, out, st));
    }
    return Ok();
  }

 private:
  template <typename F>
  static void EncodeField(Encoder& e, const T& v, const F& f) {
    using M = typename F::Member;
    const M& m = v.*(f.member);
    if ((f.options & kOmitEmpty) && JsonCodec<M>::IsEmpty(m)) return;
    e.Key(f.name);
    JsonCodec<M>::Encode(e, m);
  }

  template <typename F>
  static Status DecodeField(const Value& v, T& out, const F& f, DecodeState& st) {
    using M = typename F::Member;
    st.Push(kFields.name, f.name);
    Status s = JsonCodec<M>::Decode(v, out.*(f.member), st);
    st.Pop();
    return s;
  }

  static Status DecodeMember(std::string_view key, const Value& v, T& out, DecodeState& st) {
    bool matched = false;
    Status s;
    // Exact match first, then ASCII case-insensitive, as Go's decoder does.
    std::apply(
        [&](const auto&... f) {
          ((!matched && f.name == key ? (matched = true, s = DecodeField(v, out, f, st), 0) : 0),
           ...);
        },
        kFields.fields);
    if (matched) return s;
    std::apply(
        [&](const auto&... f) {
          ((!matched && internal::KeyMatchesFold(key, f.name)
                ? (matched = true, s = DecodeField(v, out, f, st), 0)
                : 0),
           ...);
        },
        kFields.fields);
    return s;
  }
};

}  // namespace base::json
