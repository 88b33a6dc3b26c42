#include "base/termtext.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace base {
namespace {

TEST(TerminalSafe, ReplacesEveryControlAndKeepsText) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain name", "plain name"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"},
      {"evil/\x1b[31mRED\x1b]0;TITLE\x07/a\rOVERWRITE", "evil/?[31mRED?]0;TITLE?/a?OVERWRITE"},
      {"a\tb\vc", "a?b?c"},
      {std::string("nul\0cut", 7), "nul?cut"},
      {"del\x7f", "del?"},
      {"c1 \xc2\x9b"
       "2J and \xc2\x85",
       "c1 ?2J and ?"},
      {"nbsp \xc2\xa0 stays", "nbsp \xc2\xa0 stays"},
      {"lone \xc2", "lone \xc2"},
      {"\n", "?"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TerminalSafe(c.in), c.want) << c.in;
    EXPECT_EQ(HasControl(c.in), c.in != c.want) << c.in;
  }
}

TEST(CutUTF8, NeverEndsInsideACharacter) {
  struct Case {
    const char* name;
    std::string in;
    size_t max;
    std::string want;
  };
  const std::string e_acute = "\xc3\xa9", dots = "\xe2\x80\xa6", smile = "\xf0\x9f\x98\x80";
  const Case cases[] = {
      {"short text whole", "abc", 5, "abc"},
      {"exact fit", "abc", 3, "abc"},
      {"ASCII cut", "abcdef", 4, "abcd"},
      {"two-byte character fits", "ab" + e_acute + "c", 4, "ab" + e_acute},
      {"two-byte character crosses", "abc" + e_acute, 4, "abc"},
      {"three-byte character, one byte in", "ab" + dots, 3, "ab"},
      {"three-byte character, two bytes in", "ab" + dots, 4, "ab"},
      {"four-byte character, three bytes in", "a" + smile + "b", 4, "a"},
      {"four-byte character fits", "a" + smile + "b", 5, "a" + smile},
      {"character crossing, source stopped reading", "seen from " + e_acute.substr(0, 1), 10,
       "seen from "},
      {"stray continuation bytes count one each", "ab\x80\x80\x80\x80", 4, "ab\x80\x80"},
      {"invalid lead is one byte",
       "ab\xc3"
       "Ax",
       3, "ab\xc3"},
      {"limit zero", e_acute, 0, ""},
      {"limit inside the first character", smile, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CutUTF8(c.in, c.max), c.want);
  }
}

}  // namespace
}  // namespace base
