#include "base/json/json.h"

#include <gtest/gtest.h>

namespace base::json {
namespace {

struct Simple {
  std::string Name;
  std::int64_t N = 0;
  static constexpr auto JsonFields() {
    return Fields("Simple", Field("name", &Simple::Name), Field("n", &Simple::N, kOmitEmpty));
  }
};

TEST(Json, Smoke) {
  Simple s{"a<b", 0};
  auto e = Encode(s);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(*e, R"({"name":"a\u003cb"})");
  Simple d;
  ASSERT_TRUE(Decode(R"({"name":"x","n":5})", d).ok());
  EXPECT_EQ(d.Name, "x");
  EXPECT_EQ(d.N, 5);
}

}  // namespace
}  // namespace base::json
