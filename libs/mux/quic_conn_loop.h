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
// Received bytes that wake a stream's reader while more datagrams wait.
inline constexpr size_t kReaderWakeBytes = 64 << 10;
// A reader that was last woken for at least this many bytes is in a bulk
// transfer: its next wake-up waits until kReaderWakeBytes have come, the
// stream ends, or kReaderHold has passed, so a download wakes it (and
// costs it a read and a write on) every few dozen KiB rather than every
// few packets. A reader woken for less (keystrokes, short answers) is
// woken at once, as before.
inline constexpr size_t kBulkWakeBytes = 4 << 10;
// The room below its limit that wakes a writer (see TakeWakes).
inline constexpr uint64_t kWriterWakeRoom = 64 << 10;
inline constexpr uint64_t kReaderHold = 200'000;  // nanoseconds

struct ConnCore {
  Connection* c = nullptr;
  Endpoint* ep = nullptr;
  ngtcp2_conn* conn = nullptr;
  std::unique_ptr<tlsutil::ClientSession> tls;
  ngtcp2_crypto_conn_ref ref{};
  std::vector<Bytes> cids;  // ours, as registered in the endpoint's routing map
  bool dead = false;
  int64_t next_stream = 0;   // round-robin position for writing
  bool paced = false;        // pacing has started (see WritePackets)
  std::vector<uint8_t> out;  // packets being written, before they leave
  // Streams whose reader or writer is to be woken at the end of the round.
  std::vector<std::shared_ptr<StreamState>> to_wake;
  // When the first reader wake-up held back for a bulk transfer is due
  // (UINT64_MAX: none); the loop's timer includes it.
  uint64_t wake_due = UINT64_MAX;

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
  // Queues a wake-up of s's reader (data came) or writer (acknowledgements
  // freed space): a round of datagrams that brings a stream many packets
  // wakes its reader once.
  void WakeLater(const std::shared_ptr<StreamState>& s, bool reader, bool writer) {
    s->wake_reader = s->wake_reader || reader;
    s->wake_writer = s->wake_writer || writer;
    if (s->wake_queued) return;
    s->wake_queued = true;
    to_wake.push_back(s);
  }
  // Moves the wake-ups that are due at ts into due; the caller notifies
  // them once it has let go of the connection's lock, so the woken threads
  // do not block on it at once. Unless all, a reader with only a little new
  // data stays queued: more datagrams are waiting on the socket, and the
  // next round (which follows at once) adds theirs. A reader in a bulk
  // transfer (kBulkWakeBytes) stays queued until kReaderHold after its
  // first held wake-up (wake_due). Returns whether any stayed queued for
  // the next round (not counting those held until wake_due).
  bool TakeWakes(bool all, uint64_t ts, std::vector<StreamWake>& due) {
    size_t kept = 0;
    wake_due = UINT64_MAX;
    for (auto& s : to_wake) {
      StreamWake w{s, s->wake_reader, s->wake_writer};
      if (w.reader && s->recv.Size() < kReaderWakeBytes && !s->fin_received && !s->reset_code &&
          !s->closed) {
        if (!all) {
          w.reader = false;  // later
        } else if (s->last_wake_bytes >= kBulkWakeBytes) {
          if (s->hold_until == 0) s->hold_until = ts + kReaderHold;
          if (ts < s->hold_until) {
            w.reader = false;
            wake_due = std::min(wake_due, s->hold_until);
          }
        }
      }
      // A writer held at its limit wakes once acknowledgements or the
      // peer's window have made real room, not for every acknowledgement;
      // more of them are on their way while bytes are in flight.
      if (w.writer && s->send.Buffered() > 0 && s->SendRoom() < kWriterWakeRoom && !s->closed &&
          !s->write_err && !s->fin_requested) {
        w.writer = false;
      }
      if (w.reader) {
        s->last_wake_bytes = s->recv.Size();
        s->hold_until = 0;
      }
      s->wake_reader = s->wake_reader && !w.reader;
      s->wake_writer = false;
      if (w.reader || w.writer) due.push_back(w);
      if (s->wake_reader) {
        to_wake[kept++] = s;
      } else {
        s->wake_queued = false;
      }
    }
    to_wake.resize(kept);
    return kept > 0 && !all;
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
