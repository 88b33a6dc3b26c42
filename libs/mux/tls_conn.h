// TLS over TCP with GnuTLS: the handshake bounded by a context, then a Conn.
#pragma once

#include <memory>

#include "base/context.h"
#include "conn.h"
#include "socket.h"
#include "tlsutil/tlsutil.h"

namespace mux::internal {

// Runs a TLS client handshake with cfg over sock; gives up when ctx ends.
base::Result<std::unique_ptr<Conn>> TLSClientHandshake(const base::Context& ctx,
                                                       std::unique_ptr<Socket> sock,
                                                       const tlsutil::Config& cfg);

}  // namespace mux::internal
