/*
 * Checks encoding, decoding, base64, compaction, the incremental scanner and value navigation
 * against generated tables and hand-written cases, mostly by exact text, error messages included.
 * The table rows use the record types declared just before json_vectors.inc, so those declarations
 * must stay ahead of the include. The All record links the two directions: the record table is
 * encoded from it, the type-error table is decoded into it, and a filled one makes the round trip.
 * Specialisations of JsonCodec and RecordFields belong to base::json itself, so the unnamed
 * namespace is closed before each and reopened after it.
 */
#include "base/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>

namespace base::json {
namespace {

// The generated vectors are string literals, some with NUL bytes inside:
// keep their full length.
struct RawString {
  const char* p;
  std::size_t n;
  // N counts the terminating NUL, so the literal "a\0b" has N = 4 and n = 3, where a strlen would
  // stop at 1. The constructor is implicit so that a plain literal can initialise a member. Only
  // the pointer is kept, which is enough for literals because they live as long as the program.
  template <std::size_t N>
  constexpr RawString(const char (&s)[N]) : p(s), n(N - 1) {}
  // Enough for passing a vector straight to Decode or DecodeBase64. Template deduction does not
  // look through conversions, so the tests spell out std::string_view where they print or compare
  // one.
  operator std::string_view() const { return {p, n}; }
};

}  // namespace
}  // namespace base::json

// Re-declare the vector record types with NUL-preserving members before
// including the generated tables.
namespace base::json::vectors {
struct StringVector {
  RawString in;
  RawString want;
};
struct FloatVector {
  double in;
  RawString want;
};
// The name is not JSON: RecordsAsGo uses it to look up the record that must encode to want.
struct RecordVector {
  RawString name;
  RawString want;
};
struct ErrorVector {
  RawString in;
  RawString err;
};
// An empty err selects the success check against bytes; otherwise decoding must fail with exactly
// err and bytes is not looked at.
struct Base64Vector {
  RawString in;
  RawString bytes;
  RawString err;
};
#include "json_vectors.inc"
}  // namespace base::json::vectors

namespace base::json {
namespace {

using namespace vectors;

struct Inner {
  std::int64_t A = 0;
  std::string B;
  static constexpr auto JsonFields() {
    return Fields("Inner", Field("a", &Inner::A), Field("b", &Inner::B, kOmitEmpty));
  }
  // Lets the tests compare whole optionals and vectors of Inner.
  friend bool operator==(const Inner&, const Inner&) = default;
};

// Mirrors the Go struct of testdata/gen_vectors.go.
struct All {
  std::string S;
  // S, I, F, B and List each have a twin of the same type marked kOmitEmpty, so a zero record
  // shows the written and the dropped form side by side.
  std::string SO;
  std::int64_t I = 0;
  std::int64_t IO = 0;
  std::uint64_t U = 0;
  std::int32_t I32 = 0;
  double F = 0;
  double FO = 0;
  bool B = false;
  bool BO = false;
  RawMessage Raw;
  Bytes Data;
  std::vector<std::string> List;
  std::vector<std::string> ListO;
  std::map<std::string, std::int64_t> Map;
  std::optional<std::string> Opt;
  std::optional<bool> OptB;
  Inner In;
  std::optional<Inner> InP;
  std::vector<Inner> Ins;

  static constexpr auto JsonFields() {
    // The first argument is the record name that type errors quote, as in "Event.at" further down.
    // Members are encoded in the order listed here, so reordering the list changes the text that
    // the record vectors are compared with.
    return Fields("All", Field("s", &All::S), Field("so", &All::SO, kOmitEmpty),
                  Field("i", &All::I), Field("io", &All::IO, kOmitEmpty), Field("u", &All::U),
                  Field("i32", &All::I32), Field("f", &All::F), Field("fo", &All::FO, kOmitEmpty),
                  Field("b", &All::B), Field("bo", &All::BO, kOmitEmpty),
                  Field("raw", &All::Raw, kOmitEmpty), Field("bytes", &All::Data, kOmitEmpty),
                  Field("list", &All::List), Field("listo", &All::ListO, kOmitEmpty),
                  Field("map", &All::Map, kOmitEmpty), Field("opt", &All::Opt, kOmitEmpty),
                  Field("optb", &All::OptB, kOmitEmpty), Field("in", &All::In),
                  Field("inp", &All::InP, kOmitEmpty), Field("ins", &All::Ins, kOmitEmpty));
  }
};

// Maps success to the empty string, so one comparison covers vectors that must fail and vectors
// that must pass: an empty err in a table means no error is expected.
std::string ErrText(const Status& s) {
  return s.ok() ? "" : s.error().message();
}

TEST(JsonEncode, StringsAsGo) {
  for (const auto& v : kStringVectors) {
    // Going through the view keeps the full length, so an input with NUL bytes inside reaches
    // Encode whole.
    std::string in(std::string_view(v.in));
    auto got = Encode(in);
    // ASSERT rather than EXPECT, because the next line dereferences the result and must not run
    // when there is no value. The other tests follow the same pattern.
    ASSERT_TRUE(got.ok()) << in;
    EXPECT_EQ(*got, std::string_view(v.want)) << "input " << in;
  }
}

TEST(JsonEncode, FloatsAsGo) {
  for (const auto& v : kFloatVectors) {
    auto got = Encode(v.in);
    ASSERT_TRUE(got.ok()) << v.in;
    EXPECT_EQ(*got, std::string_view(v.want)) << v.in;
  }
  for (const auto& v : kFloat32Vectors) {
    // The cast selects the float encoding, which needs fewer digits to identify a value. The float
    // nearest to 0.1 is written 0.1, but the same number taken as a double would need
    // 0.10000000149011612.
    auto got = Encode(static_cast<float>(v.in));
    ASSERT_TRUE(got.ok()) << v.in;
    EXPECT_EQ(*got, std::string_view(v.want)) << v.in;
  }
}

TEST(JsonEncode, Integers) {
  // The Encode calls run while the table is built, and the loop just inspects the stored results.
  // The limits catch a detour through the wrong type: the largest uint64 would come out as -1 if
  // it passed through a signed integer.
  struct Case {
    const char* name;
    Result<std::string> got;
    const char* want;
  } cases[] = {
      {"int64 min", Encode(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {"int64 max", Encode(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
      {"uint64 max", Encode(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {"int", Encode(-42), "-42"},
      {"uint16", Encode(std::uint16_t{65535}), "65535"},
      {"bool", Encode(true), "true"},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.got.ok()) << c.name;
    EXPECT_EQ(*c.got, c.want) << c.name;
  }
}

// Fills each member except OptB, which stays unset so that the round trip can show an absent
// optional staying absent. Both RecordsAsGo and RoundTripFullRecord use it, so a changed value
// here also needs a matching generated vector.
All FullRecord() {
  All a;
  a.S = "s";
  a.SO = "so";
  a.I = std::numeric_limits<std::int64_t>::min();
  a.IO = 7;
  a.U = std::numeric_limits<std::uint64_t>::max();
  a.I32 = -5;
  a.F = 2.5;
  a.FO = -1;
  a.B = true;
  a.BO = true;
  // Holds spaces, a line break, angle brackets and U+2028 on purpose: encoding has to remove the
  // space outside strings and escape the characters inside them.
  a.Raw.text = "{ \"x\" : [1, 2,\n3], \"h\": \"<\u2028>\" }";
  a.Data = {0, 1, 2, 0xfe, 0xff};
  a.List = {"a", "b"};
  // One empty string is still one element, so the list is not empty and kOmitEmpty must not drop
  // it.
  a.ListO = {""};
  // Listed out of order; std::map sorts by byte value, which puts "M" before "a", then "z", then
  // the non-ASCII key.
  a.Map = {{"z", 1}, {"a", 2}, {"M", 3}, {"\u00e9", 4}};
  a.Opt = "";
  a.In = {1, "b"};
  // Present but all zero. An optional counts as empty when it has no value, not when its value is
  // zero, so this member and Opt above survive kOmitEmpty.
  a.InP = Inner{};
  // The first element has an empty B, so its "b" is left out while the second one keeps it.
  a.Ins = {{2, ""}, {3, "x"}};
  return a;
}

TEST(JsonEncode, RecordsAsGo) {
  All present;
  present.Opt = "";
  present.OptB = false;
  // The keys must match the names in kRecordVectors. A vector whose name is missing here stops the
  // test at the ASSERT_NE below, so a new vector needs an entry in this map.
  std::map<std::string_view, All> records = {
      {"zero", All{}}, {"present empty optionals", present}, {"full", FullRecord()}};
  for (const auto& v : kRecordVectors) {
    auto it = records.find(std::string_view(v.name));
    ASSERT_NE(it, records.end()) << std::string_view(v.name);
    auto got = Encode(it->second);
    ASSERT_TRUE(got.ok()) << it->first << ": " << got.error().message();
    EXPECT_EQ(*got, std::string_view(v.want)) << it->first;
  }
}

TEST(JsonEncode, EmptyContainersAndNulls) {
  // No member carries kOmitEmpty, so each empty form has to be written. The forms differ by type:
  // a list gives [], a map {}, an unset optional and an empty raw message null, and empty bytes an
  // empty string.
  struct R {
    std::vector<int> L;
    std::map<std::string, int> M;
    std::optional<int> O;
    RawMessage Raw;
    Bytes D;
    static constexpr auto JsonFields() {
      return Fields("R", Field("l", &R::L), Field("m", &R::M), Field("o", &R::O),
                    Field("raw", &R::Raw), Field("d", &R::D));
    }
  };
  auto got = Encode(R{});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, R"({"l":[],"m":{},"o":null,"raw":null,"d":""})");
}

TEST(JsonEncode, Failures) {
  // Floats without a JSON form and raw messages that are not exactly one valid value must fail at
  // encoding time. "1 2" shows that a valid prefix is not enough.
  struct Case {
    const char* name;
    Result<std::string> got;
    const char* err;
  } cases[] = {
      {"nan", Encode(std::nan("")), "json: unsupported value: NaN"},
      {"inf", Encode(std::numeric_limits<double>::infinity()), "json: unsupported value: +Inf"},
      {"-inf", Encode(-std::numeric_limits<double>::infinity()), "json: unsupported value: -Inf"},
      {"bad raw", Encode(RawMessage{"{\"a\":}"}),
       "json: invalid raw message: invalid character '}' looking for beginning of value"},
      {"raw with two values", Encode(RawMessage{"1 2"}),
       "json: invalid raw message: invalid character '2' after top-level value"},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.got.ok()) << c.name;
    EXPECT_EQ(c.got.error().message(), c.err) << c.name;
    EXPECT_EQ(c.got.error().kind(), ErrorKind::kInvalid) << c.name;
  }
}

TEST(JsonDecode, SyntaxErrorsAsGo) {
  for (const auto& v : kSyntaxVectors) {
    std::string_view in = v.in;
    EXPECT_EQ(ErrText(Valid(in)), std::string_view(v.err)) << "input " << in;
    // A RawMessage takes a value of whatever kind, so no type error can arise and Decode must
    // report the same syntax error as Valid.
    RawMessage m;
    Status s = Decode(in, m);
    EXPECT_EQ(ErrText(s), std::string_view(v.err)) << "input " << in;
  }
}

TEST(JsonDecode, TypeErrorsAsGo) {
  for (const auto& v : kTypeVectors) {
    // A fresh record for each vector, so members set before a failure cannot carry over into the
    // next case.
    All a;
    EXPECT_EQ(ErrText(Decode(v.in, a)), std::string_view(v.err))
        << "input " << std::string_view(v.in);
  }
}

TEST(JsonDecode, UnescapingAsGo) {
  for (const auto& v : kUnquoteVectors) {
    std::string s;
    ASSERT_TRUE(Decode(v.in, s).ok()) << std::string_view(v.in);
    EXPECT_EQ(s, std::string_view(v.want)) << std::string_view(v.in);
  }
}

TEST(JsonBase64, AsGo) {
  for (const auto& v : kBase64Vectors) {
    auto got = DecodeBase64(v.in);
    if (std::string_view(v.err).empty()) {
      ASSERT_TRUE(got.ok()) << std::string_view(v.in) << ": " << got.error().message();
      EXPECT_EQ(std::string(got->begin(), got->end()), std::string_view(v.bytes))
          << std::string_view(v.in);
    } else {
      ASSERT_FALSE(got.ok()) << std::string_view(v.in);
      EXPECT_EQ(got.error().message(), std::string_view(v.err)) << std::string_view(v.in);
    }
  }
}

TEST(JsonBase64, RoundTripsEveryLength) {
  Bytes b;
  // Pass n tests a buffer of n bytes, from 0 to 69, since the byte is appended after the check.
  // That covers the three remainders modulo 3, and so each padding form: 1 byte gives 4 characters
  // and 4 bytes give 8. The byte values wrap at 256, so n = 7 appends 270 - 256 = 14.
  for (int n = 0; n < 70; n++) {
    auto enc = EncodeBase64(b);
    EXPECT_EQ(enc.size() % 4, 0u);
    auto dec = DecodeBase64(enc);
    ASSERT_TRUE(dec.ok()) << enc;
    EXPECT_EQ(*dec, b);
    b.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

TEST(JsonDecode, RoundTripFullRecord) {
  auto text = Encode(FullRecord());
  ASSERT_TRUE(text.ok());
  All a;
  ASSERT_TRUE(Decode(*text, a).ok());
  All want = FullRecord();
  EXPECT_EQ(a.S, want.S);
  EXPECT_EQ(a.I, want.I);
  EXPECT_EQ(a.U, want.U);
  EXPECT_EQ(a.I32, want.I32);
  EXPECT_EQ(a.F, want.F);
  // Raw does not come back as it was set: the encoder compacted and escaped it, and decoding keeps
  // that text as it stands. This is why it is compared with a literal instead of want.Raw.
  EXPECT_EQ(a.Raw.text, R"({"x":[1,2,3],"h":"\u003c\u2028\u003e"})");
  EXPECT_EQ(a.Data, want.Data);
  EXPECT_EQ(a.List, want.List);
  EXPECT_EQ(a.ListO, want.ListO);
  EXPECT_EQ(a.Map, want.Map);
  EXPECT_EQ(a.Opt, want.Opt);
  EXPECT_FALSE(a.OptB.has_value());
  EXPECT_EQ(a.In, want.In);
  EXPECT_EQ(a.InP, want.InP);
  EXPECT_EQ(a.Ins, want.Ins);
}

TEST(JsonDecode, Semantics) {
  struct Case {
    const char* name;
    const char* in;
    // The checks use EXPECT because an ASSERT inside a lambda would leave the lambda alone and let
    // the test run on.
    std::function<void(const All&)> check;
  };
  const Case cases[] = {
      {"missing members stay zero", R"({})",
       [](const All& a) {
         EXPECT_EQ(a.S, "");
         EXPECT_EQ(a.I, 0);
         EXPECT_TRUE(a.List.empty());
         EXPECT_FALSE(a.Opt.has_value());
         EXPECT_TRUE(a.Raw.empty());
       }},
      {"null everywhere", R"({"s":null,"i":null,"b":null,"list":null,"map":null,"opt":null,
         "in":null,"inp":null,"bytes":null,"raw":null})",
       [](const All& a) {
         // For a plain member null is no error, and the fresh record keeps its zero value.
         EXPECT_EQ(a.S, "");
         EXPECT_TRUE(a.List.empty());
         EXPECT_TRUE(a.Map.empty());
         EXPECT_FALSE(a.Opt.has_value());
         EXPECT_FALSE(a.InP.has_value());
         EXPECT_TRUE(a.Data.empty());
         EXPECT_EQ(a.Raw.text, "null");  // a raw member keeps the literal
       }},
      {"unknown members ignored", R"({"zzz":[{"a":[1,{"b":"}"}]}],"s":"x","yyy":"\"}"})",
       [](const All& a) { EXPECT_EQ(a.S, "x"); }},
      {"duplicate keys: last wins", R"({"s":"first","s":"second","list":["a","b"],"list":["c"]})",
       [](const All& a) {
         EXPECT_EQ(a.S, "second");
         // The second list replaces the first instead of being appended to it, so "a" and "b" are
         // gone.
         EXPECT_EQ(a.List, std::vector<std::string>{"c"});
       }},
      {"case-insensitive keys after exact", R"({"S":"upper","In":{"A":3}})",
       [](const All& a) {
         // No member is spelled "S", "In" or "A", so these keys match by ignoring case, in the
         // nested record too.
         EXPECT_EQ(a.S, "upper");
         EXPECT_EQ(a.In.A, 3);
       }},
      {"raw keeps exact bytes", "{\"raw\" : [ 1 ,\n\"<\" ] , \"s\":\"x\"}",
       [](const All& a) { EXPECT_EQ(a.Raw.text, "[ 1 ,\n\"<\" ]"); }},
      {"present optional", R"({"opt":"","optb":false,"inp":{}})",
       [](const All& a) {
         // An empty string, false and {} are values, so the optionals must be set, unlike after
         // null or a missing member.
         EXPECT_EQ(a.Opt, std::optional<std::string>(""));
         EXPECT_EQ(a.OptB, std::optional<bool>(false));
         EXPECT_EQ(a.InP, std::optional<Inner>(Inner{}));
       }},
      {"escaped keys match", R"({"\u0073":"escaped key"})",
       [](const All& a) { EXPECT_EQ(a.S, "escaped key"); }},
      {"numbers keep precision", R"({"i":-9223372036854775807,"u":18446744073709551614})",
       [](const All& a) {
         // Both numbers lie far above 2^53, where a double no longer holds each integer. Parsed
         // through a double, this one would become -9223372036854775808 and the unsigned one would
         // round up to 2^64, which does not fit.
         EXPECT_EQ(a.I, -9223372036854775807);
         EXPECT_EQ(a.U, 18446744073709551614u);
       }},
      {"white space everywhere", " \t\r\n{ \"i\" :\n 5 , \"list\" : [ \"a\" , \"b\" ] } \n",
       [](const All& a) {
         EXPECT_EQ(a.I, 5);
         EXPECT_EQ(a.List.size(), 2u);
       }},
  };
  for (const auto& c : cases) {
    All a;
    Status s = Decode(c.in, a);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().message();
    // Adds the case name to failures reported inside check, whose own lines do not say which case
    // was running.
    SCOPED_TRACE(c.name);
    c.check(a);
  }
}

TEST(JsonDecode, IntoExistingRecordKeepsWhatIsNotMentioned) {
  All a;
  a.S = "kept";
  a.List = {"old"};
  // An absent key and a null differ here: "s" is not mentioned and keeps its text, while "list" is
  // null and loses its old element.
  ASSERT_TRUE(Decode(R"({"i":1,"list":null})", a).ok());
  EXPECT_EQ(a.S, "kept");
  EXPECT_EQ(a.I, 1);
  EXPECT_TRUE(a.List.empty());
}

TEST(JsonCompact, RemovesSpaceAndEscapes) {
  // Space goes only outside strings, so the cases turn on finding where a string ends. In the
  // fourth, the escaped quote does not close the string and the spaces after it stay. In the last,
  // the backslash is itself escaped, so the next quote does close it and the space after the comma
  // goes.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {" { \"a\" : [ 1 , 2 ] ,\n\"b\" : \"x y\" } ", R"({"a":[1,2],"b":"x y"})"},
      {"\"<&>\"", R"("\u003c\u0026\u003e")"},
      {"\"\u2028\u2029\"", R"("\u2028\u2029")"},
      {R"("\" {} ")", R"("\" {} ")"},
      {"[\"\\\\\", \" \"]", R"(["\\"," "])"},
  };
  for (const auto& c : cases) {
    auto got = Compact(c.in);
    ASSERT_TRUE(got.ok()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  EXPECT_FALSE(Compact("{").ok());
}

// ---------------------------------------------------------------------------
// Scanner

TEST(JsonScanner, OneShot) {
  struct Case {
    const char* name;
    std::string_view buf;
    // Matters for numbers, which have no closing character: "123" may go on in the next piece, so
    // it is complete only when the input is known to end there. An unfinished literal such as
    // "fal" stays incomplete even then.
    bool at_eof;
    ScanStatus status;
    // Offsets into buf, with end one past the value: the object after two spaces is 7 bytes long,
    // so it runs from 2 to 9. What follows is left for the caller. The loop compares begin only
    // for a started value and end only for a complete one; elsewhere they are placeholders.
    std::size_t begin, end;
    bool started;
  } cases[] = {
      {"empty", "", false, ScanStatus::kNeedMore, 0, 0, false},
      {"white space only", " \n\t\r ", true, ScanStatus::kNeedMore, 0, 0, false},
      {"object", "  {\"a\":1}  {", false, ScanStatus::kComplete, 2, 9, true},
      {"objects back to back", "{}{}", false, ScanStatus::kComplete, 0, 2, true},
      {"partial object", " {\"a\":[1,", false, ScanStatus::kNeedMore, 1, 0, true},
      {"string with brace", "\"}{\\\"\" x", false, ScanStatus::kComplete, 0, 6, true},
      {"number needs a delimiter", "123", false, ScanStatus::kNeedMore, 0, 0, true},
      {"number at eof", "123", true, ScanStatus::kComplete, 0, 3, true},
      {"number then space", " -1.5e3 ", false, ScanStatus::kComplete, 1, 7, true},
      {"number then brace", "7{}", false, ScanStatus::kComplete, 0, 1, true},
      {"literal", "true false", false, ScanStatus::kComplete, 0, 4, true},
      {"partial literal at eof", "fal", true, ScanStatus::kNeedMore, 0, 0, true},
      {"garbage", "  hello", false, ScanStatus::kError, 2, 0, true},
      {"nested", "[[{\"a\":[]}],{}]x", false, ScanStatus::kComplete, 0, 15, true},
  };
  for (const auto& c : cases) {
    auto r = ScanValue(c.buf, c.at_eof);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.started, c.started) << c.name;
    if (c.started) {
      EXPECT_EQ(r.begin, c.begin) << c.name;
    }
    if (c.status == ScanStatus::kComplete) {
      EXPECT_EQ(r.end, c.end) << c.name;
    }
  }
  EXPECT_EQ(ScanValue("  hello", false).error,
            "invalid character 'h' looking for beginning of value");
}

TEST(JsonScanner, AnySplitGivesTheSameAnswer) {
  const std::string inputs[] = {
      R"( {"v":0,"type":"hello","payload":{"a":[1,-2.5e+3,true,null,"\u00e9\"x"]}}{})",
      "\n\n  [1, 2, {\"x\": \"y\\\\\"}]\n",
      "-0.25e-7 ",
      "{\"a\":1,}",
  };
  for (const auto& in : inputs) {
    auto whole = ScanValue(in, false);
    // Pieces of 1 to 7 bytes cut escapes, numbers and literals at many different points. The third
    // input ends in a space because Finish is not called here, and without a delimiter its number
    // would stay incomplete.
    for (std::size_t piece = 1; piece <= 7; piece++) {
      Scanner s;
      ScanStatus st = ScanStatus::kNeedMore;
      // Stops at the first final status, so later pieces may never be fed. The last substr is cut
      // short at the end of the input.
      for (std::size_t i = 0; i < in.size() && st == ScanStatus::kNeedMore; i += piece) {
        st = s.Feed(std::string_view(in).substr(i, piece));
      }
      EXPECT_EQ(st, whole.status) << in << " piece " << piece;
      // Positions count from the first byte fed, not from the start of the current piece, so they
      // can be compared with the one-shot result directly.
      EXPECT_EQ(s.begin(), whole.begin) << in << " piece " << piece;
      EXPECT_EQ(s.end(), whole.end) << in << " piece " << piece;
      EXPECT_EQ(s.error(), whole.error) << in << " piece " << piece;
    }
  }
}

TEST(JsonScanner, DepthLimit) {
  // Exactly kMaxDepth open brackets are still allowed and merely unfinished; one more is the
  // error.
  std::string deep(Scanner::kMaxDepth, '[');
  EXPECT_EQ(ScanValue(deep, false).status, ScanStatus::kNeedMore);
  deep += '[';
  auto r = ScanValue(deep, false);
  EXPECT_EQ(r.status, ScanStatus::kError);
  EXPECT_EQ(r.error, "exceeded max depth");
  // A deep but legal value decodes without recursion trouble.
  std::string ok = std::string(Scanner::kMaxDepth, '[') + std::string(Scanner::kMaxDepth, ']');
  RawMessage m;
  ASSERT_TRUE(Decode(ok, m).ok());
  EXPECT_EQ(m.text.size(), ok.size());
  // Takes off just the outermost array: its single element is kept as raw text with the remaining
  // levels inside.
  std::vector<RawMessage> v;
  ASSERT_TRUE(Decode(ok, v).ok());
  EXPECT_EQ(v.size(), 1u);
}

TEST(JsonScanner, ResetStartsAgain) {
  Scanner s;
  EXPECT_EQ(s.Feed("{} "), ScanStatus::kComplete);
  EXPECT_EQ(s.Feed("[]"), ScanStatus::kComplete);  // sticky until Reset
  EXPECT_EQ(s.end(), 2u);
  // Clears the position as well as the status: begin and end below are 1 and 3, counted from the
  // start of " 12" and not from the earlier input. The number then needs Finish, as no delimiter
  // follows it.
  s.Reset();
  EXPECT_FALSE(s.started());
  EXPECT_EQ(s.Feed(" 12"), ScanStatus::kNeedMore);
  EXPECT_EQ(s.Finish(), ScanStatus::kComplete);
  EXPECT_EQ(s.begin(), 1u);
  EXPECT_EQ(s.end(), 3u);
}

// ---------------------------------------------------------------------------
// A custom field type through JsonCodec: seconds since the epoch written as a
// tagged string, the way a client adds its time type.

struct Stamp {
  std::int64_t secs = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

}  // namespace

template <>
struct JsonCodec<Stamp> {
  // The name shown at the end of a type error, "of type Stamp".
  static std::string TypeName() { return "Stamp"; }
  // Decides what kOmitEmpty drops. Zero seconds counts as empty, so such a member vanishes from
  // the text and reads back as zero.
  static bool IsEmpty(const Stamp& s) { return s.secs == 0; }
  static void Encode(Encoder& e, const Stamp& s) { e.String("t" + std::to_string(s.secs)); }
  static Status Decode(const Value& v, Stamp& out, DecodeState& st) {
    // Null leaves out as it was, in line with the built-in types.
    if (v.IsNull()) return Ok();
    // The decode state knows where the value sits and adds it to the message, here "struct field
    // Event.at".
    if (v.kind() != Kind::kString) return st.TypeError(v.KindName(), TypeName());
    std::string s = v.AsString();
    // The order matters: the length is checked before s[0] is read, and at least one character
    // must follow the 't'. ParseInt writes the number straight into out.secs, so "t5" gives 5.
    if (s.size() < 2 || s[0] != 't' || !internal::ParseInt(s.substr(1), out.secs)) {
      return Error("bad stamp " + s, ErrorKind::kInvalid);
    }
    return Ok();
  }
};

namespace {

// At and Seen differ only in kOmitEmpty, which shows IsEmpty at work, and History shows the codec
// being applied to list elements.
struct Event {
  std::string Name;
  Stamp At;
  Stamp Seen;
  std::vector<Stamp> History;
  static constexpr auto JsonFields() {
    return Fields("Event", Field("name", &Event::Name), Field("at", &Event::At),
                  Field("seen", &Event::Seen, kOmitEmpty), Field("history", &Event::History));
  }
};

TEST(JsonCodecHook, CustomType) {
  Event e{"x", {5}, {}, {{1}, {2}}};
  auto text = Encode(e);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"name":"x","at":"t5","history":["t1","t2"]})");
  Event d;
  ASSERT_TRUE(Decode(*text, d).ok());
  EXPECT_EQ(d.At, Stamp{5});
  EXPECT_EQ(d.History.size(), 2u);
  EXPECT_EQ(ErrText(Decode(R"({"at":7})", d)),
            "json: cannot unmarshal number into struct field Event.at of type Stamp");
  // The codec's own error comes through unchanged, without the "json: " prefix or the member's
  // path.
  EXPECT_EQ(ErrText(Decode(R"({"at":"q"})", d)), "bad stamp q");
}

// A record described outside itself.
struct Foreign {
  int X = 0;
};

}  // namespace

template <>
struct RecordFields<Foreign> {
  // Supplies the member list from outside, so Foreign needs no JsonFields of its own.
  static constexpr auto Get() { return Fields("Foreign", Field("x", &Foreign::X)); }
};

namespace {

TEST(JsonRecordFields, Specialisation) {
  auto text = Encode(Foreign{3});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"x":3})");
  Foreign f;
  ASSERT_TRUE(Decode(R"({"x":-4})", f).ok());
  EXPECT_EQ(f.X, -4);
}

TEST(JsonValue, Navigation) {
  auto v = Value::Parse(R"( {"a": [1, "two", {"b": null}], "c": true} )");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->kind(), Kind::kObject);
  auto members = v->Members();
  // Both are overwritten by each Next, so the array in m is walked to its end before the object's
  // cursor moves on.
  std::string key;
  Value m;
  ASSERT_TRUE(members.Next(key, m));
  EXPECT_EQ(key, "a");
  // The raw text is the exact slice of the input, with the spaces inside it kept.
  EXPECT_EQ(m.raw(), R"([1, "two", {"b": null}])");
  auto elems = m.Elements();
  Value el;
  std::vector<Kind> kinds;
  while (elems.Next(el)) kinds.push_back(el.kind());
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::kNumber, Kind::kString, Kind::kObject}));
  ASSERT_TRUE(members.Next(key, m));
  EXPECT_EQ(key, "c");
  EXPECT_TRUE(m.AsBool());
  // False marks the end of the members.
  EXPECT_FALSE(members.Next(key, m));
}

}  // namespace
}  // namespace base::json
