#include "format.h"

#include <fmt/format.h>

#include <ctime>
#include <mutex>

#include "base/termtext.h"
#include "base/utf8.h"

namespace meldrunctl {

std::string orUnknown(std::string_view s) {
  return s.empty() ? "unknown" : std::string(s);
}
std::string protoOr(std::string_view proto) {
  return proto.empty() ? "tcp" : std::string(proto);
}
std::string orDash(std::string_view s) {
  return s.empty() ? "-" : std::string(s);
}

namespace {

// LocalTime formats the broken-down local time of unix_seconds; the year
// always has at least four digits ("0001", "-0044"), which strftime's %Y
// does not promise.
std::string LocalTime(std::int64_t unix_seconds, bool with_seconds) {
  static std::once_flag tz_once;
  std::call_once(tz_once, [] { tzset(); });
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return "?";
  const std::int64_t year = static_cast<std::int64_t>(tm.tm_year) + 1900;
  std::string out = year < 0 ? fmt::format("-{:04}", -year) : fmt::format("{:04}", year);
  out += fmt::format("-{:02}-{:02} {:02}:{:02}", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
  if (with_seconds) out += fmt::format(":{:02}", tm.tm_sec);
  return out;
}

}  // namespace

std::string WhenMinute(std::int64_t unix_seconds) {
  return LocalTime(unix_seconds, false);
}

std::string WhenSecond(std::int64_t unix_seconds) {
  return LocalTime(unix_seconds, true);
}

std::string UpDuration(const client::Time& since, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto now_ns = duration_cast<nanoseconds>(now.time_since_epoch()).count();
  std::int64_t now_sec = now_ns / 1'000'000'000;
  std::int64_t now_frac = now_ns % 1'000'000'000;
  if (now_frac < 0) {
    now_frac += 1'000'000'000;
    now_sec -= 1;
  }
  // The difference as whole seconds s plus a fraction f in [0, 1 s).
  std::int64_t s = now_sec - since.unix;
  std::int64_t f = now_frac - since.nanos;
  if (f < 0) {
    f += 1'000'000'000;
    s -= 1;
  }
  // Halves away from zero: s + f rounds up when f >= 0.5 for a positive
  // value, and when f > 0.5 for a negative one.
  if (s >= 0 ? f >= 500'000'000 : f > 500'000'000) s += 1;
  std::string sign = s < 0 ? "-" : "";
  std::uint64_t a =
      s < 0 ? static_cast<std::uint64_t>(-(s + 1)) + 1 : static_cast<std::uint64_t>(s);
  std::uint64_t h = a / 3600, m = a / 60 % 60, sec = a % 60;
  if (h > 0) return fmt::format("{}{}h{}m{}s", sign, h, m, sec);
  if (m > 0) return fmt::format("{}{}m{}s", sign, m, sec);
  return fmt::format("{}{}s", sign, sec);
}

std::string CutDetail(std::string_view detail) {
  if (detail.size() <= 60) return std::string(detail);
  return std::string(base::CutUTF8(detail, 57)) + "\u2026";
}

}  // namespace meldrunctl
