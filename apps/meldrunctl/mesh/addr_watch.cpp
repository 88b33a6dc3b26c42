// The local-address watch: a socket of the system's routing messages, read
// by a thread of its own that a pipe wakes to stop.
#include "addr_watch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/thread.h"

#if defined(__linux__)
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#elif defined(__APPLE__)
#include <net/route.h>
#endif

namespace mesh {

// Splits at the last colon, so the colons of an IPv6 address stay in the host: "[fe80::1%en0]:443"
// gives "fe80::1". The port must be present, as a bare "::1" would be cut to ":".
std::string AddrOfHostPort(const std::string& hostport) {
  const size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) return "";
  std::string host = hostport.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // inet_pton accepts no zone; left in, it would make the target unparsable and so match any
  // removal.
  if (const size_t pct = host.find('%'); pct != std::string::npos) host.resize(pct);
  return host;
}

#if defined(__linux__) || defined(__APPLE__)
namespace {

// The watched address in its binary form; any_ when it names none.
struct target {
  int family = 0;  // AF_INET, AF_INET6; 0: any removal counts
  std::array<uint8_t, 16> bytes{};

  explicit target(const std::string& ip) {
    if (inet_pton(AF_INET, ip.c_str(), bytes.data()) == 1) {
      family = AF_INET;
    } else if (inet_pton(AF_INET6, ip.c_str(), bytes.data()) == 1) {
      family = AF_INET6;
    }
    const size_t n = family == AF_INET ? 4 : 16;
    bool zero = true;
    for (size_t i = 0; i < n; i++) zero = zero && bytes[i] == 0;
    if (zero) family = 0;  // unspecified: the session's socket is not bound to one
  }

  // addr must hold 4 bytes for AF_INET or 16 for AF_INET6; the caller checks that.
  bool matches(int fam, const void* addr) const {
    if (family == 0) return true;
    return fam == family && std::memcmp(addr, bytes.data(), family == AF_INET ? 4 : 16) == 0;
  }
};

class watch final : public AddrWatch {
 public:
  // Takes over the socket and both pipe ends, which the destructor closes.
  watch(int sock, int wake[2], const std::string& ip, std::function<void()> gone)
      : sock_(sock), wake_r_(wake[0]), wake_w_(wake[1]), target_(ip), gone_(std::move(gone)) {}

  bool start() {
    auto t = base::Thread::Start([this] { run(); });
    if (!t.ok()) return false;
    thread_ = std::move(*t);
    return true;
  }

  // The join comes before the closes, so the thread never polls a descriptor number that has been
  // closed and perhaps reused. It must not run from within gone_, which would have the thread join
  // itself.
  ~watch() override {
    const char c = 0;
    (void)!write(wake_w_, &c, 1);
    thread_.Join();
    close(sock_);
    close(wake_r_);
    close(wake_w_);
  }

 private:
  void run() {
    std::array<uint8_t, 16384> buf;
    for (;;) {
      struct pollfd fds[2] = {{.fd = sock_, .events = POLLIN, .revents = 0},
                              {.fd = wake_r_, .events = POLLIN, .revents = 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the socket, so a stop wins over pending messages. The byte can stay unread
      // because the thread ends here.
      if (fds[1].revents != 0) return;
      const ssize_t n = recv(sock_, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        // Messages were lost (the socket's buffer ran over): one of them
        // may have been the removal.
        if (errno == ENOBUFS) gone_();
        continue;
      }
      if (removed(buf.data(), static_cast<size_t>(n))) gone_();
    }
  }

#if defined(__linux__)
  // One read may carry several messages, and the NEXT macros shrink n and len as they advance.
  bool removed(const uint8_t* p, size_t n) const {
    bool hit = false;
    for (auto* h = reinterpret_cast<const nlmsghdr*>(p); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type != RTM_DELADDR) continue;
      const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
      int len = static_cast<int>(IFA_PAYLOAD(h));
      bool any_addr = false;
      for (const rtattr* a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        // On a point-to-point link IFA_ADDRESS is the far end and IFA_LOCAL our own, while IPv6
        // messages often carry IFA_ADDRESS alone, so either may match.
        if (a->rta_type != IFA_LOCAL && a->rta_type != IFA_ADDRESS) continue;
        any_addr = true;
        const size_t want = ifa->ifa_family == AF_INET ? 4 : 16;
        // The length test comes first because matches reads 4 or 16 bytes unchecked.
        if (RTA_PAYLOAD(a) >= want && target_.matches(ifa->ifa_family, RTA_DATA(a))) hit = true;
      }
      // A removal that names no address might be ours, so it counts.
      if (!any_addr) hit = true;
    }
    return hit;
  }
#else
  // The routing socket's removal messages are counted whatever address
  // they name: a needless check costs one heartbeat.
  bool removed(const uint8_t* p, size_t n) const {
    for (size_t off = 0; off + sizeof(rt_msghdr) <= n;) {
      const auto* h = reinterpret_cast<const rt_msghdr*>(p + off);
      // A zero length would leave off where it is and loop forever.
      if (h->rtm_msglen == 0) break;
      if (h->rtm_type == RTM_DELADDR) return true;
      off += h->rtm_msglen;
    }
    return false;
  }
#endif

  // Set before the thread starts and const from then on, so the thread reads them without a lock.
  const int sock_, wake_r_, wake_w_;
  const target target_;
  const std::function<void()> gone_;
  base::Thread thread_;
};

int openSocket() {
#if defined(__linux__)
  const int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (s < 0) return -1;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  // Joining these groups makes the kernel send IPv4 and IPv6 address changes unasked; additions
  // arrive too and are skipped in removed().
  sa.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    close(s);
    return -1;
  }
  return s;
#else
  const int s = socket(PF_ROUTE, SOCK_RAW, AF_UNSPEC);
  if (s >= 0) (void)fcntl(s, F_SETFD, FD_CLOEXEC);
  return s;
#endif
}

}  // namespace

// Until the watch object exists each failure closes its descriptors by hand; after that, returning
// null destroys the object and its destructor does it.
std::unique_ptr<AddrWatch> AddrWatch::Start(const std::string& ip, std::function<void()> gone) {
  const int s = openSocket();
  if (s < 0) return nullptr;
  int wake[2];
  if (pipe(wake) != 0) {
    close(s);
    return nullptr;
  }
  // Keeps programs started by this process from inheriting the pipe.
  for (int fd : wake) (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
  auto w = std::make_unique<watch>(s, wake, ip, std::move(gone));
  if (!w->start()) return nullptr;
  return w;
}

#else

std::unique_ptr<AddrWatch> AddrWatch::Start(const std::string&, std::function<void()>) {
  return nullptr;
}

#endif

}  // namespace mesh
