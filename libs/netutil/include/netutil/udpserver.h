// The UDP flow server: a local UDP socket turned into one mesh stream per
// client address (a flow), datagrams carried over each stream as the frames
// of WriteDatagram/ReadDatagram, and the UDP socket it serves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "mux/stream.h"

namespace netutil {

// UDPAddr is the address of a datagram's sender as the socket reported it.
struct UDPAddr {
  // "host:port", an IPv6 host in brackets; an IPv4 client of a dual-stack
  // socket shows as plain IPv4.
  std::string String;
  // The system's socket address, for sending back (a sockaddr_storage's
  // bytes). Socket implementations other than ListenUDP's may leave it
  // empty and go by String.
  std::array<uint8_t, 128> Raw{};
  uint32_t RawLen = 0;
};

// PacketConn is a datagram socket. ReadFrom is for one thread at a time;
// WriteTo may be called from several threads at once; Close from any thread
// at any time: it wakes a blocked ReadFrom or WriteTo and makes every later
// call fail with kClosed.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // Waits for the next datagram, puts its payload at the start of buf (cut
  // to buf's size) and its sender in from. Returns the payload's length,
  // which may be 0.
  virtual base::Result<size_t> ReadFrom(std::span<uint8_t> buf, UDPAddr& from) = 0;
  // Sends p as one datagram to `to`.
  virtual base::Status WriteTo(std::span<const uint8_t> p, const UDPAddr& to) = 0;
  virtual void Close() = 0;
  // The bound address, "host:port" (the port chosen when 0 was asked for).
  virtual std::string LocalAddr() const = 0;
};

// ListenUDP binds a UDP socket to addr, "host:port" (host: a name or an
// address literal, an IPv6 one in brackets; empty: every local address,
// IPv6 and IPv4 on one socket where the system allows). Errors:
// "listen udp <addr>: <cause>".
base::Result<std::unique_ptr<PacketConn>> ListenUDP(const std::string& addr);

// OpenStreamFunc opens one new stream for a new flow.
using OpenStreamFunc = std::function<base::Result<mux::StreamPtr>()>;

// The default flow cap (MaxFlows 0).
inline constexpr int64_t kDefaultMaxFlows = 4096;

struct UDPServeOpts {
  // A flow whose client sent nothing for longer than this is expired; the
  // table is swept every Idle/2. Zero or negative: flows never expire.
  base::Duration Idle{0};
  // Most flows at once: 0 means kDefaultMaxFlows, negative means no cap.
  // When the table is full a new client evicts the flow whose client sent
  // its last datagram earliest.
  int64_t MaxFlows = 0;
  // Replies of a flow may total at most AmpFactor times the payload bytes
  // its client sent so far; further replies are dropped. 0 or negative: no
  // limit.
  int64_t AmpFactor = 0;
  // Asked (with the client's address text) before a flow is created; false
  // drops the datagram silently. Unset: every client is allowed.
  std::function<bool(const std::string& client)> AllowNewFlow;
};

// ServeUDP reads datagrams from socket until reading fails (closing the
// socket, which happens when ctx ends, is the normal way), carrying each
// client's datagrams over a stream of its own opened by `open`, and sending
// the frames that come back on a flow's stream to its client. `open` runs
// on the server's opener task, one flow at a time in the order the clients
// came, so a slow one holds up no flow that has its stream; until it
// returns, the flow keeps at most 64 of its client's datagrams (256 KiB)
// and drops the rest. The replies of every flow whose stream CanPoll are
// read by one event-loop thread; a stream that cannot be polled gets a
// reply task of its own. An open that fails ends the flow (a later datagram of
// the client tries again).
//
// Warnings, at level WARN on log (nothing when log is null):
//   "udp: flow table full, evicting oldest-idle"   evicted=<client> max=<cap>
//   "udp: open stream failed"                        peer=<client> err=<error>
//   "udp: amplification budget exceeded, dropping datagram"
//                                                    peer=<client> in=<n> out=<n> drop=<n>
//
// A flow ends when it expires, is evicted, or its stream fails (reading or
// writing a frame) or a reply cannot be sent; its stream is then closed and
// a later datagram of the same client starts a new flow. Before returning,
// ServeUDP closes the streams of the flows still open and waits for every
// task it started. The socket stays the caller's.
void ServeUDP(const base::Context& ctx, PacketConn& socket, const OpenStreamFunc& open,
              const UDPServeOpts& opts, base::Logger* log);

}  // namespace netutil
