// The live view: the topology redrawn on the terminal's alternate screen
// at a fixed interval until the user stops it.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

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

// The terminal's size in character cells; 0 for unknown (no cut).
struct ScreenSize {
  int rows = 0;
  int cols = 0;
};

// Fit cuts a Frame to the screen: every line to cols columns (escape
// sequences take none; a cut line that carries any gets a reset after
// it), and, when the frame has more lines than rows - 1 (the last row
// stays free, so the final newline never scrolls the screen), the drawing
// to its first rows - 3 lines, then the line "(N more lines hidden)" (dim
// with colour) and the footer. A size of 0 leaves that dimension uncut.
std::string Fit(std::string_view frame, ScreenSize size, bool color);

// The size of the terminal on fd, or {0, 0} when fd is not a terminal.
ScreenSize TerminalSize(int fd);

struct LiveOptions {
  // Time between the starts of two draws; must be above zero. A draw that
  // takes longer is followed at once by one more; ticks missed beyond that
  // are dropped.
  base::Duration interval = std::chrono::seconds(1);
  bool color = true;
  // A descriptor that becomes readable when the view is to end (the read
  // end of a SignalQueue). It is only read, never closed.
  int stop_fd = -1;
  // Readable when the terminal's size changed (SignalQueue::resize_fd);
  // its bytes are read and the last frame drawn again at the new size.
  // -1: none.
  int resize_fd = -1;
  // The terminal's current size, asked before every drawing; unset: no cut.
  std::function<ScreenSize()> size = nullptr;
};

// Live switches out to the alternate screen and hides the cursor, draws one
// Frame at once and one more per tick, and returns when stop_fd becomes
// readable or out fails. Each fetch runs on a thread of its own: a stop
// during a fetch ends the view at once and the fetch is abandoned (its
// thread keeps a copy of fetch and ends when fetch returns, its answer
// dropped), so fetch must own what it uses. Frames are cut to opt.size.
// On the way out the cursor is shown and the main screen restored,
// whatever the reason.
//
// Returns "write /dev/stdout: failed" when out fails (a closed terminal),
// "view: poll: ..." when waiting fails; otherwise success.
base::Status Live(std::ostream& out, const Fetch& fetch, const LiveOptions& opt);

}  // namespace view
