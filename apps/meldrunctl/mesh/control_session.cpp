// The control session: dial, hello, requests, the heartbeat and the reader.
#include "mesh/control_session.h"

#include <time.h>

#include <algorithm>
#include <utility>

#include "addr_watch.h"
#include "base/termtext.h"
#include "internal.h"
#include "mux/auto.h"
#include "proto/stream.h"

namespace mesh {

using base::Errorf;
using base::Status;
using base::TerminalSafe;

base::Duration HeartbeatInterval(int64_t seconds, base::Duration fallback) {
  constexpr int64_t kMaxHeartbeatSeconds = 365 * 24 * 3600;
  if (seconds <= 0) return fallback;
  return std::chrono::seconds(std::min(seconds, kMaxHeartbeatSeconds));
}

base::Result<mux::SessionPtr> Dial(const base::Context& ctx, const Endpoint& ep) {
  base::Context dctx = base::Context::WithTimeout(ctx, ep.DialLimit());
  mux::AutoDialer d{.TLS = ep.TLS, .Transport = ep.Transport, .QUICTimeout = ep.QUICTimeout};
  auto s = d.Dial(dctx, ep.Addr);
  dctx.Cancel();
  return s;
}

base::Result<proto::HelloOK> CheckHelloReply(const proto::Envelope& env) {
  if (env.Type == proto::kTypeError) {
    proto::Error e;
    if (!env.Unmarshal(e).ok()) e = {};
    return Errorf(base::ErrorKind::kRefused, "console rejected session: {}: {}",
                  TerminalSafe(e.Code), TerminalSafe(e.Message));
  }
  if (env.Type == proto::kTypeHelloOK) {
    proto::HelloOK ok;
    if (env.Unmarshal(ok).ok()) return ok;
  }
  return Errorf("unexpected reply {} to hello", TerminalSafe(env.Type));
}

base::Result<mux::StreamPtr> OpenRelayStream(const base::Context& ctx, mux::Session& session,
                                             const std::string& target) {
  base::Context octx = base::Context::WithTimeout(ctx, kDialTimeout);
  auto st = session.OpenStream(octx);
  octx.Cancel();
  if (!st.ok()) return st.error();
  mux::StreamPtr s = std::move(*st);
  proto::OpenStream header;
  header.Target = target;
  if (Status h = proto::WriteHeader(*s, proto::kTypeOpenStream, header); !h.ok()) {
    (void)s->Close();
    return h.error();
  }
  return s;
}

ControlSession::ControlSession(const base::Context& ctx, mux::SessionPtr session,
                               base::Duration limit)
    : ctx_(ctx),
      limit_(limit),
      ended_(base::Context::WithCancel(ctx)),
      session_(std::move(session)),
      watch_(ctx.OnDone([this] { (void)session_->Close(); })),
      wake_on_end_(ended_.OnDone([this] { wake_.Update([](wake_state& w) { w.ended = true; }); })) {
}

ControlSession::~ControlSession() {
  Close();
}

base::Result<std::unique_ptr<ControlSession>> ControlSession::Open(const base::Context& ctx,
                                                                   const Endpoint& ep,
                                                                   const proto::Hello& hello) {
  auto s = Dial(ctx, ep);
  if (!s.ok()) return s.error();
  return Hello(ctx, std::move(*s), hello, ep.DialLimit());
}

base::Result<std::unique_ptr<ControlSession>> ControlSession::Hello(const base::Context& ctx,
                                                                    mux::SessionPtr session,
                                                                    const proto::Hello& hello,
                                                                    base::Duration limit) {
  std::unique_ptr<ControlSession> cs(new ControlSession(ctx, std::move(session), limit));
  if (Status st = cs->hello(hello); !st.ok()) return st.error();
  return cs;
}

Status ControlSession::hello(const proto::Hello& hello) {
  auto st = session_->OpenStream(ctx_);
  if (!st.ok()) {
    return base::CauseOf(ctx_, base::Wrapf(st.error(), "open control stream: {}", st.error()));
  }
  stream_ = std::move(*st);
  codec_ = std::make_unique<proto::Codec>(*stream_);

  (void)stream_->SetDeadline(base::Clock::now() + limit_);
  if (Status s = codec_->Send(proto::kTypeHello, hello); !s.ok()) {
    return base::CauseOf(ctx_, s.error());
  }
  auto env = codec_->Recv();
  if (!env.ok()) {
    base::Error cause = env.error();
    if (auto ce = ctx_.Err()) cause = *ce;
    return base::Wrapf(cause, "hello reply: {}", cause);
  }
  auto ok = CheckHelloReply(*env);
  if (!ok.ok()) {
    if (auto ce = ctx_.Err()) return base::Wrapf(*ce, "hello reply: {}", *ce);
    return ok.error();
  }
  (void)stream_->SetDeadline(base::TimePoint{});
  hello_ok_ = std::move(*ok);
  return base::Ok();
}

base::Result<proto::Envelope> ControlSession::Request(std::string_view type,
                                                      const base::json::RawMessage* payload,
                                                      std::string_view what) {
  (void)stream_->SetDeadline(base::Clock::now() + limit_);
  if (Status st = Send(type, payload); !st.ok()) return base::CauseOf(ctx_, st.error());
  auto env = codec_->Recv();
  if (!env.ok()) {
    base::Error cause = env.error();
    if (auto ce = ctx_.Err()) cause = *ce;
    return base::Wrapf(cause, "{}: {}", what, cause);
  }
  return env;
}

Status ControlSession::Send(std::string_view type, const base::json::RawMessage* payload) {
  std::lock_guard<std::mutex> l(send_mu_);
  return codec_->SendRaw(type, payload);
}

Status ControlSession::Start(base::Duration interval, OnMessage on_message) {
  on_message_ = std::move(on_message);
  last_rx_ = base::Clock::now().time_since_epoch().count();
  (void)stream_->SetDeadline(base::TimePoint{});
  auto hb = base::Thread::Start([this, interval] { heartbeatTask(interval); });
  if (!hb.ok()) return hb.error();
  heartbeat_ = std::move(*hb);
  auto rd = base::Thread::Start([this, interval] { readerTask(interval); });
  if (!rd.ok()) return rd.error();
  reader_ = std::move(*rd);
  // Without a watch (another platform, or no descriptors left) the silence
  // rule alone judges the peer.
  addr_watch_ = AddrWatch::Start(AddrOfHostPort(stream_->LocalAddr().String), [this] {
    wake_.Update([](wake_state& w) { w.addr_gone = true; });
  });
  return base::Ok();
}

base::Result<mux::StreamPtr> ControlSession::OpenStream(const base::Context& ctx,
                                                        const std::string& target) {
  return OpenRelayStream(ctx, *session_, target);
}

void ControlSession::fail(base::Error e) {
  first_.Update([&](std::optional<base::Error>& first) {
    if (!first) first = std::move(e);
  });
  ended_.Cancel();
}

std::optional<base::Error> ControlSession::Err() const {
  return first_.With([](const std::optional<base::Error>& e) { return e; });
}

namespace {

// A check sent after this process was stopped or the machine slept must be
// answered within this long.
constexpr base::Duration kLivenessProbe = std::chrono::seconds(3);

// SleptFor is how far the boot-time clock ran ahead of the monotonic one
// (which stands still while the machine sleeps), where the platform has
// both; zero elsewhere.
base::Duration SleptFor() {
#ifdef CLOCK_BOOTTIME
  struct timespec boot, mono;
  if (clock_gettime(CLOCK_BOOTTIME, &boot) != 0 || clock_gettime(CLOCK_MONOTONIC, &mono) != 0) {
    return base::Duration::zero();
  }
  return std::chrono::seconds(boot.tv_sec - mono.tv_sec) +
         std::chrono::nanoseconds(boot.tv_nsec - mono.tv_nsec);
#else
  return base::Duration::zero();
#endif
}

}  // namespace

// The peer is judged by the checks it leaves unanswered: the session ends
// when nothing arrived for three intervals in which heartbeats went out. A
// wake-up more than an interval late (this process was stopped, or the
// machine slept) says nothing about the peer: a heartbeat goes out at once
// and must be answered within kLivenessProbe. Ending it, the task sets the
// reader's deadline to now, so the reader ends with "control stream: i/o
// timeout".
void ControlSession::heartbeatTask(base::Duration every) {
  const base::json::RawMessage empty{"{}"};
  const auto rx_time = [this] {
    return base::TimePoint(base::TimePoint::duration(last_rx_.load()));
  };
  auto dead = [this] { (void)stream_->SetReadDeadline(base::Clock::now()); };
  base::TimePoint next = base::Clock::now() + every;
  base::TimePoint rx = rx_time();
  int unanswered = 0;             // heartbeats sent since rx
  base::TimePoint probe_until{};  // the check after a late wake-up, answered by then
  base::Duration slept = SleptFor();
  for (;;) {
    base::TimePoint wake = next;
    if (probe_until != base::TimePoint{}) wake = std::min(wake, probe_until);
    (void)wake_.WaitUntil(wake, [](const wake_state& w) { return w.addr_gone || w.ended; });
    if (ended_.Done()) return;
    const bool addr_gone =
        wake_.With([](wake_state& w) { return std::exchange(w.addr_gone, false); });
    const base::TimePoint now = base::Clock::now();
    if (rx_time() != rx) {
      rx = rx_time();
      unanswered = 0;
      probe_until = base::TimePoint{};
    }
    if (probe_until != base::TimePoint{} && now >= probe_until) {
      dead();
      return;
    }
    if (addr_gone) {
      // The address this connection used went away: the peer must answer
      // a check now.
      if (probe_until == base::TimePoint{}) probe_until = now + kLivenessProbe;
      if (Status st = Send(proto::kTypeHeartbeat, &empty); !st.ok()) {
        fail(st.error());
        return;
      }
      unanswered++;
      continue;
    }
    if (now < next) continue;
    const base::Duration now_slept = SleptFor();
    const bool late = now - next > every || now_slept - slept > every;
    slept = now_slept;
    next += every;
    // Behind by more than an interval: the next one an interval from now,
    // no burst to catch up.
    if (next < now) next = now + every;
    if (late) {
      unanswered = 0;
      probe_until = now + kLivenessProbe;
    } else if (probe_until == base::TimePoint{} && unanswered >= 2 && now - rx >= 3 * every) {
      dead();
      return;
    }
    if (Status st = Send(proto::kTypeHeartbeat, &empty); !st.ok()) {
      fail(st.error());
      return;
    }
    unanswered++;
  }
}

void ControlSession::readerTask(base::Duration) {
  for (;;) {
    auto env = codec_->Recv();
    if (!env.ok()) {
      fail(base::Wrapf(env.error(), "control stream: {}", env.error()));
      return;
    }
    last_rx_ = base::Clock::now().time_since_epoch().count();
    if (env->Type == proto::kTypeHeartbeat) {
      (void)Send(proto::kTypeHeartbeatOK, nullptr);
    } else if (on_message_) {
      on_message_(*env);
    }
  }
}

void ControlSession::Stop() {
  ended_.Cancel();
}

void ControlSession::Close() {
  ended_.Cancel();
  addr_watch_.reset();
  watch_.Reset();
  if (session_) (void)session_->Close();
  heartbeat_.Join();
  reader_.Join();
}

}  // namespace mesh
