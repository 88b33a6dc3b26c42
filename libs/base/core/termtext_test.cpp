#include "base/termtext.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(TerminalSafe, ReplacesEveryControlAndKeepsText) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain name", "plain name"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"},
      {"evil/\x1b[31mRED\x1b]0;TITLE\x07/a\rOVERWRITE", "evil/?[31mRED?]0;TITLE?/a?OVERWRITE"},
      {"a\tb\vc", "a?b?c"},
      {std::string("nul\0cut", 7), "nul?cut"},
      {"del\x7f", "del?"},
      {"c1 \xc2\x9b" "2J and \xc2\x85", "c1 ?2J and ?"},
      {"nbsp \xc2\xa0 stays", "nbsp \xc2\xa0 stays"},
      {"lone \xc2", "lone \xc2"},
      {"\n", "?"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TerminalSafe(c.in), c.want) << c.in;
    EXPECT_EQ(HasControl(c.in), c.in != c.want) << c.in;
  }
}

}  // namespace
}  // namespace base
