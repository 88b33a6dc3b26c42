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
  uint32_t max_stream_window = 256 * 1024;
  base::Duration stream_open_timeout = std::chrono::seconds(75);
  base::Duration stream_close_timeout = std::chrono::seconds(300);
};

// Starts a client session over conn: the reader and writer threads run
// until the session is closed or the connection fails. The client numbers
// its streams 1, 3, 5, ...
std::unique_ptr<Session> NewClient(std::unique_ptr<internal::Conn> conn, const Config& cfg);

}  // namespace mux::yamux
