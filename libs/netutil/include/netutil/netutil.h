// Byte-stream utilities of every data path: joining two streams (Splice)
// and carrying datagrams over a stream (WriteDatagram, ReadDatagram).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "mux/stream.h"

namespace netutil {

// The largest payload a datagram frame carries: its length travels in two
// bytes.
inline constexpr size_t kMaxDatagram = 65535;

// Splice copies a to b and b to a at once until both directions have ended,
// then closes a and then b, and returns. A direction ends at the end of its
// source or at the first read or write error (errors are not reported); the
// destination then gets CloseWrite when it has that capability, else Close.
// So a half-close travels through as a half-close where the destination can
// express it; for a destination without CloseWrite the end of one direction
// closes that stream (what that does to its other direction is the stream's
// own business).
//
// Blocks the calling thread, which copies one direction while a thread of
// Splice's own copies the other. Each stream is read by one thread and
// written by the other, which every Stream allows.
void Splice(mux::Stream& a, mux::Stream& b);

// WriteDatagram writes one frame: p's length as two big-endian bytes (one
// write), then p (a second write, also when p is empty). A payload over
// kMaxDatagram fails with "netutil: datagram too large (<len>)" (kInvalid)
// and writes nothing; a failed write returns its error unchanged. A stream
// that carries frames must have one writer at a time.
base::Status WriteDatagram(mux::Stream& w, std::span<const uint8_t> p);

// ReadDatagram reads one frame and puts its payload at the start of buf,
// returning the payload's length.
//
// Errors: kEndOfFile when the stream ends cleanly before a frame;
// kUnexpectedEndOfFile when it ends inside the length or the payload;
// "netutil: datagram <len> exceeds buffer <size>" (kInvalid) when the frame
// does not fit buf, in which case the payload is left unread and the stream
// is no longer at a frame boundary; other read errors unchanged. After any
// error the stream is of no further use for frames.
base::Result<size_t> ReadDatagram(mux::Stream& r, std::span<uint8_t> buf);

}  // namespace netutil
