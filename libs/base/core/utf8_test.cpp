#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(Utf8, DecodeTellsBadBytesFromALiteralReplacement) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t size;
    bool bad;
  };
  const Case cases[] = {
      {"a", U'a', 1, false},
      {"\xc3\xa9", 0xE9, 2, false},
      {"\xef\xbf\xbd", 0xFFFD, 3, false},  // U+FFFD itself
      {"\xf0\x9f\x98\x80", 0x1F600, 4, false},
      {"\xff", 0xFFFD, 1, true},
      {"\xc3", 0xFFFD, 1, true},              // cut short
      {"\xc0\xaf", 0xFFFD, 1, true},          // overlong
      {"\xed\xa0\x80", 0xFFFD, 1, true},      // surrogate
      {"\xf4\x90\x80\x80", 0xFFFD, 1, true},  // past U+10FFFF
  };
  for (const Case& c : cases) {
    const DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << c.in;
    EXPECT_EQ(d.size, c.size) << c.in;
    EXPECT_EQ(d.bad(), c.bad) << c.in;
    EXPECT_EQ(ValidUTF8(c.in), !c.bad) << c.in;
  }
  EXPECT_TRUE(ValidUTF8(""));
  EXPECT_FALSE(ValidUTF8("ok\xc3("));
}

TEST(Utf8, AppendRuneReplacesWhatIsNotAScalarValue) {
  std::string out;
  for (char32_t r : {char32_t{'x'}, char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F600},
                     char32_t{0xD800}, char32_t{0x110000}})
    AppendRune(out, r);
  // The last two runes, a surrogate and a value past the Unicode range, each come out as EF BF BD.
  EXPECT_EQ(out, "x\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Utf8, TrimSpace) {
  EXPECT_EQ(TrimSpace(" \t\r\nx y\n"), "x y");
  EXPECT_EQ(TrimSpace("\xc2\x85\xc2\xa0x\xe2\x80\xa8"), "x");
  EXPECT_EQ(TrimSpace("\xe3\x80\x80x\xe2\x80\x8a"), "x");
  // The FF bytes stop trimming at both ends, so the spaces inside them stay.
  EXPECT_EQ(TrimSpace("\xff x \xff"), "\xff x \xff");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace(""), "");
}

}  // namespace
}  // namespace base
