// quicConfig, withALPN, QUICDialer, QUICSession and QUICStream; AutoDialer.
#include "mux/quic.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/duration.h"
#include "base/thread.h"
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

void setQUICCongestion(QUICCongestion cc) {
  congestion.store(cc, std::memory_order_relaxed);
}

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
  ~QUICStream() override {
    conn_->SetReadyCallback(st_, {});
    conn_->CloseStream(*st_, 0);
  }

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
  bool CanPoll() const override { return true; }
  base::Result<size_t> TryRead(std::span<uint8_t> buf) override {
    return conn_->TryRead(*st_, buf);
  }
  base::Result<size_t> TryWrite(std::span<const uint8_t> data) override {
    return conn_->TryWrite(*st_, data);
  }
  void SetReadyCallback(std::function<void()> fn) override {
    conn_->SetReadyCallback(st_, std::move(fn));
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

namespace {

// What one attempt of a double failure says, without the library prefix
// and the address that the combined message names once.
std::string Cause(const base::Error& e, const std::string& addr) {
  std::string m = e.message();
  for (const std::string& p :
       {"mux: quic dial " + addr + ": ", "mux: dial " + addr + ": ", std::string("mux: ")}) {
    if (m.rfind(p, 0) == 0) {
      m.erase(0, p.size());
      break;
    }
  }
  // The QUIC engine's own prefix says again what "quic: " already says.
  if (m.rfind("quic: ", 0) == 0) m.erase(0, 6);
  return m;
}

// The outcome of the two attempts of one AutoDialer::Dial.
struct DialRace {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Result<SessionPtr>> quic, tcp;

  void Set(std::optional<base::Result<SessionPtr>>& slot, base::Result<SessionPtr> r) {
    std::lock_guard<std::mutex> l(mu);
    slot = std::move(r);
    cv.notify_all();
  }
};

bool Succeeded(const std::optional<base::Result<SessionPtr>>& r) {
  return r.has_value() && r->ok();
}

}  // namespace

base::Result<SessionPtr> AutoDialer::Dial(const base::Context& ctx, const std::string& addr) const {
  base::Duration budget = QUICTimeout > base::Duration::zero() ? QUICTimeout : base::Duration(5s);
  const QUICDialer qd{TLS, Transport};
  const TCPDialer td{TLS};
  DialRace race;
  base::Context qctx = base::Context::WithTimeout(ctx, budget);
  base::Context tctx = base::Context::WithCancel(ctx);
  auto wake = ctx.OnDone([&race] {
    std::lock_guard<std::mutex> l(race.mu);
    race.cv.notify_all();
  });
  // Both threads are joined before Dial returns: the dialers and the
  // transport they use stay the caller's.
  base::Thread qthread, tthread;
  auto started = base::Thread::Start([&] { race.Set(race.quic, qd.Dial(qctx, addr)); });
  if (!started.ok()) return started.error();
  qthread = std::move(*started);

  std::unique_lock<std::mutex> l(race.mu);
  // QUIC's head start: TCP begins when it runs out, or at once when QUIC
  // has already failed.
  race.cv.wait_until(l, base::Clock::now() + kTCPHeadStart,
                     [&] { return race.quic.has_value() || ctx.Done(); });
  bool tcp_started = false;
  if (!Succeeded(race.quic) && !ctx.Done()) {
    l.unlock();
    auto t = base::Thread::Start([&] { race.Set(race.tcp, td.Dial(tctx, addr)); });
    l.lock();
    if (t.ok()) {
      tthread = std::move(*t);
      tcp_started = true;
    }
  }
  // The first session wins; QUIC's when both are there.
  race.cv.wait(l, [&] {
    return Succeeded(race.quic) || Succeeded(race.tcp) || ctx.Done() ||
           (race.quic.has_value() && (race.tcp.has_value() || !tcp_started));
  });
  const bool quic_won = Succeeded(race.quic);
  const bool tcp_won = !quic_won && Succeeded(race.tcp);
  l.unlock();
  if (!quic_won) qctx.Cancel();
  if (!tcp_won) tctx.Cancel();
  qthread.Join();
  tthread.Join();
  // A loser that got through anyway is closed.
  if (!quic_won && Succeeded(race.quic)) (void)(*race.quic)->get()->Close();
  if (!tcp_won && Succeeded(race.tcp)) (void)(*race.tcp)->get()->Close();
  if (quic_won) return std::move(*race.quic);
  if (tcp_won) return std::move(*race.tcp);
  if (auto e = ctx.Err()) return *e;
  const base::Error& qe = race.quic->error();
  if (!race.tcp) return qe;  // no thread for TCP
  const base::Error& te = race.tcp->error();
  // QUIC's own deadline: nothing answered on UDP in its budget.
  std::string qcause = qe.Is(base::ErrorKind::kDeadlineExceeded)
                           ? "no answer within " + base::FormatDuration(budget)
                           : Cause(qe, addr);
  return base::Wrapf(te, "mux: dial {}: quic: {}; tcp: {}", addr, qcause, Cause(te, addr));
}

}  // namespace mux
