// The port-forward engine: the TCP accept loop or the UDP flow server over
// a control session of its own.
#include "forward/forward.h"

#include <fmt/format.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "base/hostport.h"
#include "base/thread.h"
#include "clientstate/login.h"
#include "mesh/control_session.h"
#include "mux/tcp.h"
#include "netutil/loop.h"
#include "netutil/netutil.h"
#include "netutil/udpserver.h"
#include "proto/proto.h"
#include "run_on.h"
#include "tlsutil/tlsutil.h"

namespace forward {

using base::Error;
using base::Status;
using internal::DialFunc;

namespace {

// How long the accept loop rests when the process is out of descriptors
// before it tries again (a finished connection also wakes it).
constexpr base::Duration kAcceptRetry = std::chrono::milliseconds(100);

// A TCP connection accepted while the control session is down waits this
// long for it to be back before it is closed.
constexpr base::Duration kReconnectWait = std::chrono::seconds(10);

// redialDelay is the wait before attempt n + 1 of a redial (n >= 1 failed
// so far): 250 ms doubling to at most 2 s, each within 25 % either way.
base::Duration redialDelay(int failed, std::mt19937& rng) {
  const int shift = std::min(failed - 1, 3);
  const auto base = std::min<base::Duration>(std::chrono::milliseconds(250) * (1 << shift),
                                             std::chrono::seconds(2));
  std::uniform_real_distribution<double> jitter(0.75, 1.25);
  return std::chrono::duration_cast<base::Duration>(base * jitter(rng));
}

// tasks owns a changing set of threads: each is joined soon after it ends
// (Reap) and all of them before the set goes away (Wait).
class tasks {
 public:
  ~tasks() { Wait(); }

  // Starts fn on a thread of its own.
  Status Start(std::function<void()> fn) {
    // The thread cannot report its end before it is stored: that takes the
    // lock, which is held until it is.
    return set_.Update([&](state& s) -> Status {
      const uint64_t id = s.next++;
      auto t = base::Thread::Start([this, id, fn = std::move(fn)] {
        fn();
        set_.Update([id](state& st) { st.ended.push_back(id); });
      });
      if (!t.ok()) return t.error();
      s.running.emplace(id, std::move(*t));
      return base::Ok();
    });
  }

  // Joins the threads that have ended.
  void Reap() {
    std::vector<base::Thread> done = set_.With([](state& s) {
      std::vector<base::Thread> d;
      for (uint64_t id : s.ended) {
        auto it = s.running.find(id);
        d.push_back(std::move(it->second));
        s.running.erase(it);
      }
      s.ended.clear();
      return d;
    });
    for (base::Thread& t : done) t.Join();
  }

  // Waits for every thread.
  void Wait() {
    (void)set_.Wait(base::Context::Background(),
                    [](const state& s) { return s.ended.size() == s.running.size(); });
    Reap();
  }

 private:
  struct state {
    std::map<uint64_t, base::Thread> running;
    std::vector<uint64_t> ended;
    uint64_t next = 0;
  };
  base::Guarded<state> set_;
};

// How many relay streams are opened at once (each open may wait for the
// Console); the connections accepted meanwhile wait their turn in order.
constexpr int kOpeners = 8;

// accepted holds the local TCP connections whose relay stream is yet to be
// opened, so that the end of Run can close every one of them.
class accepted {
 public:
  ~accepted() { CloseAll(); }
  // False once CloseAll has run: the connection is then closed at once.
  bool Push(int fd) {
    const bool ok = set_.Update([fd](state& s) {
      if (s.closed) return false;
      s.fds.push_back(fd);
      return true;
    });
    if (!ok) close(fd);
    return ok;
  }
  // The next connection, or -1 once CloseAll has run.
  int Pop() {
    for (;;) {
      (void)set_.Wait(base::Context::Background(),
                      [](const state& s) { return s.closed || !s.fds.empty(); });
      // Another opener may have taken it meanwhile: then wait again.
      const int fd = set_.Update([](state& s) {
        if (s.closed) return -1;
        if (s.fds.empty()) return -2;
        const int f = s.fds.front();
        s.fds.pop_front();
        return f;
      });
      if (fd != -2) return fd;
    }
  }
  void CloseAll() {
    set_.Update([](state& s) {
      s.closed = true;
      for (int fd : s.fds) close(fd);
      s.fds.clear();
    });
  }

 private:
  struct state {
    std::deque<int> fds;
    bool closed = false;
  };
  base::Guarded<state> set_;
};

bool outOfDescriptors(const Error& e) {
  const int n = e.sys_errno();
  return n == EMFILE || n == ENFILE || n == ENOBUFS || n == ENOMEM;
}

// A decimal port above 65535 would be taken modulo 65536 by the system's
// resolver and another port bound than the one asked for.
Status checkListenPort(const std::string& listen) {
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return base::Ok();  // the listener says what is wrong
  if (!base::CheckPort(std::string_view(listen).substr(colon + 1)).ok()) {
    return base::Errorf(base::ErrorKind::kInvalid, "listen tcp {}: invalid port", listen);
  }
  return base::Ok();
}

// session is one Run after the dial: everything the tasks share.
class session {
 public:
  session(const base::Context& ctx, const Config& cfg, base::Logger& log, mux::SessionPtr s,
          DialFunc dial)
      : ctx_(ctx), cfg_(cfg), log_(log), sess_(std::move(s)), dial_(std::move(dial)) {}

  Status Run(std::ostream& out) {
    Status st = run(out);
    shutdown();
    return st;
  }

 private:
  Status run(std::ostream& out) {
    const std::string name = sessionName();
    proto::Hello hello;
    hello.Token = cfg_.Token;
    hello.Daemon = name;
    hello.Kind = "ctl";
    const base::Duration limit =
        cfg_.DialTimeout > base::Duration::zero() ? cfg_.DialTimeout : mesh::kDialTimeout;
    auto cs = mesh::ControlSession::Hello(ctx_, std::move(sess_), hello, limit);
    if (!cs.ok()) return cs.error();
    ctl_ = std::move(*cs);
    cur_.Update([this](auto& c) { c = ctl_; });

    std::string bound;
    if (cfg_.UDP) {
      auto sock = netutil::ListenUDP(cfg_.Listen);
      if (!sock.ok()) return sock.error();
      udp_ = std::move(*sock);
      bound = udp_->LocalAddr();
      BASE_RETURN_IF_ERROR(startUDP());
    } else {
      BASE_RETURN_IF_ERROR(checkListenPort(cfg_.Listen));
      auto ln = mux::TCPListener::Listen(cfg_.Listen);
      if (!ln.ok()) return ln.error();
      ln_ = std::move(*ln);
      bound = ln_->LocalAddr().String;
      BASE_RETURN_IF_ERROR(startTCP());
    }

    out << fmt::format("Forwarding {}/{} -> {} (session {}, ctrl-c to stop)\n", bound,
                       cfg_.UDP ? "udp" : "tcp", cfg_.Target, name);
    out.flush();

    for (;;) {
      const base::Duration hb = mesh::HeartbeatInterval(ctl_->HelloOK().HeartbeatSeconds);
      BASE_RETURN_IF_ERROR(ctl_->Start(hb, [this](const proto::Envelope& env) {
        if (env.Type != proto::kTypeHeartbeatOK && env.Type != proto::kTypeSnapshotOK) {
          log_.Debug("ignoring control message", {{"type", env.Type}});
        }
      }));

      ctl_->Ended().Wait();
      // An interrupt closes the session under the reader, whose error then
      // says nothing the user needs: the end of the context wins.
      if (ctx_.Done()) return base::Ok();
      std::optional<Error> err = ctl_->Err();
      if (!cfg_.Reconnect || !dial_) {
        if (err) return *err;
        return base::Ok();
      }
      // The listener (or the socket) stays; what ran over the lost session
      // ends with it, and new connections wait for the next one.
      cur_.Update([](auto& c) { c.reset(); });
      const Error cause = err ? *err : Error(base::Errorf("control session stopped"));
      log_.Warn("control session lost", {{"err", cause}});
      ctl_->Close();
      if (!redial(hello, limit)) return base::Ok();
      cur_.Update([this](auto& c) { c = ctl_; });
      log_.Info("control session restored", {{"session", name}});
    }
  }

  // redial dials the Console again and says the same hello, first at once
  // and then after a growing wait, until it succeeds (true) or ctx ends.
  bool redial(const proto::Hello& hello, base::Duration limit) {
    std::mt19937 rng(std::random_device{}());
    for (int failed = 0;; failed++) {
      if (failed > 0 && ctx_.WaitFor(redialDelay(failed, rng))) return false;
      if (ctx_.Done()) return false;
      auto s = dial_(ctx_);
      if (s.ok()) {
        auto cs = mesh::ControlSession::Hello(ctx_, std::move(*s), hello, limit);
        if (cs.ok()) {
          ctl_ = std::move(*cs);
          return true;
        }
        log_.Debug("control session redial failed", {{"err", cs.error()}});
      } else {
        log_.Debug("control session redial failed", {{"err", s.error()}});
      }
    }
  }

  // What the tasks run under: with -reconnect the whole run, otherwise the
  // one control session.
  const base::Context& life() const { return cfg_.Reconnect ? ctx_ : ctl_->Ended(); }

  // Everything Run started ends here: no more connections or flows, the
  // session closed (ending every relay stream), every local connection
  // closed, every task joined.
  void shutdown() {
    if (ctl_) ctl_->Stop();  // stops the heartbeat; a first error stays first
    if (ln_) ln_->Close();
    if (udp_) udp_->Close();
    if (ctl_) ctl_->Close();
    if (sess_) (void)sess_->Close();
    accepted_.CloseAll();
    if (splices_) splices_->CloseAll();
    workers_.Wait();
    splices_.reset();
  }

  // openStream opens a relay stream on the control session; while that is
  // being dialled again, it waits for it at most kReconnectWait.
  base::Result<mux::StreamPtr> openStream() {
    std::shared_ptr<mesh::ControlSession> c;
    if (cfg_.Reconnect) {
      base::Context w = base::Context::WithTimeout(ctx_, kReconnectWait);
      (void)cur_.Wait(w, [](const auto& p) { return p != nullptr; });
      w.Cancel();
    }
    c = cur_.With([](const auto& p) { return p; });
    if (!c) {
      if (auto e = ctx_.Err()) return *e;
      return base::Errorf("control session not restored within {}s",
                          std::chrono::duration_cast<std::chrono::seconds>(kReconnectWait).count());
    }
    return c->OpenStream(c->Ended(), cfg_.Target);
  }

  Status startUDP() {
    opener_ = [this] { return openStream(); };
    udpOpts_.Idle = cfg_.UDPIdle > base::Duration::zero() ? cfg_.UDPIdle : kUDPIdle;
    udpOpts_.MaxFlows = cfg_.UDPMaxFlows;
    udpOpts_.AmpFactor = 0;
    return workers_.Start([this] { netutil::ServeUDP(life(), *udp_, opener_, udpOpts_, &log_); });
  }

  // Every connection is served by one loop thread; a few openers open
  // their relay streams.
  Status startTCP() {
    auto loop = netutil::SpliceLoop::Start();
    if (!loop.ok()) return loop.error();
    splices_ = std::move(*loop);
    for (int i = 0; i < kOpeners; i++) {
      BASE_RETURN_IF_ERROR(workers_.Start([this] { openLoop(); }));
    }
    return workers_.Start([this] { acceptLoop(); });
  }

  void acceptLoop() {
    const base::Context& ended = life();
    bool exhausted = false;  // warned about running out, not yet recovered
    for (;;) {
      auto fd = ln_->AcceptFd(ended);
      if (!fd.ok()) {
        // Out of descriptors: the waiting client was turned away, the
        // connections already running go on, and accepting resumes once
        // some of them have ended.
        if (!ended.Done() && outOfDescriptors(fd.error())) {
          if (!exhausted) log_.Warn("accept failed", {{"err", fd.error()}});
          exhausted = true;
          splices_->WaitEnd(kAcceptRetry);
          continue;
        }
        return;
      }
      exhausted = false;
      if (!accepted_.Push(*fd)) return;
    }
  }

  // An opener: opens the relay stream of the next accepted connection and
  // hands both to the loop.
  void openLoop() {
    for (;;) {
      const int fd = accepted_.Pop();
      if (fd < 0) return;
      auto st = openStream();
      if (!st.ok()) {
        log_.Warn("open stream failed", {{"err", st.error()}});
        close(fd);
        continue;
      }
      splices_->Add(fd, std::move(*st));
    }
  }

  const base::Context& ctx_;
  const Config& cfg_;
  base::Logger& log_;
  mux::SessionPtr sess_;  // until the hello takes it over
  DialFunc dial_;         // dials the Console again (-reconnect)
  // The control session; the run's thread alone replaces it. cur_ is what
  // the other tasks use: the same one, or none while it is being redialled.
  std::shared_ptr<mesh::ControlSession> ctl_;
  base::Guarded<std::shared_ptr<mesh::ControlSession>> cur_;
  std::unique_ptr<mux::TCPListener> ln_;
  std::unique_ptr<netutil::PacketConn> udp_;
  netutil::OpenStreamFunc opener_;
  netutil::UDPServeOpts udpOpts_;
  accepted accepted_;
  std::unique_ptr<netutil::SpliceLoop> splices_;
  // Joined before the members above go: declared after them.
  tasks workers_;
};

}  // namespace

namespace internal {

Status RunOn(const base::Context& ctx, const Config& cfg, base::Logger& log, std::ostream& out,
             mux::SessionPtr s, DialFunc dial) {
  return session(ctx, cfg, log, std::move(s), std::move(dial)).Run(out);
}

}  // namespace internal

Status Run(const base::Context& ctx, const Config& cfg, base::Logger& log, std::ostream& out) {
  auto pool = tlsutil::PoolFromPEM(cfg.CAPEM);
  if (!pool.ok()) return pool.error();
  tlsutil::Config tls;
  tls.Roots = std::move(*pool);
  tls.ServerName = cfg.ServerName;
  tls.MinVersion = tlsutil::Version::kTLS13;

  mesh::Endpoint ep{.Addr = cfg.ControlAddr,
                    .TLS = std::move(tls),
                    .Transport = nullptr,
                    .DialTimeout = cfg.DialTimeout,
                    .QUICTimeout = cfg.QUICTimeout};
  auto sess = mesh::Dial(ctx, ep);
  if (!sess.ok()) return sess.error();
  return internal::RunOn(ctx, cfg, log, out, std::move(*sess),
                         [&ep](const base::Context& c) { return mesh::Dial(c, ep); });
}

std::string sessionNameFor(std::string host, const std::array<uint8_t, 3>& random) {
  if (host.empty()) host = "unknown";
  if (host.size() > 16) host.resize(16);
  return fmt::format("ctl-{}-{:02x}{:02x}{:02x}", host, random[0], random[1], random[2]);
}

std::string sessionName() {
  std::array<uint8_t, 3> random{};
  // A failing source leaves zeros: the name only tells sessions apart.
  (void)getentropy(random.data(), random.size());
  return sessionNameFor(attach::HostName(), random);
}

}  // namespace forward
