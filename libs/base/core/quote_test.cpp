#include "base/quote.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Expected texts were produced by Go's strconv.Quote (Go 1.19, Unicode 13),
// see libs/base/cli/testdata/golden.go.
struct QuoteCase {
  // Printed when a case fails, because control and invalid bytes are hard to tell apart in a log.
  const char* name;
  std::string in;
  // The whole output with its enclosing quotes, so the empty input wants two quote characters.
  std::string want;
};

TEST(QuoteTest, MatchesReference) {
  const QuoteCase cases[] = {
      {.name = "empty", .in = "", .want = "\"\""},
      {.name = "plain", .in = "plain", .want = "\"plain\""},
      {.name = "blank kept", .in = "a b", .want = "\"a b\""},
      {.name = "double quotes", .in = "say \"hi\"", .want = "\"say \\\"hi\\\"\""},
      {.name = "backslash", .in = "back\\slash", .want = "\"back\\\\slash\""},
      {.name = "short escapes", .in = "\a\b\f\n\r\t\v", .want = "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {.name = "other controls and DEL",
       .in = std::string("\x00\x01\x1b[0m\x7f", 7),
       .want = "\"\\x00\\x01\\x1b[0m\\x7f\""},
      {.name = "printable non-ASCII kept",
       .in = "caf\xc3\xa9 \xe2\x98\x83 \xe6\x97\xa5\xe6\x9c\xac",
       .want = "\"caf\xc3\xa9 \xe2\x98\x83 \xe6\x97\xa5\xe6\x9c\xac\""},
      {.name = "invalid byte", .in = "\xff", .want = "\"\\xff\""},
      {.name = "truncated sequence at end", .in = "a\xc3", .want = "\"a\\xc3\""},
      {.name = "bad continuation", .in = "\xc3(", .want = "\"\\xc3(\""},
      {.name = "encoded surrogate", .in = "\xed\xa0\x80", .want = "\"\\xed\\xa0\\x80\""},
      {.name = "beyond U+10FFFF", .in = "\xf4\x90\x80\x80", .want = "\"\\xf4\\x90\\x80\\x80\""},
      {.name = "overlong two bytes", .in = "\xc0\xaf", .want = "\"\\xc0\\xaf\""},
      {.name = "overlong three bytes", .in = "\xe0\x80\xaf", .want = "\"\\xe0\\x80\\xaf\""},
      {.name = "real replacement character kept", .in = "\xef\xbf\xbd", .want = "\"\xef\xbf\xbd\""},
      {.name = "no-break space", .in = "\xc2\xa0", .want = "\"\\u00a0\""},
      {.name = "soft hyphen (format)", .in = "\xc2\xad", .want = "\"\\u00ad\""},
      {.name = "zero width space", .in = "\xe2\x80\x8b", .want = "\"\\u200b\""},
      {.name = "line separator", .in = "\xe2\x80\xa8", .want = "\"\\u2028\""},
      {.name = "byte order mark", .in = "\xef\xbb\xbf", .want = "\"\\ufeff\""},
      {.name = "C1 control NEL", .in = "\xc2\x85", .want = "\"\\u0085\""},
      {.name = "ideographic space", .in = "\xe3\x80\x80", .want = "\"\\u3000\""},
      {.name = "private use", .in = "\xee\x80\x80", .want = "\"\\ue000\""},
      {.name = "supplementary private use", .in = "\xf3\xb0\x80\x80", .want = "\"\\U000f0000\""},
      {.name = "emoji kept", .in = "\xf0\x9f\x98\x80", .want = "\"\xf0\x9f\x98\x80\""},
      {.name = "musical symbol kept", .in = "\xf0\x9d\x84\x9e", .want = "\"\xf0\x9d\x84\x9e\""},
      {.name = "unassigned", .in = "\xcd\xb8", .want = "\"\\u0378\""},
      {.name = "language tag (format)", .in = "\xf3\xa0\x80\x81", .want = "\"\\U000e0001\""},
      {.name = "lone combining mark kept", .in = "\xcc\x81", .want = "\"\xcc\x81\""},
      {.name = "combining sequence kept", .in = "e\xcc\x81", .want = "\"e\xcc\x81\""},
      {.name = "ellipsis, em dash, arrow kept",
       .in = "\xe2\x80\xa6\xe2\x80\x94\xe2\x86\x92",
       .want = "\"\xe2\x80\xa6\xe2\x80\x94\xe2\x86\x92\""},
      {.name = "U+10000 kept", .in = "\xf0\x90\x80\x80", .want = "\"\xf0\x90\x80\x80\""},
      {.name = "noncharacter U+10FFFF", .in = "\xf4\x8f\xbf\xbf", .want = "\"\\U0010ffff\""},
      {.name = "arabic letter mark", .in = "\xd8\x9c", .want = "\"\\u061c\""},
      {.name = "arabic number sign (format)", .in = "\xd8\x80", .want = "\"\\u0600\""},
      {.name = "tilde", .in = "~", .want = "\"~\""},
  };
  for (const QuoteCase& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.name;
  }
}

// AppendQuoted adds both quotes itself and keeps the text already in the string.
TEST(QuoteTest, AppendQuotedAppends) {
  std::string out = "x=";
  AppendQuoted(out, "a\"b");
  EXPECT_EQ(out, "x=\"a\\\"b\"");
}

TEST(RuneTest, DecodeAndCount) {
  struct Case {
    const char* name;
    std::string in;
    char32_t rune;
    size_t size;
  };
  // Bad input wants U+FFFD with size 1 however many bytes follow. E2 86 lacks its third byte, yet
  // just E2 is consumed, so decoding can go on at 86.
  const Case cases[] = {
      {.name = "ascii", .in = "a", .rune = U'a', .size = 1},
      {.name = "two bytes", .in = "\xc3\xa9", .rune = 0xE9, .size = 2},
      {.name = "three bytes", .in = "\xe2\x86\x92", .rune = 0x2192, .size = 3},
      {.name = "four bytes", .in = "\xf0\x9f\x98\x80", .rune = 0x1F600, .size = 4},
      {.name = "continuation first", .in = "\x80", .rune = 0xFFFD, .size = 1},
      {.name = "truncated", .in = "\xe2\x86", .rune = 0xFFFD, .size = 1},
      {.name = "surrogate", .in = "\xed\xb0\x80", .rune = 0xFFFD, .size = 1},
  };
  for (const Case& c : cases) {
    const DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << c.name;
    EXPECT_EQ(d.size, c.size) << c.name;
  }
  EXPECT_EQ(RuneCount(""), 0u);
  // Seven bytes but three runes: one byte for the letter, three each for U+2192 and U+2026.
  EXPECT_EQ(RuneCount("a\xe2\x86\x92\xe2\x80\xa6"), 3u);
  EXPECT_EQ(RuneCount("\xff\xfe"), 2u);  // each invalid byte counts
}

}  // namespace
}  // namespace base
