// The loop-only part of a QUIC connection: the ngtcp2 connection and its
// TLS session, driven by the endpoint's loop thread. Nothing here may run on
// any other thread; every method is called with the connection's lock held.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "quic_engine.h"
#include "tlsutil/gnutls_session.h"

namespace mux::quic {

// Our connection IDs all have this length, so a short-header packet's
// destination ID can be cut out without knowing the connection.
inline constexpr size_t kCIDLen = 16;

struct ConnCore {
  Connection* c = nullptr;
  Endpoint* ep = nullptr;
  ngtcp2_conn* conn = nullptr;
  std::unique_ptr<tlsutil::ClientSession> tls;
  ngtcp2_crypto_conn_ref ref{};
  std::vector<Bytes> cids;  // ours, as registered in the endpoint's routing map
  bool dead = false;
  int64_t next_stream = 0;  // round-robin position for writing
  std::vector<uint8_t> out;  // packets being written, before they leave
  // Streams whose reader or writer is to be woken at the end of the round.
  std::vector<std::shared_ptr<StreamState>> to_wake;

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
  // Queues s's waiters for WakeStreams: a round of datagrams that brings a
  // stream many packets wakes its reader once.
  void WakeLater(const std::shared_ptr<StreamState>& s) {
    if (s->wake_queued) return;
    s->wake_queued = true;
    to_wake.push_back(s);
  }
  void WakeStreams() {
    if (to_wake.empty()) return;
    for (auto& s : to_wake) {
      s->wake_queued = false;
      s->cv.notify_all();
    }
    to_wake.clear();
    c->cv_.notify_all();
  }
  void Fail(const base::Error& err) {
    c->FailLocked(err);
    dead = true;
  }
  // Ends the connection after a library error rv: tells the peer unless
  // the connection is already silent, then fails it with err.
  void CloseWithLibError(int rv, const base::Error& err, uint64_t ts);
  void SendClose(const ngtcp2_connection_close_error& cc, uint64_t ts);
  // Makes the ngtcp2 client connection to c->remote_ and registers its first
  // connection ID; false (with the connection failed) when that fails.
  bool Start(const QUICSettings& settings, uint64_t ts);
  void Read(std::span<const uint8_t> data, const SockAddr& from, uint64_t ts);
  void Service(uint64_t ts);
  void WritePackets(uint64_t ts);
  // Sends the packets written into buf (segment bytes each, the last may be
  // shorter); false when the socket parked some.
  bool SendPackets(const uint8_t* buf, size_t len, size_t segment);
  ngtcp2_path Path(const SockAddr& remote) {
    ngtcp2_path p{};
    p.local.addr = const_cast<sockaddr*>(ep->local_.sa());
    p.local.addrlen = ep->local_.len;
    p.remote.addr = const_cast<sockaddr*>(remote.sa());
    p.remote.addrlen = remote.len;
    return p;
  }
};

}  // namespace mux::quic
