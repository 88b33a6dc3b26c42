// RunOn: Run on a session that is already dialled, so tests can hand it a
// session of their own.
#pragma once

#include <ostream>

#include "forward/forward.h"
#include "mux/stream.h"

namespace forward::internal {

// RunOn is Run from the opening of the control stream on; the session is
// closed before it returns.
base::Status RunOn(const base::Context& ctx, const Config& cfg, base::Logger& log,
                   std::ostream& out, mux::SessionPtr session);

}  // namespace forward::internal
