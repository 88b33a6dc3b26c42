// UDPBatch (see quic_udp.h). The Linux forms sit behind __linux__; other
// systems send and receive one datagram per call.
#include "quic_udp.h"

#include <netinet/in.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#if defined(__linux__)
#include <netinet/udp.h>
#endif

namespace mux::quic {

namespace {

// The largest datagram (or GRO run of them) one receive buffer takes.
constexpr size_t kSlotBytes = 65536;
// Receive buffers filled per recvmmsg.
constexpr size_t kSlots = 16;

bool Blocked(int e) {
  return e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS;
}

// An ICMP error queued on the socket (IP_RECVERR) for an earlier datagram,
// to any address, fails the next call once; the datagram of that call did
// not leave and is sent again.
bool StaleICMPError(int e) {
  return e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH;
}

}  // namespace

int SocketOps::SetIntOption(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value);
}

ssize_t SocketOps::SendMsg(int fd, const msghdr* msg, int flags) {
  return sendmsg(fd, msg, flags);
}

ssize_t SocketOps::RecvMsg(int fd, msghdr* msg, int flags) {
  return recvmsg(fd, msg, flags);
}

int SocketOps::RecvMany(int fd, msghdr* msgs, unsigned* lens, unsigned n, int flags) {
#if defined(__linux__)
  mmsghdr v[kSlots];
  n = std::min<unsigned>(n, kSlots);
  for (unsigned i = 0; i < n; i++) v[i] = {msgs[i], 0};
  int r = recvmmsg(fd, v, n, flags, nullptr);
  for (int i = 0; i < r; i++) {
    msgs[i] = v[i].msg_hdr;  // msg_controllen and msg_flags are outputs too
    lens[i] = v[i].msg_len;
  }
  return r;
#else
  (void)fd, (void)msgs, (void)lens, (void)n, (void)flags;
  errno = ENOSYS;
  return -1;
#endif
}

UDPBatch::UDPBatch(int fd, std::shared_ptr<SocketOps> ops)
    : fd_(fd), ops_(ops ? std::move(ops) : std::make_shared<SocketOps>()) {
#if defined(__linux__) && defined(UDP_SEGMENT)
  // Zero asks for no default segmentation: it only tells whether the
  // kernel knows the option. Each send names its own segment size.
  gso_ = ops_->SetIntOption(fd_, IPPROTO_UDP, UDP_SEGMENT, 0) == 0;
#endif
#if defined(__linux__) && defined(UDP_GRO)
  gro_ = ops_->SetIntOption(fd_, IPPROTO_UDP, UDP_GRO, 1) == 0;
#endif
#if defined(__linux__)
  mmsg_ = true;  // until the first call says otherwise
#endif
}

void UDPBatch::Split(const uint8_t* data, size_t len, size_t seg, const sockaddr_storage& from,
                     socklen_t fromlen, std::vector<Received>& out) {
  if (seg == 0 || seg >= len) seg = len;
  for (size_t off = 0; off < len; off += seg) {
    Received r;
    r.data = {data + off, std::min(seg, len - off)};
    r.from = from;
    r.fromlen = fromlen;
    out.push_back(r);
  }
}

bool UDPBatch::Receive(std::vector<Received>& out) {
  out.clear();
  size_t want = mmsg_ ? kSlots : 1;
  if (slots_ < want) {
    slots_ = want;
    buf_ = std::make_unique_for_overwrite<uint8_t[]>(slots_ * kSlotBytes);
    hdrs_.resize(slots_);
    iovs_.resize(slots_);
    names_.resize(slots_);
    ctrl_.assign(slots_, std::vector<uint8_t>(CMSG_SPACE(sizeof(int)) + 64));
    lens_.resize(slots_);
  }
  for (size_t i = 0; i < want; i++) {
    iovs_[i] = {buf_.get() + i * kSlotBytes, kSlotBytes};
    msghdr& h = hdrs_[i];
    h = {};
    h.msg_name = &names_[i];
    h.msg_namelen = sizeof names_[i];
    h.msg_iov = &iovs_[i];
    h.msg_iovlen = 1;
    if (gro_) {
      h.msg_control = ctrl_[i].data();
      h.msg_controllen = ctrl_[i].size();
    }
  }
  int got = 0;
  for (;;) {
    if (mmsg_) {
      got = ops_->RecvMany(fd_, hdrs_.data(), lens_.data(), static_cast<unsigned>(want), 0);
      if (got < 0 && (errno == ENOSYS || errno == EOPNOTSUPP)) {
        mmsg_ = false;  // one datagram per call from now on
        want = 1;
        continue;
      }
    } else {
      ssize_t n = ops_->RecvMsg(fd_, &hdrs_[0], 0);
      if (n >= 0) lens_[0] = static_cast<unsigned>(n);
      got = n >= 0 ? 1 : -1;
    }
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  filled_ = got >= 0 && static_cast<size_t>(got) == want;
  if (got < 0) return false;
  for (int i = 0; i < got; i++) {
    const msghdr& h = hdrs_[static_cast<size_t>(i)];
    size_t seg = 0;
#if defined(__linux__) && defined(UDP_GRO)
    if (gro_) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr;
           c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
        if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
          int v = 0;
          std::memcpy(&v, CMSG_DATA(c), sizeof v);
          if (v > 0) seg = static_cast<size_t>(v);
        }
      }
    }
#endif
    // A datagram cut to the buffer is no longer what was sent: dropped.
    if (h.msg_flags & MSG_TRUNC) continue;
    Split(static_cast<const uint8_t*>(h.msg_iov->iov_base), lens_[static_cast<size_t>(i)], seg,
          names_[static_cast<size_t>(i)], h.msg_namelen, out);
  }
  return true;
}

size_t UDPBatch::SendEach(const sockaddr* to, socklen_t tolen, std::span<const uint8_t> packets,
                          size_t segment) {
  size_t off = 0;
  bool retried = false;
  while (off < packets.size()) {
    size_t n = std::min(segment, packets.size() - off);
    iovec iov{const_cast<uint8_t*>(packets.data() + off), n};
    msghdr h{};
    h.msg_name = const_cast<sockaddr*>(to);
    h.msg_namelen = tolen;
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    ssize_t r = ops_->SendMsg(fd_, &h, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (Blocked(errno)) return off;
      if (!retried && StaleICMPError(errno)) {
        retried = true;
        continue;
      }
      // EMSGSIZE (a path-MTU probe too big for the path) and unreachable
      // destinations: the packet is lost, which QUIC recovers from.
    }
    off += n;
  }
  return off;
}

size_t UDPBatch::Send(const sockaddr* to, socklen_t tolen, std::span<const uint8_t> packets,
                      size_t segment) {
  if (segment == 0 || segment >= packets.size()) segment = packets.size();
#if defined(__linux__) && defined(UDP_SEGMENT)
  if (gso_ && segment < packets.size()) {
    iovec iov{const_cast<uint8_t*>(packets.data()), packets.size()};
    alignas(cmsghdr) uint8_t ctrl[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr h{};
    h.msg_name = const_cast<sockaddr*>(to);
    h.msg_namelen = tolen;
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = ctrl;
    h.msg_controllen = sizeof ctrl;
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = IPPROTO_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    auto seg16 = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &seg16, sizeof seg16);
    bool retried = false;
    for (;;) {
      ssize_t r = ops_->SendMsg(fd_, &h, 0);
      if (r >= 0) return packets.size();
      if (errno == EINTR) continue;
      if (Blocked(errno)) return 0;
      if (!retried && StaleICMPError(errno)) {
        retried = true;
        continue;
      }
      if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOPROTOOPT) {
        // The kernel (or the device under it) cannot segment: one packet
        // per call from now on.
        gso_ = false;
        break;
      }
      return packets.size();  // lost, as a single packet would be
    }
  }
#endif
  return SendEach(to, tolen, packets, segment);
}

}  // namespace mux::quic
