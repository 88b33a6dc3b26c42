#include "base/urltext.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(URLText, RedactsThePasswordOrDropsTheUserinfo) {
  struct Case {
    const char* in;
    const char* redacted;
    const char* without;
  };
  const Case cases[] = {
      {"http://admin:s3cret@host", "http://admin:xxxxx@host", "http://host"},
      {"https://admin:s3cret@host:8443/base?q=1#f", "https://admin:xxxxx@host:8443/base?q=1#f",
       "https://host:8443/base?q=1#f"},
      {"http://a:b:c@host/", "http://a:xxxxx@host/", "http://host/"},
      {"http://a:p@ss@host", "http://a:xxxxx@host", "http://host"},
      {"http://admin:@host", "http://admin:xxxxx@host", "http://host"},
      {"http://admin@host", "http://admin@host", "http://host"},
      {"http://@host/x", "http://@host/x", "http://host/x"},
      {"http://u:p@[::1]:80/p", "http://u:xxxxx@[::1]:80/p", "http://[::1]:80/p"},
      {"http://host/path@with:colon", "http://host/path@with:colon", "http://host/path@with:colon"},
      {"http://host?x=a:b@c", "http://host?x=a:b@c", "http://host?x=a:b@c"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"not a url", "not a url", "not a url"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RedactURL(c.in), c.redacted) << c.in;
    EXPECT_EQ(WithoutUserinfo(c.in), c.without) << c.in;
  }
}

}  // namespace
}  // namespace base
