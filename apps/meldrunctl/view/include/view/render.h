// The topology view: one screen of text about the whole installation.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/records.h"

namespace view {

// Render draws the topology as lines ending in "\n": a header with the
// Console version, the online count, the number of routes and the
// snapshot's time of day in the local time zone; a rule; each daemon with
// its apps, proxy ports (by listen address, in byte order), direct links
// and pending port assignments; then the public routes and the edge TCP
// ports when there are any. Uptimes and "seen ... ago" are measured from
// the local clock.
//
// With color the pieces are styled with SGR sequences (bold, dim, red,
// green, yellow, cyan, each closed by ESC "[0m"); without it the text holds
// no byte 0x1B at all. Every text from the Console passes through
// base::TerminalSafe first, so a name cannot move the cursor or clear the
// screen. Column widths count code points, not bytes.
std::string Render(const client::Topology& t, bool color);

// RenderAt is Render with "now" given, for tests and benchmarks.
std::string RenderAt(const client::Topology& t, bool color,
                     std::chrono::system_clock::time_point now);

}  // namespace view
