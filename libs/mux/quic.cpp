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
    if (owns_) {
      conn_->CloseBeforeEndpoint(0);
      ep_->Close();
    } else {
      conn_->Close(0);
    }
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

// What the TCP attempt of one AutoDialer::Dial shares with the caller's
// thread, which dials QUIC itself.
struct DialRace {
  std::mutex mu;
  bool quic_over = false;  // QUIC's attempt has returned: TCP gets no thread
  base::Thread tcp_thread;
  std::optional<base::Result<SessionPtr>> tcp;  // set by the TCP thread
};

}  // namespace

base::Result<SessionPtr> AutoDialer::Dial(const base::Context& ctx, const std::string& addr) const {
  base::Duration budget = QUICTimeout > base::Duration::zero() ? QUICTimeout : base::Duration(5s);
  const QUICDialer qd{TLS, Transport};
  const TCPDialer td{TLS};
  DialRace race;
  base::Context qctx = base::Context::WithTimeout(ctx, budget);
  base::Context tctx = base::Context::WithCancel(ctx);
  // QUIC's head start: when it runs out with QUIC still trying, the TCP
  // attempt gets a thread of its own (started by whoever ends the head
  // start: the deadline timer, or the caller's context ending, when it
  // starts nothing). A TCP session ends the QUIC attempt. The thread is
  // joined before Dial returns: the dialers and the transport they use
  // stay the caller's.
  base::Context head = base::Context::WithTimeout(ctx, kTCPHeadStart);
  auto head_reg = head.OnDone([&] {
    std::lock_guard<std::mutex> l(race.mu);
    if (race.quic_over || ctx.Done()) return;
    auto t = base::Thread::Start([&] {
      auto r = td.Dial(tctx, addr);
      const bool up = r.ok();
      {
        std::lock_guard<std::mutex> tl(race.mu);
        race.tcp = std::move(r);
      }
      if (up) qctx.Cancel();
    });
    if (t.ok()) race.tcp_thread = std::move(*t);
  });
  // QUIC on this thread. A budget already spent (a test's limit) starts no
  // endpoint at all.
  base::Result<SessionPtr> quic =
      qctx.Done() ? base::Result<SessionPtr>(*qctx.Err()) : qd.Dial(qctx, addr);
  {
    std::lock_guard<std::mutex> l(race.mu);
    race.quic_over = true;
  }
  head_reg.Reset();  // a start of the TCP thread under way has finished
  head.Cancel();
  // From here on only this thread starts anything.
  const bool tcp_running = race.tcp_thread.Joinable();
  if (quic.ok()) {
    tctx.Cancel();
  } else if (!tcp_running && !ctx.Done()) {
    // QUIC failed within its head start: TCP at once, here.
    race.tcp = td.Dial(tctx, addr);
  }
  race.tcp_thread.Join();
  const bool tcp_up = race.tcp.has_value() && race.tcp->ok();
  // The first session wins; QUIC's when both are there (a loser that got
  // through anyway is closed).
  if (quic.ok()) {
    if (tcp_up) (void)(*race.tcp)->get()->Close();
    return quic;
  }
  if (tcp_up) return std::move(*race.tcp);
  if (auto e = ctx.Err()) return *e;
  const base::Error& qe = quic.error();
  if (!race.tcp) return qe;  // no thread for TCP
  const base::Error& te = race.tcp->error();
  // QUIC's own deadline: nothing answered on UDP in its budget.
  std::string qcause = qe.Is(base::ErrorKind::kDeadlineExceeded)
                           ? "no answer within " + base::FormatDuration(budget)
                           : Cause(qe, addr);
  return base::Wrapf(te, "mux: dial {}: quic: {}; tcp: {}", addr, qcause, Cause(te, addr));
}

}  // namespace mux
