// AutoDialer: QUIC first, TLS over TCP with yamux when QUIC fails.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/context.h"
#include "mux/quic.h"
#include "mux/stream.h"
#include "tlsutil/tlsutil.h"

namespace mux {

// QUIC's head start: the TLS/TCP attempt begins this long after QUIC's
// unless QUIC has completed by then (or at once when QUIC has failed).
inline constexpr base::Duration kTCPHeadStart = std::chrono::milliseconds(300);

// AutoDialer tries QUIC within QUICTimeout (0 or negative: 5 s) and, from
// kTCPHeadStart on, TCP with the same TLS settings alongside (Transport
// plays no part in TCP). The first session up is kept and the other attempt
// abandoned (a session it still makes is closed); QUIC wins when both are
// there. A handshake answered by ICMP unreachable fails at once.
//
// Dial returns the caller's context error unchanged when that context ended
// before a session was up; when both fail:
// "mux: dial <addr>: quic: <cause>; tcp: <cause>" wrapping the TCP error
// (the QUIC cause "no answer within <budget>" when its budget ran out).
// Safe from several threads at once.
struct AutoDialer {
  std::optional<tlsutil::Config> TLS;
  PeerTransport* Transport = nullptr;
  base::Duration QUICTimeout{0};

  base::Result<SessionPtr> Dial(const base::Context& ctx, const std::string& addr) const;
};

}  // namespace mux
