// attach: the control session kept for the whole attach, the choice of the
// data path, and the splice of the data stream with the local stream.
#include "attach/attach.h"
#include "internal.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ostream>

#include <fmt/format.h>

#include "attach/control.h"
#include "base/duration.h"
#include "base/guarded.h"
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
        auto st = mesh::OpenRelayStream(ctx, *s, target);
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
  auto st = mesh::OpenRelayStream(ctx, relay, target);
  if (!st.ok()) return nullptr;
  return std::move(*st);
}

namespace {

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
    if (ctrl_) ctrl_->Stop();
    if (ctrl_) (void)ctrl_->Session().Close();
    if (tr_) (void)tr_->Close();
    if (spliced_) (void)local_.Close();
    if (ctrl_) ctrl_->Close();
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

    const base::Duration hb =
        mesh::HeartbeatInterval(ctrl_->HelloOK().HeartbeatSeconds, t_.DefaultHeartbeat);
    BASE_RETURN_IF_ERROR(ctrl_->Start(hb, [this](const proto::Envelope& env) {
      if (env.Type == proto::kTypePunch && dp_) {
        proto::Punch p;
        if (env.Unmarshal(p).ok()) startPunch(std::move(p));
      }
    }));

    SendFunc send = [this](std::string_view type, const base::json::RawMessage* payload) {
      return ctrl_->Send(type, payload);
    };
    st_ = openBestStream(ctx_, ctrl_->Session(), dp_.get(), send, target, peer_key, t_);
    if (!st_) return base::Errorf("open data stream: no path to {}", base::TerminalSafe(target));

    auto sp = base::Thread::Start([this] {
      netutil::Splice(local_, *st_);
      splice_done_.Update([](bool& d) { d = true; });
    });
    if (!sp.ok()) return sp.error();
    spliced_ = true;
    splice_ = std::move(*sp);
    // The first of: the end of the splice, the session's first error, the
    // end of the context. An interrupt wins over the error it causes
    // itself (the watch closes the session under the reader).
    (void)splice_done_.Wait(ctrl_->Ended(), [](bool d) { return d; });
    if (auto e = ctrl_->Err(); e && !ctx_.Done()) return *e;
    return base::Ok();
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

  void startPunch(proto::Punch p) { dp_->startPunch(done_, std::move(p)); }

  const base::Context ctx_;
  const Config cfg_;
  mux::Stream& local_;
  const AttachTimings t_;
  // Ends with ctx_ or when the attach returns: stops the probe watcher and
  // the punches.
  base::Context done_;

  std::unique_ptr<mux::PeerTransport> tr_;
  std::unique_ptr<directPeer> dp_;
  std::unique_ptr<mesh::ControlSession> ctrl_;
  base::Guarded<bool> splice_done_{false};
  mux::StreamPtr st_;
  bool spliced_ = false;

  base::Thread watcher_, splice_;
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
