// Sessions over QUIC: each QUIC bidirectional stream is a Stream.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "mux/stream.h"
#include "tlsutil/tlsutil.h"

namespace mux {

class PeerTransport;

// The ALPN protocol offered on every QUIC connection unless the caller's TLS
// settings list their own.
inline constexpr const char* kMuxALPN = "quorvel-mux";

// The congestion controller of what we send. BBR unless chosen otherwise:
// on a lossy path CUBIC reads every random loss as congestion and halves
// its rate (about 0.4 MiB/s at 50 ms with 1 % loss), BBR paces to the
// measured bandwidth and round trip.
enum class QUICCongestion { kCubic, kBBR, kBBR2 };

// The QUIC connection settings this system chooses. Everything else
// (versions, stream limits, flow-control windows, path-MTU discovery) is
// left at the engine's defaults.
struct QUICSettings {
  base::Duration HandshakeIdleTimeout;
  base::Duration MaxIdleTimeout;
  base::Duration KeepAlivePeriod;  // zero: no keep-alive packets
  QUICCongestion Congestion = QUICCongestion::kBBR;
};

// quicConfig returns the settings: handshake 10 s, idle 60 s, keep-alive
// 15 s, and the congestion controller set by setQUICCongestion (BBR unless
// set).
QUICSettings quicConfig();

// setQUICCongestion chooses the congestion controller quicConfig returns
// from now on, for the whole process (benchmarks compare them). Safe from
// several threads at once.
void setQUICCongestion(QUICCongestion cc);

// withALPN returns a copy of cfg whose ALPN list is {"quorvel-mux"} when
// cfg's list is empty, and cfg's own list otherwise. cfg is not modified.
tlsutil::Config withALPN(const tlsutil::Config& cfg);

// QUICDialer dials QUIC sessions. Without a Transport every connection gets
// a UDP socket of its own on an ephemeral port, closed with the session;
// with one, the dial goes through PeerTransport::Dial and leaves from its
// shared socket (the transport must outlive the sessions).
//
// Dial fails with "mux: QUICDialer requires a TLS config" or
// "mux: quic dial <addr>: <cause>" (the cause keeps its kind: a ended
// context stays recognisable). Safe from several threads at once.
struct QUICDialer {
  std::optional<tlsutil::Config> TLS;
  PeerTransport* Transport = nullptr;

  base::Result<SessionPtr> Dial(const base::Context& ctx, const std::string& addr) const;
};

}  // namespace mux
