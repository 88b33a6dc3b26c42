// Fuzz entry point: the QUIC engine's client connection, before and after
// its handshake, driven on the caller's thread (DetachedEndpoint).
//
// The first byte picks the mode.
//
// Bit 0 clear: datagrams into the receive path of a connection in its
// handshake (the probe/QUIC split, connection-ID routing, ngtcp2's packet
// handling). The rest is records [flags][length: 2 bytes big-endian]
// [bytes]; with flags bit 0 the datagram's destination connection ID is
// replaced by the connection's own, so the bytes reach ngtcp2 instead of
// being dropped by the router.
//
// Bit 0 set: a server in the target (ngtcp2 and GnuTLS, in memory) first
// completes the handshake with the client, so the keys are whatever this
// run's random made them; the server's 1-RTT secret comes from GnuTLS's key
// log. Then a script runs, op byte first:
//   0 frames   len:u16 bytes   the bytes as the plaintext of a 1-RTT packet
//                              from the server, protected with its keys:
//                              any frames, well formed or not, reach the
//                              client's decryption and its callbacks
//   1 sopen    len:u16 fin     the server opens a stream and sends len bytes
//   2 copen    len:u16         the client opens a stream and writes len bytes
//   3 read     idx             a read on a client stream (not waiting)
//   4 write    idx len:u16     a write on a client stream
//   5 close    idx how         CloseStream / CloseWrite on a client stream
//   6 pump                     packets go back and forth until quiet
//   7 sreset   idx code        the server shuts one of its streams down
//   8 accept                   the client takes a stream the server opened
//   9 raw      len:u16 bytes   a datagram as it is (header and all)
// Packets are exchanged after every op.
#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mux/testing/quic.h"
#include "tlsutil/testing/certs.h"

namespace {

using namespace mux::quic;
using Packet = std::vector<uint8_t>;

constexpr char kALPN[] = "quorvel-mux";

class Input {
 public:
  Input(const uint8_t* d, size_t n) : p_(d), end_(d + n) {}
  bool More() const { return p_ < end_; }
  uint32_t Take(int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; i++) v = (v << 8) | (p_ < end_ ? *p_++ : 0);
    return v;
  }
  std::vector<uint8_t> Bytes(size_t n) {
    n = std::min<size_t>(n, static_cast<size_t>(end_ - p_));
    std::vector<uint8_t> out(p_, p_ + n);
    p_ += n;
    return out;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

SockAddr Loopback(uint16_t port) {
  SockAddr a;
  auto* s4 = reinterpret_cast<sockaddr_in*>(&a.ss);
  s4->sin_family = AF_INET;
  s4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  s4->sin_port = htons(port);
  a.len = sizeof(sockaddr_in);
  return a;
}

void RandBytes(uint8_t* dest, size_t len) {
  if (gnutls_rnd(GNUTLS_RND_NONCE, dest, len) != 0) std::abort();
}

gnutls_certificate_credentials_t ServerCredentials() {
  static gnutls_certificate_credentials_t cred = [] {
    tlsutil::testing::CertSpec spec;
    spec.CommonName = "localhost";
    spec.DNSNames = {"localhost"};
    auto cert = tlsutil::testing::SelfSigned(spec);
    gnutls_certificate_credentials_t c;
    if (gnutls_certificate_allocate_credentials(&c) != 0) std::abort();
    gnutls_datum_t cd{reinterpret_cast<unsigned char*>(cert.PEM.data()),
                      static_cast<unsigned>(cert.PEM.size())};
    gnutls_datum_t kd{reinterpret_cast<unsigned char*>(cert.KeyPEM.data()),
                      static_cast<unsigned>(cert.KeyPEM.size())};
    if (gnutls_certificate_set_x509_key_mem(c, &cd, &kd, GNUTLS_X509_FMT_PEM) < 0) std::abort();
    return c;
  }();
  return cred;
}

// The server end: one ngtcp2 server connection over GnuTLS, with the keys
// of its 1-RTT packets kept for packets of the script's own making.
class Server {
 public:
  ~Server() {
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
    if (aead_) gnutls_aead_cipher_deinit(aead_);
    if (hp_) gnutls_cipher_deinit(hp_);
  }

  // Takes a packet from the client; false when the server cannot go on.
  bool Read(const Packet& p) {
    if (conn_ == nullptr && !Accept(p)) return false;
    ngtcp2_path path = Path();
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, p.data(), p.size(), Now());
    if (rv != 0) {
      dead_ = true;
      return false;
    }
    return true;
  }

  // Writes what the server has to send, stream data first.
  void Write(std::deque<Packet>& out) {
    if (conn_ == nullptr || dead_) return;
    const uint64_t now = Now();
    if (ngtcp2_conn_get_expiry(conn_) <= now && ngtcp2_conn_handle_expiry(conn_, now) != 0) {
      dead_ = true;
      return;
    }
    for (int i = 0; i < 256; i++) {
      uint8_t buf[1500];
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      int64_t sid = -1;
      ngtcp2_vec v{};
      size_t vn = 0;
      uint32_t flags = 0;
      for (auto& [id, st] : sending_) {
        if (st.off < st.data.size() || (st.fin && !st.fin_sent)) {
          sid = id;
          v = {st.data.data() + st.off, st.data.size() - st.off};
          vn = 1;
          if (st.fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
          break;
        }
      }
      ngtcp2_ssize taken = -1;
      ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, sizeof buf, &taken,
                                                 flags, sid, vn ? &v : nullptr, vn, Now());
      if (n < 0) {
        if (sid >= 0 && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                         n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
          sending_.erase(sid);
          continue;
        }
        dead_ = true;
        return;
      }
      if (sid >= 0 && taken >= 0) {
        auto& st = sending_[sid];
        st.off += static_cast<size_t>(taken);
        if (st.fin && st.off == st.data.size()) st.fin_sent = true;
      }
      if (n == 0) return;
      out.emplace_back(buf, buf + n);
    }
  }

  bool Done() const { return conn_ != nullptr && ngtcp2_conn_get_handshake_completed(conn_); }
  bool Dead() const { return dead_; }

  bool OpenStream(size_t len, bool fin) {
    int64_t id;
    if (conn_ == nullptr || ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) return false;
    streams_.push_back(id);
    sending_[id] = {std::vector<uint8_t>(len, 's'), 0, fin, false};
    return true;
  }
  void Shutdown(size_t idx, uint64_t code) {
    if (conn_ == nullptr || streams_.empty()) return;
    int64_t id = streams_[idx % streams_.size()];
    sending_.erase(id);
    (void)ngtcp2_conn_shutdown_stream(conn_, id, code);
  }

  // A 1-RTT packet from the server around payload, protected with the
  // server's keys; empty before they are known.
  Packet Protect(const std::vector<uint8_t>& payload) {
    if (!Keys()) return {};
    const ngtcp2_cid* dcid = ngtcp2_conn_get_dcid(conn_);
    const uint64_t pn = next_pn_++;
    Packet p;
    p.push_back(0x40 | 0x03);  // short header, key phase 0, 4-byte packet number
    p.insert(p.end(), dcid->data, dcid->data + dcid->datalen);
    const size_t pn_off = p.size();
    for (int i = 3; i >= 0; i--) p.push_back(static_cast<uint8_t>(pn >> (8 * i)));
    uint8_t nonce[12];
    std::memcpy(nonce, iv_, sizeof nonce);
    for (int i = 0; i < 8; i++) nonce[11 - i] ^= static_cast<uint8_t>(pn >> (8 * i));
    std::vector<uint8_t> sealed(payload.size() + 16);
    size_t sealed_len = sealed.size();
    if (gnutls_aead_cipher_encrypt(aead_, nonce, sizeof nonce, p.data(), p.size(), 16,
                                   payload.data(), payload.size(), sealed.data(),
                                   &sealed_len) != 0) {
      return {};
    }
    p.insert(p.end(), sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(sealed_len));
    // Header protection: AES-ECB of the sample (CBC of one block, zero IV).
    uint8_t mask[16];
    std::memcpy(mask, p.data() + pn_off + 4, 16);
    uint8_t zero_iv[16] = {};
    gnutls_cipher_set_iv(hp_, zero_iv, sizeof zero_iv);
    if (gnutls_cipher_encrypt(hp_, mask, sizeof mask) != 0) return {};
    p[0] ^= mask[0] & 0x1f;
    for (int i = 0; i < 4; i++) p[pn_off + static_cast<size_t>(i)] ^= mask[1 + i];
    return p;
  }

 private:
  struct Sending {
    std::vector<uint8_t> data;
    size_t off = 0;
    bool fin = false, fin_sent = false;
  };

  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Server*>(ref->user_data)->conn_;
  }
  static void OnRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { RandBytes(dest, len); }
  static int OnNewCID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
    RandBytes(cid->data, cidlen);
    cid->datalen = cidlen;
    RandBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  }
  static int OnStreamOpen(ngtcp2_conn*, int64_t id, void* user) {
    static_cast<Server*>(user)->streams_.push_back(id);
    return 0;
  }
  ngtcp2_path Path() {
    ngtcp2_path p{};
    p.local = {reinterpret_cast<ngtcp2_sockaddr*>(&local_.ss), local_.len};
    p.remote = {reinterpret_cast<ngtcp2_sockaddr*>(&remote_.ss), remote_.len};
    return p;
  }

  bool Accept(const Packet& p) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, p.data(), p.size()) != 0) return false;
    ngtcp2_callbacks cb{};
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = OnRand;
    cb.get_new_connection_id = OnNewCID;
    cb.stream_open = OnStreamOpen;
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = Now();
    // In memory a round trip takes next to nothing: with the usual first
    // guess (333 ms) pacing and loss timers would hold packets back for
    // tens of milliseconds.
    settings.initial_rtt = NGTCP2_MILLISECONDS / 10;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = 256 * 1024;
    params.initial_max_stream_data_bidi_remote = 256 * 1024;
    params.initial_max_data = 1024 * 1024;
    params.initial_max_streams_bidi = 16;
    params.max_idle_timeout = 30ull * NGTCP2_SECONDS;
    params.original_dcid = hd.dcid;
    ngtcp2_cid scid;
    scid.datalen = 16;
    RandBytes(scid.data, scid.datalen);
    ngtcp2_path path = Path();
    if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings,
                               &params, nullptr, this) != 0) {
      conn_ = nullptr;
      return false;
    }
    if (gnutls_init(&tls_, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET |
                               GNUTLS_NO_END_OF_EARLY_DATA) != 0) {
      std::abort();
    }
    // One suite, so the script's packets are protected as the server's are.
    if (gnutls_priority_set_direct(
            tls_, "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:%DISABLE_TLS13_COMPAT_MODE",
            nullptr) != 0 ||
        gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, ServerCredentials()) != 0) {
      std::abort();
    }
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kALPN)),
                        static_cast<unsigned>(sizeof kALPN - 1)};
    gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    if (ngtcp2_crypto_gnutls_configure_server_session(tls_) != 0) std::abort();
    ref_.get_conn = GetConn;
    ref_.user_data = this;
    gnutls_session_set_ptr(tls_, &ref_);
    gnutls_session_set_keylog_function(tls_, [](gnutls_session_t s, const char* label,
                                                const gnutls_datum_t* secret) -> int {
      auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
      auto* self = static_cast<Server*>(ref->user_data);
      if (std::strcmp(label, "SERVER_TRAFFIC_SECRET_0") == 0) {
        self->secret_.assign(secret->data, secret->data + secret->size);
      }
      return 0;
    });
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    return true;
  }

  // HKDF-Expand-Label (TLS 1.3) of the 1-RTT secret with SHA-256.
  bool Expand(const char* label, uint8_t* out, size_t len) {
    std::vector<uint8_t> info = {0, static_cast<uint8_t>(len)};
    std::string l = std::string("tls13 ") + label;
    info.push_back(static_cast<uint8_t>(l.size()));
    info.insert(info.end(), l.begin(), l.end());
    info.push_back(0);
    gnutls_datum_t key{secret_.data(), static_cast<unsigned>(secret_.size())};
    gnutls_datum_t in{info.data(), static_cast<unsigned>(info.size())};
    return gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &key, &in, out, len) == 0;
  }

  bool Keys() {
    if (aead_ != nullptr) return true;
    if (secret_.size() != 32) return false;
    uint8_t key[16], hp[16];
    if (!Expand("quic key", key, sizeof key) || !Expand("quic iv", iv_, sizeof iv_) ||
        !Expand("quic hp", hp, sizeof hp)) {
      return false;
    }
    gnutls_datum_t kd{key, sizeof key}, hd{hp, sizeof hp};
    if (gnutls_aead_cipher_init(&aead_, GNUTLS_CIPHER_AES_128_GCM, &kd) != 0) return false;
    uint8_t zero_iv[16] = {};
    gnutls_datum_t ivd{zero_iv, sizeof zero_iv};
    if (gnutls_cipher_init(&hp_, GNUTLS_CIPHER_AES_128_CBC, &hd, &ivd) != 0) return false;
    return true;
  }

  SockAddr local_ = Loopback(4433), remote_ = Loopback(40000);
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  bool dead_ = false;
  std::vector<uint8_t> secret_;
  gnutls_aead_cipher_hd_t aead_ = nullptr;
  gnutls_cipher_hd_t hp_ = nullptr;
  uint8_t iv_[12] = {};
  uint64_t next_pn_ = 1u << 20;
  std::vector<int64_t> streams_;
  std::map<int64_t, Sending> sending_;
};

// The datagram mode (first byte's bit 0 clear).
void Datagrams(Input& in) {
  DetachedEndpoint ep;
  const SockAddr peer = Loopback(4433);
  tlsutil::Config tls;
  tls.ServerName = "localhost";
  tls.InsecureSkipVerify = true;
  tls.ALPN = {kALPN};
  auto conn = ep.Connect(peer, tls);
  auto cids = ep.ConnectionIDs();
  while (in.More()) {
    uint8_t flags = static_cast<uint8_t>(in.Take(1));
    std::vector<uint8_t> d = in.Bytes(in.Take(2));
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  if ((in.Take(1) & 1) == 0) {
    Datagrams(in);
    return 0;
  }

  std::deque<Packet> to_server, to_client;
  DetachedEndpoint ep([&](std::span<const uint8_t> p) { to_server.emplace_back(p.begin(), p.end()); });
  Server server;
  const SockAddr peer = Loopback(4433);
  tlsutil::Config tls;
  tls.ServerName = "localhost";
  tls.InsecureSkipVerify = true;
  tls.ALPN = {kALPN};
  auto conn = ep.Connect(peer, tls);

  // Packets back and forth until neither side has more (bounded).
  auto pump = [&] {
    for (int round = 0; round < 32; round++) {
      while (!to_server.empty()) {
        Packet p = std::move(to_server.front());
        to_server.pop_front();
        if (!server.Dead()) (void)server.Read(p);
      }
      server.Write(to_client);
      if (to_client.empty()) {
        ep.Service();
        if (to_server.empty()) return;
        continue;
      }
      while (!to_client.empty()) {
        Packet p = std::move(to_client.front());
        to_client.pop_front();
        ep.Receive(p, peer);
      }
    }
  };
  // The handshake may wait on a timer of either side (pacing, say): a few
  // more rounds as time goes on.
  pump();
  for (int i = 0; i < 1000 && !server.Done() && !server.Dead() && !conn->Err(); i++) {
    std::this_thread::yield();
    pump();
  }
  if (!server.Done()) return 0;

  std::vector<std::shared_ptr<StreamState>> streams;
  auto pick = [&](uint32_t idx) -> StreamState* {
    return streams.empty() ? nullptr : streams[idx % streams.size()].get();
  };
  for (int op = 0; op < 100 && in.More(); op++) {
    switch (in.Take(1) % 10) {
      case 0: {
        Packet p = server.Protect(in.Bytes(in.Take(2)));
        if (!p.empty()) ep.Receive(p, peer);
        break;
      }
      case 1: {
        size_t len = in.Take(2);
        (void)server.OpenStream(len, in.Take(1) & 1);
        break;
      }
      case 2: {
        size_t len = in.Take(2);
        if (streams.size() >= 16) break;
        auto ctx = base::Context::WithCancel(base::Context::Background());
        auto opened = std::async(std::launch::async, [&] { return conn->OpenStream(ctx); });
        for (int i = 0; i < 1000 && opened.wait_for(std::chrono::seconds(0)) !=
                                        std::future_status::ready;
             i++) {
          ep.Service();
          std::this_thread::yield();
        }
        ctx.Cancel();
        auto s = opened.get();
        if (!s.ok()) break;
        streams.push_back(*s);
        std::vector<uint8_t> d(len, 'c');
        (void)conn->Write(**s, d);
        break;
      }
      case 3: {
        StreamState* s = pick(in.Take(1));
        if (s == nullptr) break;
        conn->SetReadDeadline(*s, base::Clock::now());
        uint8_t buf[4096];
        (void)conn->Read(*s, buf);
        break;
      }
      case 4: {
        StreamState* s = pick(in.Take(1));
        size_t len = in.Take(2);
        if (s == nullptr) break;
        conn->SetWriteDeadline(*s, base::Clock::now() + std::chrono::milliseconds(1));
        std::vector<uint8_t> d(len, 'w');
        (void)conn->Write(*s, d);
        break;
      }
      case 5: {
        StreamState* s = pick(in.Take(1));
        uint32_t how = in.Take(1);
        if (s == nullptr) break;
        if (how & 1) {
          conn->CloseWrite(*s);
        } else {
          conn->CloseStream(*s, how >> 1);
        }
        break;
      }
      case 6:
        break;  // the exchange after every op
      case 7: {
        uint32_t idx = in.Take(1);
        server.Shutdown(idx, in.Take(1));
        break;
      }
      case 8: {
        if (streams.size() >= 16) break;
        auto done = base::Context::WithCancel(base::Context::Background());
        done.Cancel();
        auto s = conn->AcceptStream(done);
        if (s.ok()) streams.push_back(*s);
        break;
      }
      case 9: {
        auto d = in.Bytes(in.Take(2));
        ep.Receive(d, peer);
        break;
      }
    }
    pump();
  }
  conn->Abort(base::Error("fuzz run over"));
  ep.Service();
  return 0;
}
