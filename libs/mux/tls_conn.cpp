#include "tls_conn.h"

#include <gnutls/gnutls.h>

#include <mutex>

#include "tlsutil/gnutls_session.h"

namespace mux::internal {

namespace {

class PlainConn : public Conn {
 public:
  explicit PlainConn(std::unique_ptr<Socket> s) : sock_(std::move(s)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return sock_->Read(buf, {}); }
  base::Status Write(std::span<const uint8_t> data, base::TimePoint deadline) override {
    return sock_->Write(data, deadline);
  }
  void Close() override { sock_->Close(); }
  Addr LocalAddr() const override { return sock_->LocalAddr(); }
  Addr RemoteAddr() const override { return sock_->RemoteAddr(); }

 private:
  std::unique_ptr<Socket> sock_;
};

class TLSConn : public Conn {
 public:
  TLSConn(std::unique_ptr<Socket> s, std::unique_ptr<tlsutil::ClientSession> tls)
      : sock_(std::move(s)), tls_(std::move(tls)) {}
  ~TLSConn() override {
    // Both I/O threads have stopped by now (the session joins them), so the
    // GnuTLS session can go with its socket.
    tls_.reset();
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    for (;;) {
      if (sock_->Closed()) return base::Closed();
      ssize_t n = gnutls_record_recv(tls_->get(), buf.data(), buf.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return base::EndOfFile();
      if (n == GNUTLS_E_INTERRUPTED) continue;
      if (n == GNUTLS_E_AGAIN) {
        BASE_RETURN_IF_ERROR(sock_->WaitReadable({}));
        continue;
      }
      if (n == GNUTLS_E_PREMATURE_TERMINATION) return base::UnexpectedEndOfFile();
      if (sock_->Closed()) return base::Closed();
      return base::Errorf("tls read: {}", gnutls_strerror(static_cast<int>(n)));
    }
  }

  base::Status Write(std::span<const uint8_t> data, base::TimePoint deadline) override {
    size_t off = 0;
    while (off < data.size()) {
      if (sock_->Closed()) return base::Closed();
      // After GNUTLS_E_AGAIN the same data must be offered again; we do.
      size_t chunk = std::min<size_t>(data.size() - off, 16384);
      ssize_t n = gnutls_record_send(tls_->get(), data.data() + off, chunk);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n == GNUTLS_E_INTERRUPTED) continue;
      if (n == GNUTLS_E_AGAIN) {
        BASE_RETURN_IF_ERROR(sock_->WaitWritable(deadline));
        continue;
      }
      if (sock_->Closed()) return base::Closed();
      return base::Errorf("tls write: {}", gnutls_strerror(static_cast<int>(n)));
    }
    return base::Ok();
  }

  void Close() override { sock_->Close(); }
  Addr LocalAddr() const override { return sock_->LocalAddr(); }
  Addr RemoteAddr() const override { return sock_->RemoteAddr(); }
  std::vector<Bytes> PeerCertificates() const override { return tls_->PeerCertificates(); }

 private:
  std::unique_ptr<Socket> sock_;
  std::unique_ptr<tlsutil::ClientSession> tls_;
};

}  // namespace

std::unique_ptr<Conn> NewPlainConn(std::unique_ptr<Socket> sock) {
  return std::make_unique<PlainConn>(std::move(sock));
}

base::Result<std::unique_ptr<Conn>> TLSClientHandshake(const base::Context& ctx,
                                                       std::unique_ptr<Socket> sock,
                                                       const tlsutil::Config& cfg) {
  auto cs = tlsutil::ClientSession::New(cfg, tlsutil::Carrier::kTCP);
  if (!cs.ok()) return cs.error();
  std::unique_ptr<tlsutil::ClientSession> tls = std::move(*cs);
  gnutls_transport_set_int(tls->get(), sock->fd());
  for (;;) {
    int rc = gnutls_handshake(tls->get());
    if (rc == GNUTLS_E_SUCCESS) break;
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
      base::Status st = gnutls_record_get_direction(tls->get()) == 0
                            ? sock->WaitReadable({}, &ctx)
                            : sock->WaitWritable({}, &ctx);
      if (!st.ok()) return st.error();
      continue;
    }
    if (gnutls_error_is_fatal(rc) == 0) continue;  // warning alerts
    return tls->HandshakeError(rc);
  }
  return std::unique_ptr<Conn>(std::make_unique<TLSConn>(std::move(sock), std::move(tls)));
}

}  // namespace mux::internal
