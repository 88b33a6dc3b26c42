// quicConfig, withALPN, QUICDialer, QUICSession and QUICStream; AutoDialer.
#include "mux/quic.h"

#include <atomic>

#include "mux/auto.h"
#include "mux/peer.h"
#include "mux/tcp.h"
#include "quic_session.h"

namespace mux {

using namespace std::chrono_literals;

namespace {
std::atomic<QUICCongestion> congestion{QUICCongestion::kBBR};
}  // namespace

QUICSettings quicConfig() {
  return QUICSettings{.HandshakeIdleTimeout = 10s,
                      .MaxIdleTimeout = 60s,
                      .KeepAlivePeriod = 15s,
                      .Congestion = congestion.load(std::memory_order_relaxed)};
}

void setQUICCongestion(QUICCongestion cc) { congestion.store(cc, std::memory_order_relaxed); }

tlsutil::Config withALPN(const tlsutil::Config& cfg) {
  tlsutil::Config c = cfg;
  if (c.ALPN.empty()) c.ALPN = {kMuxALPN};
  return c;
}

namespace quic {
namespace {

// QUICStream: one QUIC bidirectional stream. Close stops receiving (code 0)
// and then sends FIN after what was written; afterwards the stream can be
// neither read nor written. CloseWrite sends only the FIN: the peer's data
// can still be read to its end.
class QUICStream : public Stream {
 public:
  QUICStream(std::shared_ptr<Endpoint> ep, std::shared_ptr<Connection> conn,
             std::shared_ptr<StreamState> st)
      : ep_(std::move(ep)),
        conn_(std::move(conn)),
        st_(std::move(st)),
        local_(conn_->LocalAddr()),
        remote_(conn_->RemoteAddr()) {}
  // The owner should have closed the stream; if not, do it now so the peer
  // is not left waiting for a FIN.
  ~QUICStream() override { conn_->CloseStream(*st_, 0); }

  base::Status Close() override {
    conn_->CloseStream(*st_, 0);
    return base::Ok();
  }
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return conn_->Read(*st_, buf); }
  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    return conn_->Write(*st_, data);
  }
  base::Status SetReadDeadline(base::TimePoint t) override {
    conn_->SetReadDeadline(*st_, t);
    return base::Ok();
  }
  base::Status SetWriteDeadline(base::TimePoint t) override {
    conn_->SetWriteDeadline(*st_, t);
    return base::Ok();
  }
  bool CanCloseWrite() const override { return true; }
  base::Status CloseWrite() override {
    conn_->CloseWrite(*st_);
    return base::Ok();
  }

 private:
  std::shared_ptr<Endpoint> ep_;  // keeps the loop's descriptors alive while we use the connection
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<StreamState> st_;
  const Addr local_, remote_;
};

// QUICSession: one QUIC connection. Close ends it with application code 0
// and an empty reason (and, for a private socket, closes the socket).
class QUICSession : public Session {
 public:
  QUICSession(std::shared_ptr<Endpoint> ep, bool owns, std::shared_ptr<Connection> conn)
      : ep_(std::move(ep)), owns_(owns), conn_(std::move(conn)) {}
  ~QUICSession() override { (void)Close(); }

  base::Result<StreamPtr> AcceptStream(const base::Context& ctx) override {
    auto st = conn_->AcceptStream(ctx);
    if (!st.ok()) return st.error();
    return wrap(std::move(*st));
  }
  base::Status Close() override {
    conn_->Close(0);
    if (owns_) ep_->Close();
    return base::Ok();
  }
  base::Result<StreamPtr> OpenStream(const base::Context& ctx) override {
    auto st = conn_->OpenStream(ctx);
    if (!st.ok()) return st.error();
    return wrap(std::move(*st));
  }
  std::vector<Bytes> PeerCertificates() const override { return conn_->PeerCertificates(); }
  Addr RemoteAddr() const override { return conn_->RemoteAddr(); }

 private:
  StreamPtr wrap(std::shared_ptr<StreamState> st) {
    return std::make_unique<QUICStream>(ep_, conn_, std::move(st));
  }

  std::shared_ptr<Endpoint> ep_;
  bool owns_;
  std::shared_ptr<Connection> conn_;
};

}  // namespace

base::Result<SessionPtr> DialOn(const base::Context& ctx, std::shared_ptr<Endpoint> ep,
                                bool owns_endpoint, const SockAddr& remote,
                                const tlsutil::Config& tls, const QUICSettings& settings) {
  auto c = ep->Connect(remote, tls, settings);
  if (!c.ok()) {
    if (owns_endpoint) ep->Close();
    return c.error();
  }
  base::Status st = (*c)->WaitHandshake(ctx);
  if (!st.ok()) {
    if (owns_endpoint) {
      (*c)->Close(0);
      ep->Close();
    }
    return st.error();
  }
  return SessionPtr(std::make_unique<QUICSession>(std::move(ep), owns_endpoint, std::move(*c)));
}

base::Result<SessionPtr> DialWithSettings(const base::Context& ctx, const std::string& addr,
                                          const tlsutil::Config& tls,
                                          const QUICSettings& settings) {
  auto remote = ResolveUDP(ctx, addr);
  if (!remote.ok()) return remote.error();
  auto ep = Endpoint::BindAny(remote->ss.ss_family);
  if (!ep.ok()) return ep.error();
  return DialOn(ctx, std::move(*ep), true, *remote, tls, settings);
}

}  // namespace quic

base::Result<SessionPtr> QUICDialer::Dial(const base::Context& ctx, const std::string& addr) const {
  if (!TLS) return base::Error("mux: QUICDialer requires a TLS config");
  if (Transport != nullptr) return Transport->Dial(ctx, addr, *TLS);
  auto s = quic::DialWithSettings(ctx, addr, withALPN(*TLS), quicConfig());
  if (!s.ok()) return base::Wrapf(s.error(), "mux: quic dial {}: {}", addr, s.error());
  return s;
}

base::Result<SessionPtr> AutoDialer::Dial(const base::Context& ctx, const std::string& addr) const {
  base::Duration budget = QUICTimeout > base::Duration::zero() ? QUICTimeout : base::Duration(5s);
  std::optional<base::Error> quic_err;
  {
    base::Context qctx = base::Context::WithTimeout(ctx, budget);
    auto s = QUICDialer{TLS, Transport}.Dial(qctx, addr);
    qctx.Cancel();
    if (s.ok()) return s;
    quic_err = s.error();
  }
  if (auto e = ctx.Err()) return *e;
  auto t = TCPDialer{TLS}.Dial(ctx, addr);
  if (t.ok()) return t;
  return base::Wrapf(t.error(), "mux: quic: {}; tcp fallback: {}", *quic_err, t.error());
}

}  // namespace mux
