// What the yamux session runs over: a reliable byte pipe (TLS over TCP in
// production, plain TCP in some tests), driven by the session's one I/O
// thread: WaitReady, TryRead and TryWrite (or Write where CanTryWrite is
// false).
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mux/stream.h"

namespace mux::internal {

class Socket;

class Conn {
 public:
  virtual ~Conn() = default;
  // Blocks until at least one byte arrives; kEndOfFile at end of stream.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Writes all of data (after what an earlier TryWrite left), failing with
  // kTimeout when not done by the deadline.
  virtual base::Status Write(std::span<const uint8_t> data, base::TimePoint deadline) = 0;
  // Whether TryWrite may be used.
  virtual bool CanTryWrite() const { return false; }
  // Takes all of data and sends what the network accepts without waiting;
  // true when nothing is left, false when a Write (of no more data, or of
  // more) has to finish the rest. Only one thread writes at a time.
  virtual base::Result<bool> TryWrite(std::span<const uint8_t>) {
    return base::Error("TryWrite unsupported");
  }
  // Like Read, but returns 0 instead of waiting for the network (the
  // default always does).
  virtual base::Result<size_t> TryRead(std::span<uint8_t>) { return size_t{0}; }
  // Whether input already received waits in a buffer (a hint: Read may
  // still have to wait for the rest of it).
  virtual bool HasBuffered() const { return false; }
  // Whether input waits, in a buffer or on the socket, without waiting for
  // it (false: none, or this connection cannot tell).
  virtual bool InputPending() const { return false; }
  // Waits until input may be at hand, or (with want_write) the connection
  // may take more of what a TryWrite left, or wake_fd (unless -1) is
  // readable, or deadline passes (kTimeout; TimePoint::max(): none). A
  // hint: the caller tries and may wait again.
  virtual base::Status WaitReady(bool want_write, int wake_fd, base::TimePoint deadline) = 0;
  virtual void Close() = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;
  virtual std::vector<Bytes> PeerCertificates() const { return {}; }
};

// The poll behind WaitReady for a connection on descriptor fd.
base::Status PollReady(int fd, bool want_write, int wake_fd, base::TimePoint deadline);

// A plain TCP connection as a Conn.
std::unique_ptr<Conn> NewPlainConn(std::unique_ptr<Socket> sock);

}  // namespace mux::internal
