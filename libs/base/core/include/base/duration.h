// Durations in the short text form people type and read: "1h30m", "1.5s",
// "850ms", "-2µs".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The same alias as in base/context.h: a signed count of nanoseconds, range
// about ±292 years.
using Duration = std::chrono::nanoseconds;

// ParseDuration reads an optional sign and then a sequence of decimal numbers,
// each with an optional fraction and a unit: "ns", "us", "µs" (U+00B5), "μs"
// (U+03BC), "ms", "s", "m" or "h" ("300ms", "-1.5h", "2h45m"). A bare "0"
// (with or without sign) is zero. Fractions are exact to the nanosecond and
// truncated below it.
//
// Errors (kind kInvalid), with the input quoted:
//   time: invalid duration "<s>"             empty, no digits, bad character,
//                                            or beyond ±2^63-1 ns
//   time: missing unit in duration "<s>"
//   time: unknown unit "<u>" in duration "<s>"
// -9223372036854775808ns is accepted (the most negative value).
Result<Duration> ParseDuration(std::string_view s);

// FormatDuration gives the short form: units h, m and s with the seconds'
// fraction trimmed of trailing zeros ("1h0m0s", "2m5s", "1.000000001s");
// below one second the largest of ms, µs (U+00B5) or ns that keeps the
// integer part non-zero ("850ms", "1.5µs", "7ns"); "0s" for zero; a leading
// "-" for negative values. ParseDuration reads every result back exactly.
std::string FormatDuration(Duration d);

}  // namespace base
