// Fuzz entry point: datagrams into the QUIC engine's receive path (the
// probe/QUIC split, connection-ID routing, and ngtcp2's packet handling of
// a client connection in its handshake), then its timers and writes.
//
// Input: a sequence of records [flags][length: 2 bytes big-endian][bytes].
// With flags bit 0 the datagram's destination connection ID is replaced by
// the connection's own, so the bytes reach ngtcp2 instead of being dropped
// by the router.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

#include "mux/testing/quic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mux::quic;
  DetachedEndpoint ep;
  SockAddr peer;
  auto* s4 = reinterpret_cast<sockaddr_in*>(&peer.ss);
  s4->sin_family = AF_INET;
  s4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  s4->sin_port = htons(4433);
  peer.len = sizeof(sockaddr_in);
  tlsutil::Config tls;
  tls.ServerName = "localhost";
  tls.InsecureSkipVerify = true;
  tls.ALPN = {"quorvel-mux"};
  auto conn = ep.Connect(peer, tls);
  auto cids = ep.ConnectionIDs();
  while (size >= 3) {
    uint8_t flags = data[0];
    size_t len = std::min<size_t>((size_t{data[1]} << 8) | data[2], size - 3);
    std::vector<uint8_t> d(data + 3, data + 3 + len);
    data += 3 + len;
    size -= 3 + len;
    if ((flags & 1) && !cids.empty() && !d.empty()) {
      const mux::Bytes& cid = cids[flags % cids.size()];
      if (d[0] & 0x80) {  // long header: version (4), then DCID length and DCID
        if (d.size() >= 6 + cid.size()) {
          d[5] = static_cast<uint8_t>(cid.size());
          std::memcpy(d.data() + 6, cid.data(), cid.size());
        }
      } else if (d.size() >= 1 + cid.size()) {
        std::memcpy(d.data() + 1, cid.data(), cid.size());
      }
    }
    ep.Receive(d, peer);
  }
  return 0;
}
