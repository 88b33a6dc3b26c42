/*
 * Drives non-blocking sockets by trying each system call first and polling only when it would
 * block, and dials TCP by resolving a host and connecting to its addresses in turn. Socket reads
 * and writes reach Wait through ReadUntil and WriteUntil; Wait polls the socket beside a wake-up
 * descriptor and, for a dial, the context's descriptor. Both directions share that wake-up, so
 * kick_mu_ guards their deadlines, change counts and the pending signal. HostLookup passes its
 * result from a detached thread to the waiter under mu_, and shared ownership keeps it alive for
 * whichever side ends last.
 */
#include "socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/hostport.h"

namespace mux::internal {

base::Error TimeoutError() {
  return base::Error("i/o timeout", base::ErrorKind::kTimeout);
}

static void SetNonBlocking(int fd) {
  // F_GETFL comes first so that the flags already set survive; close-on-exec keeps the descriptor
  // out of programs started later.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
}

base::Result<std::unique_ptr<Socket>> Socket::Make(int fd) {
  auto wake = base::Wakeup::Open();
  if (!wake.ok()) {
    // No Socket owns fd yet, so nothing else would close it.
    close(fd);
    return wake.error();
  }
  return std::unique_ptr<Socket>(new Socket(fd, std::move(*wake)));
}

Socket::Socket(int fd, base::Wakeup wake) : fd_(fd), wake_(std::move(wake)) {
  SetNonBlocking(fd_);
#ifdef SO_NOSIGPIPE
  // No MSG_NOSIGNAL on macOS, and GnuTLS writes with plain send(): a peer
  // that went away must give EPIPE, never a signal.
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

Socket::~Socket() {
  if (fd_ >= 0) close(fd_);
}

void Socket::Close() {
  // closed_ is set before the signal, so a waiter that wakes finds it true. The exchange lets just
  // the first call go on. fd_ stays open here: closing it could let its number be reused while
  // another thread is still inside recv or poll.
  if (closed_.exchange(true)) return;
  {
    // Under kick_mu_: a waiter draining the wake-up either saw closed_ and
    // left it alone, or has finished and this signal stays.
    std::lock_guard<std::mutex> lock(kick_mu_);
    wake_.Signal();
  }
  // Also wake a peer waiting on us and any thread inside a blocking call.
  shutdown(fd_, SHUT_RDWR);
}

// The caller holds kick_mu_. One pending signal is enough for any number of deadline changes,
// because it stays readable until TakeKick drains it.
void Socket::PokeLocked() {
  if (kicked_) return;
  wake_.Signal();
  kicked_ = true;
}

void Socket::SetDeadline(Dir dir, base::TimePoint t) {
  std::lock_guard<std::mutex> lock(kick_mu_);
  DirState& d = dirs_[dir];
  d.deadline = t;
  // Counted even when nobody waits; only a waiter already in poll() needs the signal, since a
  // later one reads the new deadline under this lock.
  d.gen++;
  if (d.waiting) PokeLocked();
}

void Socket::TakeKick() {
  std::lock_guard<std::mutex> lock(kick_mu_);
  if (closed_.load()) return;
  wake_.Drain();
  kicked_ = false;
  for (DirState& d : dirs_) {
    // The drain may have swallowed a signal meant for the other direction. Say both wait and the
    // write deadline changes: its gen goes from 0 to 1 while seen stays 0. If the reader wakes
    // first, its own waiting is already false, so the writer alone matches here and is signalled
    // again.
    if (d.waiting && d.gen != d.seen) PokeLocked();
  }
}

base::Status Socket::Wait(short events, base::TimePoint deadline, const base::Context* ctx,
                          Dir dir) {
  int ctx_fd = -1;
  if (ctx) {
    auto wfd = ctx->WakeFd();
    if (!wfd.ok()) return wfd.error();
    ctx_fd = *wfd;
  }
  for (;;) {
    if (closed_.load()) return base::Closed();
    // Each pass checks close, then the context, then the deadline, so when several hold at once
    // the earlier one is reported.
    if (ctx && ctx->Done()) return *ctx->Err();
    int timeout_ms = -1;
    {
      // Locked only for an adjustable deadline; a fixed wait touches no shared state here.
      std::unique_lock<std::mutex> lock(kick_mu_, std::defer_lock);
      if (dir != kFixed) {
        lock.lock();
        deadline = dirs_[dir].deadline;
      }
      if (deadline != base::TimePoint{}) {
        auto left = deadline - base::Clock::now();
        if (left <= base::Duration::zero()) return TimeoutError();
        // Round up to whole milliseconds so we never spin on a zero timeout.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        // With 0.3 ms left this gives 1, not 0. A wait cut to INT_MAX ms just times out early, and
        // the next pass works out the rest.
        timeout_ms = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
      }
      if (dir != kFixed) {
        // Noted under the same lock as the deadline was read. A change after this point sees
        // waiting and signals, and the signal stays readable, so poll() returns even if it had not
        // yet started.
        dirs_[dir].seen = dirs_[dir].gen;
        dirs_[dir].waiting = true;
      }
    }
    pollfd p[3] = {{fd_, events, 0}, {wake_.fd(), POLLIN, 0}, {ctx_fd, POLLIN, 0}};
    int n = poll(p, ctx_fd >= 0 ? 3 : 2, timeout_ms);
    // Saved before the lock below, which might change errno.
    int err = errno;
    if (dir != kFixed) {
      std::lock_guard<std::mutex> lock(kick_mu_);
      dirs_[dir].waiting = false;
    }
    if (n < 0) {
      if (err == EINTR) continue;
      return base::SysError("poll", err);
    }
    // Looked at before the socket, because Close also shuts the socket down and makes it ready;
    // the caller should get kClosed rather than a plain end of stream.
    if (p[1].revents) {
      if (closed_.load()) return base::Closed();
      TakeKick();  // a deadline changed: the loop top reads it again
      continue;
    }
    if (ctx_fd >= 0 && p[2].revents) continue;  // the loop top reports ctx's error
    // Errors and hang-ups count as ready too: the caller's next system call reports them. After a
    // poll() timeout nothing is set, and the loop top returns the timeout.
    if (p[0].revents) return base::Ok();
  }
}

base::Status Socket::WaitReadable(base::TimePoint deadline, const base::Context* ctx) {
  return Wait(POLLIN, deadline, ctx, kFixed);
}

base::Status Socket::WaitWritable(base::TimePoint deadline, const base::Context* ctx) {
  return Wait(POLLOUT, deadline, ctx, kFixed);
}

base::Result<size_t> Socket::Read(std::span<uint8_t> buf, base::TimePoint deadline) {
  return ReadUntil(buf, deadline, kFixed);
}

base::Result<size_t> Socket::Read(std::span<uint8_t> buf) {
  // The empty deadline is a placeholder: for kRead, Wait takes the one stored in dirs_.
  return ReadUntil(buf, {}, kRead);
}

base::Status Socket::Write(std::span<const uint8_t> data, base::TimePoint deadline) {
  return WriteUntil(data, deadline, kFixed);
}

base::Status Socket::Write(std::span<const uint8_t> data) {
  return WriteUntil(data, {}, kWrite);
}

base::Status Socket::Write(std::span<const uint8_t> data, size_t& written) {
  return WriteUntil(data, {}, kWrite, &written);
}

base::Result<size_t> Socket::ReadUntil(std::span<uint8_t> buf, base::TimePoint deadline, Dir dir) {
  for (;;) {
    if (closed_.load()) return base::Closed();
    // Tried before any wait, so bytes already received are returned even when the deadline has
    // passed.
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return base::EndOfFile();
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::SysError("read", errno);
    BASE_RETURN_IF_ERROR(Wait(POLLIN, deadline, nullptr, dir));
  }
}

base::Status Socket::WriteUntil(std::span<const uint8_t> data, base::TimePoint deadline, Dir dir,
                                size_t* written) {
  size_t off = 0;
  size_t ignored = 0;
  size_t& count = written != nullptr ? *written : ignored;
  // Zeroed first, so a call that fails early reports nothing sent. If the kernel takes 4 of 10
  // bytes and the wait then times out, the caller sees 4.
  count = 0;
  {
    // A deadline already past fails the call before it sends anything.
    std::unique_lock<std::mutex> lock(kick_mu_, std::defer_lock);
    if (dir != kFixed) {
      lock.lock();
      deadline = dirs_[dir].deadline;
    }
    // Empty data succeeds whatever the deadline. Later checks happen in Wait, so sends that never
    // block are not cut short.
    if (deadline != base::TimePoint{} && base::Clock::now() >= deadline && !data.empty()) {
      return TimeoutError();
    }
  }
  while (off < data.size()) {
    if (closed_.load()) return base::Closed();
#ifdef MSG_NOSIGNAL
    // A peer that has gone gives EPIPE here instead of a SIGPIPE that could end the process.
    ssize_t n = send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
#else
    ssize_t n = send(fd_, data.data() + off, data.size() - off, 0);
#endif
    if (n >= 0) {
      off += static_cast<size_t>(n);
      count = off;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::SysError("write", errno);
    BASE_RETURN_IF_ERROR(Wait(POLLOUT, deadline, nullptr, dir));
  }
  return base::Ok();
}

base::Status Socket::ShutdownWrite() {
  if (shutdown(fd_, SHUT_WR) != 0) return base::SysError("shutdown", errno);
  return base::Ok();
}

std::string FormatSockaddr(const void* sa, unsigned len) {
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  // The numeric flags keep this from making a name query, so it does not wait on the network.
  if (getnameinfo(static_cast<const sockaddr*>(sa), len, host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "";
  }
  if (static_cast<const sockaddr*>(sa)->sa_family == AF_INET6) {
    return std::string("[") + host + "]:" + serv;
  }
  return std::string(host) + ":" + serv;
}

Addr Socket::LocalAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {"tcp", ""};
  return {"tcp", FormatSockaddr(&ss, len)};
}

Addr Socket::RemoteAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Fails on a socket that is not connected, which leaves the address text empty.
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {"tcp", ""};
  return {"tcp", FormatSockaddr(&ss, len)};
}

base::Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& addr) {
  auto hp = base::SplitHostPort(addr);
  if (!hp.ok()) return base::Errorf("address {}: {}", addr, hp.error().message());
  return hp;
}

std::optional<base::Result<HostLookup::Addrs>> HostLookup::Numeric(const std::string& host,
                                                                   const std::string& port,
                                                                   int socktype, bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  hints.ai_flags = AI_NUMERICHOST | (passive ? AI_PASSIVE : 0);
  addrinfo* res = nullptr;
  // AI_NUMERICHOST makes this parse the host without querying for it. A null host asks for the
  // wildcard or loopback address.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc == EAI_NONAME && !host.empty()) {
    // A name, or a port that is neither a number nor a known service.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* probe = nullptr;
    int prc = getaddrinfo(host.c_str(), "0", &hints, &probe);
    if (probe != nullptr) freeaddrinfo(probe);
    if (prc == EAI_NONAME) return std::nullopt;
  }
  if (rc != 0) {
    return base::Result<HostLookup::Addrs>(
        base::Errorf("lookup {}: {}", host.empty() ? ":" + port : host, gai_strerror(rc)));
  }
  HostLookup::Addrs out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    ResolvedAddr a;
    // Copied out because the list is freed below.
    std::memcpy(&a.ss, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    out.push_back(a);
  }
  freeaddrinfo(res);
  return base::Result<HostLookup::Addrs>(std::move(out));
}

std::shared_ptr<HostLookup> HostLookup::Start(const std::string& host, const std::string& port,
                                              int socktype, bool passive, NameLookup lookup) {
  auto l = std::make_shared<HostLookup>();
  l->host_ = host;
  if (auto r = Numeric(host, port, socktype, passive)) {
    l->Finish(std::move(*r));
    return l;
  }
  // The copy of l keeps the lookup alive after every caller has dropped it.
  auto run = [l, host, port, socktype, lookup = std::move(lookup)] {
    auto ips = lookup(host);
    if (!ips.ok()) {
      l->Finish(ips.error());
      return;
    }
    Addrs all;
    for (const std::string& ip : *ips) {
      auto r = Numeric(ip, port, socktype, false);
      if (!r || !r->ok()) continue;  // not an address after all: skip it
      all.insert(all.end(), (*r)->begin(), (*r)->end());
    }
    if (all.empty()) {
      l->Finish(base::Errorf("lookup {}: no such host", host));
      return;
    }
    l->Finish(std::move(all));
  };
  try {
    // The one thread nobody joins: a resolver call cannot be interrupted,
    // and a caller whose context ended must not wait for it.
    std::thread(std::move(run)).detach();
  } catch (const std::system_error& e) {
    // Stored as the result, or Wait would block until its context ended.
    l->Finish(base::Errorf("lookup {}: start thread: {}", host, e.what()));
  }
  return l;
}

void HostLookup::Finish(base::Result<Addrs> r) {
  std::lock_guard<std::mutex> lock(mu_);
  result_ = std::move(r);
  cv_.notify_all();
}

std::optional<base::Result<HostLookup::Addrs>> HostLookup::Poll() {
  std::lock_guard<std::mutex> lock(mu_);
  // A copy: the result stays for later calls to Poll or Wait.
  return result_;
}

base::Result<HostLookup::Addrs> HostLookup::Wait(const base::Context& ctx) {
  auto reg = ctx.OnDone([this] {
    // Taking mu_ keeps this notification from falling between the waiter's check and its sleep,
    // where it would be lost.
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return result_.has_value() || ctx.Done(); });
  // A result that is there wins even if the context has ended as well.
  if (result_) return *result_;
  lock.unlock();
  base::Error e = *ctx.Err();
  return base::Wrapf(e, "lookup {}: {}", host_, e);
}

base::Result<std::vector<ResolvedAddr>> Resolve(const base::Context& ctx, const std::string& host,
                                                const std::string& port, int socktype, bool passive,
                                                const NameLookup& lookup) {
  // The temporary pointer lives until the end of this statement, so the lookup outlasts Wait.
  return HostLookup::Start(host, port, socktype, passive, lookup)->Wait(ctx);
}

base::Result<std::unique_ptr<Socket>> DialTCPSocket(const base::Context& ctx,
                                                    const std::string& addr,
                                                    base::TimePoint deadline,
                                                    const NameLookup& lookup) {
  auto hp = SplitHostPort(addr);
  if (!hp.ok()) return hp.error();
  // Carries the deadline into the lookup, which waits on a context alone. A deadline passing there
  // gives the context's error, while one passing during connect gives TimeoutError.
  base::Context lctx = deadline == base::TimePoint{} ? base::Context::WithCancel(ctx)
                                                     : base::Context::WithDeadline(ctx, deadline);
  auto addrs = Resolve(lctx, hp->first, hp->second, SOCK_STREAM, false, lookup);
  lctx.Cancel();
  if (!addrs.ok()) return addrs.error();
  base::Error last("no addresses");
  for (const ResolvedAddr& ra : *addrs) {
    const sockaddr* sa = reinterpret_cast<const sockaddr*>(&ra.ss);
    int fd = socket(ra.ss.ss_family, SOCK_STREAM, 0);
    if (fd < 0) {
      last = base::SysError("socket", errno);
      continue;
    }
    auto made = Socket::Make(fd);
    if (!made.ok()) {
      last = made.error();
      // Make has already closed fd.
      continue;
    }
    std::unique_ptr<Socket> s = std::move(*made);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, sa, ra.len) == 0) return s;
    if (errno != EINPROGRESS) {
      last = base::SysError("connect", errno);
      // Leaving this pass destroys s, which closes the descriptor before the next address is
      // tried.
      continue;
    }
    base::Status st = s->WaitWritable(deadline, &ctx);
    // Ends the whole dial: deadline and context cover all addresses together, so the rest would
    // have no time left either.
    if (!st.ok()) return st.error();
    int err = 0;
    socklen_t len = sizeof err;
    // Writable means only that the attempt is over. SO_ERROR tells how: 0 is connected, while
    // ECONNREFUSED, for one, moves on to the next address.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == 0) return s;
    last = base::SysError("connect", err);
  }
  return last;
}

}  // namespace mux::internal

namespace mux {

base::Result<std::vector<std::string>> SystemNameLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one answer per address
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::Errorf("lookup {}: {}", host, gai_strerror(rc));
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char text[NI_MAXHOST];
    // Turned back into text because a NameLookup returns strings, which HostLookup parses again
    // with the port.
    if (getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) ==
        0) {
      out.emplace_back(text);
    }
  }
  freeaddrinfo(res);
  if (out.empty()) return base::Errorf("lookup {}: no such host", host);
  return out;
}

}  // namespace mux
