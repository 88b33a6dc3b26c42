#include "quic_engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netdb.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "socket.h"
#include "tlsutil/gnutls_session.h"

namespace mux::quic {

namespace {

// Our connection IDs all have this length, so a short-header packet's
// destination ID can be cut out without knowing the connection.
constexpr size_t kCIDLen = 16;
// Datagrams handled per wake-up before timers and writes get their turn.
constexpr int kMaxDatagramsPerWake = 64;
// Packets written per connection per round; ngtcp2's send quantum may lower it.
constexpr size_t kMaxPacketsPerRound = 64;
// Rounds in a row the loop may run without sleeping for a due timer.
constexpr int kMaxDueRounds = 8;
// A writer blocks once this much of a stream is buffered and unacknowledged:
// enough to fill the peer's largest default stream window (6 MiB in quic-go).
constexpr uint64_t kMaxBuffered = 8 << 20;
// Probe datagrams kept for ReadProbe; later ones are dropped, as a lossy
// network would.
constexpr size_t kMaxProbes = 256;
// Receive windows. ngtcp2 has no usable defaults (zero), and its window
// auto-tuning is left off: in the library version we build against, a
// MAX_STREAM_DATA frame that does not fit into the packet being built is
// sent later with its enlarged value while the limit the library enforces
// stays at the old one, so a peer using the credit it was given gets the
// connection closed with FLOW_CONTROL_ERROR. The windows are therefore
// fixed at the sizes quic-go, the peer implementation on the other end, lets
// its windows grow to: 6 MiB per stream, 15 MiB per connection (which also
// bounds what one connection buffers for slow readers); 100 concurrent
// streams each way.
constexpr uint64_t kStreamWindow = 6 << 20;
constexpr uint64_t kConnWindow = 15 << 20;
constexpr uint64_t kMaxIncomingStreams = 100;
// Streams the peer opened that wait for AcceptStream, as yamux's backlog.
// Streams that end before they are accepted leave the queue, so the peer's
// stream limit keeps it below this; the check is there should that change.
constexpr size_t kAcceptBacklog = 256;
static_assert(kMaxIncomingStreams <= kAcceptBacklog);

bool HaveIPv6() {
  int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool IsMapped(const SockAddr& a) {
  return a.ss.ss_family == AF_INET6 &&
         IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6*>(&a.ss)->sin6_addr);
}

// ::ffff:a.b.c.d:p as a.b.c.d:p.
SockAddr Unmap(const SockAddr& a) {
  const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&a.ss);
  SockAddr out;
  auto* s4 = reinterpret_cast<sockaddr_in*>(&out.ss);
  s4->sin_family = AF_INET;
  s4->sin_port = s6->sin6_port;
  std::memcpy(&s4->sin_addr, s6->sin6_addr.s6_addr + 12, 4);
  out.len = sizeof(sockaddr_in);
  return out;
}

// a.b.c.d:p as ::ffff:a.b.c.d:p.
SockAddr Map(const SockAddr& a) {
  const auto* s4 = reinterpret_cast<const sockaddr_in*>(&a.ss);
  SockAddr out;
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&out.ss);
  s6->sin6_family = AF_INET6;
  s6->sin6_port = s4->sin_port;
  s6->sin6_addr.s6_addr[10] = 0xff;
  s6->sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(s6->sin6_addr.s6_addr + 12, &s4->sin_addr, 4);
  out.len = sizeof(sockaddr_in6);
  return out;
}

uint64_t ToNanos(base::Duration d) {
  return static_cast<uint64_t>(std::max<int64_t>(0, d.count()));
}

void SetNonBlocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
}

std::string AlertName(uint64_t code) {
  const char* n = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(code));
  return n ? n : "unknown alert";
}

// The text of a CONNECTION_CLOSE the peer sent.
base::Error PeerClosedError(const ngtcp2_connection_close_error& cc) {
  std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
  std::string what;
  if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    what = fmt::format("application error {:#x}", cc.error_code);
  } else if (cc.error_code >= 0x100 && cc.error_code <= 0x1ff) {
    what = fmt::format("CRYPTO_ERROR {:#x} ({})", cc.error_code, AlertName(cc.error_code - 0x100));
  } else {
    what = fmt::format("transport error {:#x}", cc.error_code);
  }
  if (!reason.empty()) what += ": " + reason;
  return base::Error("quic: connection closed by peer: " + what, base::ErrorKind::kClosed);
}

base::Error StreamReset(uint64_t code) {
  return base::Error(fmt::format("quic: stream reset by peer (code {})", code),
                     base::ErrorKind::kRefused);
}

}  // namespace

uint64_t Now() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(base::Clock::now().time_since_epoch())
          .count());
}

std::string SockAddr::String() const {
  return internal::FormatSockaddr(&ss, len);
}

SockAddr ToSockAddr(const internal::ResolvedAddr& a) {
  SockAddr out;
  out.ss = a.ss;
  out.len = a.len;
  return out;
}

base::Result<SockAddr> PickUDP(const std::string& host,
                               const std::vector<internal::ResolvedAddr>& addrs) {
  if (addrs.empty()) return base::Errorf("lookup {}: no such host", host);
  // The first answer, except that the unspecified host means every address:
  // the IPv6 one (a dual-stack socket) when the system has IPv6.
  if (host.empty()) {
    for (const auto& a : addrs) {
      if (a.ss.ss_family == AF_INET6 && HaveIPv6()) return ToSockAddr(a);
    }
  }
  return ToSockAddr(addrs.front());
}

base::Result<SockAddr> ResolveUDP(const base::Context& ctx, const std::string& addr,
                                  const NameLookup& lookup) {
  auto hp = internal::SplitHostPort(addr);
  if (!hp.ok()) return hp.error();
  const std::string& host = hp->first;
  auto addrs = internal::Resolve(ctx, host, hp->second, SOCK_DGRAM, host.empty(), lookup);
  if (!addrs.ok()) return addrs.error();
  return PickUDP(host, *addrs);
}

// ---- buffers ----

void ByteQueue::Append(std::span<const uint8_t> data) {
  while (!data.empty()) {
    if (blocks_.empty() || tail_ == kBlock) {
      blocks_.push_back(std::make_unique<uint8_t[]>(kBlock));
      tail_ = 0;
    }
    size_t n = std::min(data.size(), kBlock - tail_);
    std::memcpy(blocks_.back().get() + tail_, data.data(), n);
    tail_ += n;
    size_ += n;
    data = data.subspan(n);
  }
}

size_t ByteQueue::Read(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size() && size_ > 0) {
    size_t avail = (blocks_.size() == 1 ? tail_ : kBlock) - head_;
    size_t n = std::min(avail, out.size() - done);
    std::memcpy(out.data() + done, blocks_.front().get() + head_, n);
    head_ += n;
    done += n;
    size_ -= n;
    if (head_ == (blocks_.size() == 1 ? tail_ : kBlock)) {
      if (blocks_.size() == 1) {
        head_ = tail_ = 0;  // keep the one block for reuse
      } else {
        blocks_.pop_front();
        head_ = 0;
      }
    }
  }
  return done;
}

void ByteQueue::Clear() {
  blocks_.clear();
  head_ = tail_ = size_ = 0;
}

void SendBuffer::Append(std::span<const uint8_t> data) {
  while (!data.empty()) {
    size_t used = static_cast<size_t>((end_ - base_) % kBlock);
    if (blocks_.empty() || (used == 0 && end_ - base_ == blocks_.size() * kBlock)) {
      blocks_.push_back(std::make_unique<uint8_t[]>(kBlock));
      used = 0;
    }
    size_t n = std::min(data.size(), kBlock - used);
    std::memcpy(blocks_.back().get() + used, data.data(), n);
    end_ += n;
    data = data.subspan(n);
  }
}

size_t SendBuffer::Unsent(ngtcp2_vec* out, size_t max) const {
  size_t cnt = 0;
  uint64_t off = sent_;
  while (off < end_ && cnt < max) {
    uint64_t rel = off - base_;
    size_t bi = static_cast<size_t>(rel / kBlock);
    size_t in = static_cast<size_t>(rel % kBlock);
    size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock - in, end_ - off));
    out[cnt].base = blocks_[bi].get() + in;
    out[cnt].len = n;
    cnt++;
    off += n;
  }
  return cnt;
}

void SendBuffer::Ack(uint64_t offset) {
  offset = std::min(offset, end_);
  while (!blocks_.empty() && offset >= base_ + kBlock) {
    blocks_.pop_front();
    base_ += kBlock;
  }
  // A fully acknowledged tail block is kept: later writes continue in it.
}

void SendBuffer::Clear() {
  blocks_.clear();
  base_ = end_;
  sent_ = end_;
}

// ---- the loop-only part of a connection ----

struct ConnCore {
  Connection* c = nullptr;
  Endpoint* ep = nullptr;
  ngtcp2_conn* conn = nullptr;
  std::unique_ptr<tlsutil::ClientSession> tls;
  ngtcp2_crypto_conn_ref ref{};
  std::vector<Bytes> cids;  // ours, as registered in the endpoint's routing map
  bool dead = false;
  int64_t next_stream = 0;  // round-robin position for writing

  ~ConnCore() {
    if (conn != nullptr) ngtcp2_conn_del(conn);
  }

  void AddCID(const uint8_t* d, size_t n) {
    Bytes b(d, d + n);
    ep->by_cid_[b] = c;
    cids.push_back(std::move(b));
  }
  void RemoveCID(const uint8_t* d, size_t n) {
    Bytes b(d, d + n);
    ep->by_cid_.erase(b);
    cids.erase(std::remove(cids.begin(), cids.end(), b), cids.end());
  }
  void Unroute() {
    for (auto& b : cids) {
      auto it = ep->by_cid_.find(b);
      if (it != ep->by_cid_.end() && it->second == c) ep->by_cid_.erase(it);
    }
    cids.clear();
  }

  // All of these run on the loop thread with c->mu_ held.
  void Fail(const base::Error& err) {
    c->FailLocked(err);
    dead = true;
  }
  // Ends the connection after a library error rv: tells the peer unless
  // the connection is already silent, then fails it with err.
  void CloseWithLibError(int rv, const base::Error& err, uint64_t ts);
  void SendClose(const ngtcp2_connection_close_error& cc, uint64_t ts);
  void Read(std::span<const uint8_t> data, const SockAddr& from, uint64_t ts);
  void Service(uint64_t ts);
  void WritePackets(uint64_t ts);
  ngtcp2_path Path(const SockAddr& remote) {
    ngtcp2_path p{};
    p.local.addr = const_cast<sockaddr*>(ep->local_.sa());
    p.local.addrlen = ep->local_.len;
    p.remote.addr = const_cast<sockaddr*>(remote.sa());
    p.remote.addrlen = remote.len;
    return p;
  }
};

namespace {

ConnCore* Core(void* user_data) {
  return static_cast<ConnCore*>(user_data);
}

void RandBytes(uint8_t* dest, size_t len) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) != 0)
    base::Panic(__FILE__, __LINE__, "gnutls_rnd failed");
}

void OnRand(uint8_t* dest, size_t destlen, const ngtcp2_rand_ctx*) {
  RandBytes(dest, destlen);
}

ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnCore*>(ref->user_data)->conn;
}

}  // namespace

struct Callbacks {
  static std::shared_ptr<StreamState> FindStream(ConnCore* k, int64_t id) {
    auto it = k->c->streams_.find(id);
    return it == k->c->streams_.end() ? nullptr : it->second;
  }

  static int OnRecvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t,
                              const uint8_t* data, size_t datalen, void* user_data, void*) {
    ConnCore* k = Core(user_data);
    auto s = FindStream(k, stream_id);
    if (!s || s->read_closed) {
      // Nobody will read it: hand the credit straight back.
      ngtcp2_conn_extend_max_stream_offset(conn, stream_id, datalen);
      ngtcp2_conn_extend_max_offset(conn, datalen);
      return 0;
    }
    s->recv.Append({data, datalen});
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
    k->c->cv_.notify_all();
    return 0;
  }

  static int OnStreamOpen(ngtcp2_conn*, int64_t stream_id, void* user_data) {
    ConnCore* k = Core(user_data);
    if (!ngtcp2_is_bidi_stream(stream_id)) return 0;  // nothing here reads unidirectional streams
    auto s = std::make_shared<StreamState>();
    s->id = stream_id;
    k->c->streams_[stream_id] = s;
    if (k->c->accepted_.size() >= kAcceptBacklog) {
      // Refused as CloseStream would end it: STOP_SENDING, then FIN.
      s->read_closed = true;
      s->stop_pending = true;
      s->fin_requested = true;
      return 0;
    }
    k->c->accepted_.push_back(s);
    k->c->cv_.notify_all();
    return 0;
  }

  static int OnAcked(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t datalen,
                     void* user_data, void*) {
    ConnCore* k = Core(user_data);
    if (auto s = FindStream(k, stream_id)) {
      s->send.Ack(offset + datalen);
      k->c->cv_.notify_all();
    }
    return 0;
  }

  static int OnStreamClose(ngtcp2_conn* conn, uint32_t, int64_t stream_id, uint64_t,
                           void* user_data, void*) {
    ConnCore* k = Core(user_data);
    // A stream the peer opened is over: it may open another.
    if (!ngtcp2_conn_is_local_stream(conn, stream_id)) {
      if (ngtcp2_is_bidi_stream(stream_id)) {
        ngtcp2_conn_extend_max_streams_bidi(conn, 1);
      } else {
        ngtcp2_conn_extend_max_streams_uni(conn, 1);
      }
    }
    auto it = k->c->streams_.find(stream_id);
    if (it == k->c->streams_.end()) return 0;
    auto s = it->second;
    s->closed = true;
    s->send.Clear();
    k->c->streams_.erase(it);
    // Nobody took it: a peer that keeps opening and resetting streams must
    // not fill the queue (or memory) with dead ones.
    auto& q = k->c->accepted_;
    q.erase(std::remove(q.begin(), q.end(), s), q.end());
    k->c->cv_.notify_all();
    return 0;
  }

  static int OnStreamReset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t app_error_code,
                           void* user_data, void*) {
    ConnCore* k = Core(user_data);
    if (auto s = FindStream(k, stream_id)) {
      s->reset_code = app_error_code;
      // What was buffered will never be read: return its credit.
      k->c->conn_credit_ += s->recv.Size();
      s->recv.Clear();
      k->c->cv_.notify_all();
    }
    return 0;
  }

  static int OnExtendMaxStreamData(ngtcp2_conn*, int64_t stream_id, uint64_t, void* user_data,
                                   void*) {
    if (auto s = FindStream(Core(user_data), stream_id)) s->write_blocked = false;
    return 0;
  }

  static int OnHandshakeCompleted(ngtcp2_conn*, void* user_data) {
    ConnCore* k = Core(user_data);
    k->c->handshake_done_ = true;
    k->c->peer_certs_ = k->tls->PeerCertificates();
    k->c->cv_.notify_all();
    return 0;
  }

  static int OnNewConnectionID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                               void* user_data) {
    ConnCore* k = Core(user_data);
    RandBytes(cid->data, cidlen);
    cid->datalen = cidlen;
    RandBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    k->AddCID(cid->data, cid->datalen);
    return 0;
  }

  static int OnRemoveConnectionID(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    Core(user_data)->RemoveCID(cid->data, cid->datalen);
    return 0;
  }
};

void ConnCore::SendClose(const ngtcp2_connection_close_error& cc, uint64_t ts) {
  if (conn == nullptr || ngtcp2_conn_is_in_closing_period(conn) ||
      ngtcp2_conn_is_in_draining_period(conn)) {
    return;
  }
  uint8_t buf[1500];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf, sizeof buf, &cc, ts);
  if (n > 0) ep->Send(c->remote_, buf, static_cast<size_t>(n));
}

void ConnCore::CloseWithLibError(int rv, const base::Error& err, uint64_t ts) {
  if (rv != NGTCP2_ERR_DRAINING && rv != NGTCP2_ERR_IDLE_CLOSE && rv != NGTCP2_ERR_DROP_CONN &&
      rv != NGTCP2_ERR_CLOSING) {
    ngtcp2_connection_close_error cc;
    if (rv == NGTCP2_ERR_CRYPTO) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &cc, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
    }
    SendClose(cc, ts);
  }
  Fail(err);
}

void ConnCore::Read(std::span<const uint8_t> data, const SockAddr& from, uint64_t ts) {
  if (dead) return;
  ngtcp2_path path = Path(from);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data.data(), data.size(), ts);
  if (rv == 0) return;
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error cc;
    ngtcp2_conn_get_connection_close_error(conn, &cc);
    Fail(PeerClosedError(cc));
    return;
  }
  if (rv == NGTCP2_ERR_CRYPTO) {
    base::Error e = tls->VerifyError() ? *tls->VerifyError()
                                       : base::Errorf("quic: tls handshake failed: {}",
                                                      AlertName(ngtcp2_conn_get_tls_alert(conn)));
    CloseWithLibError(rv, e, ts);
    return;
  }
  if (rv == NGTCP2_ERR_RECV_VERSION_NEGOTIATION) {
    Fail(base::Error("quic: the server supports no QUIC version of ours"));
    return;
  }
  CloseWithLibError(rv, base::Errorf("quic: {}", ngtcp2_strerror(rv)), ts);
}

void ConnCore::Service(uint64_t ts) {
  if (dead) return;
  if (c->err_) {  // failed from outside the loop
    dead = true;
    return;
  }
  if (c->close_code_) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_set_application_error(&cc, *c->close_code_, nullptr, 0);
    SendClose(cc, ts);
    c->close_sent_ = true;
    Fail(base::Closed("quic: use of closed connection"));
    return;
  }
  if (ngtcp2_conn_get_expiry(conn) <= ts) {
    int rv = ngtcp2_conn_handle_expiry(conn, ts);
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      Fail(base::Error("quic: timeout: no recent network activity", base::ErrorKind::kTimeout));
      return;
    }
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      CloseWithLibError(
          rv, base::Error("quic: timeout: handshake did not complete", base::ErrorKind::kTimeout),
          ts);
      return;
    }
    if (rv != 0) {
      CloseWithLibError(rv, base::Errorf("quic: {}", ngtcp2_strerror(rv)), ts);
      return;
    }
  }
  // Hand back what readers consumed, send STOP_SENDING where asked.
  if (c->conn_credit_ > 0) {
    ngtcp2_conn_extend_max_offset(conn, c->conn_credit_);
    c->conn_credit_ = 0;
  }
  // ngtcp2 may close a stream from inside these calls (and our callback
  // then erases it from streams_), so the streams are collected first.
  std::vector<std::shared_ptr<StreamState>> todo;
  for (auto& [id, s] : c->streams_) {
    if (s->unread_credit > 0 || s->stop_pending) todo.push_back(s);
  }
  for (auto& s : todo) {
    if (s->unread_credit > 0) {
      ngtcp2_conn_extend_max_stream_offset(conn, s->id, s->unread_credit);
      s->unread_credit = 0;
    }
    if (s->stop_pending) {
      s->stop_pending = false;
      ngtcp2_conn_shutdown_stream_read(conn, s->id, s->stop_code);
    }
  }
  // Open the streams asked for, as far as the peer's limit allows.
  while (!c->opens_.empty()) {
    auto req = c->opens_.front();
    if (req->canceled) {
      c->opens_.pop_front();
      continue;
    }
    int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) break;
    if (rv != 0) {
      CloseWithLibError(rv, base::Errorf("quic: open stream: {}", ngtcp2_strerror(rv)), ts);
      return;
    }
    auto s = std::make_shared<StreamState>();
    s->id = id;
    c->streams_[id] = s;
    req->stream = s;
    req->done = true;
    c->opens_.pop_front();
    c->cv_.notify_all();
  }
  WritePackets(ts);
}

void ConnCore::WritePackets(uint64_t ts) {
  if (dead || !ep->parked_.empty()) return;
  size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
  size_t quantum = ngtcp2_conn_get_send_quantum(conn);
  size_t max_pkts =
      std::clamp<size_t>(quantum / std::max<size_t>(max_udp, 1), 1, kMaxPacketsPerRound);
  std::vector<uint8_t> buf(std::max<size_t>(max_udp, 1500));
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::vector<int64_t> tried;  // streams already offered for the packet being built
  size_t pkts = 0;
  bool wrote_any = false;
  for (;;) {
    // The next stream with something to send, round robin.
    std::shared_ptr<StreamState> s;
    auto pick = [&](auto from, auto to) {
      for (auto it = from; it != to; ++it) {
        auto& st = it->second;
        if (st->fin_sent || st->write_err || st->write_blocked || st->closed) continue;
        if (st->send.UnsentBytes() == 0 && !st->fin_requested) continue;
        if (std::find(tried.begin(), tried.end(), st->id) != tried.end()) continue;
        return st;
      }
      return std::shared_ptr<StreamState>();
    };
    s = pick(c->streams_.lower_bound(next_stream), c->streams_.end());
    if (!s) s = pick(c->streams_.begin(), c->streams_.lower_bound(next_stream));
    ngtcp2_vec vec[16];
    size_t vcnt = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    int64_t sid = -1;
    if (s) {
      sid = s->id;
      tried.push_back(sid);
      vcnt = s->send.Unsent(vec, 16);
      uint64_t covered = 0;
      for (size_t i = 0; i < vcnt; i++) covered += vec[i].len;
      if (s->fin_requested && covered == s->send.UnsentBytes())
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize datalen = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf.data(), max_udp, &datalen,
                                               flags, sid, vec, vcnt, ts);
    if (s && datalen >= 0) {
      s->send.MarkSent(static_cast<uint64_t>(datalen));
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->send.UnsentBytes() == 0) s->fin_sent = true;
      next_stream = sid + 4;  // the next stream of ours gets the next turn
    }
    if (n < 0) {
      switch (n) {
        case NGTCP2_ERR_WRITE_MORE:
          continue;
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          if (s) s->write_blocked = true;
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          if (s) {
            s->write_err = base::Error("quic: stream stopped by peer", base::ErrorKind::kRefused);
            c->cv_.notify_all();
          }
          continue;
        default:
          CloseWithLibError(static_cast<int>(n),
                            base::Errorf("quic: write: {}", ngtcp2_strerror(static_cast<int>(n))),
                            ts);
          return;
      }
    }
    if (n == 0) break;  // congestion limited, or nothing more to send
    wrote_any = true;
    tried.clear();
    if (!ep->Send(c->remote_, buf.data(), static_cast<size_t>(n))) break;
    if (++pkts >= max_pkts) break;
  }
  if (wrote_any) c->cv_.notify_all();  // writers waiting for buffer space see sent bytes move on
  // No pacing before the handshake completes. ngtcp2 0.12 paces from the
  // initial RTT guess (333 ms) until it has a sample, so the gap it puts
  // after our first Initial (about 27 ms) would hold back our second
  // handshake flight long after the server's answer arrived; the handshake
  // sends only a few packets, bounded by the congestion window anyway.
  if (ngtcp2_conn_get_handshake_completed(conn)) ngtcp2_conn_update_pkt_tx_time(conn, ts);
}

// ---- Connection: the face other threads use ----

Connection::Connection(Endpoint* ep, SockAddr remote) : ep_(ep), remote_(remote) {}
Connection::~Connection() = default;

void Connection::FailLocked(const base::Error& err) {
  if (!err_) err_ = err;
  cv_.notify_all();
}

std::optional<base::Error> Connection::Err() const {
  std::lock_guard<std::mutex> l(mu_);
  return err_;
}

std::vector<Bytes> Connection::PeerCertificates() const {
  std::lock_guard<std::mutex> l(mu_);
  return peer_certs_;
}

Addr Connection::LocalAddr() const {
  return ep_->LocalAddr();
}

base::Status Connection::WaitHandshake(const base::Context& ctx) {
  auto reg = ctx.OnDone([this] {
    std::lock_guard<std::mutex> l(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return handshake_done_ || err_ || ctx.Done(); });
  if (err_) return *err_;
  if (handshake_done_) return base::Ok();
  // Given up: tell the peer, without waiting for it.
  if (!close_code_) close_code_ = 0;
  l.unlock();
  ep_->Wake();
  return *ctx.Err();
}

base::Result<std::shared_ptr<StreamState>> Connection::OpenStream(const base::Context& ctx) {
  auto req = std::make_shared<OpenRequest>();
  auto reg = ctx.OnDone([this] {
    std::lock_guard<std::mutex> l(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> l(mu_);
  if (err_) return *err_;
  if (ctx.Done()) return *ctx.Err();
  opens_.push_back(req);
  l.unlock();
  ep_->Wake();
  l.lock();
  cv_.wait(l, [&] { return req->done || err_ || ctx.Done(); });
  if (req->done) return req->stream;
  req->canceled = true;
  if (err_) return *err_;
  return *ctx.Err();
}

base::Result<std::shared_ptr<StreamState>> Connection::AcceptStream(const base::Context& ctx) {
  auto reg = ctx.OnDone([this] {
    std::lock_guard<std::mutex> l(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return !accepted_.empty() || err_ || ctx.Done(); });
  if (!accepted_.empty()) {
    auto s = accepted_.front();
    accepted_.pop_front();
    return s;
  }
  if (err_) return *err_;
  return *ctx.Err();
}

void Connection::Close(uint64_t app_code) {
  std::unique_lock<std::mutex> l(mu_);
  if (err_ || close_code_) return;
  close_code_ = app_code;
  l.unlock();
  ep_->Wake();
  l.lock();
  // The loop answers within one round; the bound only guards against a
  // stopped endpoint that has not failed us yet.
  cv_.wait_for(l, std::chrono::seconds(2), [&] { return close_sent_ || err_.has_value(); });
}

void Connection::Abort(const base::Error& why) {
  {
    std::lock_guard<std::mutex> l(mu_);
    FailLocked(why);
  }
  ep_->Wake();
}

base::Result<size_t> Connection::Read(StreamState& s, std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (s.read_closed) return base::Closed("quic: read on closed stream");
    if (s.recv.Size() > 0) {
      size_t n = s.recv.Read(buf);
      s.unread_credit += n;
      conn_credit_ += n;
      l.unlock();
      ep_->Wake();
      return n;
    }
    if (s.reset_code) return StreamReset(*s.reset_code);
    if (s.fin_received) return base::EndOfFile();
    if (err_) return *err_;
    if (s.closed) return StreamReset(0);
    base::TimePoint dl = s.read_deadline;
    if (dl != base::TimePoint{}) {
      if (base::Clock::now() >= dl) return internal::TimeoutError();
      cv_.wait_until(l, dl);
    } else {
      cv_.wait(l);
    }
  }
}

base::Result<size_t> Connection::Write(StreamState& s, std::span<const uint8_t> data) {
  std::unique_lock<std::mutex> l(mu_);
  if (s.write_deadline != base::TimePoint{} && base::Clock::now() >= s.write_deadline &&
      !data.empty()) {
    return internal::TimeoutError();  // already past: nothing is taken
  }
  size_t off = 0;
  bool added = false;
  while (off < data.size()) {
    if (s.fin_requested) return base::Closed("quic: write on closed stream");
    if (s.write_err) return *s.write_err;
    if (err_) return *err_;
    if (s.closed) return base::Closed("quic: write on closed stream");
    uint64_t buffered = s.send.Buffered();
    if (buffered < kMaxBuffered) {
      size_t n =
          static_cast<size_t>(std::min<uint64_t>(kMaxBuffered - buffered, data.size() - off));
      s.send.Append(data.subspan(off, n));
      off += n;
      added = true;
      continue;
    }
    if (added) {
      l.unlock();
      ep_->Wake();
      l.lock();
      added = false;
      continue;  // state may have moved while unlocked
    }
    base::TimePoint dl = s.write_deadline;
    if (dl != base::TimePoint{}) {
      if (base::Clock::now() >= dl) {
        // What was taken will be sent: say how much. The deadline has
        // passed, so the caller's next write reports it.
        if (off > 0) return off;
        return internal::TimeoutError();
      }
      cv_.wait_until(l, dl);
    } else {
      cv_.wait(l);
    }
  }
  l.unlock();
  if (added) ep_->Wake();
  return data.size();
}

void Connection::CloseStream(StreamState& s, uint64_t code) {
  std::unique_lock<std::mutex> l(mu_);
  if (s.read_closed) return;
  s.read_closed = true;
  if (!s.fin_received && !s.reset_code && !s.closed) {
    s.stop_pending = true;
    s.stop_code = code;
  }
  conn_credit_ += s.recv.Size();
  s.recv.Clear();
  s.fin_requested = true;
  cv_.notify_all();
  l.unlock();
  ep_->Wake();
}

void Connection::SetReadDeadline(StreamState& s, base::TimePoint t) {
  std::lock_guard<std::mutex> l(mu_);
  s.read_deadline = t;
  cv_.notify_all();
}

void Connection::SetWriteDeadline(StreamState& s, base::TimePoint t) {
  std::lock_guard<std::mutex> l(mu_);
  s.write_deadline = t;
  cv_.notify_all();
}

// ---- Endpoint ----

base::Result<std::shared_ptr<Endpoint>> Endpoint::Bind(const SockAddr& addr) {
  int fd = socket(addr.ss.ss_family, SOCK_DGRAM, 0);
  if (fd < 0) return base::SysError("socket", errno);
  SetNonBlocking(fd);
  bool dual = false;
  if (addr.ss.ss_family == AF_INET6 &&
      IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&addr.ss)->sin6_addr)) {
    int off = 0;
    dual = setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0;
  }
  if (bind(fd, addr.sa(), addr.len) != 0) {
    int e = errno;
    close(fd);
    return base::SysError("bind", e);
  }
#if defined(IP_MTU_DISCOVER) && defined(IP_PMTUDISC_DO)
  // Path-MTU probes must not be fragmented, or every probe "succeeds".
  if (addr.ss.ss_family == AF_INET) {
    int v = IP_PMTUDISC_DO;
    setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v, sizeof v);
  }
#elif defined(IP_DONTFRAG)
  if (addr.ss.ss_family == AF_INET) {
    int v = 1;
    setsockopt(fd, IPPROTO_IP, IP_DONTFRAG, &v, sizeof v);
  }
#endif
  int buf = 4 << 20;  // room for bursts at loopback speed
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);

  auto wake = base::Wakeup::Open();
  if (!wake.ok()) {
    close(fd);
    return wake.error();
  }
  std::shared_ptr<Endpoint> ep(new Endpoint());
  ep->fd_ = fd;
  ep->wake_ = std::move(*wake);
  ep->dual_ = dual;
  ep->local_.len = sizeof ep->local_.ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ep->local_.ss), &ep->local_.len);
  Endpoint* raw = ep.get();
  auto t = base::Thread::Start([raw] { raw->Run(); });
  if (!t.ok()) return t.error();
  ep->thread_ = std::move(*t);
  return ep;
}

base::Result<std::shared_ptr<Endpoint>> Endpoint::BindAny(int family) {
  SockAddr a;
  if (family == AF_INET6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_addr = in6addr_any;
    a.len = sizeof(sockaddr_in6);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&a.ss);
    s4->sin_family = AF_INET;
    s4->sin_addr.s_addr = htonl(INADDR_ANY);
    a.len = sizeof(sockaddr_in);
  }
  return Bind(a);
}

Endpoint::~Endpoint() { Close(); }

void Endpoint::Wake() {
  if (detached_ || wake_pending_.exchange(true)) return;
  wake_.Signal();
}

void Endpoint::Post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(mu_);
    tasks_.push_back(std::move(fn));
  }
  wake_pending_ = false;  // a task must always reach the loop
  Wake();
}

void Endpoint::Close() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    closed_ = true;
    cv_.notify_all();
  }
  if (thread_.Joinable()) {
    Post([this] {
      // Say goodbye on every live connection, then stop.
      uint64_t ts = Now();
      for (auto& c : conns_) {
        std::lock_guard<std::mutex> l(c->mu_);
        if (c->core_ && !c->core_->dead) {
          ngtcp2_connection_close_error cc;
          ngtcp2_connection_close_error_set_application_error(&cc, 0, nullptr, 0);
          c->core_->SendClose(cc, ts);
        }
      }
      stopping_ = true;
    });
    thread_.Join();
  }
  // The loop is gone: what is left is ours alone.
  for (auto& c : conns_) {
    std::unique_ptr<ConnCore> core;
    {
      std::lock_guard<std::mutex> l(c->mu_);
      c->FailLocked(base::Closed("quic: transport closed"));
      core = std::move(c->core_);
    }
  }
  conns_.clear();
  by_cid_.clear();
  std::lock_guard<std::mutex> l(mu_);
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

uint16_t Endpoint::LocalPort() const {
  if (local_.ss.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&local_.ss)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&local_.ss)->sin_port);
}

Addr Endpoint::LocalAddr() const {
  return {"udp", local_.String()};
}

base::Result<std::shared_ptr<Connection>> Endpoint::Connect(const SockAddr& remote,
                                                            const tlsutil::Config& tls,
                                                            const QUICSettings& settings) {
  auto cs = tlsutil::ClientSession::New(tls, tlsutil::Carrier::kQUIC);
  if (!cs.ok()) return cs.error();
  std::shared_ptr<Connection> c(new Connection(this, remote));
  auto core = std::make_unique<ConnCore>();
  core->c = c.get();
  core->ep = this;
  core->tls = std::move(*cs);
  c->core_ = std::move(core);
  // The ngtcp2 object is made on the loop thread. The task is queued under
  // the same lock that Close takes, so it runs before the loop stops.
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return base::Closed("quic: transport closed");
    tasks_.push_back([this, c, settings] {
      std::lock_guard<std::mutex> cl(c->mu_);
      StartConnection(c, settings, Now());
    });
  }
  wake_pending_ = false;
  Wake();
  return c;
}

void Endpoint::StartConnection(const std::shared_ptr<Connection>& c, const QUICSettings& st,
                               uint64_t ts) {
  ConnCore* k = c->core_.get();
  if (c->err_ || c->close_code_ || k == nullptr) {
    if (k) k->dead = true;
    c->FailLocked(base::Canceled());
    return;
  }
  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  RandBytes(dcid.data, dcid.datalen);
  scid.datalen = kCIDLen;
  RandBytes(scid.data, scid.datalen);

  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = OnRand;
  cb.get_new_connection_id = Callbacks::OnNewConnectionID;
  cb.remove_connection_id = Callbacks::OnRemoveConnectionID;
  cb.recv_stream_data = Callbacks::OnRecvStreamData;
  cb.stream_open = Callbacks::OnStreamOpen;
  cb.acked_stream_data_offset = Callbacks::OnAcked;
  cb.stream_close = Callbacks::OnStreamClose;
  cb.stream_reset = Callbacks::OnStreamReset;
  cb.extend_max_stream_data = Callbacks::OnExtendMaxStreamData;
  cb.handshake_completed = Callbacks::OnHandshakeCompleted;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = ts;
  settings.handshake_timeout = ToNanos(st.HandshakeIdleTimeout);

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnWindow;
  params.initial_max_streams_bidi = kMaxIncomingStreams;
  params.initial_max_streams_uni = kMaxIncomingStreams;
  params.max_idle_timeout = ToNanos(st.MaxIdleTimeout);

  ngtcp2_path path = k->Path(c->remote_);
  int rv = ngtcp2_conn_client_new(&k->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb,
                                  &settings, &params, nullptr, k);
  if (rv != 0) {
    k->conn = nullptr;
    k->Fail(base::Errorf("quic: new connection: {}", ngtcp2_strerror(rv)));
    return;
  }
  if (st.KeepAlivePeriod > base::Duration::zero()) {
    ngtcp2_conn_set_keep_alive_timeout(k->conn, ToNanos(st.KeepAlivePeriod));
  }
  k->ref.get_conn = GetConn;
  k->ref.user_data = k;
  gnutls_session_t session = k->tls->get();
  if (ngtcp2_crypto_gnutls_configure_client_session(session) != 0) {
    k->Fail(base::Error("quic: configure TLS session"));
    return;
  }
  gnutls_session_set_ptr(session, &k->ref);
  ngtcp2_conn_set_tls_native_handle(k->conn, session);
  k->AddCID(scid.data, scid.datalen);
  conns_.push_back(c);
  k->Service(ts);
}

base::Status Endpoint::SendTo(const SockAddr& to, std::span<const uint8_t> data) {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_ || fd_ < 0) return base::Closed("quic: transport closed");
  for (;;) {
    ssize_t n = SendRaw(to, data.data(), data.size());
    if (n >= 0) return base::Ok();
    if (errno == EINTR) continue;
    return base::SysError("write udp", errno);
  }
}

base::Result<std::pair<size_t, std::string>> Endpoint::ReadProbe(const base::Context& ctx,
                                                                 std::span<uint8_t> buf) {
  auto reg = ctx.OnDone([this] {
    std::lock_guard<std::mutex> l(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return !probes_.empty() || closed_ || ctx.Done(); });
  if (closed_) return base::Closed("quic: transport closed");
  if (probes_.empty()) return *ctx.Err();
  Probe p = std::move(probes_.front());
  probes_.pop_front();
  size_t n = std::min(buf.size(), p.data.size());
  std::memcpy(buf.data(), p.data.data(), n);
  return std::make_pair(n, std::move(p.from));
}

ssize_t Endpoint::SendRaw(const SockAddr& to, const uint8_t* data, size_t len) {
  if (dual_ && to.ss.ss_family == AF_INET) {
    SockAddr m = Map(to);
    return sendto(fd_, data, len, 0, m.sa(), m.len);
  }
  return sendto(fd_, data, len, 0, to.sa(), to.len);
}

bool Endpoint::Send(const SockAddr& to, const uint8_t* data, size_t len) {
  if (detached_) {
    sink_.assign(data, data + len);
    return true;
  }
  if (!parked_.empty() || refuse_sends_ > 0) {
    if (refuse_sends_ > 0) refuse_sends_--;
    parked_.push_back({to, std::vector<uint8_t>(data, data + len)});
    return false;
  }
  for (;;) {
    ssize_t n = SendRaw(to, data, len);
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
      parked_.push_back({to, std::vector<uint8_t>(data, data + len)});
      return false;
    }
    // EMSGSIZE (a path-MTU probe too big for the path) and unreachable
    // destinations: the packet is lost, which QUIC recovers from.
    return true;
  }
}

void Endpoint::FlushBeforeStop() {
  // The goodbye packets of Close may sit among the parked ones: without
  // them the peer learns of the end only when its idle time-out passes.
  // A socket that takes nothing for this long is not waited for.
  constexpr auto kFlushLimit = std::chrono::seconds(1);
  base::TimePoint until = base::Clock::now() + kFlushLimit;
  while (!parked_.empty() && !FlushParked()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - base::Clock::now()).count();
    if (left <= 0) return;
    pollfd w{fd_, POLLOUT, 0};
    (void)poll(&w, 1, static_cast<int>(left));
  }
}

bool Endpoint::FlushParked() {
  while (!parked_.empty()) {
    Parked& p = parked_.front();
    ssize_t n = SendRaw(p.to, p.data.data(), p.data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return false;
    }
    parked_.pop_front();
  }
  return true;
}

void Endpoint::Receive(std::span<const uint8_t> data, const SockAddr& from, uint64_t ts) {
  if (data.empty()) return;
  if ((data[0] & 0x40) == 0) {
    std::lock_guard<std::mutex> l(mu_);
    if (probes_.size() < kMaxProbes) {
      probes_.push_back({std::vector<uint8_t>(data.begin(), data.end()), from.String()});
      cv_.notify_all();
    }
    return;
  }
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCIDLen);
  if (rv != 0 && rv != NGTCP2_ERR_VERSION_NEGOTIATION) return;
  auto it = by_cid_.find(Bytes(vc.dcid, vc.dcid + vc.dcidlen));
  if (it == by_cid_.end()) return;
  Connection* c = it->second;
  std::lock_guard<std::mutex> l(c->mu_);
  if (c->core_) c->core_->Read(data, from, ts);
}

void Endpoint::ServiceAll(uint64_t ts) {
  for (auto& c : conns_) {
    std::lock_guard<std::mutex> l(c->mu_);
    if (c->core_) c->core_->Service(ts);
  }
}

void Endpoint::ReapConnections() {
  auto it = std::remove_if(conns_.begin(), conns_.end(), [&](const std::shared_ptr<Connection>& c) {
    std::unique_ptr<ConnCore> core;
    {
      std::lock_guard<std::mutex> l(c->mu_);
      if (!c->core_ || !c->core_->dead) return false;
      c->core_->Unroute();
      core = std::move(c->core_);
    }
    return true;  // core (ngtcp2 and TLS objects) goes here, on the loop thread
  });
  conns_.erase(it, conns_.end());
}

void Endpoint::Run() {
  std::vector<uint8_t> buf(65536);
  int due_rounds = 0;
  for (;;) {
    uint64_t now = Now();
    uint64_t next = UINT64_MAX;
    for (auto& c : conns_) {
      std::lock_guard<std::mutex> l(c->mu_);
      if (c->core_ && !c->core_->dead)
        next = std::min(next, ngtcp2_conn_get_expiry(c->core_->conn));
    }
    int timeout = -1;
    if (next != UINT64_MAX) {
      uint64_t left = next > now ? next - now : 0;
      // Whole milliseconds, rounded up. A timer already due is handled
      // without sleeping, but one that ngtcp2 keeps due round after round
      // must not make us spin: after a few such rounds we sleep 1 ms.
      uint64_t ms = (left + 999999) / 1000000;
      if (ms == 0 && ++due_rounds > kMaxDueRounds) ms = 1;
      if (ms > 0) due_rounds = 0;
      timeout = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    pollfd p[2] = {{fd_, static_cast<short>(POLLIN | (parked_.empty() ? 0 : POLLOUT)), 0},
                   {wake_.fd(), POLLIN, 0}};
    int n = poll(p, 2, timeout);
    if (n < 0) {
      int err = errno;
      // Out of kernel memory is the system's state, not our bug: try again
      // shortly. Anything else means our descriptors are wrong.
      if (err == ENOMEM || err == EAGAIN) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (err != EINTR) base::Panic(__FILE__, __LINE__, "poll on the QUIC socket failed");
    }
    // Drain first, then clear the flag: a Wake that finds the flag set
    // skips its byte, so the flag may only fall once no byte of an earlier
    // Wake can still be consumed here. Cleared the other way round, a byte
    // written between the two steps would be drained while the flag stayed
    // set, and every later Wake would be skipped until a datagram or timer
    // happened to run the loop.
    if (p[1].revents) wake_.Drain();
    wake_pending_ = false;
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard<std::mutex> l(mu_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t();
    if (stopping_) {
      FlushBeforeStop();
      return;
    }
    if (!parked_.empty() && (p[0].revents & POLLOUT)) FlushParked();
    if (p[0].revents & POLLIN) {
      for (int i = 0; i < kMaxDatagramsPerWake; i++) {
        SockAddr from;
        from.len = sizeof from.ss;
        ssize_t r = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from.ss),
                             &from.len);
        if (r < 0) {
          if (errno == EINTR) continue;
          break;  // EAGAIN, or an ICMP error reported on the socket
        }
        if (dual_ && IsMapped(from)) from = Unmap(from);
        Receive({buf.data(), static_cast<size_t>(r)}, from, Now());
      }
    }
    ServiceAll(Now());
    ReapConnections();
  }
}

// ---- detached mode for the fuzz target ----

std::shared_ptr<Endpoint> Endpoint::NewDetachedForTesting() {
  std::shared_ptr<Endpoint> ep(new Endpoint());
  ep->detached_ = true;
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ep->local_.ss);
  s4->sin_family = AF_INET;
  s4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  s4->sin_port = htons(40000);
  ep->local_.len = sizeof(sockaddr_in);
  return ep;
}

std::shared_ptr<Connection> Endpoint::ConnectDetachedForTesting(const SockAddr& remote,
                                                                const tlsutil::Config& tls) {
  auto cs = tlsutil::ClientSession::New(tls, tlsutil::Carrier::kQUIC);
  if (!cs.ok()) base::Panic(__FILE__, __LINE__, cs.error().message());
  std::shared_ptr<Connection> c(new Connection(this, remote));
  auto core = std::make_unique<ConnCore>();
  core->c = c.get();
  core->ep = this;
  core->tls = std::move(*cs);
  c->core_ = std::move(core);
  std::lock_guard<std::mutex> l(c->mu_);
  StartConnection(c, mux::quicConfig(), Now());
  return c;
}

void Endpoint::ReceiveForTesting(std::span<const uint8_t> data, const SockAddr& from) {
  uint64_t ts = Now();
  Receive(data, from, ts);
  ServiceAll(ts);
  ReapConnections();
}

std::vector<Bytes> Endpoint::ConnectionIDsForTesting() const {
  std::vector<Bytes> out;
  for (auto& [cid, c] : by_cid_) out.push_back(cid);
  return out;
}

void Endpoint::RefuseSendsForTesting(int n) {
  Post([this, n] { refuse_sends_ = n; });
}

}  // namespace mux::quic
