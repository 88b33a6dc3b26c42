// QUICSession and QUICStream, and the dial shared by QUICDialer and
// PeerTransport.
#pragma once

#include <memory>
#include <string>

#include "mux/quic.h"
#include "quic_engine.h"

namespace mux::quic {

// Dials remote over ep and returns the session once the handshake is done.
// With owns_endpoint the session closes ep when it closes. tls must already
// carry its ALPN. Errors are the engine's, not yet prefixed.
base::Result<SessionPtr> DialOn(const base::Context& ctx, std::shared_ptr<Endpoint> ep,
                                bool owns_endpoint, const SockAddr& remote,
                                const tlsutil::Config& tls, const QUICSettings& settings);

// What QUICDialer does without a transport, with settings of the caller's
// choice (tests shorten the idle timeout and keep-alive this way).
base::Result<SessionPtr> DialWithSettings(const base::Context& ctx, const std::string& addr,
                                          const tlsutil::Config& tls, const QUICSettings& settings);

}  // namespace mux::quic
