/*
 * Checks duration parsing and formatting against tables of expected texts, values and error
 * messages, then feeds formatted texts back through the parser. The tables lean on the edges: the
 * ends of the 64-bit range, fractions finer than a nanosecond, and malformed input whose exact
 * message matters.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace base {
namespace {

// The magnitude of kMin is 2^63, one more than kMax, so a text of that size is valid only with a
// minus sign.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Expected values and messages were produced by Go's time.ParseDuration and
// time.Duration.String (Go 1.19), see libs/base/cli/testdata/golden.go.
struct ParseCase {
  std::string in;
  bool ok;
  int64_t want;
  std::string err;
};

TEST(ParseDurationTest, MatchesReference) {
  // Fractions are cut, not rounded: "1.9999999999ns" adds 9999999999 * (1 / 1e10), which truncates
  // to 0, and gives 1. A unit runs up to the next digit or point, so "1e3s" fails on unit "e", and
  // "1.5.5s" has no unit after 1.5. "9223372036854775808ns" is 2^63: it passes the limit on each
  // number and is refused at the end for lack of a minus sign.
  const ParseCase cases[] = {
      {"0", true, 0, ""},
      {"+0", true, 0, ""},
      {"-0", true, 0, ""},
      {"", false, 0, "time: invalid duration \"\""},
      {"1h", true, 3600000000000, ""},
      {"90s", true, 90000000000, ""},
      {"1h30m", true, 5400000000000, ""},
      {"1.5s", true, 1500000000, ""},
      {"-1.5h", true, -5400000000000, ""},
      {"300ms", true, 300000000, ""},
      {"1us", true, 1000, ""},
      {"1\xc2\xb5s", true, 1000, ""},  // U+00B5 micro sign
      {"1\xce\xbcs", true, 1000, ""},  // U+03BC greek mu
      {"2ns", true, 2, ""},
      {".5s", true, 500000000, ""},
      {"5.s", true, 5000000000, ""},
      {".s", false, 0, "time: invalid duration \".s\""},
      {"-.s", false, 0, "time: invalid duration \"-.s\""},
      {"1", false, 0, "time: missing unit in duration \"1\""},
      {"1x", false, 0, "time: unknown unit \"x\" in duration \"1x\""},
      {"1h ", false, 0, "time: unknown unit \"h \" in duration \"1h \""},
      {" 1h", false, 0, "time: invalid duration \" 1h\""},
      {"1e3s", false, 0, "time: unknown unit \"e\" in duration \"1e3s\""},
      {"1.0000000001s", true, 1000000000, ""},
      {"1.9999999999ns", true, 1, ""},
      {"9223372036854775807ns", true, kMax, ""},
      {"9223372036854775808ns", false, 0, "time: invalid duration \"9223372036854775808ns\""},
      {"-9223372036854775808ns", true, kMin, ""},
      {"-9223372036854775809ns", false, 0, "time: invalid duration \"-9223372036854775809ns\""},
      {"2562047h47m16.854775807s", true, kMax, ""},
      {"2562047h47m16.854775808s", false, 0, "time: invalid duration \"2562047h47m16.854775808s\""},
      {"2562048h", false, 0, "time: invalid duration \"2562048h\""},
      {"99999999999999999999ns", false, 0, "time: invalid duration \"99999999999999999999ns\""},
      {"0.3333333333333333333h", true, 1200000000000, ""},
      {"1h1h", true, 7200000000000, ""},
      {"3m3m", true, 360000000000, ""},
      {"1.5.5s", false, 0, "time: missing unit in duration \"1.5.5s\""},
      {"1_000s", false, 0, "time: unknown unit \"_\" in duration \"1_000s\""},
      {"+-1s", false, 0, "time: invalid duration \"+-1s\""},
      {"--1s", false, 0, "time: invalid duration \"--1s\""},
      {"s", false, 0, "time: invalid duration \"s\""},
      {"1S", false, 0, "time: unknown unit \"S\" in duration \"1S\""},
      {"0x10s", false, 0, "time: unknown unit \"x\" in duration \"0x10s\""},
      {"1\xffs", false, 0, "time: unknown unit \"\\xffs\" in duration \"1\\xffs\""},
      {"\"1\"", false, 0, "time: invalid duration \"\\\"1\\\"\""},
      {"1ms2", false, 0, "time: missing unit in duration \"1ms2\""},
      {"0.000000001s", true, 1, ""},
      {"1.00000000049s", true, 1000000000, ""},
      {"-0s", true, 0, ""},
      {"00s", true, 0, ""},
      {"0.0", false, 0, "time: missing unit in duration \"0.0\""},
      {"123456789012345678901234567890.5ns", false, 0,
       "time: invalid duration \"123456789012345678901234567890.5ns\""},
  };
  for (const ParseCase& c : cases) {
    auto r = ParseDuration(c.in);
    if (c.ok) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a good result. A failure leaves the whole test, which keeps the dereference below from
      // running without a value.
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      EXPECT_EQ(r->count(), c.want) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
      EXPECT_EQ(r.error().kind(), ErrorKind::kInvalid) << c.in;
    }
  }
}

// Smaller units stay even when zero, as in "1h0m0s", while trailing zeros of a fraction are
// dropped. For 3661500000000, the nine fraction digits leave ".5" and 3661 seconds; 3661 % 60 is
// 1, then 61 % 60 is 1, and 1 hour remains: "1h1m1.5s".
TEST(FormatDurationTest, MatchesReference) {
  const struct {
    int64_t ns;
    std::string want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\xc2\xb5s"},
      {1001, "1.001\xc2\xb5s"},
      {1500, "1.5\xc2\xb5s"},
      {999999, "999.999\xc2\xb5s"},
      {1000000, "1ms"},
      {850000000, "850ms"},
      {999999999, "999.999999ms"},
      {1000000000, "1s"},
      {1000000001, "1.000000001s"},
      {1500000000, "1.5s"},
      {125000000000, "2m5s"},
      {3600000000000, "1h0m0s"},
      {5400000000000, "1h30m0s"},
      {3601000000000, "1h0m1s"},
      {3661500000000, "1h1m1.5s"},
      {86400000000000, "24h0m0s"},
      {-1, "-1ns"},
      {-1500000000, "-1.5s"},
      {-3600000000000, "-1h0m0s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
      {59000000000, "59s"},
      {60000000000, "1m0s"},
      {360000000000000, "100h0m0s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(Duration(c.ns)), c.want) << c.ns;
  }
}

// The round trip can demand equality although the parser scales fractions in floating point.
// Formatting writes at most 9 decimals for s, 6 for ms and 3 for the microsecond unit, so unit /
// scale is a whole number: 1001 becomes 1 plus a fraction of 1 with scale 1000, and 1 * (1000 /
// 1000) restores the last nanosecond.
TEST(FormatDurationTest, ParsesBack) {
  const int64_t values[] = {
      0, 1, -1, 999, 1001, 123456789, -987654321012, kMax, kMin, 3600000000000, 1000000001};
  for (int64_t ns : values) {
    auto r = ParseDuration(FormatDuration(Duration(ns)));
    ASSERT_TRUE(r.ok()) << ns;
    EXPECT_EQ(r->count(), ns);
  }
}

}  // namespace
}  // namespace base
