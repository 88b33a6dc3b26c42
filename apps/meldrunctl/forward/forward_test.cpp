#include "forward/forward.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace forward {
namespace {

TEST(SessionName, HostAndRandomDigits) {
  const struct {
    const char* name;
    std::string host;
    std::array<uint8_t, 3> random;
    std::string want;
  } cases[] = {
      {.name = "short host", .host = "buildbox", .random = {0x4f, 0x09, 0xc2}, .want = "ctl-buildbox-4f09c2"},
      {.name = "no host", .host = "", .random = {0, 0, 1}, .want = "ctl-unknown-000001"},
      {.name = "exactly 16 bytes", .host = "abcdefghijklmnop", .random = {0xff, 0xff, 0xff},
       .want = "ctl-abcdefghijklmnop-ffffff"},
      {.name = "longer host cut to 16 bytes", .host = "very-long-host-name.example.com",
       .random = {0xab, 0xcd, 0xef}, .want = "ctl-very-long-host-n-abcdef"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sessionNameFor(c.host, c.random), c.want) << c.name;
  }
}

TEST(SessionName, ThisMachine) {
  const std::string a = sessionName(), b = sessionName();
  EXPECT_TRUE(std::regex_match(a, std::regex("ctl-.{1,16}-[0-9a-f]{6}"))) << a;
  // Three random bytes: two names alike once in 16 million.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace forward
