// The loop-only part of a connection (see quic_conn_loop.h) and ngtcp2's
// callbacks into it. Everything here runs on the endpoint's loop thread with
// the connection's lock held.
#include "quic_conn_loop.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>

namespace mux::quic {

namespace {

// Packets written per connection per round; ngtcp2's send quantum may lower it.
constexpr size_t kMaxPacketsPerRound = 64;
// Receive windows. ngtcp2 has no usable defaults (zero), and its window
// auto-tuning is left off: in the library version we build against, a
// MAX_STREAM_DATA frame that does not fit into the packet being built is
// sent later with its enlarged value while the limit the library enforces
// stays at the old one, so a peer using the credit it was given gets the
// connection closed with FLOW_CONTROL_ERROR. The windows are therefore
// fixed, and sized for a long fat path: a stream window bounds one stream
// to a window per round trip (16 MiB: 160 MiB/s at 100 ms), and the
// connection window is the memory bound, all a connection buffers for
// readers that do not keep up (40 MiB: two and a half streams at full
// window). 100 concurrent streams each way.
constexpr uint64_t kStreamWindow = 16 << 20;
constexpr uint64_t kConnWindow = 40 << 20;
constexpr uint64_t kMaxIncomingStreams = 100;
// Streams the peer opened that wait for AcceptStream, as yamux's backlog.
// Streams that end before they are accepted leave the queue, so the peer's
// stream limit keeps it below this; the check is there should that change.
constexpr size_t kAcceptBacklog = 256;
static_assert(kMaxIncomingStreams <= kAcceptBacklog);

uint64_t ToNanos(base::Duration d) {
  return static_cast<uint64_t>(std::max<int64_t>(0, d.count()));
}

std::string AlertName(uint64_t code) {
  const char* n = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(code));
  return n ? n : "unknown alert";
}

// The text of a CONNECTION_CLOSE the peer sent.
base::Error PeerClosedError(const ngtcp2_connection_close_error& cc) {
  std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
  std::string what;
  if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    what = fmt::format("application error {:#x}", cc.error_code);
  } else if (cc.error_code >= 0x100 && cc.error_code <= 0x1ff) {
    what = fmt::format("CRYPTO_ERROR {:#x} ({})", cc.error_code, AlertName(cc.error_code - 0x100));
  } else {
    what = fmt::format("transport error {:#x}", cc.error_code);
  }
  if (!reason.empty()) what += ": " + reason;
  return base::Error("quic: connection closed by peer: " + what, base::ErrorKind::kClosed);
}

ConnCore* Core(void* user_data) {
  return static_cast<ConnCore*>(user_data);
}

void RandBytes(uint8_t* dest, size_t len) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) != 0)
    base::Panic(__FILE__, __LINE__, "gnutls_rnd failed");
}

void OnRand(uint8_t* dest, size_t destlen, const ngtcp2_rand_ctx*) {
  RandBytes(dest, destlen);
}

ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnCore*>(ref->user_data)->conn;
}

}  // namespace

struct Callbacks {
  static std::shared_ptr<StreamState> FindStream(ConnCore* k, int64_t id) {
    auto it = k->c->streams_.find(id);
    return it == k->c->streams_.end() ? nullptr : it->second;
  }

  static int OnRecvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t,
                              const uint8_t* data, size_t datalen, void* user_data, void*) {
    ConnCore* k = Core(user_data);
    auto s = FindStream(k, stream_id);
    if (!s || s->read_closed) {
      // Nobody will read it: hand the credit straight back.
      ngtcp2_conn_extend_max_stream_offset(conn, stream_id, datalen);
      ngtcp2_conn_extend_max_offset(conn, datalen);
      return 0;
    }
    s->recv.Append({data, datalen});
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
    k->WakeLater(s, true, false);
    return 0;
  }

  static int OnStreamOpen(ngtcp2_conn* conn, int64_t stream_id, void* user_data) {
    ConnCore* k = Core(user_data);
    if (!ngtcp2_is_bidi_stream(stream_id)) return 0;  // nothing here reads unidirectional streams
    auto s = std::make_shared<StreamState>();
    s->id = stream_id;
    s->peer_max = ngtcp2_conn_get_max_stream_data_left(conn, stream_id);
    k->c->streams_[stream_id] = s;
    if (k->c->accepted_.size() >= kAcceptBacklog) {
      // Refused as CloseStream would end it: STOP_SENDING, then FIN.
      s->read_closed = true;
      s->stop_pending = true;
      s->fin_requested = true;
      return 0;
    }
    k->c->accepted_.push_back(s);
    k->c->cv_.notify_all();
    return 0;
  }

  static int OnAcked(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t datalen,
                     void* user_data, void*) {
    ConnCore* k = Core(user_data);
    if (auto s = FindStream(k, stream_id)) {
      s->send.Ack(offset + datalen);
      k->WakeLater(s, false, true);
    }
    return 0;
  }

  static int OnStreamClose(ngtcp2_conn* conn, uint32_t, int64_t stream_id, uint64_t,
                           void* user_data, void*) {
    ConnCore* k = Core(user_data);
    // A stream the peer opened is over: it may open another.
    if (!ngtcp2_conn_is_local_stream(conn, stream_id)) {
      if (ngtcp2_is_bidi_stream(stream_id)) {
        ngtcp2_conn_extend_max_streams_bidi(conn, 1);
      } else {
        ngtcp2_conn_extend_max_streams_uni(conn, 1);
      }
    }
    auto it = k->c->streams_.find(stream_id);
    if (it == k->c->streams_.end()) return 0;
    auto s = it->second;
    s->closed = true;
    s->send.Clear();
    k->c->streams_.erase(it);
    // Nobody took it: a peer that keeps opening and resetting streams must
    // not fill the queue (or memory) with dead ones.
    auto& q = k->c->accepted_;
    q.erase(std::remove(q.begin(), q.end(), s), q.end());
    s->NotifyAll();
    s->Fire();
    k->c->cv_.notify_all();
    return 0;
  }

  static int OnStreamReset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t app_error_code,
                           void* user_data, void*) {
    ConnCore* k = Core(user_data);
    if (auto s = FindStream(k, stream_id)) {
      s->reset_code = app_error_code;
      // What was buffered will never be read: return its credit.
      k->c->conn_credit_ += s->recv.Size();
      s->recv.Clear();
      s->NotifyAll();
      s->Fire();
      k->c->cv_.notify_all();
    }
    return 0;
  }

  static int OnExtendMaxStreamData(ngtcp2_conn*, int64_t stream_id, uint64_t max_data,
                                   void* user_data, void*) {
    ConnCore* k = Core(user_data);
    if (auto s = FindStream(k, stream_id)) {
      s->write_blocked = false;
      // A writer held back by the peer's window may buffer more now.
      s->peer_max = std::max(s->peer_max, max_data);
      k->WakeLater(s, false, true);
    }
    return 0;
  }

  static int OnHandshakeCompleted(ngtcp2_conn*, void* user_data) {
    ConnCore* k = Core(user_data);
    k->c->handshake_done_ = true;
    k->c->peer_certs_ = k->tls->PeerCertificates();
    k->c->cv_.notify_all();
    return 0;
  }

  static int OnNewConnectionID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                               void* user_data) {
    ConnCore* k = Core(user_data);
    RandBytes(cid->data, cidlen);
    cid->datalen = cidlen;
    RandBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    k->AddCID(cid->data, cid->datalen);
    return 0;
  }

  static int OnRemoveConnectionID(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    Core(user_data)->RemoveCID(cid->data, cid->datalen);
    return 0;
  }
};

bool ConnCore::Start(const QUICSettings& st, uint64_t ts) {
  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  RandBytes(dcid.data, dcid.datalen);
  scid.datalen = kCIDLen;
  RandBytes(scid.data, scid.datalen);

  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = OnRand;
  cb.get_new_connection_id = Callbacks::OnNewConnectionID;
  cb.remove_connection_id = Callbacks::OnRemoveConnectionID;
  cb.recv_stream_data = Callbacks::OnRecvStreamData;
  cb.stream_open = Callbacks::OnStreamOpen;
  cb.acked_stream_data_offset = Callbacks::OnAcked;
  cb.stream_close = Callbacks::OnStreamClose;
  cb.stream_reset = Callbacks::OnStreamReset;
  cb.extend_max_stream_data = Callbacks::OnExtendMaxStreamData;
  cb.handshake_completed = Callbacks::OnHandshakeCompleted;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = ts;
  settings.handshake_timeout = ToNanos(st.HandshakeIdleTimeout);
  switch (st.Congestion) {
    case QUICCongestion::kCubic:
      settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
      break;
    case QUICCongestion::kBBR:
      settings.cc_algo = NGTCP2_CC_ALGO_BBR;
      break;
    case QUICCongestion::kBBR2:
      settings.cc_algo = NGTCP2_CC_ALGO_BBR2;
      break;
  }

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnWindow;
  params.initial_max_streams_bidi = kMaxIncomingStreams;
  params.initial_max_streams_uni = kMaxIncomingStreams;
  params.max_idle_timeout = ToNanos(st.MaxIdleTimeout);

  ngtcp2_path path = Path(c->remote_);
  int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                  &params, nullptr, this);
  if (rv != 0) {
    conn = nullptr;
    Fail(base::Errorf("quic: new connection: {}", ngtcp2_strerror(rv)));
    return false;
  }
  if (st.KeepAlivePeriod > base::Duration::zero()) {
    ngtcp2_conn_set_keep_alive_timeout(conn, ToNanos(st.KeepAlivePeriod));
  }
  ref.get_conn = GetConn;
  ref.user_data = this;
  gnutls_session_t session = tls->get();
  if (ngtcp2_crypto_gnutls_configure_client_session(session) != 0) {
    Fail(base::Error("quic: configure TLS session"));
    return false;
  }
  gnutls_session_set_ptr(session, &ref);
  ngtcp2_conn_set_tls_native_handle(conn, session);
  AddCID(scid.data, scid.datalen);
  return true;
}

void ConnCore::SendClose(const ngtcp2_connection_close_error& cc, uint64_t ts) {
  if (conn == nullptr || ngtcp2_conn_is_in_closing_period(conn) ||
      ngtcp2_conn_is_in_draining_period(conn)) {
    return;
  }
  uint8_t buf[1500];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf, sizeof buf, &cc, ts);
  if (n > 0) ep->Send(c->remote_, buf, static_cast<size_t>(n));
}

void ConnCore::CloseWithLibError(int rv, const base::Error& err, uint64_t ts) {
  if (rv != NGTCP2_ERR_DRAINING && rv != NGTCP2_ERR_IDLE_CLOSE && rv != NGTCP2_ERR_DROP_CONN &&
      rv != NGTCP2_ERR_CLOSING) {
    ngtcp2_connection_close_error cc;
    if (rv == NGTCP2_ERR_CRYPTO) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &cc, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
    }
    SendClose(cc, ts);
  }
  Fail(err);
}

void ConnCore::Read(std::span<const uint8_t> data, const SockAddr& from, uint64_t ts) {
  if (dead) return;
  ngtcp2_path path = Path(from);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data.data(), data.size(), ts);
  if (rv == 0) return;
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error cc;
    ngtcp2_conn_get_connection_close_error(conn, &cc);
    Fail(PeerClosedError(cc));
    return;
  }
  if (rv == NGTCP2_ERR_CRYPTO) {
    base::Error e = tls->VerifyError() ? *tls->VerifyError()
                                       : base::Errorf("quic: tls handshake failed: {}",
                                                      AlertName(ngtcp2_conn_get_tls_alert(conn)));
    CloseWithLibError(rv, e, ts);
    return;
  }
  if (rv == NGTCP2_ERR_RECV_VERSION_NEGOTIATION) {
    Fail(base::Error("quic: the server supports no QUIC version of ours"));
    return;
  }
  CloseWithLibError(rv, base::Errorf("quic: {}", ngtcp2_strerror(rv)), ts);
}

void ConnCore::Service(uint64_t ts) {
  if (dead) return;
  if (c->err_) {  // failed from outside the loop
    dead = true;
    return;
  }
  if (c->close_code_) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_set_application_error(&cc, *c->close_code_, nullptr, 0);
    SendClose(cc, ts);
    c->close_sent_ = true;
    Fail(base::Closed("quic: use of closed connection"));
    return;
  }
  if (ngtcp2_conn_get_expiry(conn) <= ts) {
    int rv = ngtcp2_conn_handle_expiry(conn, ts);
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      Fail(base::Error("quic: timeout: no recent network activity", base::ErrorKind::kTimeout));
      return;
    }
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      CloseWithLibError(
          rv, base::Error("quic: timeout: handshake did not complete", base::ErrorKind::kTimeout),
          ts);
      return;
    }
    if (rv != 0) {
      CloseWithLibError(rv, base::Errorf("quic: {}", ngtcp2_strerror(rv)), ts);
      return;
    }
  }
  // Hand back what readers consumed, send STOP_SENDING where asked.
  if (c->conn_credit_ > 0) {
    ngtcp2_conn_extend_max_offset(conn, c->conn_credit_);
    c->conn_credit_ = 0;
  }
  // ngtcp2 may close a stream from inside these calls (and our callback
  // then erases it from streams_), so the streams are collected first.
  std::vector<std::shared_ptr<StreamState>> todo;
  for (auto& [id, s] : c->streams_) {
    if (s->unread_credit > 0 || s->stop_pending) todo.push_back(s);
  }
  for (auto& s : todo) {
    if (s->unread_credit > 0) {
      ngtcp2_conn_extend_max_stream_offset(conn, s->id, s->unread_credit);
      s->unread_credit = 0;
    }
    if (s->stop_pending) {
      s->stop_pending = false;
      ngtcp2_conn_shutdown_stream_read(conn, s->id, s->stop_code);
    }
  }
  // Open the streams asked for, as far as the peer's limit allows.
  while (!c->opens_.empty()) {
    auto req = c->opens_.front();
    if (req->canceled) {
      c->opens_.pop_front();
      continue;
    }
    int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) break;
    if (rv != 0) {
      CloseWithLibError(rv, base::Errorf("quic: open stream: {}", ngtcp2_strerror(rv)), ts);
      return;
    }
    auto s = std::make_shared<StreamState>();
    s->id = id;
    s->peer_max = ngtcp2_conn_get_max_stream_data_left(conn, id);
    c->streams_[id] = s;
    req->stream = s;
    req->done = true;
    c->opens_.pop_front();
    c->cv_.notify_all();
  }
  WritePackets(ts);
}

bool ConnCore::SendPackets(const uint8_t* buf, size_t len, size_t segment) {
  return ep->Send(c->remote_, buf, len, segment);
}

void ConnCore::WritePackets(uint64_t ts) {
  if (dead || !ep->parked_.empty()) return;
  size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
  size_t path_max = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  size_t quantum = ngtcp2_conn_get_send_quantum(conn);
  size_t max_pkts =
      std::clamp<size_t>(quantum / std::max<size_t>(path_max, 1), 1, kMaxPacketsPerRound);
  // Packets are written one after another into out and leave together:
  // a run of packets of one size (the last may be shorter) is one send
  // where the socket segments it.
  size_t cap = std::max({UDPBatch::kMaxSendBytes, max_udp, size_t{1500}});
  if (out.size() < cap) out.resize(cap);
  uint8_t* buf = out.data();
  size_t off = 0;      // bytes of the run written so far
  size_t segment = 0;  // the size of the run's first packet
  size_t in_run = 0;   // packets in the run
  bool parked = false;
  auto flush = [&] {
    if (off > 0 && !SendPackets(buf, off, segment)) parked = true;
    off = segment = in_run = 0;
    return !parked;
  };
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::vector<int64_t> tried;  // streams already offered for the packet being built
  bool wrote_stream = false;   // stream data (or a FIN) went into a packet
  size_t pkts = 0;
  for (;;) {
    // The next stream with something to send, round robin.
    std::shared_ptr<StreamState> s;
    auto pick = [&](auto from, auto to) {
      for (auto it = from; it != to; ++it) {
        auto& st = it->second;
        if (st->fin_sent || st->write_err || st->write_blocked || st->closed) continue;
        if (st->send.UnsentBytes() == 0 && !st->fin_requested) continue;
        if (std::find(tried.begin(), tried.end(), st->id) != tried.end()) continue;
        return st;
      }
      return std::shared_ptr<StreamState>();
    };
    s = pick(c->streams_.lower_bound(next_stream), c->streams_.end());
    if (!s) s = pick(c->streams_.begin(), c->streams_.lower_bound(next_stream));
    ngtcp2_vec vec[16];
    size_t vcnt = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    int64_t sid = -1;
    if (s) {
      sid = s->id;
      tried.push_back(sid);
      vcnt = s->send.Unsent(vec, 16);
      uint64_t covered = 0;
      for (size_t i = 0; i < vcnt; i++) covered += vec[i].len;
      if (s->fin_requested && covered == s->send.UnsentBytes())
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    // The first packet of a run may take the largest size; the others must
    // match it. A run ends where no packet of its size fits any more.
    if (in_run > 0 && (in_run >= UDPBatch::kMaxSegments || off + segment > out.size()) && !flush())
      break;
    size_t room = in_run == 0 ? max_udp : segment;
    ngtcp2_ssize datalen = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf + off, room, &datalen,
                                               flags, sid, vec, vcnt, ts);
    if (s && datalen >= 0) {
      wrote_stream = true;
      s->send.MarkSent(static_cast<uint64_t>(datalen));
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->send.UnsentBytes() == 0) s->fin_sent = true;
      next_stream = sid + 4;  // the next stream of ours gets the next turn
    }
    if (n < 0) {
      switch (n) {
        case NGTCP2_ERR_WRITE_MORE:
          continue;
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          if (s) s->write_blocked = true;
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          if (s) {
            s->write_err = base::Error("quic: stream stopped by peer", base::ErrorKind::kRefused);
            s->NotifyAll();
            s->Fire();
            c->cv_.notify_all();
          }
          continue;
        default:
          flush();  // what was written before is sound
          CloseWithLibError(static_cast<int>(n),
                            base::Errorf("quic: write: {}", ngtcp2_strerror(static_cast<int>(n))),
                            ts);
          return;
      }
    }
    if (n == 0) break;  // congestion limited, or nothing more to send
    tried.clear();
    auto len = static_cast<size_t>(n);
    if (in_run == 0) segment = len;
    off += len;
    in_run++;
    // A shorter packet ends its run; so does a first packet of other than
    // the path's size (a path-MTU probe, or a lone small one) that later
    // packets should not be held to.
    if ((len < segment || segment != path_max) && !flush()) break;
    if (++pkts >= max_pkts) break;
  }
  flush();
  // Pacing starts with the first flight of stream data after the handshake.
  // ngtcp2 0.12 paces from the initial RTT guess (333 ms) until it has a
  // sample, so the gap it puts after our first Initial (about 27 ms) would
  // hold back our second handshake flight long after the server's answer
  // arrived. And the first call charges every byte written since the
  // connection began: called when the handshake completes, it would hold
  // back the first stream data (a hello) by the handshake's own bytes at
  // the pacing rate (6-25 ms at 50 ms round trip). Called once that first
  // flight has left, the charge runs while its answer is on the way.
  // Until then only a few packets leave, bounded by the congestion window.
  if (!paced) {
    if (!wrote_stream || !ngtcp2_conn_get_handshake_completed(conn)) return;
    paced = true;
  }
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
}

}  // namespace mux::quic
