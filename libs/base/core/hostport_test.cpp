/*
 * Table-driven tests for splitting, joining and checking address text. Failures are matched on
 * both the exact message and the kInvalid kind, so rewording an error breaks them. One table feeds
 * joined text back into the splitter, which ties the two functions' bracket rules together.
 */
#include "base/hostport.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(HostPort, Split) {
  struct Case {
    std::string_view addr;
    // An empty host or port can be a successful result (":8080", "host:", "[]:1"), so only err
    // tells the two outcomes apart.
    std::string host, port, err;  // err empty: splits
  } cases[] = {
      {"example.com:443", "example.com", "443", ""},
      {"127.0.0.1:0", "127.0.0.1", "0", ""},
      {":8080", "", "8080", ""},
      {"host:", "host", "", ""},
      {"host:https", "host", "https", ""},
      {"[::1]:9443", "::1", "9443", ""},
      {"[fe80::1%eth0]:5", "fe80::1%eth0", "5", ""},
      {"[]:1", "", "1", ""},
      {"host", "", "", "missing port in address"},
      {"", "", "", "missing port in address"},
      {"::1:9443", "", "", "too many colons in address"},
      {"[::1", "", "", "missing ']' in address"},
      {"[::1]", "", "", "missing port in address"},
      {"[::1]9443", "", "", "missing port in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    auto got = SplitHostPort(c.addr);
    if (c.err.empty()) {
      // ASSERT rather than EXPECT: got->first on an error would panic and abort the whole test
      // run.
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->first, c.host);
      EXPECT_EQ(got->second, c.port);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.err);
      EXPECT_TRUE(got.error().Is(ErrorKind::kInvalid));
    }
  }
}

TEST(JoinHostPort, BracketsIPv6) {
  EXPECT_EQ(JoinHostPort("console.example", "9443"), "console.example:9443");
  EXPECT_EQ(JoinHostPort("127.0.0.1", "1"), "127.0.0.1:1");
  EXPECT_EQ(JoinHostPort("::1", "9443"), "[::1]:9443");
}

// Joining and splitting again gives the parts back.
TEST(HostPort, JoinRoundTrips) {
  // want serves twice, as the expected output of the join and as the input of the split.
  struct Case {
    std::string_view host, port, want;
  } cases[] = {
      {"example.com", "443", "example.com:443"},
      {"127.0.0.1", "0", "127.0.0.1:0"},
      {"::1", "9443", "[::1]:9443"},
      {"fe80::1%eth0", "5", "[fe80::1%eth0]:5"},
      {"", "80", ":80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JoinHostPort(c.host, c.port), c.want);
    auto back = SplitHostPort(c.want);
    ASSERT_TRUE(back.ok()) << c.want;
    EXPECT_EQ(back->first, c.host);
    EXPECT_EQ(back->second, c.port);
  }
}

// The rows sit on both sides of the 65535 limit. "065535" shows that leading zeros don't count
// towards the length, and "", "http" and "-1" pass because they aren't all digits. The longest
// number would overflow std::stoul, so it must be refused by its length alone.
TEST(HostPort, CheckPort) {
  struct Case {
    std::string_view port;
    bool ok;
  } cases[] = {
      {"0", true},          {"1", true},      {"65535", true},   {"065535", true},
      {"0000000080", true}, {"", true},       {"http", true},    {"-1", true},
      {"65536", false},     {"99999", false}, {"100000", false}, {"99999999999999999999999", false},
  };
  for (const Case& c : cases) {
    Status st = CheckPort(c.port);
    EXPECT_EQ(st.ok(), c.ok) << c.port;
    // error() panics on a success, so the message is read only after a refusal.
    if (!st.ok()) {
      EXPECT_EQ(st.error().message(), "invalid port");
      EXPECT_TRUE(st.error().Is(ErrorKind::kInvalid));
    }
  }
}

}  // namespace
}  // namespace base
