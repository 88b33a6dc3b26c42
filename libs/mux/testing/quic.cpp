// Test-only drivers of the QUIC engine (see mux/testing/quic.h). They run
// on the caller's thread; DetachedEndpoint stands in for the loop thread.
#include "mux/testing/quic.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <utility>

#include "base/error.h"
#include "mux/quic.h"

namespace mux::quic {

SenderWrap SendRefuser::Wrap() const {
  return [left = left_, refused = refused_](PacketSender socket) -> PacketSender {
    return [left, refused, socket = std::move(socket)](
               const SockAddr& to, std::span<const uint8_t> packets, size_t segment) -> size_t {
      int n = left->load();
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

DetachedEndpoint::DetachedEndpoint() : ep_(new Endpoint()) {
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ep_->local_.ss);
  s4->sin_family = AF_INET;
  s4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  s4->sin_port = htons(40000);
  ep_->local_.len = sizeof(sockaddr_in);
  ep_->send_ = [](const SockAddr&, std::span<const uint8_t> packets, size_t) {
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
  uint64_t ts = Now();
  ep_->Receive(data, from, ts);
  ep_->ServiceAll(ts);
  ep_->ReapConnections();
}

std::vector<Bytes> DetachedEndpoint::ConnectionIDs() const {
  std::vector<Bytes> out;
  for (auto& [cid, c] : ep_->by_cid_) out.push_back(cid);
  return out;
}

}  // namespace mux::quic
