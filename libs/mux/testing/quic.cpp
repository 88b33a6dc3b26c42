// Test-only drivers of the QUIC engine (see mux/testing/quic.h). They run
// on the caller's thread; DetachedEndpoint stands in for the loop thread.
#include "mux/testing/quic.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>

#include <algorithm>
#include <utility>

#include "base/error.h"
#include "mux/quic.h"

namespace mux::quic {

// The returned closures hold their own references to the two counters and none to this object, so
// they stay valid after the refuser is destroyed.
SenderWrap SendRefuser::Wrap() const {
  return [left = left_, refused = refused_](PacketSender socket) -> PacketSender {
    return [left, refused, socket = std::move(socket)](
               const SockAddr& to, std::span<const uint8_t> packets, size_t segment) -> size_t {
      int n = left->load();
      // A failed exchange reloads n, so the count never drops below zero here: with 1 left and two
      // threads sending, one takes it and is refused, while the other sees 0 and goes on to the
      // socket.
      while (n > 0 && !left->compare_exchange_weak(n, n - 1)) {
      }
      if (n > 0) {
        refused->fetch_add(1);
        return 0;
      }
      return socket(to, packets, segment);
    };
  };
}

DetachedEndpoint::DetachedEndpoint(Sink sink) : ep_(new Endpoint()) {
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ep_->local_.ss);
  s4->sin_family = AF_INET;
  s4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  s4->sin_port = htons(40000);
  ep_->local_.len = sizeof(sockaddr_in);
  ep_->send_ = [sink = std::move(sink)](const SockAddr&, std::span<const uint8_t> packets,
                                        size_t segment) {
    if (sink) {
      // A segment of 0 means the whole span is one packet. Otherwise the last packet may be
      // shorter: 2500 bytes with segment 1200 reach the sink as 1200, 1200 and 100.
      if (segment == 0) segment = packets.size();
      for (size_t off = 0; off < packets.size(); off += segment) {
        sink(packets.subspan(off, std::min(segment, packets.size() - off)));
      }
    }
    // Reports every byte as taken, with or without a sink.
    return packets.size();
  };
  ep_->wake_pending_ = true;  // there is no loop to wake
}

DetachedEndpoint::~DetachedEndpoint() = default;

std::shared_ptr<Connection> DetachedEndpoint::Connect(const SockAddr& remote,
                                                      const tlsutil::Config& tls) {
  auto c = ep_->NewConnection(remote, tls);
  if (!c.ok()) base::Panic(__FILE__, __LINE__, c.error().message());
  ep_->Start(*c, mux::quicConfig());
  return *c;
}

void DetachedEndpoint::Receive(std::span<const uint8_t> data, const SockAddr& from) {
  // One clock reading serves both the datagram and the timers run after it.
  uint64_t ts = Now();
  ep_->Receive(data, from, ts);
  ep_->ServiceAll(ts);
  ep_->ReapConnections();
}

void DetachedEndpoint::Service() {
  uint64_t ts = Now();
  ep_->ServiceAll(ts);
  ep_->ReapConnections();
}

std::vector<Bytes> DetachedEndpoint::ConnectionIDs() const {
  std::vector<Bytes> out;
  for (auto& [cid, c] : ep_->by_cid_) out.push_back(cid);
  return out;
}

size_t DetachedEndpoint::Probes() const {
  std::lock_guard<std::mutex> l(ep_->mu_);
  return ep_->probes_.size();
}

int RefusingSocketOps::SetIntOption(int fd, int level, int name, int value) {
  // Options at other levels still go to the system, and option_ok counts their successes too.
  if (refuse_options && level == IPPROTO_UDP) {
    errno = ENOPROTOOPT;
    return -1;
  }
  int r = SocketOps::SetIntOption(fd, level, name, value);
  if (r == 0) option_ok++;
  return r;
}

ssize_t RefusingSocketOps::SendMsg(int fd, const msghdr* msg, int flags) {
  // Control data is what marks a send as segmented here. Both kinds are counted before the system
  // call, so sends that then fail are included.
  if (msg->msg_controllen == 0) {
    singles++;
  } else if (refuse_segments) {
    segmented_refused++;
    errno = EIO;
    return -1;
  } else {
    segmented++;
  }
  return SocketOps::SendMsg(fd, msg, flags);
}

int RefusingSocketOps::RecvMany(int fd, msghdr* msgs, unsigned* lens, unsigned n, int flags) {
  many++;
  if (refuse_many) {
    // This call is already in many, so many minus many_refused gives the calls passed on to the
    // system.
    many_refused++;
    errno = ENOSYS;
    return -1;
  }
  return SocketOps::RecvMany(fd, msgs, lens, n, flags);
}

}  // namespace mux::quic
