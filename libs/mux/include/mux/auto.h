// AutoDialer: QUIC first, TLS over TCP with yamux when QUIC fails.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "mux/quic.h"
#include "mux/stream.h"
#include "tlsutil/tlsutil.h"

namespace mux {

// AutoDialer tries QUIC within QUICTimeout (0 or negative: 5 s) and then,
// unless the caller's context has ended, TCP with the same TLS settings
// (Transport plays no part in TCP).
//
// Dial returns the caller's context error unchanged when that context ended
// during the QUIC attempt; when both fail:
// "mux: quic: <quic error>; tcp fallback: <tcp error>" wrapping the TCP
// error. Safe from several threads at once.
struct AutoDialer {
  std::optional<tlsutil::Config> TLS;
  PeerTransport* Transport = nullptr;
  base::Duration QUICTimeout{0};

  base::Result<SessionPtr> Dial(const base::Context& ctx, const std::string& addr) const;
};

}  // namespace mux
