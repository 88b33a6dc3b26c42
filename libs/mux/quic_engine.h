// The QUIC engine: one UDP socket served by one event-loop thread, carrying
// any number of outgoing ngtcp2 client connections and the probe datagrams
// of the peer transport.
//
// Only the loop thread touches ngtcp2 and GnuTLS objects. Other threads
// change plain state under a connection's lock (stream buffers, requests to
// open or close) and wake the loop through a pipe in its poll set; the loop
// then writes what is ready and re-arms its timer from ngtcp2's next expiry.
//
// Datagrams whose destination connection ID one of the connections owns go
// to it, with or without the QUIC fixed bit (0x40: a peer may clear it, as
// ngtcp2 always announces grease_quic_bit); of the rest, those with the
// fixed bit are dropped and every other one is queued for ReadProbe.
//
// The code follows the threads: quic_endpoint.cpp holds the socket, its loop
// and the endpoint calls of other threads; quic_conn_loop.{h,cpp} the
// loop-only part of a connection (ngtcp2, TLS, the callbacks);
// quic_connection.cpp the connection methods of other threads; and
// quic_buffers.{h,cpp} the stream buffers ngtcp2 sends from.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread.h"
#include "base/wakeup.h"
#include "mux/quic.h"
#include "mux/resolve.h"
#include "mux/stream.h"
#include "quic_buffers.h"
#include "quic_udp.h"
#include "socket.h"
#include "tlsutil/tlsutil.h"

namespace mux::quic {

class Endpoint;
class Connection;
class DetachedEndpoint;  // drives an endpoint without its loop (mux_testing)
struct ConnCore;         // the loop-only part of a connection (ngtcp2 and TLS)
struct Callbacks;        // ngtcp2's callbacks

// A UDP address with its length.
struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
  std::string String() const;
};

// Resolves "host:port" to a UDP address (as internal::Resolve: IP addresses
// at once, names through lookup until ctx ends). An empty host means the
// unspecified address (IPv6, which Bind turns into a dual-stack socket, when
// the system has IPv6; IPv4 otherwise).
base::Result<SockAddr> ResolveUDP(const base::Context& ctx, const std::string& addr,
                                  const NameLookup& lookup = SystemNameLookup);
// The address a UDP socket uses of those a lookup of host gave.
base::Result<SockAddr> PickUDP(const std::string& host,
                               const std::vector<internal::ResolvedAddr>& addrs);

// A writer blocks once this much of a stream is buffered and unacknowledged:
// enough to fill the peer's largest default stream window (6 MiB in quic-go).
inline constexpr uint64_t kMaxBuffered = 8 << 20;
// ... or once it has written this much beyond what the peer's stream window
// lets us send: bytes the peer is not ready for wait in the writer, not here,
// so a connection of many stalled streams holds about one window each. The
// margin keeps a widened window filled before the writer is back.
inline constexpr uint64_t kBeyondWindow = 512 << 10;

// The state of one bidirectional stream, guarded by its connection's lock.
struct StreamState {
  int64_t id = -1;
  // Receiving.
  ByteQueue recv;
  bool fin_received = false;
  std::optional<uint64_t> reset_code;  // the peer reset its sending side
  bool read_closed = false;            // our Close stopped reading
  uint64_t unread_credit = 0;          // bytes consumed, not yet returned to the peer
  // Sending.
  SendBuffer send;
  bool fin_requested = false;  // our Close: FIN after the buffered bytes
  bool fin_sent = false;
  bool write_blocked = false;            // waiting for the peer's flow-control credit
  uint64_t peer_max = 0;                 // the stream offset the peer lets us send up to
  std::optional<base::Error> write_err;  // the peer stopped our sending side
  bool stop_pending = false;             // STOP_SENDING to be sent by the loop
  uint64_t stop_code = 0;                // ... with this application code
  // Both directions are over in ngtcp2.
  bool closed = false;
  base::TimePoint read_deadline{}, write_deadline{};
  // The stream's reader and writer wait on these (the connection's cv_ is
  // for waits on the connection), so what moves one side of one stream
  // wakes nobody else.
  std::condition_variable readable, writable;
  // Queued for the loop's wake-ups at the end of its round: new data (or
  // an end) for the reader, space freed by acknowledgements for the writer.
  bool wake_queued = false, wake_reader = false, wake_writer = false;
  // The reader's wake-ups during a bulk transfer (see ConnCore::TakeWakes):
  // what was buffered when it was last woken, and when a wake-up held back
  // since is due (0: none held).
  size_t last_wake_bytes = 0;
  uint64_t hold_until = 0;
  void NotifyAll() {
    readable.notify_all();
    writable.notify_all();
  }
  // The stream offset a writer may buffer up to, and the room below it.
  uint64_t SendLimit() const {
    const uint64_t end = send.End();
    return std::min(end - send.Buffered() + kMaxBuffered, peer_max + kBeyondWindow);
  }
  uint64_t SendRoom() const {
    const uint64_t end = send.End();
    const uint64_t limit = SendLimit();
    return limit > end ? limit - end : 0;
  }

  // An event loop's readiness callback (Stream::SetReadyCallback). Not
  // guarded by the connection's lock: it runs with cb_mu held, so that
  // removing it waits for a call in progress, and sometimes under the
  // connection's lock (that lock, then cb_mu: never the other way round).
  // polled spares the streams without one cb_mu.
  std::mutex cb_mu;
  std::function<void()> cb;
  std::atomic<bool> polled{false};
  // Runs the callback where the stream's waiters are woken.
  void Fire() {
    if (!polled.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> l(cb_mu);
    if (cb) cb();
  }
};

// A wake-up the loop owes a stream's reader or writer.
struct StreamWake {
  std::shared_ptr<StreamState> s;
  bool reader = false, writer = false;
};

// What a connection is waiting for from the loop.
struct OpenRequest {
  bool done = false;
  bool canceled = false;
  std::shared_ptr<StreamState> stream;
};

// Connection is the part of one QUIC connection that every thread may use.
// Its methods are safe from any thread; the caller holds a reference to the
// endpoint for as long as it uses the connection.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  ~Connection();

  // Waits (bounded by ctx) until the handshake completes or fails.
  base::Status WaitHandshake(const base::Context& ctx);
  // Opens a bidirectional stream, waiting while the peer's limit allows no
  // more. Fails with ctx's error or the connection's.
  base::Result<std::shared_ptr<StreamState>> OpenStream(const base::Context& ctx);
  // Takes the next stream the peer opened.
  base::Result<std::shared_ptr<StreamState>> AcceptStream(const base::Context& ctx);
  // Closes with the application error code and waits until the loop has
  // sent the close (or the endpoint has stopped).
  void Close(uint64_t app_code);
  // Close for the owner of a private endpoint that closes the endpoint
  // next: the endpoint's close sends this connection's close too, so the
  // loop is visited once for both.
  void CloseBeforeEndpoint(uint64_t app_code);
  // Drops the connection at once without telling the peer.
  void Abort(const base::Error& why);

  base::Result<size_t> Read(StreamState& s, std::span<uint8_t> buf);
  base::Result<size_t> Write(StreamState& s, std::span<const uint8_t> data);
  // Read and Write without waiting: 0 when nothing is there, or no room.
  base::Result<size_t> TryRead(StreamState& s, std::span<uint8_t> buf);
  base::Result<size_t> TryWrite(StreamState& s, std::span<const uint8_t> data);
  // Installs (empty fn: removes) s's readiness callback; a stream that is
  // ready already gets one call from the loop thread (from this one when
  // the endpoint has stopped).
  void SetReadyCallback(const std::shared_ptr<StreamState>& s, std::function<void()> fn);
  // Stop receiving with code (STOP_SENDING), then FIN after buffered data.
  void CloseStream(StreamState& s, uint64_t code);
  // FIN after buffered data; receiving goes on until the peer's FIN or
  // reset. Later writes fail.
  void CloseWrite(StreamState& s);
  void SetReadDeadline(StreamState& s, base::TimePoint t);
  void SetWriteDeadline(StreamState& s, base::TimePoint t);

  std::vector<Bytes> PeerCertificates() const;
  Addr RemoteAddr() const { return {"udp", remote_.String()}; }
  Addr LocalAddr() const;
  // The error that ended the connection, if it has ended.
  std::optional<base::Error> Err() const;

 private:
  friend class Endpoint;
  friend struct ConnCore;
  friend struct Callbacks;
  Connection(Endpoint* ep, SockAddr remote);
  // Under mu_: ends the connection with err and wakes every waiter.
  void FailLocked(const base::Error& err);
  // What a read finds now, under l: nullopt when nothing is there yet
  // (the stream goes on). Hands the credit of what it took back to the
  // loop, letting l go.
  std::optional<base::Result<size_t>> ReadNow(StreamState& s, std::span<uint8_t> buf,
                                              std::unique_lock<std::mutex>& l);

  Endpoint* ep_;
  const SockAddr remote_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool handshake_done_ = false;
  std::optional<base::Error> err_;
  std::vector<Bytes> peer_certs_;
  std::deque<std::shared_ptr<OpenRequest>> opens_;
  std::deque<std::shared_ptr<StreamState>> accepted_;
  // Streams with bytes or a FIN to send, and every live stream.
  std::map<int64_t, std::shared_ptr<StreamState>> streams_;
  uint64_t conn_credit_ = 0;            // consumed bytes to return at connection level
  std::optional<uint64_t> close_code_;  // Close asked for
  bool close_sent_ = false;

  std::unique_ptr<ConnCore> core_;  // loop thread only
};

// Sends packets of the loop's connections; called on the loop thread.
// packets holds one or more packets of segment bytes each (the last may be
// shorter; segment 0 means one packet). Returns the bytes that are gone
// (whole packets: sent, or lost for good to an unreachable destination);
// the rest waits until the socket is writable.
using PacketSender =
    std::function<size_t(const SockAddr& to, std::span<const uint8_t> packets, size_t segment)>;
// Given the endpoint's socket sender, returns the sender the loop is to use
// instead (one that refuses some packets, say).
using SenderWrap = std::function<PacketSender(PacketSender socket)>;

// Endpoint owns one UDP socket and its loop thread.
class Endpoint {
 public:
  // Binds a UDP socket to addr and starts the loop. The loop's connections
  // send through wrap(socket sender) when wrap is given. Packets that were
  // blocked go out later on the socket, in order, before any new one. The
  // socket's calls go through ops when given (tests stand in for a kernel
  // that refuses batched sends and receives).
  static base::Result<std::shared_ptr<Endpoint>> Bind(const SockAddr& addr,
                                                      const SenderWrap& wrap = {},
                                                      std::shared_ptr<SocketOps> ops = nullptr);
  // A socket of the given family bound to an ephemeral port.
  static base::Result<std::shared_ptr<Endpoint>> BindAny(int family, const SenderWrap& wrap = {},
                                                         std::shared_ptr<SocketOps> ops = nullptr);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Starts a client connection to remote and returns it at once; the caller
  // waits with WaitHandshake. tls must already carry its ALPN list.
  base::Result<std::shared_ptr<Connection>> Connect(const SockAddr& remote,
                                                    const tlsutil::Config& tls,
                                                    const QUICSettings& settings);

  // The next non-QUIC datagram, cut to buf's size, and its sender.
  base::Result<std::pair<size_t, std::string>> ReadProbe(const base::Context& ctx,
                                                         std::span<uint8_t> buf);
  // Sends one datagram from the socket (from any thread).
  base::Status SendTo(const SockAddr& to, std::span<const uint8_t> data);

  // Ends every connection and the loop; a pending ReadProbe fails. The
  // descriptor is closed too. Idempotent.
  void Close();
  uint16_t LocalPort() const;
  Addr LocalAddr() const;

  // Wakes the loop (cheap when it is already awake).
  void Wake();
  // Runs fn on the loop thread soon; false, with fn dropped, once the
  // endpoint is closing.
  bool PostUnlessClosed(std::function<void()> fn);

 private:
  friend class Connection;
  friend struct ConnCore;
  friend class DetachedEndpoint;
  Endpoint() = default;
  // A connection to remote, not yet started.
  base::Result<std::shared_ptr<Connection>> NewConnection(const SockAddr& remote,
                                                          const tlsutil::Config& tls);
  // Starts c on the loop thread (StartConnection under c's lock).
  void Start(const std::shared_ptr<Connection>& c, const QUICSettings& settings);
  void Run();
  // Loop-thread helpers.
  void Receive(std::span<const uint8_t> data, const SockAddr& from, uint64_t ts);
  // drained: the socket had no more datagrams this round. Returns whether
  // some streams' wake-ups wait for the next round.
  bool ServiceAll(uint64_t ts, bool drained = true);
  void ReapConnections();
  // Reads the socket's queued ICMP errors; a handshake in progress to an
  // address reported unreachable fails at once.
  void DrainErrors();
  // The address to hand the socket: IPv4 destinations mapped for a
  // dual-stack socket.
  SockAddr Dest(const SockAddr& to) const;
  // Sends packets (segment bytes each, see PacketSender) through the socket.
  size_t SendRaw(const SockAddr& to, std::span<const uint8_t> packets, size_t segment);
  // Sends packets through send_, parking what it does not take; false when
  // some were parked.
  bool Send(const SockAddr& to, const uint8_t* data, size_t len, size_t segment = 0);
  bool FlushParked();
  // Stopping: sends what is parked, waiting a little for the socket.
  void FlushBeforeStop();
  void StartConnection(const std::shared_ptr<Connection>& c, const QUICSettings& settings,
                       uint64_t ts);
  void Post(std::function<void()> fn);

  int fd_ = -1;
  std::unique_ptr<UDPBatch> udp_;  // the loop thread's socket calls
  base::Wakeup wake_;
  SockAddr local_;
  // An IPv6 socket that also carries IPv4: IPv4 peers appear to everything
  // above the socket calls as plain IPv4 addresses.
  bool dual_ = false;
  PacketSender send_;  // the loop's connections send through this
  base::Thread thread_;
  std::atomic<bool> wake_pending_{false};

  std::mutex mu_;  // guards the fields up to the next blank line
  std::condition_variable cv_;
  bool closed_ = false;
  std::deque<std::function<void()>> tasks_;
  struct Probe {
    std::vector<uint8_t> data;
    std::string from;
  };
  std::deque<Probe> probes_;

  // Loop thread only.
  bool stopping_ = false;
  std::vector<std::shared_ptr<Connection>> conns_;
  std::map<Bytes, Connection*> by_cid_;
  std::vector<StreamWake> wakes_;  // ServiceAll's, kept for its buffer
  struct Parked {
    SockAddr to;
    std::vector<uint8_t> data;
    size_t segment = 0;
  };
  std::deque<Parked> parked_;
};

// The current time on ngtcp2's clock (nanoseconds of the steady clock).
uint64_t Now();

}  // namespace mux::quic
