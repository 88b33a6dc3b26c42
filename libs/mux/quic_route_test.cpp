// Which datagrams reach a connection and which wait for ReadProbe: a peer
// may clear the QUIC fixed bit (ngtcp2 announces grease_quic_bit), so the
// connection ID decides, and only datagrams no connection owns are probes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mux/testing/quic.h"

namespace mux::quic {
namespace {

SockAddr Loopback(uint16_t port) {
  SockAddr a;
  auto* s4 = reinterpret_cast<sockaddr_in*>(&a.ss);
  s4->sin_family = AF_INET;
  s4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  s4->sin_port = htons(port);
  a.len = sizeof(sockaddr_in);
  return a;
}

TEST(QUICRoute, TheConnectionIDDecidesNotTheFixedBit) {
  DetachedEndpoint ep;
  const SockAddr peer = Loopback(4433);
  tlsutil::Config tls;
  tls.ServerName = "localhost";
  tls.InsecureSkipVerify = true;
  tls.ALPN = {"quorvel-mux"};
  auto conn = ep.Connect(peer, tls);
  auto cids = ep.ConnectionIDs();
  ASSERT_FALSE(cids.empty());
  const Bytes& cid = cids[0];

  auto short_packet = [&](uint8_t first, const Bytes& dcid) {
    std::vector<uint8_t> d(1 + dcid.size() + 40, 0x5a);
    d[0] = first;
    std::copy(dcid.begin(), dcid.end(), d.begin() + 1);
    return d;
  };
  const Bytes other(cid.size(), 0xee);
  const std::string probe = std::string("\0qvp1", 5) + "nonce-1";
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    size_t probes_after;  // datagrams waiting for ReadProbe afterwards
  };
  const Case cases[] = {
      {"fixed bit, our connection ID", short_packet(0x40, cid), 0},
      {"fixed bit cleared, our connection ID", short_packet(0x00, cid), 0},
      {"fixed bit, no connection's ID", short_packet(0x40, other), 0},
      {"a probe", std::vector<uint8_t>(probe.begin(), probe.end()), 1},
      {"fixed bit cleared, no connection's ID", short_packet(0x00, other), 2},
  };
  for (const Case& c : cases) {
    ep.Receive(c.datagram, peer);
    EXPECT_EQ(ep.Probes(), c.probes_after) << c.name;
  }
}

}  // namespace
}  // namespace mux::quic
