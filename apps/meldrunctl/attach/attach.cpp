// attach: the control session kept for the whole attach, the choice of the
// data path, and the splice of the data stream with the local stream.
#include "attach/attach.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>

#include <fmt/format.h>

#include "attach/control.h"
#include "base/duration.h"
#include "base/quietwrite.h"
#include "base/quote.h"
#include "base/termtext.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "mux/peer.h"
#include "names/names.h"
#include "netutil/netutil.h"

namespace attach {

namespace {

using namespace std::chrono_literals;

// The elapsed time of a debug line, to the millisecond: "1.502s", "850ms".
std::string elapsed(base::Duration d) {
  return base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

template <typename P>
base::json::RawMessage rawPayload(const P& p) {
  auto text = base::json::Encode(p);
  // Our own fixed records always encode.
  BASE_CHECK(text.ok());
  return base::json::RawMessage{std::move(*text)};
}

}  // namespace

mux::StreamPtr openBestStream(const base::Context& ctx, mux::Session& relay, directPeer* dp,
                              const SendFunc& send, const std::string& target,
                              const std::string& peer_key, const AttachTimings& t) {
  const base::TimePoint start = base::Clock::now();
  if (dp != nullptr) {
    proto::PunchReq req;
    req.Peer = peer_key;
    const base::json::RawMessage raw = rawPayload(req);
    (void)send(proto::kTypePunchReq, &raw);
    base::TimePoint last_req = base::Clock::now();
    const base::TimePoint deadline = last_req + t.DirectWait;
    for (;;) {
      base::TimePoint now = base::Clock::now();
      if (now >= deadline) break;
      if (mux::Session* s = dp->get(peer_key)) {
        auto st = openOn(ctx, *s, target);
        if (st.ok()) {
          debugf("direct path in {} to {}", elapsed(base::Clock::now() - start),
                 base::TerminalSafe(target));
          return std::move(*st);
        }
        break;
      }
      if (now - last_req >= t.PunchReqResend) {
        (void)send(proto::kTypePunchReq, &raw);
        last_req = now;
      }
      // Wake for the next look, the next request or the deadline, or as
      // soon as a session is stored.
      base::TimePoint until = std::min({now + t.PollPeriod, last_req + t.PunchReqResend, deadline});
      (void)dp->waitFor(ctx, peer_key, until);
      if (ctx.Done()) return nullptr;
    }
    debugf("no direct path after {}; using relay to {}", elapsed(base::Clock::now() - start),
           base::TerminalSafe(target));
  }
  auto st = openOn(ctx, relay, target);
  if (!st.ok()) return nullptr;
  return std::move(*st);
}

namespace {

// The end of an attach: the first error of the control session, the end of
// the splice or of the context, whichever comes first.
class ending {
 public:
  void fail(base::Error e) {
    std::lock_guard<std::mutex> l(mu_);
    if (!err_) err_ = std::move(e);
    cv_.notify_all();
  }
  void spliceDone() {
    std::lock_guard<std::mutex> l(mu_);
    splice_done_ = true;
    cv_.notify_all();
  }
  // Waits for the first of the three; the result is the error, if that
  // came first. An interrupt wins over the error it causes itself (the
  // watch closes the session under the reader).
  base::Status wait(const base::Context& ctx) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard<std::mutex> l(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return err_ || splice_done_ || ctx.Done(); });
    if (err_ && !ctx.Done()) return *err_;
    return base::Ok();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::Error> err_;
  bool splice_done_ = false;
};

// One attach's tasks and what they share. The destructor ends the attach in
// order: stop the tasks, close the control session, close the transport
// (ending direct sessions and probes), close the local stream, then join
// every task.
class attachRun {
 public:
  attachRun(const base::Context& ctx, const Config& cfg, mux::Stream& local,
            const AttachTimings& t)
      : ctx_(ctx), cfg_(cfg), local_(local), t_(t), done_(base::Context::WithCancel(ctx)) {}

  ~attachRun() {
    done_.Cancel();
    watch_.Reset();
    if (ctrl_.Session) (void)ctrl_.Session->Close();
    if (tr_) (void)tr_->Close();
    if (spliced_) (void)local_.Close();
    heartbeat_.Join();
    reader_.Join();
    if (dp_) dp_->stopPunches();
    watcher_.Join();
    splice_.Join();
  }

  base::Status run(const std::string& target, const std::string& peer_key) {
    if (!cfg_.NoDirect) prepareDirect();
    std::vector<std::string> candidates = clientCandidates(tr_.get());
    auto c = connect(ctx_, cfg_, tr_.get(), candidates);
    if (!c.ok()) return c.error();
    ctrl_ = std::move(*c);
    // The watch: an interrupt closes the session, so every read and write
    // on it stops waiting.
    watch_ = ctx_.OnDone([this] { (void)ctrl_.Session->Close(); });

    hb_ = ctrl_.Hello.HeartbeatSeconds > 0
              ? base::Duration(std::chrono::seconds(ctrl_.Hello.HeartbeatSeconds))
              : t_.DefaultHeartbeat;
    auto hbt = base::Thread::Start([this] { heartbeatTask(); });
    if (!hbt.ok()) return hbt.error();
    heartbeat_ = std::move(*hbt);
    auto rt = base::Thread::Start([this] { readerTask(); });
    if (!rt.ok()) return rt.error();
    reader_ = std::move(*rt);

    SendFunc send = [this](std::string_view type, const base::json::RawMessage* payload) {
      return this->send(type, payload);
    };
    st_ = openBestStream(ctx_, *ctrl_.Session, dp_.get(), send, target, peer_key, t_);
    if (!st_) return base::Errorf("open data stream: no path to {}", base::TerminalSafe(target));

    auto sp = base::Thread::Start([this] {
      netutil::Splice(local_, *st_);
      end_.spliceDone();
    });
    if (!sp.ok()) return sp.error();
    spliced_ = true;
    splice_ = std::move(*sp);
    return end_.wait(ctx_);
  }

 private:
  void prepareDirect() {
    auto tr = mux::NewPeerTransport("");
    if (!tr.ok()) return;
    tr_ = std::move(*tr);
    auto dp = newDirectPeer(cfg_, *tr_, t_.Punch);
    if (!dp.ok()) return;
    dp_ = std::move(*dp);
    auto w = base::Thread::Start([this] { dp_->watcher().Run(done_, *tr_); });
    if (w.ok()) watcher_ = std::move(*w);
  }

  base::Status send(std::string_view type, const base::json::RawMessage* payload) {
    std::lock_guard<std::mutex> l(send_mu_);
    return ctrl_.Codec->SendRaw(type, payload);
  }

  void heartbeatTask() {
    const base::json::RawMessage empty = rawPayload(proto::Heartbeat{});
    base::TimePoint next = base::Clock::now() + hb_;
    while (!done_.WaitUntil(next)) {
      if (base::Status st = send(proto::kTypeHeartbeat, &empty); !st.ok()) {
        end_.fail(st.error());
        return;
      }
      next += hb_;
    }
  }

  void readerTask() {
    for (;;) {
      (void)ctrl_.Stream->SetReadDeadline(base::Clock::now() + 3 * hb_);
      auto env = ctrl_.Codec->Recv();
      if (!env.ok()) {
        end_.fail(base::Wrapf(env.error(), "control stream: {}", env.error()));
        return;
      }
      if (env->Type == proto::kTypePunch && dp_) {
        proto::Punch p;
        if (env->Unmarshal(p).ok()) dp_->startPunch(done_, std::move(p));
      } else if (env->Type == proto::kTypeHeartbeat) {
        (void)send(proto::kTypeHeartbeatOK, nullptr);
      }
    }
  }

  const base::Context ctx_;
  const Config cfg_;
  mux::Stream& local_;
  const AttachTimings t_;
  // Ends with ctx_ or when the attach returns: stops the heartbeat, the
  // probe watcher and the punches.
  base::Context done_;

  std::unique_ptr<mux::PeerTransport> tr_;
  std::unique_ptr<directPeer> dp_;
  Control ctrl_;
  base::Context::Registration watch_;
  base::Duration hb_{};
  std::mutex send_mu_;
  ending end_;
  mux::StreamPtr st_;
  bool spliced_ = false;

  base::Thread heartbeat_, reader_, watcher_, splice_;
};

}  // namespace

base::Status Attach(const base::Context& ctx, const Config& cfg, const std::string& target,
                    mux::Stream& local, const AttachTimings& timings) {
  auto tg = names::ParseTarget(target);
  if (!tg.ok()) {
    return base::Wrapf(tg.error(), "invalid target {}: {}", base::Quote(target), tg.error());
  }
  attachRun r(ctx, cfg, local, timings);
  return r.run(target, tg->DaemonKey());
}

namespace {

// readChoice reads up to a newline, one byte at a time so nothing after it
// is consumed; text before the end of the input counts. Fails when ctx
// ends, or with the read error (end of input included) when nothing was
// read.
base::Result<std::string> readChoice(const base::Context& ctx, int fd) {
  constexpr size_t kMaxChoice = 4096;
  std::string line;
  auto wake_fd = ctx.WakeFd();
  if (!wake_fd.ok()) return wake_fd.error();
  auto fail = [&](base::Error e) -> base::Result<std::string> {
    if (line.empty()) return e;
    return line;
  };
  for (;;) {
    if (auto e = ctx.Err()) return *e;
    pollfd fds[2] = {{.fd = fd, .events = POLLIN, .revents = 0},
                     {.fd = *wake_fd, .events = POLLIN, .revents = 0}};
    int n = base::Poll(fds, *wake_fd >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(base::SysError("read /dev/stdin", errno));
    }
    if (auto e = ctx.Err()) return *e;
    if (fds[0].revents == 0) continue;
    char c;
    ssize_t r = ::read(fd, &c, 1);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(base::SysError("read /dev/stdin", errno));
    }
    if (r == 0) return fail(base::EndOfFile());
    if (c == '\n' || line.size() >= kMaxChoice) return line;
    line += c;
  }
}

}  // namespace

base::Result<std::string> pickWorkstation(const base::Context& ctx,
                                          const std::vector<proto::WorkstationRef>& ws,
                                          int in_fd, std::ostream& err) {
  if (ws.empty()) return base::Error("no workstations available for this client");
  std::string list = "Available workstations:\n";
  for (size_t i = 0; i < ws.size(); i++) {
    std::string state = "online";
    if (!ws[i].Online) {
      state = ws[i].State.empty() || ws[i].State == "active" ? "offline" : ws[i].State;
    }
    list += fmt::format("  {}) {}  ({})\n", i + 1, base::TerminalSafe(ws[i].Target),
                        base::TerminalSafe(state));
  }
  list += "select [1]: ";
  err << list << std::flush;
  auto line = readChoice(ctx, in_fd);
  if (!line.ok()) return line.error();
  std::string choice(base::TrimSpace(*line));
  size_t pick = 1;
  if (!choice.empty()) {
    size_t n = 0;
    auto [end, ec] = std::from_chars(choice.data(), choice.data() + choice.size(), n);
    if (ec != std::errc() || end != choice.data() + choice.size() || n < 1 || n > ws.size()) {
      return base::Errorf(base::ErrorKind::kInvalid, "invalid selection {}", base::Quote(choice));
    }
    pick = n;
  }
  const proto::WorkstationRef& w = ws[pick - 1];
  if (!w.Online) return base::Errorf("{} is offline", base::TerminalSafe(w.Target));
  return w.Target;
}

}  // namespace attach
