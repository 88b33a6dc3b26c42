// Endpoint: one UDP socket and the loop thread that serves it, and the UDP
// address helpers. Bind, Connect, SendTo, ReadProbe, Close and Wake run on the
// caller's thread and reach the loop through tasks and the wake-up pipe; the
// functions below "the loop thread" run only there (or on the one thread
// that drives an endpoint without a loop, as DetachedEndpoint does).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <poll.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/errqueue.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "quic_conn_loop.h"
#include "socket.h"

namespace mux::quic {

namespace {

// Datagrams handled per wake-up before timers and writes get their turn.
constexpr int kMaxDatagramsPerWake = 64;
// Rounds in a row the loop may run without sleeping for a due timer.
constexpr int kMaxDueRounds = 8;
// Probe datagrams kept for ReadProbe; later ones are dropped, as a lossy
// network would.
constexpr size_t kMaxProbes = 256;

bool StaleICMPError(int e) {
  return e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH;
}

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

void SetNonBlocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

// ---- addresses ----

uint64_t Now() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(base::Clock::now().time_since_epoch())
          .count());
}

std::string SockAddr::String() const {
  return internal::FormatSockaddr(&ss, len);
}

static SockAddr ToSockAddr(const internal::ResolvedAddr& a) {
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

// ---- Endpoint: the calls of other threads ----

base::Result<std::shared_ptr<Endpoint>> Endpoint::Bind(const SockAddr& addr, const SenderWrap& wrap,
                                                       std::shared_ptr<SocketOps> ops) {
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
#if defined(IP_RECVERR)
  // ICMP errors (port or host unreachable) are queued on the socket with
  // the destination they answer, so a handshake to a closed port fails at
  // once instead of waiting out its time-out (see DrainErrors).
  {
    int on = 1;
    setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
#if defined(IPV6_RECVERR)
    if (addr.ss.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
#endif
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
  ep->udp_ = std::make_unique<UDPBatch>(fd, std::move(ops));
  ep->wake_ = std::move(*wake);
  ep->dual_ = dual;
  ep->local_.len = sizeof ep->local_.ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ep->local_.ss), &ep->local_.len);
  Endpoint* raw = ep.get();
  PacketSender socket = [raw](const SockAddr& to, std::span<const uint8_t> packets,
                              size_t segment) { return raw->SendRaw(to, packets, segment); };
  ep->send_ = wrap ? wrap(std::move(socket)) : std::move(socket);
  auto t = base::Thread::Start([raw] { raw->Run(); });
  if (!t.ok()) return t.error();
  ep->thread_ = std::move(*t);
  return ep;
}

base::Result<std::shared_ptr<Endpoint>> Endpoint::BindAny(int family, const SenderWrap& wrap,
                                                          std::shared_ptr<SocketOps> ops) {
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
  return Bind(a, wrap, std::move(ops));
}

Endpoint::~Endpoint() {
  Close();
}

void Endpoint::Wake() {
  if (wake_pending_.exchange(true)) return;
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

bool Endpoint::PostUnlessClosed(std::function<void()> fn) {
  {
    // Under the lock Close takes: a task queued here runs before the loop
    // stops.
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return false;
    tasks_.push_back(std::move(fn));
  }
  wake_pending_ = false;
  Wake();
  return true;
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
        if (c->core_ && !c->core_->dead && c->close_code_) {
          c->core_->Service(ts);  // the close its Close asked for
        } else if (c->core_ && !c->core_->dead) {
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

base::Result<std::shared_ptr<Connection>> Endpoint::NewConnection(const SockAddr& remote,
                                                                  const tlsutil::Config& tls) {
  auto cs = tlsutil::ClientSession::New(tls, tlsutil::Carrier::kQUIC);
  if (!cs.ok()) return cs.error();
  std::shared_ptr<Connection> c(new Connection(this, remote));
  auto core = std::make_unique<ConnCore>();
  core->c = c.get();
  core->ep = this;
  core->tls = std::move(*cs);
  c->core_ = std::move(core);
  return c;
}

base::Result<std::shared_ptr<Connection>> Endpoint::Connect(const SockAddr& remote,
                                                            const tlsutil::Config& tls,
                                                            const QUICSettings& settings) {
  auto made = NewConnection(remote, tls);
  if (!made.ok()) return made.error();
  std::shared_ptr<Connection> c = std::move(*made);
  // The ngtcp2 object is made on the loop thread. The task is queued under
  // the same lock that Close takes, so it runs before the loop stops.
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return base::Closed("quic: transport closed");
    tasks_.push_back([this, c, settings] { Start(c, settings); });
  }
  wake_pending_ = false;
  Wake();
  return c;
}

base::Status Endpoint::SendTo(const SockAddr& to, std::span<const uint8_t> data) {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_ || fd_ < 0) return base::Closed("quic: transport closed");
  SockAddr d = Dest(to);
  bool retried = false;
  for (;;) {
    ssize_t n = sendto(fd_, data.data(), data.size(), 0, d.sa(), d.len);
    if (n >= 0) return base::Ok();
    if (errno == EINTR) continue;
    // An ICMP error that arrived for an earlier datagram (to any address)
    // is reported once by the next call: this datagram was not sent.
    if (!retried && StaleICMPError(errno)) {
      retried = true;
      continue;
    }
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

// ---- the loop thread ----

void Endpoint::Start(const std::shared_ptr<Connection>& c, const QUICSettings& settings) {
  std::lock_guard<std::mutex> cl(c->mu_);
  StartConnection(c, settings, Now());
}

void Endpoint::StartConnection(const std::shared_ptr<Connection>& c, const QUICSettings& st,
                               uint64_t ts) {
  ConnCore* k = c->core_.get();
  if (c->err_ || c->close_code_ || k == nullptr) {
    if (k) k->dead = true;
    c->FailLocked(base::Canceled());
    return;
  }
  if (!k->Start(st, ts)) return;
  conns_.push_back(c);
  k->Service(ts);
}

SockAddr Endpoint::Dest(const SockAddr& to) const {
  return dual_ && to.ss.ss_family == AF_INET ? Map(to) : to;
}

size_t Endpoint::SendRaw(const SockAddr& to, std::span<const uint8_t> packets, size_t segment) {
  SockAddr d = Dest(to);
  return udp_->Send(d.sa(), d.len, packets, segment);
}

bool Endpoint::Send(const SockAddr& to, const uint8_t* data, size_t len, size_t segment) {
  size_t taken = parked_.empty() ? std::min(send_(to, {data, len}, segment), len) : 0;
  if (taken == len) return true;
  parked_.push_back({to, std::vector<uint8_t>(data + taken, data + len), segment});
  return false;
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
    size_t n = SendRaw(p.to, p.data, p.segment);
    if (n < p.data.size()) {
      p.data.erase(p.data.begin(), p.data.begin() + static_cast<std::ptrdiff_t>(n));
      return false;
    }
    parked_.pop_front();
  }
  return true;
}

void Endpoint::Receive(std::span<const uint8_t> data, const SockAddr& from, uint64_t ts) {
  if (data.empty()) return;
  // ngtcp2 always announces grease_quic_bit, so a peer may clear the fixed
  // bit of its packets: a datagram without it is a probe only when it is
  // not a packet of one of our connections.
  Connection* c = nullptr;
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCIDLen);
  if (rv == 0 || rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    auto it = by_cid_.find(Bytes(vc.dcid, vc.dcid + vc.dcidlen));
    if (it != by_cid_.end()) c = it->second;
  }
  if (c == nullptr) {
    if ((data[0] & 0x40) != 0) return;
    std::lock_guard<std::mutex> l(mu_);
    if (probes_.size() < kMaxProbes) {
      probes_.push_back({std::vector<uint8_t>(data.begin(), data.end()), from.String()});
      cv_.notify_all();
    }
    return;
  }
  std::lock_guard<std::mutex> l(c->mu_);
  if (c->core_) c->core_->Read(data, from, ts);
}

void Endpoint::DrainErrors() {
#if defined(__linux__) && defined(IP_RECVERR)
  for (;;) {
    sockaddr_storage dest{};
    alignas(cmsghdr) uint8_t ctrl[512];
    uint8_t data[64];
    iovec iov{data, sizeof data};
    msghdr h{};
    h.msg_name = &dest;
    h.msg_namelen = sizeof dest;
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = ctrl;
    h.msg_controllen = sizeof ctrl;
    ssize_t n = recvmsg(fd_, &h, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // EAGAIN: the queue is empty
    }
    const sock_extended_err* ee = nullptr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      bool v4 = c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR;
#if defined(IPV6_RECVERR)
      bool v6 = c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR;
#else
      bool v6 = false;
#endif
      if (v4 || v6) ee = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
    }
    if (ee == nullptr || h.msg_namelen == 0) continue;
    if (ee->ee_origin != SO_EE_ORIGIN_ICMP && ee->ee_origin != SO_EE_ORIGIN_ICMP6) continue;
    int e = static_cast<int>(ee->ee_errno);
    if (!StaleICMPError(e)) continue;  // EMSGSIZE and the like: not a refusal
    SockAddr to;
    to.ss = dest;
    to.len = h.msg_namelen;
    if (dual_ && IsMapped(to)) to = Unmap(to);
    const std::string where = to.String();
    const char* what = e == ECONNREFUSED   ? "port unreachable"
                       : e == EHOSTUNREACH ? "host unreachable"
                                           : "network unreachable";
    base::Error why = base::Errorf(base::ErrorKind::kRefused, "quic: {} (icmp)", what);
    // Only a handshake in progress is ended: an established connection
    // outlives a stray (or forged) ICMP message, as QUIC expects.
    for (auto& c : conns_) {
      std::lock_guard<std::mutex> l(c->mu_);
      if (!c->core_ || c->core_->dead || c->handshake_done_) continue;
      if (c->remote_.String() != where) continue;
      c->FailLocked(why);
    }
  }
#endif
}

bool Endpoint::ServiceAll(uint64_t ts, bool drained) {
  bool held = false;
  for (auto& c : conns_) {
    // Readers and writers whose streams moved during this round of
    // datagrams and writes are woken once for all of it.
    wakes_.clear();
    {
      std::lock_guard<std::mutex> l(c->mu_);
      if (!c->core_) continue;
      c->core_->Service(ts);
      held = c->core_->TakeWakes(drained, wakes_) || held;
    }
    if (wakes_.empty()) continue;
    for (auto& w : wakes_) {
      if (w.reader) w.s->readable.notify_all();
      if (w.writer) w.s->writable.notify_all();
      w.s->Fire();
    }
    c->cv_.notify_all();
  }
  wakes_.clear();
  return held;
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
  std::vector<Received> got;
  int due_rounds = 0;
  bool held = false;  // wake-ups put off to the next round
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
    if (held) timeout = 0;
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
    if (p[0].revents & POLLERR) DrainErrors();
    if (!parked_.empty() && (p[0].revents & POLLOUT)) FlushParked();
    bool drained = true;
    if (p[0].revents & POLLIN) {
      drained = false;
      for (int handled = 0; handled < kMaxDatagramsPerWake;) {
        // EAGAIN, or an ICMP error reported on the socket, ends the round.
        if (!udp_->Receive(got)) {
          drained = true;
          break;
        }
        uint64_t ts = Now();
        for (const Received& r : got) {
          SockAddr from;
          from.ss = r.from;
          from.len = r.fromlen;
          if (dual_ && IsMapped(from)) from = Unmap(from);
          Receive(r.data, from, ts);
        }
        handled += static_cast<int>(std::max<size_t>(got.size(), 1));
      }
    }
    held = ServiceAll(Now(), drained);
    ReapConnections();
  }
}

}  // namespace mux::quic
