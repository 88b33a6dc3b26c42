#include "format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "update.h"

namespace meldrunctl {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// Checks rounding on both sides of zero and the carry between units. In the closing zero-time
// check, 17732110h13m20s is 63'835'596'800 seconds, the sum of 1'700'000'000 and the
// 62'135'596'800 seconds from year 1 to 1970.
TEST(Format, UpDuration) {
  // A whole second, so the fraction of now is 0 and any non-zero since_nanos makes UpDuration
  // borrow a second.
  const system_clock::time_point now = system_clock::time_point(seconds(1'700'000'000));
  struct Case {
    std::string name;
    std::int64_t since_unix;
    std::int32_t since_nanos;
    std::string want;
  };
  // For -1.5s the borrow gives s = -2 and f = 0.5s; a negative value rounds up only above one
  // half, so it stays "-2s". For -1.4s, f is 0.6s and s rises to -1. For -0.4s, s goes from -1 to
  // 0 and the sign disappears.
  const std::vector<Case> cases = {
      {"same instant", 1'700'000'000, 0, "0s"},
      {"just under half a second", 1'699'999'999, 500'000'001, "0s"},
      {"half a second rounds up", 1'699'999'999, 500'000'000, "1s"},
      {"59.4s", 1'699'999'940, 600'000'000, "59s"},
      {"59.6s", 1'699'999'940, 400'000'000, "1m0s"},
      {"1h2m3.2s", 1'700'000'000 - 3724, 800'000'000, "1h2m3s"},
      {"26h0m5s", 1'700'000'000 - 93605, 0, "26h0m5s"},
      {"in the future: -1.5s rounds away from zero", 1'700'000'001, 500'000'000, "-2s"},
      {"in the future: -1.4s", 1'700'000'001, 400'000'000, "-1s"},
      {"in the future: -0.4s", 1'700'000'000, 400'000'000, "0s"},
      {"in the future: -61s", 1'700'000'061, 0, "-1m1s"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    client::Time t;
    t.unix = tc.since_unix;
    t.nanos = tc.since_nanos;
    EXPECT_EQ(UpDuration(t, now), tc.want);
  }
  // The zero time (a connection time the Console left out) does not
  // overflow: whole hours since year 1.
  EXPECT_EQ(UpDuration(client::Time{}, now), "17732110h13m20s");
}

TEST(Format, CutDetail) {
  // Exactly at the limit, so it stays whole. One more byte cuts it to 57, and the ellipsis, three
  // bytes in UTF-8, brings the result back to 60.
  const std::string sixty(60, 'a');
  EXPECT_EQ(CutDetail(sixty), sixty);
  EXPECT_EQ(CutDetail(sixty + "b"), std::string(57, 'a') + "\u2026");
  EXPECT_EQ(CutDetail(""), "");
  // The limits count bytes; the cut falls at the last character boundary
  // at or below 57 bytes.
  std::string wide;
  for (int i = 0; i < 30; i++) wide += "\u00e9";  // 60 bytes
  EXPECT_EQ(CutDetail(wide), wide);
  // Byte 57 is the first half of the 29th two-byte character, so the cut moves back to 56 and
  // keeps 28 characters.
  EXPECT_EQ(CutDetail(wide + "x"), wide.substr(0, 56) + "\u2026");
  // Here the boundary falls exactly at 57, so nothing more is given up and the trailing space
  // stays.
  const std::string seen = std::string(47, 'a') + "seen from ";  // 57 bytes
  EXPECT_EQ(CutDetail(seen + "\u00e9tage"), seen + "\u2026");
  EXPECT_EQ(CutDetail(std::string(56, 'a') + "\u2026\u2026"), std::string(56, 'a') + "\u2026");
  EXPECT_EQ(CutDetail(std::string(54, 'a') + "\U0001F600xxx"), std::string(54, 'a') + "\u2026");
}

// The checks are EXPECT, not ASSERT, so a mismatch still lets the test reach the code that
// restores TZ.
TEST(Format, LocalTimes) {
  const char* old = std::getenv("TZ");
  // Copied before the first setenv, which may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Kolkata", 1);
  // Needed after each change of TZ: LocalTime calls tzset once per process, and localtime_r is not
  // required to read the variable again.
  tzset();
  // The instant is 22:13:20 UTC on 14 November; adding 5:30 crosses midnight. WhenMinute drops the
  // 20 seconds without rounding.
  EXPECT_EQ(WhenMinute(1'700'000'000), "2023-11-15 03:43");
  EXPECT_EQ(WhenSecond(1'700'000'000), "2023-11-15 03:43:20");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(WhenMinute(0), "1970-01-01 00:00");
  EXPECT_EQ(WhenSecond(-1), "1969-12-31 23:59:59");
  // The year keeps four digits however early the time.
  EXPECT_EQ(WhenSecond(-62135596800), "0001-01-01 00:00:00");
  EXPECT_EQ(WhenMinute(-61851600000), "0010-01-01 00:00");
  EXPECT_EQ(WhenMinute(-62167219200 - 86400), "-0001-12-31 00:00");
  // old now serves only to tell an unset variable from an empty one, which saved alone could not.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(Format, Fallbacks) {
  EXPECT_EQ(orUnknown(""), "unknown");
  EXPECT_EQ(orUnknown("1.2"), "1.2");
  EXPECT_EQ(protoOr(""), "tcp");
  EXPECT_EQ(protoOr("udp"), "udp");
  EXPECT_EQ(orDash(""), "-");
}

TEST(UpdateCells, StateAndNote) {
  auto comp = [](std::string state, std::int64_t blocked = 0, std::string error = "") {
    client::ComponentStatus c;
    c.Version = "1";
    c.State = std::move(state);
    c.BlockedBy = blocked;
    c.Error = std::move(error);
    return c;
  };
  auto daemon = [](std::optional<client::UpdateStatus> u, std::string pin, bool autoupd,
                   bool capable) {
    client::Daemon d;
    d.Name = "a/b";
    d.Update = std::move(u);
    d.UpdatePin = std::move(pin);
    d.AutoUpdate = autoupd;
    d.UpdateCapable = capable;
    return d;
  };
  struct Case {
    std::string name;
    client::Daemon d;
    std::string state, note;
  };
  const std::vector<Case> cases = {
      {"no update record, pinned", daemon(std::nullopt, "1.2", true, false), "-", "pinned"},
      {"no update record, auto on, cannot update itself", daemon(std::nullopt, "", true, false),
       "-", ""},
      {"no update record, auto off", daemon(std::nullopt, "", false, true), "-",
       "auto-update off for this host"},
      {"blocked by 3 even when pinned",
       daemon(client::UpdateStatus{comp("current"), comp("blocked", 3)}, "1.4", true, true),
       "cindral:blocked", "3 live session(s) block the swap"},
      {"cindral error wins over blocked",
       daemon(client::UpdateStatus{comp("current", 0, "mesh failed"),
                                   comp("downloading", 2, "download failed")},
              "", true, true),
       "cindral:downloading", "download failed"},
      {"cindral current: mesh state shows",
       daemon(client::UpdateStatus{comp("downloading"), comp("current")}, "", true, true),
       "downloading", ""},
      {"mesh error",
       daemon(client::UpdateStatus{comp("failed", 0, "checksum"), std::nullopt}, "", true, true),
       "failed", "checksum"},
      {"cannot self-update",
       daemon(client::UpdateStatus{comp("staged"), std::nullopt}, "", true, false), "staged",
       "cannot self-update (container or read-only install)"},
      {"current", daemon(client::UpdateStatus{comp("current"), std::nullopt}, "", true, true),
       "current", ""},
      {"state text shown as sent",
       daemon(client::UpdateStatus{comp("Current"), comp("CURRENT")}, "", true, true),
       "cindral:CURRENT", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(updateState(tc.d), tc.state);
    EXPECT_EQ(updateNote(tc.d), tc.note);
  }
}

}  // namespace
}  // namespace meldrunctl
