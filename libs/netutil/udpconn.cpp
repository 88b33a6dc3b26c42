// The UDP socket of the flow server: non-blocking underneath, every wait in
// poll() beside a wake-up descriptor so Close interrupts it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/hostport.h"
#include "base/wakeup.h"
#include "netutil/udpserver.h"

namespace netutil {

namespace {

static_assert(sizeof(sockaddr_storage) <= sizeof(UDPAddr::Raw));

// Receive buffer asked of the system, so that a burst from many clients
// waits in the kernel while the receive loop writes to a slow stream. The
// system may grant less (Linux: net.core.rmem_max).
constexpr int kSocketBuffer = 4 << 20;

// "host:port" of a socket address; an IPv4-mapped IPv6 address shows as
// the IPv4 address it carries.
std::string formatAddr(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = "";
  uint16_t port = 0;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    port = ntohs(in6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
      return std::string(host) + ":" + std::to_string(port);
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    std::string h = host;
    char zone[IF_NAMESIZE] = "";
    if (in6->sin6_scope_id != 0) {
      h += '%';
      h += if_indextoname(in6->sin6_scope_id, zone) != nullptr ? zone
                                                               : std::to_string(in6->sin6_scope_id);
    }
    return "[" + h + "]:" + std::to_string(port);
  }
  return "?";
}

// Errors a UDP socket may report for an earlier datagram (an ICMP answer)
// or for a datagram the system dropped; none of them is the socket's end.
bool transient(int err) {
  switch (err) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
    case ECONNRESET:
    case ENOBUFS:
    case EMSGSIZE:
      return true;
    default:
      return false;
  }
}

class udpConn final : public PacketConn {
 public:
  udpConn(int fd, base::Wakeup wake) : fd_(fd), wake_(std::move(wake)) {}
  ~udpConn() override { close(fd_); }

  base::Result<size_t> ReadFrom(std::span<uint8_t> buf, UDPAddr& from) override {
    for (;;) {
      if (closed_.load()) return base::Closed();
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
      if (n >= 0) {
        // The same sender as last time (from is the caller's, reused):
        // its text is already there.
        if (len != from.RawLen || from.String.empty() ||
            std::memcmp(from.Raw.data(), &ss, len) != 0) {
          std::memcpy(from.Raw.data(), &ss, len);
          from.RawLen = len;
          from.String = formatAddr(reinterpret_cast<const sockaddr*>(&ss));
        }
        return static_cast<size_t>(n);
      }
      int err = errno;
      if (err == EINTR || transient(err)) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) return base::SysError("read udp", err);
      BASE_RETURN_IF_ERROR(wait(POLLIN));
    }
  }

  base::Status WriteTo(std::span<const uint8_t> p, const UDPAddr& to) override {
    for (;;) {
      if (closed_.load()) return base::Closed();
      ssize_t n = sendto(fd_, p.data(), p.size(), 0,
                         reinterpret_cast<const sockaddr*>(to.Raw.data()), to.RawLen);
      if (n >= 0) return base::Ok();
      int err = errno;
      if (err == EINTR) continue;
      // The system had no room and dropped it, as a network may: UDP's
      // loss, not a broken socket.
      if (err == ENOBUFS) return base::Ok();
      if (err != EAGAIN && err != EWOULDBLOCK) return base::SysError("write udp " + to.String, err);
      BASE_RETURN_IF_ERROR(wait(POLLOUT));
    }
  }

  void Close() override {
    if (!closed_.exchange(true)) wake_.Signal();
  }

  std::string LocalAddr() const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
    return formatAddr(reinterpret_cast<const sockaddr*>(&ss));
  }

 private:
  // Waits until the socket is ready for events or Close is called. The
  // wake-up is never drained: once closed, every waiter sees it.
  base::Status wait(short events) {
    pollfd fds[2] = {{fd_, events, 0}, {wake_.fd(), POLLIN, 0}};
    for (;;) {
      int rc = poll(fds, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return base::SysError("poll", errno);
      if (closed_.load()) return base::Closed();
      return base::Ok();
    }
  }

  int fd_;
  base::Wakeup wake_;
  std::atomic<bool> closed_{false};
};

// Opens a non-blocking datagram socket of family bound to sa.
base::Result<int> bindSocket(int family, const sockaddr* sa, socklen_t len, bool dual_stack) {
  int fd = socket(family, SOCK_DGRAM, 0);
  if (fd < 0) return base::SysError("socket", errno);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (family == AF_INET6) {
    int v6only = dual_stack ? 0 : 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  int size = kSocketBuffer;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (bind(fd, sa, len) != 0) {
    int err = errno;
    close(fd);
    return base::SysError("bind", err);
  }
  return fd;
}

base::Result<int> listenFd(const std::string& host, const std::string& port) {
  if (host.empty()) {
    // Every address: IPv6 carrying IPv4 too, else IPv4 alone.
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_INET6;
    addrinfo* res = nullptr;
    if (getaddrinfo(nullptr, port.c_str(), &hints, &res) == 0) {
      auto fd = bindSocket(AF_INET6, res->ai_addr, res->ai_addrlen, true);
      freeaddrinfo(res);
      if (fd.ok()) return fd;
    }
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return base::Error(gai_strerror(rc));
  base::Error last("no addresses");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    auto fd = bindSocket(ai->ai_family, ai->ai_addr, ai->ai_addrlen, false);
    if (fd.ok()) {
      freeaddrinfo(res);
      return fd;
    }
    last = fd.error();
  }
  freeaddrinfo(res);
  return last;
}

}  // namespace

base::Result<std::unique_ptr<PacketConn>> ListenUDP(const std::string& addr) {
  auto fail = [&](const base::Error& e) { return base::Wrapf(e, "listen udp {}: {}", addr, e); };
  auto hp = base::SplitHostPort(addr);
  if (!hp.ok()) return fail(hp.error());
  if (auto st = base::CheckPort(hp->second); !st.ok()) return fail(st.error());
  auto fd = listenFd(hp->first, hp->second);
  if (!fd.ok()) return fail(fd.error());
  auto wake = base::Wakeup::Open();
  if (!wake.ok()) {
    close(*fd);
    return fail(wake.error());
  }
  return std::unique_ptr<PacketConn>(std::make_unique<udpConn>(*fd, std::move(*wake)));
}

}  // namespace netutil
