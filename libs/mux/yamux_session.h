// The yamux stream multiplexer, client side, over one Conn.
#pragma once

#include <memory>

#include "base/context.h"
#include "conn.h"
#include "mux/stream.h"

namespace mux::yamux {

struct Config {
  int accept_backlog = 256;
  bool enable_keepalive = true;
  base::Duration keepalive_interval = std::chrono::seconds(15);
  base::Duration connection_write_timeout = std::chrono::seconds(10);
  // Every stream's window starts here; it grows while the path and the
  // reader keep up, up to max_grown_window per stream and
  // grown_window_budget beyond the initial windows for the whole session
  // (max_grown_window == max_stream_window: no growth).
  uint32_t max_stream_window = 256 * 1024;
  uint32_t max_grown_window = 16u << 20;
  uint64_t grown_window_budget = 64u << 20;
  base::Duration stream_open_timeout = std::chrono::seconds(75);
  base::Duration stream_close_timeout = std::chrono::seconds(300);
};

// Starts a client session over conn: its I/O thread runs until the
// session is closed or the connection fails. The client numbers its
// streams 1, 3, 5, ... The protocol itself, timers included, is the core's
// (yamux_core.h).
std::unique_ptr<Session> NewClient(std::unique_ptr<internal::Conn> conn, const Config& cfg);

}  // namespace mux::yamux
