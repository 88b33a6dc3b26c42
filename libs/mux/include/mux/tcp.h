// Sessions over TLS/TCP carrying yamux, and plain TCP connections as
// streams.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "mux/stream.h"
#include "tlsutil/tlsutil.h"

namespace mux {

// Dials sessions: TCP (10 s connect time-out), a TLS handshake with the
// given settings, then a yamux client.
struct TCPDialer {
  std::optional<tlsutil::Config> TLS;

  base::Result<SessionPtr> Dial(const base::Context& ctx, const std::string& addr) const;
};

// A plain TCP connection as a Stream (with CloseWrite).
base::Result<StreamPtr> DialTCP(const base::Context& ctx, const std::string& addr);

// A TCP listener whose connections are Streams.
class TCPListener {
 public:
  static base::Result<std::unique_ptr<TCPListener>> Listen(const std::string& addr);
  virtual ~TCPListener() = default;
  // The next connection. When the process is out of descriptors the
  // waiting connection is closed at once (its client sees the end) and
  // Accept fails with sys_errno() EMFILE or ENFILE; the listener stays
  // usable, and a later call accepts again once descriptors are free.
  virtual base::Result<StreamPtr> Accept(const base::Context& ctx) = 0;
  // Accept, but the connection comes as its descriptor (non-blocking,
  // close-on-exec), now the caller's, for an event loop of its own.
  virtual base::Result<int> AcceptFd(const base::Context& ctx) = 0;
  virtual Addr LocalAddr() const = 0;
  // Wakes a blocked Accept; later ones fail.
  virtual void Close() = 0;
};

}  // namespace mux
