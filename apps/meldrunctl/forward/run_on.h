// What forward shares with its tests only: the session name, and Run on a
// session that is already dialled, so tests can hand it one of their own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "forward/forward.h"
#include "mux/stream.h"

namespace forward {

// sessionName is "ctl-<host>-<6 hex digits>": the host name ("unknown" when
// it cannot be read, its first 16 bytes when longer) and 3 random bytes.
std::string sessionName();
// sessionNameFor is sessionName with the host name and the bytes given.
std::string sessionNameFor(std::string host, const std::array<uint8_t, 3>& random);

}  // namespace forward

namespace forward::internal {

// DialFunc dials the Console again for Config::Reconnect.
using DialFunc = std::function<base::Result<mux::SessionPtr>(const base::Context&)>;

// RunOn is Run from the opening of the control stream on; the session is
// closed before it returns. dial (none: no reconnection) redials.
base::Status RunOn(const base::Context& ctx, const Config& cfg, base::Logger& log,
                   std::ostream& out, mux::SessionPtr session, DialFunc dial = nullptr);

}  // namespace forward::internal
