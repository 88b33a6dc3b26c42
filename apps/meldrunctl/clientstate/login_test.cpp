// The Console web address and the approval URL.
#include "clientstate/login.h"

#include <gtest/gtest.h>

namespace attach {
namespace {

// Checks ParseWebBase against a table of accepted and refused addresses, and ApprovalURL against
// hand-built bases. Both work on text alone, so no server is needed. kExample is the address that
// a refusal must quote.
constexpr const char* kExample = "https://console.example";

TEST(WebBase, Table) {
  struct Case {
    const char* url;
    const char* base;  // nullptr: rejected
    const char* hostname;
  } cases[] = {
      {"https://console.example", "https://console.example", "console.example"},
      {"https://console.example/", "https://console.example", "console.example"},
      {"https://console.example:8443/ui/x?y=1#frag", "https://console.example:8443",
       "console.example"},
      {"HTTP://Console.Example", "http://Console.Example", "Console.Example"},
      {"http://user:pw@127.0.0.1:8080/path", "http://user:pw@127.0.0.1:8080", "127.0.0.1"},
      {"http://[::1]:8080/x", "http://[::1]:8080", "::1"},
      {"http://[fe80::1%25eth0]/", "http://[fe80::1%25eth0]", "fe80::1%eth0"},
      {"http://host?q", "http://host", "host"},
      {"http://host#f", "http://host", "host"},
      {"http://host:", "http://host:", "host"},
      {"console.example", nullptr, nullptr},
      {"console.example:8443", nullptr, nullptr},
      {"/relative/path", nullptr, nullptr},
      {"http:opaque", nullptr, nullptr},
      {"http:///nohost", nullptr, nullptr},
      {"http://", nullptr, nullptr},
      {"://host", nullptr, nullptr},
      {"1http://host", nullptr, nullptr},
      {"http://host:port", nullptr, nullptr},
      {"http://[::1", nullptr, nullptr},
      {"http://[::1]x", nullptr, nullptr},
      {"http://::1/", nullptr, nullptr},
      {"http://ho st/", nullptr, nullptr},
      {"http://host\n/", nullptr, nullptr},
      {"http://ho%zzst/", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto got = ParseWebBase(c.url, kExample);
    if (c.base == nullptr) {
      // The streamed got->Base is evaluated only when the assertion fails, that is, when there is
      // a value to show.
      ASSERT_FALSE(got.ok()) << c.url << " gave " << got->Base;
      // One message serves every refused row: it quotes the example, not the refused address, and
      // does not tell which check failed.
      EXPECT_EQ(got.error().message(),
                "-console-url must be an absolute URL, e.g. https://console.example");
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.url << ": " << got.error().message();
    EXPECT_EQ(got->Base, c.base) << c.url;
    EXPECT_EQ(got->Hostname, c.hostname) << c.url;
  }
}

TEST(ApprovalURL, RelativeJoinsTheBase) {
  WebBase b{.Base = "http://127.0.0.1:8080", .Hostname = "127.0.0.1"};
  EXPECT_EQ(ApprovalURL(b, "/client-login/ab"), "http://127.0.0.1:8080/client-login/ab");
  EXPECT_EQ(ApprovalURL(b, "https://elsewhere/x"), "https://elsewhere/x");
  EXPECT_EQ(ApprovalURL(b, ""), "");
  // Built by hand, because ParseWebBase cuts the address at the first slash after "//" and so
  // never returns a Base with trailing slashes.
  WebBase slash{.Base = "http://h//", .Hostname = "h"};
  EXPECT_EQ(ApprovalURL(slash, "/p"), "http://h/p");
}

}  // namespace
}  // namespace attach
