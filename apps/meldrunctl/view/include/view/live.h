// The live view: the topology redrawn on the terminal's alternate screen
// at a fixed interval until the user stops it.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>

#include "base/duration.h"
#include "base/error.h"
#include "client/records.h"

namespace view {

// Fetch gets one topology snapshot from the Console.
using Fetch = std::function<base::Result<client::Topology>()>;

// Frame is one whole screen: cursor home and clear screen (ESC "[H" ESC
// "[2J"), then the drawing of the topology or, when the fetch failed,
// "error: " and the error's text (made safe for the terminal) and a
// newline, then a blank line and the dim footer "(ctrl-c to quit)". The
// screen control and the footer are there also without colour; colour
// only changes the drawing.
std::string Frame(const base::Result<client::Topology>& got, bool color,
                  std::chrono::system_clock::time_point now);

struct LiveOptions {
  // Time between the starts of two draws; must be above zero. A draw that
  // takes longer is followed at once by one more; ticks missed beyond that
  // are dropped.
  base::Duration interval = std::chrono::seconds(1);
  bool color = true;
  // A descriptor that becomes readable when the view is to end (the read
  // end of a SignalQueue). It is only read, never closed.
  int stop_fd = -1;
};

// Live switches out to the alternate screen and hides the cursor, draws one
// Frame at once and one more per tick, and returns when stop_fd becomes
// readable or out fails. A stop is noticed between draws: a draw that has
// begun (a slow fetch) is finished first. On the way out the cursor is
// shown and the main screen restored, whatever the reason.
//
// Returns "write /dev/stdout: failed" when out fails (a closed terminal),
// "view: poll: ..." when waiting fails; otherwise success.
base::Status Live(std::ostream& out, const Fetch& fetch, const LiveOptions& opt);

}  // namespace view
