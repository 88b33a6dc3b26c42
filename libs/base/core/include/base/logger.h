// A structured logger writing plain-text key=value records, one line each:
//
//   time=2026-12-15T09:01:10.123Z level=WARN msg="udp: open stream failed" peer=127.0.0.1:5353
//   err="mux: session closed"
//
// The time is local time with millisecond precision and the zone offset
// ("Z" for UTC, else "+01:00"); then the level (DEBUG, INFO, WARN, ERROR),
// the message and the attributes in the order given. A key or value is
// written bare unless it is empty or contains a blank, '=', '"', a control
// character, invalid UTF-8, a Unicode space or a non-printable rune; then it
// is written as Quote() gives it.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace base {

enum class LogLevel : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// LogValue is an attribute value: text, an integer, a bool, an Error (its
// message) or a std::chrono duration (its short form, as FormatDuration).
class LogValue {
 public:
  LogValue(std::string_view s) : text_(s) {}
  LogValue(const char* s) : text_(s) {}
  LogValue(const std::string& s) : text_(s) {}
  LogValue(bool b) : text_(b ? "true" : "false") {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) LogValue(T v)
      : text_(std::to_string(v)) {}
  LogValue(const Error& e) : text_(e.message()) {}
  template <typename Rep, typename Period>
  LogValue(std::chrono::duration<Rep, Period> d)
      : text_(FormatDuration(std::chrono::duration_cast<Duration>(d))) {}

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

struct LogAttr {
  std::string_view key;
  LogValue value;
};

// FormatLogRecord gives one record's line, newline included. utc_offset is
// the zone's offset from UTC in seconds (at time t); the time is shown in that
// zone.
std::string FormatLogRecord(std::chrono::system_clock::time_point t, int utc_offset, LogLevel level,
                            std::string_view msg, std::initializer_list<LogAttr> attrs);

// Logger writes records at or above its minimum level. Each record is one
// write of one whole line; Log is safe from any thread. Write errors are
// ignored (logging never fails the caller). Callers that may run without a
// logger take a Logger* and log nothing when it is null.
class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  using Now = std::function<std::chrono::system_clock::time_point()>;

  // Writes to descriptor fd (not closed by the logger).
  explicit Logger(int fd, LogLevel min_level = LogLevel::kInfo);
  // Writes to f, flushing after every record.
  explicit Logger(std::FILE* f, LogLevel min_level = LogLevel::kInfo);
  // Hands every line to sink (called under the logger's lock). now, when
  // given, replaces the system clock; the zone is always local time.
  explicit Logger(Sink sink, LogLevel min_level = LogLevel::kInfo, Now now = nullptr);

  bool Enabled(LogLevel level) const { return static_cast<int>(level) >= static_cast<int>(min_); }

  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs = {});
  void Debug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    Log(LogLevel::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    Log(LogLevel::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    Log(LogLevel::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    Log(LogLevel::kError, msg, attrs);
  }

 private:
  Sink sink_;
  Now now_;
  LogLevel min_;
  std::mutex mu_;
};

}  // namespace base
