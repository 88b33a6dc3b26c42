// The port-forward engine: control session, heartbeats, the control
// reader, and the TCP accept loop or the UDP flow server.
#include "forward/forward.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "clientstate/config.h"
#include "attach/control.h"
#include "clientstate/login.h"
#include "base/thread.h"
#include "mux/tcp.h"
#include "netutil/netutil.h"
#include "netutil/udpserver.h"
#include "proto/proto.h"
#include "run_on.h"
#include "tlsutil/tlsutil.h"

namespace forward {

using base::Error;
using base::Status;

namespace {

// How long the accept loop rests when the process is out of descriptors
// before it tries again (a finished connection also wakes it).
constexpr base::Duration kAcceptRetry = std::chrono::milliseconds(100);

// tasks owns a changing set of threads: each is joined soon after it ends
// (Reap) and all of them before the set goes away (Wait).
class tasks {
 public:
  ~tasks() { Wait(); }

  // Starts fn on a thread of its own.
  Status Start(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    const uint64_t id = next_++;
    // The thread cannot report its end before it is stored: that takes mu_.
    auto t = base::Thread::Start([this, id, fn = std::move(fn)] {
      fn();
      std::lock_guard<std::mutex> held(mu_);
      ended_.push_back(id);
      cv_.notify_all();
    });
    if (!t.ok()) return t.error();
    running_.emplace(id, std::move(*t));
    return base::Ok();
  }

  // Joins the threads that have ended.
  void Reap() {
    std::vector<base::Thread> done;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (uint64_t id : ended_) {
        auto it = running_.find(id);
        done.push_back(std::move(it->second));
        running_.erase(it);
      }
      ended_.clear();
    }
    for (base::Thread& t : done) t.Join();
  }

  // Waits until a thread ends or d passes.
  void WaitEnd(base::Duration d) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, d, [this] { return !ended_.empty(); });
  }

  // Waits for every thread.
  void Wait() {
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return ended_.size() == running_.size(); });
    }
    Reap();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, base::Thread> running_;
  std::vector<uint64_t> ended_;
  uint64_t next_ = 0;
};

// conns is the set of local TCP connections being forwarded, so that the
// end of Run can close every one of them.
class conns {
 public:
  // False once CloseAll has run: the connection is then closed at once.
  bool Add(mux::Stream* c) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    set_.insert(c);
    return true;
  }
  void Remove(mux::Stream* c) {
    std::lock_guard<std::mutex> lock(mu_);
    set_.erase(c);
  }
  void CloseAll() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    for (mux::Stream* c : set_) (void)c->Close();
  }

 private:
  std::mutex mu_;
  std::set<mux::Stream*> set_;
  bool closed_ = false;
};

// errorQueue keeps the first error of the session's tasks and wakes the
// waiter.
class errorQueue {
 public:
  explicit errorQueue(const base::Context& parent) : ended_(base::Context::WithCancel(parent)) {}
  void Put(Error e) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!err_) err_ = std::move(e);
    }
    ended_.Cancel();
  }
  // Ends when the parent ends or an error is put.
  const base::Context& Ended() const { return ended_; }
  std::optional<Error> First() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }

 private:
  base::Context ended_;
  std::mutex mu_;
  std::optional<Error> err_;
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
  const std::string port = listen.substr(colon + 1);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return base::Ok();
  const size_t first = port.find_first_not_of('0');
  const std::string digits = first == std::string::npos ? "0" : port.substr(first);
  if (digits.size() > 5 || std::stoul(digits) > 65535) {
    return base::Errorf(base::ErrorKind::kInvalid, "listen tcp {}: invalid port", listen);
  }
  return base::Ok();
}

// session is one Run after the dial: everything the tasks share.
class session {
 public:
  session(const base::Context& ctx, const Config& cfg, base::Logger& log, mux::SessionPtr s)
      : ctx_(ctx), cfg_(cfg), log_(log), errs_(ctx), sess_(std::move(s)) {}

  Status Run(std::ostream& out) {
    // The watcher: the end of the context closes the session, which ends
    // every stream and every wait on one.
    base::Context::Registration watcher = ctx_.OnDone([this] { (void)sess_->Close(); });
    Status st = run(out);
    shutdown();
    watcher.Reset();
    (void)sess_->Close();
    return st;
  }

 private:
  Status run(std::ostream& out) {
    auto cs = attach::openControl(ctx_, *sess_);
    if (!cs.ok()) return because(cs.error());
    ctrl_ = std::move(cs->Stream);
    codec_ = std::move(cs->Codec);

    const std::string name = sessionName();
    const base::Duration limit =
        cfg_.DialTimeout > base::Duration::zero() ? cfg_.DialTimeout : attach::dialTimeout;
    (void)ctrl_->SetDeadline(base::Clock::now() + limit);
    proto::Hello hello;
    hello.Token = cfg_.Token;
    hello.Daemon = name;
    hello.Kind = "ctl";
    if (Status st = codec_->Send(proto::kTypeHello, hello); !st.ok()) return because(st.error());
    auto ok = attach::recvHelloOK(*codec_);
    if (!ok.ok()) {
      if (auto ce = ctx_.Err()) return base::Wrapf(*ce, "hello reply: {}", *ce);
      return ok.error();
    }
    (void)ctrl_->SetDeadline(base::TimePoint{});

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
      BASE_RETURN_IF_ERROR(workers_.Start([this] { acceptLoop(); }));
    }

    out << fmt::format("Forwarding {}/{} -> {} (session {}, ctrl-c to stop)\n", bound,
                       cfg_.UDP ? "udp" : "tcp", cfg_.Target, name);
    out.flush();

    const base::Duration hb = internal::heartbeatInterval(ok->HeartbeatSeconds);
    BASE_RETURN_IF_ERROR(workers_.Start([this, hb] { heartbeats(hb); }));
    BASE_RETURN_IF_ERROR(workers_.Start([this, hb] { reader(hb); }));

    errs_.Ended().Wait();
    // An interrupt closes the session under the reader, whose error then
    // says nothing the user needs: the end of the context wins.
    if (ctx_.Done()) return base::Ok();
    if (auto e = errs_.First()) return *e;
    return base::Ok();
  }

  // Everything Run started ends here: no more connections or flows, the
  // session closed (ending every relay stream), every local connection
  // closed, every task joined.
  void shutdown() {
    errs_.Put(base::Canceled());  // stops the heartbeats; a first error stays first
    if (ln_) ln_->Close();
    if (udp_) udp_->Close();
    (void)sess_->Close();
    conns_.CloseAll();
    workers_.Wait();
    connTasks_.Wait();
  }

  // The error of a step that failed while the context ended: the session
  // was closed under it, so report why.
  Error because(const Error& err) const {
    if (auto ce = ctx_.Err(); ce && !err.Is(base::ErrorKind::kCanceled) &&
                             !err.Is(base::ErrorKind::kDeadlineExceeded)) {
      return *ce;
    }
    return err;
  }

  Status send(std::string_view type, const proto::Heartbeat* hb) {
    std::lock_guard<std::mutex> lock(sendMu_);
    return hb ? codec_->Send(type, *hb) : codec_->Send(type);
  }

  void heartbeats(base::Duration every) {
    const base::Context& ended = errs_.Ended();
    base::TimePoint next = base::Clock::now() + every;
    while (!ended.WaitUntil(next)) {
      next += every;
      if (next < base::Clock::now()) next = base::Clock::now() + every;
      proto::Heartbeat hb;
      if (Status st = send(proto::kTypeHeartbeat, &hb); !st.ok()) {
        errs_.Put(st.error());
        return;
      }
    }
  }

  void reader(base::Duration hb) {
    for (;;) {
      (void)ctrl_->SetReadDeadline(base::Clock::now() + 3 * hb);
      auto env = codec_->Recv();
      if (!env.ok()) {
        errs_.Put(base::Wrapf(env.error(), "control stream: {}", env.error()));
        return;
      }
      if (env->Type == proto::kTypeHeartbeat) {
        (void)send(proto::kTypeHeartbeatOK, nullptr);
      } else if (env->Type != proto::kTypeHeartbeatOK && env->Type != proto::kTypeSnapshotOK) {
        log_.Debug("ignoring control message", {{"type", env->Type}});
      }
    }
  }

  base::Result<mux::StreamPtr> openStream() {
    return attach::openOn(errs_.Ended(), *sess_, cfg_.Target);
  }

  Status startUDP() {
    opener_ = [this] { return openStream(); };
    udpOpts_.Idle = cfg_.UDPIdle > base::Duration::zero() ? cfg_.UDPIdle : kUDPIdle;
    udpOpts_.MaxFlows = cfg_.UDPMaxFlows;
    udpOpts_.AmpFactor = 0;
    return workers_.Start(
        [this] { netutil::ServeUDP(errs_.Ended(), *udp_, opener_, udpOpts_, &log_); });
  }

  void acceptLoop() {
    const base::Context& ended = errs_.Ended();
    bool exhausted = false;  // warned about running out, not yet recovered
    for (;;) {
      connTasks_.Reap();
      auto c = ln_->Accept(ended);
      if (!c.ok()) {
        // Out of descriptors: the waiting client was turned away, the
        // connections already running go on, and accepting resumes once
        // some of them have ended.
        if (!ended.Done() && outOfDescriptors(c.error())) {
          if (!exhausted) log_.Warn("accept failed", {{"err", c.error()}});
          exhausted = true;
          connTasks_.WaitEnd(kAcceptRetry);
          continue;
        }
        return;
      }
      exhausted = false;
      std::shared_ptr<mux::Stream> conn(std::move(*c));
      if (!conns_.Add(conn.get())) {
        (void)conn->Close();
        return;
      }
      Status st = connTasks_.Start([this, conn] { forwardConn(*conn); });
      if (!st.ok()) {
        log_.Warn("open stream failed", {{"err", st.error()}});
        conns_.Remove(conn.get());
        (void)conn->Close();
      }
    }
  }

  void forwardConn(mux::Stream& conn) {
    auto st = openStream();
    if (!st.ok()) {
      log_.Warn("open stream failed", {{"err", st.error()}});
      (void)conn.Close();
    } else {
      netutil::Splice(conn, **st);
    }
    conns_.Remove(&conn);
  }

  const base::Context& ctx_;
  const Config& cfg_;
  base::Logger& log_;
  errorQueue errs_;
  mux::SessionPtr sess_;
  mux::StreamPtr ctrl_;
  std::unique_ptr<proto::Codec> codec_;  // reads and writes *ctrl_
  std::mutex sendMu_;
  std::unique_ptr<mux::TCPListener> ln_;
  std::unique_ptr<netutil::PacketConn> udp_;
  netutil::OpenStreamFunc opener_;
  netutil::UDPServeOpts udpOpts_;
  conns conns_;
  // Joined before the members above go: declared after them.
  tasks connTasks_;
  tasks workers_;
};

}  // namespace

namespace internal {

base::Duration heartbeatInterval(int64_t seconds) {
  // A year bounds what the Console may ask, so that three intervals from
  // now stay within the clock's range.
  constexpr int64_t kMaxHeartbeatSeconds = 365 * 24 * 3600;
  if (seconds <= 0) return kDefaultHeartbeat;
  return std::chrono::seconds(std::min(seconds, kMaxHeartbeatSeconds));
}

Status RunOn(const base::Context& ctx, const Config& cfg, base::Logger& log, std::ostream& out,
             mux::SessionPtr s) {
  return session(ctx, cfg, log, std::move(s)).Run(out);
}

}  // namespace internal

Status Run(const base::Context& ctx, const Config& cfg, base::Logger& log, std::ostream& out) {
  auto pool = tlsutil::PoolFromPEM(cfg.CAPEM);
  if (!pool.ok()) return pool.error();
  tlsutil::Config tls;
  tls.Roots = std::move(*pool);
  tls.ServerName = cfg.ServerName;
  tls.MinVersion = tlsutil::Version::kTLS13;

  attach::Config dial_cfg;
  dial_cfg.ControlAddr = cfg.ControlAddr;
  dial_cfg.ServerName = cfg.ServerName;
  dial_cfg.DialTimeout = cfg.DialTimeout;
  dial_cfg.QUICTimeout = cfg.QUICTimeout;
  auto sess = attach::dial(ctx, dial_cfg, tls, nullptr);
  if (!sess.ok()) return sess.error();
  return internal::RunOn(ctx, cfg, log, out, std::move(*sess));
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
