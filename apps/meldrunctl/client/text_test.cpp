#include "text.h"

#include <gtest/gtest.h>

namespace client::internal {
namespace {

TEST(RedactURL, HidesOnlyThePassword) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"http://admin:s3cret@host", "http://admin:xxxxx@host"},
      {"https://admin:s3cret@host:8443/base?q=1#f", "https://admin:xxxxx@host:8443/base?q=1#f"},
      {"http://a:b:c@host/", "http://a:xxxxx@host/"},
      {"http://a:p@ss@host", "http://a:xxxxx@host"},
      {"http://admin:@host", "http://admin:xxxxx@host"},
      {"http://admin@host", "http://admin@host"},
      {"http://host/path@with:colon", "http://host/path@with:colon"},
      {"http://host?x=a:b@c", "http://host?x=a:b@c"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace client::internal
