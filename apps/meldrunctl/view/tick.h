// The refresh timer's schedule.
#pragma once

#include <chrono>

#include "base/duration.h"

namespace view::internal {

using SteadyClock = std::chrono::steady_clock;

// NextTick is when the periodic timer fires after the tick that was due at
// `due`, given that its draw ended at `now`. Ticks fall on the grid due +
// k * interval. When the draw outlasted one or more ticks, the last of them
// is still pending (the result is at or before now, so the next draw starts
// at once) and the ones before it are dropped. An interval that reaches
// beyond the clock's range gives time_point::max() (no further tick).
// interval must be above zero.
SteadyClock::time_point NextTick(SteadyClock::time_point due, base::Duration interval,
                                 SteadyClock::time_point now);

}  // namespace view::internal
