#include "base/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

namespace base {
namespace {

using std::chrono::system_clock;

// 2026-12-15T09:01:10.123456Z
system_clock::time_point FixedTime() {
  // The last 456 microseconds are there to be cut off: records show .123.
  return system_clock::time_point(std::chrono::microseconds(1797325270123456));
}

// Covers a bare and a quoted value in one record: the address has a colon but no blank, while the
// error text has blanks.
TEST(LoggerTest, RecordLayout) {
  EXPECT_EQ(FormatLogRecord(FixedTime(), 0, LogLevel::kWarn, "udp: open stream failed",
                            {{"peer", "127.0.0.1:5353"}, {"err", Error("mux: session closed")}}),
            "time=2026-12-15T09:01:10.123Z level=WARN msg=\"udp: open stream failed\" "
            "peer=127.0.0.1:5353 err=\"mux: session closed\"\n");
}

TEST(LoggerTest, TimeZoneAndLevels) {
  // The last case also crosses midnight: 09:01:10 less 9 h 30 min is 23:31:10 on the day before,
  // so the date must move with the offset.
  const struct {
    const char* name;
    int offset;
    LogLevel level;
    std::string want;
  } cases[] = {
      {.name = "utc info",
       .offset = 0,
       .level = LogLevel::kInfo,
       .want = "time=2026-12-15T09:01:10.123Z level=INFO msg=m\n"},
      {.name = "east of utc",
       .offset = 3600,
       .level = LogLevel::kDebug,
       .want = "time=2026-12-15T10:01:10.123+01:00 level=DEBUG msg=m\n"},
      {.name = "west with half hour",
       .offset = -(9 * 3600 + 30 * 60),
       .level = LogLevel::kError,
       .want = "time=2026-12-14T23:31:10.123-09:30 level=ERROR msg=m\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLogRecord(FixedTime(), c.offset, c.level, "m", {}), c.want) << c.name;
  }
}

TEST(LoggerTest, ValueQuoting) {
  const struct {
    const char* name;
    LogValue value;
    std::string want;  // what follows "k="
  } cases[] = {
      {.name = "bare word", .value = "flow", .want = "flow"},
      {.name = "address", .value = "[::1]:443", .want = "[::1]:443"},
      {.name = "empty", .value = "", .want = "\"\""},
      {.name = "blank", .value = "a b", .want = "\"a b\""},
      {.name = "equals", .value = "a=b", .want = "\"a=b\""},
      {.name = "double quote", .value = "say\"x", .want = "\"say\\\"x\""},
      {.name = "backslash alone stays bare", .value = "a\\b", .want = "a\\b"},
      {.name = "newline", .value = "a\nb", .want = "\"a\\nb\""},
      {.name = "escape", .value = "\x1b[0m", .want = "\"\\x1b[0m\""},
      {.name = "printable unicode bare",
       .value = "caf\xc3\xa9\xe2\x86\x92",
       .want = "caf\xc3\xa9\xe2\x86\x92"},
      {.name = "no-break space",
       .value = "a\xc2\xa0"
                "b",
       .want = "\"a\\u00a0b\""},
      {.name = "invalid utf-8", .value = "a\xff", .want = "\"a\\xff\""},
      {.name = "replacement character", .value = "\xef\xbf\xbd", .want = "\"\xef\xbf\xbd\""},
      {.name = "int", .value = 4096, .want = "4096"},
      {.name = "negative int64", .value = int64_t{-7}, .want = "-7"},
      {.name = "unsigned", .value = size_t{12}, .want = "12"},
      {.name = "bool", .value = true, .want = "true"},
      {.name = "duration", .value = Duration(1500000000), .want = "1.5s"},
      {.name = "seconds", .value = std::chrono::seconds(60), .want = "1m0s"},
      {.name = "error", .value = Error("EOF"), .want = "EOF"},
  };
  for (const auto& c : cases) {
    const std::string line =
        FormatLogRecord(FixedTime(), 0, LogLevel::kInfo, "m", {{"k", c.value}});
    const std::string prefix = "time=2026-12-15T09:01:10.123Z level=INFO msg=m k=";
    EXPECT_EQ(line, prefix + c.want + "\n") << c.name;
  }
  // Keys follow the same rule.
  EXPECT_EQ(FormatLogRecord(FixedTime(), 0, LogLevel::kInfo, "", {{"a key", 1}}),
            "time=2026-12-15T09:01:10.123Z level=INFO msg=\"\" \"a key\"=1\n");
}

TEST(LoggerTest, MinimumLevelFilters) {
  // Declared before the loggers because their sinks hold a reference to it. Each sink stores a
  // copy, as the view it receives points into a string local to Log.
  std::vector<std::string> lines;
  Logger log([&](std::string_view l) { lines.emplace_back(l); }, LogLevel::kInfo,
             [] { return FixedTime(); });
  log.Debug("hidden");
  log.Info("shown");
  log.Warn("warned", {{"max", 4096}});
  log.Error("failed");
  // ASSERT rather than EXPECT: the checks below index lines[0] to lines[2] and must not run on a
  // shorter vector.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("level=INFO msg=shown\n"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("level=WARN msg=warned max=4096\n"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("level=ERROR msg=failed\n"), std::string::npos) << lines[2];
  EXPECT_FALSE(log.Enabled(LogLevel::kDebug));
  EXPECT_TRUE(log.Enabled(LogLevel::kWarn));

  // Shares the vector with the first logger, so a count still at 3 shows that kWarn (4) was
  // dropped below kError (8).
  Logger quiet([&](std::string_view l) { lines.emplace_back(l); }, LogLevel::kError);
  quiet.Warn("no");
  EXPECT_EQ(lines.size(), 3u);
}

// Records from many threads arrive on a descriptor as whole lines.
TEST(LoggerTest, ConcurrentRecordsStayWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  constexpr int kThreads = 4;
  constexpr int kRecords = 200;
  std::string got;
  // The reader has to run alongside the writers. 800 records of roughly 130 bytes come to about
  // 100 KB, more than a Linux pipe holds by default, so without it the writers would block for
  // good.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  {
    Logger log(fds[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it; log is shared on purpose.
      writers.emplace_back([&log, t] {
        for (int i = 0; i < kRecords; ++i) {
          log.Warn("udp: flow table full, evicting oldest-idle",
                   {{"evicted", "127.0.0.1:40000"}, {"thread", t}, {"i", i}});
        }
      });
    }
    // The writers must end before the logger they refer to leaves scope.
    for (auto& w : writers) w.join();
  }
  // read returns 0 only once the write end is closed, so closing after the join would hang. The
  // join in turn makes it valid to use got on this thread.
  close(fds[1]);
  reader.join();
  close(fds[0]);

  std::istringstream in(got);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    // A record torn by another would leave a line that lacks the prefix or breaks the fixed middle
    // part. The count below catches lost or merged lines.
    EXPECT_EQ(line.rfind("time=", 0), 0u) << line;
    EXPECT_NE(line.find(" level=WARN msg=\"udp: flow table full, evicting oldest-idle\" "
                        "evicted=127.0.0.1:40000 thread="),
              std::string::npos)
        << line;
  }
  EXPECT_EQ(count, kThreads * kRecords);
}

}  // namespace
}  // namespace base
