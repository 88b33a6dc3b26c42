#include "base/logger.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/quote.h"

namespace base {
namespace {

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      // Blanks, '=', '"' and control characters; a backslash alone is fine.
      if (b == ' ' || b == '=' || b == '"' || b < 0x20) return true;
      s.remove_prefix(1);
      continue;
    }
    const DecodedRune d = DecodeRune(s);
    // U+FFFD, valid or not, is quoted; Unicode spaces are not printable.
    if (d.rune == 0xFFFD || !IsPrint(d.rune)) return true;
    s.remove_prefix(d.size);
  }
  return false;
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out += s;
  }
}

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
  }
  return "INFO";
}

// tm_gmtoff is the offset in force at secs itself, so summer and winter records can differ. A
// failed lookup gives 0, and the record is then shown in UTC.
int LocalOffset(std::time_t secs) {
  struct tm tm_local {};
  if (localtime_r(&secs, &tm_local) == nullptr) return 0;
  return static_cast<int>(tm_local.tm_gmtoff);
}

// A write may take only part of s, so the loop continues with the rest. EINTR is retried; another
// error drops what remains.
void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string FormatLogRecord(std::chrono::system_clock::time_point t, int utc_offset, LogLevel level,
                            std::string_view msg, std::initializer_list<LogAttr> attrs) {
  using namespace std::chrono;
  const auto whole = floor<seconds>(t);
  const auto millis = static_cast<int>(duration_cast<milliseconds>(t - whole).count());
  const auto secs = static_cast<std::time_t>(whole.time_since_epoch().count() + utc_offset);
  struct tm tm_utc {};
  gmtime_r(&secs, &tm_utc);

  std::string out = fmt::format("time={:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}",
                                tm_utc.tm_year + 1900, tm_utc.tm_mon + 1, tm_utc.tm_mday,
                                tm_utc.tm_hour, tm_utc.tm_min, tm_utc.tm_sec, millis);
  if (utc_offset == 0) {
    out += 'Z';
  } else {
    int minutes = utc_offset / 60;
    out += minutes < 0 ? '-' : '+';
    if (minutes < 0) minutes = -minutes;
    out += fmt::format("{:02d}:{:02d}", minutes / 60, minutes % 60);
  }
  out += " level=";
  out += LevelName(level);
  out += " msg=";
  AppendText(out, msg);
  for (const LogAttr& a : attrs) {
    out += ' ';
    AppendText(out, a.key);
    out += '=';
    AppendText(out, a.value.text());
  }
  out += '\n';
  return out;
}

Logger::Logger(int fd, LogLevel min_level)
    : sink_([fd](std::string_view line) { WriteAll(fd, line); }), min_(min_level) {}

Logger::Logger(std::FILE* f, LogLevel min_level)
    : sink_([f](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), f);
        std::fflush(f);
      }),
      min_(min_level) {}

Logger::Logger(Sink sink, LogLevel min_level, Now now)
    : sink_(std::move(sink)), now_(std::move(now)), min_(min_level) {}

void Logger::Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) {
  if (!Enabled(level)) return;
  const auto t = now_ ? now_() : std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  const std::string line = FormatLogRecord(t, LocalOffset(secs), level, msg, attrs);
  // Held for the whole sink call, so a line that needs several writes is not mixed with another
  // thread's. The mutex is not recursive: a sink must not log to its own logger.
  std::lock_guard<std::mutex> lock(mu_);
  sink_(line);
}

}  // namespace base
