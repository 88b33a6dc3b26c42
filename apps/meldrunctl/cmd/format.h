// Cell formats shared by the listing and update commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/records.h"

namespace meldrunctl {

// "unknown" for an empty text.
std::string orUnknown(std::string_view s);
// "tcp" for an empty protocol.
std::string protoOr(std::string_view proto);
// "-" for an empty text.
std::string orDash(std::string_view s);

// WhenMinute and WhenSecond show Unix seconds in the process's local time
// zone: "2024-05-01 14:30" and "2024-05-01 14:30:05".
std::string WhenMinute(std::int64_t unix_seconds);
std::string WhenSecond(std::int64_t unix_seconds);

// UpDuration is the time from since to now, rounded to whole seconds
// (halves away from zero), as "0s", "59s", "1m0s", "26h0m5s"; negative
// values get a leading "-".
std::string UpDuration(const client::Time& since, std::chrono::system_clock::time_point now);

// CutDetail keeps a text of at most 60 bytes whole and cuts a longer one to
// at most its first 57 bytes, never inside a character, followed by "…".
std::string CutDetail(std::string_view detail);

}  // namespace meldrunctl
