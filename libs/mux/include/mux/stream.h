// Streams and sessions: one authenticated connection carrying many ordered,
// independent byte streams. Every mesh connection is a Session; the TCP
// (TLS + yamux) and QUIC transports implement it, and plain TCP connections
// are Streams too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace mux {

using Bytes = std::vector<uint8_t>;

// A network address: network ("tcp", "udp", "unix") and "host:port".
struct Addr {
  std::string Network;
  std::string String;
  friend bool operator==(const Addr&, const Addr&) = default;
};

// Stream is one bidirectional byte stream.
//
// Safe for one reader and one writer at once; Close and the deadline setters
// may be called from any thread at any time and wake blocked calls.
class Stream {
 public:
  virtual ~Stream() = default;

  // Closes the stream from this side. What that means for the receiving
  // direction depends on the transport (yamux: only sending ends; QUIC:
  // both end). Closing twice is harmless.
  virtual base::Status Close() = 0;
  virtual Addr LocalAddr() const = 0;
  // Reads at least one byte into buf (never returns 0 for a non-empty buf).
  // End of stream: an Error of kind kEndOfFile. A passed deadline: kTimeout.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual Addr RemoteAddr() const = 0;
  // Read and write deadlines; TimePoint{} (the zero time) clears them.
  virtual base::Status SetDeadline(base::TimePoint t) {
    BASE_RETURN_IF_ERROR(SetReadDeadline(t));
    return SetWriteDeadline(t);
  }
  virtual base::Status SetReadDeadline(base::TimePoint t) = 0;
  virtual base::Status SetWriteDeadline(base::TimePoint t) = 0;
  // Writes all of data unless an error stops it; returns the bytes written.
  // When the write deadline passes after part of data was taken, returns
  // that part's length (less than data.size()); the next call then fails
  // with kTimeout, as the deadline is still past.
  virtual base::Result<size_t> Write(std::span<const uint8_t> data) = 0;

  // The closeWriter capability: ends only the sending direction while
  // reading goes on until the peer ends its own. Plain TCP connections and
  // the streams of both mesh transports have it; streams without it return
  // false from CanCloseWrite. Calling it twice, or Close after it, is
  // harmless.
  virtual bool CanCloseWrite() const { return false; }
  virtual base::Status CloseWrite() { return base::Error("close write not supported"); }

  // Event-loop use: a stream that CanPoll also offers calls that never wait
  // and a readiness callback, so that one thread can serve many streams.
  //
  // TryRead reads what is there now: 0 when nothing is (never for an ended
  // stream); the end of the stream and errors as Read. TryWrite takes what
  // fits now: 0 when the stream's send buffer or the peer's window is full;
  // errors as Write. Deadlines do not apply to either.
  //
  // SetReadyCallback(fn): fn runs, on some thread of the transport, whenever
  // the stream may have become readable or writable or has ended (reset,
  // closed, its session gone); calls may be spurious. fn must be quick and
  // must not call into the stream or its session: it typically queues the
  // stream and wakes a loop. Setting fn on a stream that is already
  // readable, writable or ended runs it once soon, so no readiness is lost
  // between a Try call and the callback. An empty fn removes it; once
  // SetReadyCallback returns, no earlier fn is running or will run. It must
  // not be called from within fn.
  virtual bool CanPoll() const { return false; }
  virtual base::Result<size_t> TryRead(std::span<uint8_t> /*buf*/) {
    return base::Error("stream cannot be polled", base::ErrorKind::kInvalid);
  }
  virtual base::Result<size_t> TryWrite(std::span<const uint8_t> /*data*/) {
    return base::Error("stream cannot be polled", base::ErrorKind::kInvalid);
  }
  virtual void SetReadyCallback(std::function<void()> /*fn*/) {}

  // Convenience: writes all of data (Write already does) / reads exactly
  // buf.size() bytes (kUnexpectedEndOfFile when the stream ends inside).
  base::Status WriteAll(std::span<const uint8_t> data);
  base::Status ReadFull(std::span<uint8_t> buf);
};

using StreamPtr = std::unique_ptr<Stream>;

// Session is one authenticated connection that carries streams. Safe for
// concurrent use: many threads may open streams at once.
class Session {
 public:
  virtual ~Session() = default;

  // Takes the next stream opened by the peer.
  virtual base::Result<StreamPtr> AcceptStream(const base::Context& ctx) = 0;
  // Closes the connection and with it every stream: their next read or
  // write fails.
  virtual base::Status Close() = 0;
  // Opens a new stream towards the peer; gives up with the context's error
  // when ctx ends first.
  virtual base::Result<StreamPtr> OpenStream(const base::Context& ctx) = 0;
  // The certificate chain the peer presented (DER, leaf first).
  virtual std::vector<Bytes> PeerCertificates() const = 0;
  virtual Addr RemoteAddr() const = 0;
};

using SessionPtr = std::unique_ptr<Session>;

}  // namespace mux
