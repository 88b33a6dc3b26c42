// Pieces of the drawing that have rules of their own.
#pragma once

#include <chrono>
#include <string>

#include "client/records.h"

namespace view::internal {

// Since is the time from `since` to `now` rounded to whole seconds (halves
// away from zero), as "0s", "45s", "2m5s", "1h0m0s", "26h3m4s": hours are
// not folded into days, and a negative span (a clock ahead of ours) gets a
// leading "-".
std::string Since(const client::Time& since, std::chrono::system_clock::time_point now);

}  // namespace view::internal
