// netcheck: what works between this machine and the Console, and how a
// target would be reached: the Console's HTTP health, the control
// listener over QUIC and over TLS/TCP, a control session with its
// heartbeat round trip, this machine's host candidates and, for a target,
// its state in the Console's list and one punch trial as attach makes it.
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "attach/control.h"
#include "attach/direct.h"
#include "base/cli/flags.h"
#include "base/cli/tabwriter.h"
#include "base/duration.h"
#include "base/file.h"
#include "base/json/json.h"
#include "base/quote.h"
#include "base/termtext.h"
#include "base/thread.h"
#include "client/client.h"
#include "handlers.h"
#include "identity/identity.h"
#include "mesh/control_session.h"
#include "meshflags.h"
#include "mux/peer.h"
#include "mux/quic.h"
#include "mux/tcp.h"
#include "names/names.h"
#include "proto/proto.h"

namespace meldrunctl {

namespace {

using namespace std::chrono_literals;
using base::Clock;

// The time a direct path may take, as attach allows it.
constexpr base::Duration kDirectWait = 3500ms;
// Each step's own limit.
constexpr base::Duration kStepLimit = 5s;

// The probes of the punch trial at one address: a candidate the Console
// sent, or an address the peer's probes came from.
struct ProbeCount {
  std::string Addr;
  int64_t Sent = 0;
  int64_t Answered = 0;

  static constexpr auto JsonFields() {
    using namespace base::json;
    // The names given here are the keys of the JSON output, so changing one changes what readers
    // of -json see; the C++ members can be renamed freely.
    return Fields("ProbeCount", Field("addr", &ProbeCount::Addr), Field("sent", &ProbeCount::Sent),
                  Field("answered", &ProbeCount::Answered));
  }
};

// The outcome of a run, filled in step by step: cmdNetcheck sets the target and the HTTP result,
// checkTransports the QUIC and TCP members, checkSession the rest. Text from outside is passed
// through TerminalSafe before it is stored, because the output prints these members as they stand.
// An empty member mostly means that its step was not reached.
struct NetReport {
  std::string ConsoleHTTP;  // "ok (3ms)", the error, or "" when no Console URL is known
  bool QUICOK = false;
  std::string QUIC;  // "12ms" or why not
  bool TCPOK = false;
  std::string TCP;
  std::string Session;    // "quic (15ms)" / "tcp (..)" or the error
  std::string Heartbeat;  // round trip, or the error
  std::vector<std::string> HostCandidates;
  std::string Target;                       // the target as given
  std::string TargetState;                  // online | offline | <state> | not listed
  std::vector<std::string> PeerCandidates;  // what the Console's punch named
  std::vector<ProbeCount> Probes;           // per address: ours sent, the peer's received
  std::string Path;                         // "direct (120ms)" / "relay: <reason>"
  // Set once a control session is open. A handshake that succeeded in checkTransports does not set
  // it.
  bool Reachable = false;

  static constexpr auto JsonFields() {
    using namespace base::json;
    // Members marked kOmitEmpty belong to steps that may not run and vanish when empty. The
    // transport results, the session, the host candidates and console_reachable are written in
    // every report.
    return Fields("NetReport", Field("console_http", &NetReport::ConsoleHTTP, kOmitEmpty),
                  Field("quic_ok", &NetReport::QUICOK), Field("quic", &NetReport::QUIC),
                  Field("tcp_ok", &NetReport::TCPOK), Field("tcp", &NetReport::TCP),
                  Field("session", &NetReport::Session),
                  Field("heartbeat", &NetReport::Heartbeat, kOmitEmpty),
                  Field("host_candidates", &NetReport::HostCandidates),
                  Field("target", &NetReport::Target, kOmitEmpty),
                  Field("target_state", &NetReport::TargetState, kOmitEmpty),
                  Field("peer_candidates", &NetReport::PeerCandidates, kOmitEmpty),
                  Field("probes", &NetReport::Probes, kOmitEmpty),
                  Field("path", &NetReport::Path, kOmitEmpty),
                  Field("console_reachable", &NetReport::Reachable));
  }
};

// A time to the millisecond, or to the microsecond under one millisecond
// (loopback round trips).
std::string ms(base::Duration d) {
  // The unit is chosen before rounding: 12.4 ms becomes 12 ms, while 999.6 microseconds is still
  // under the limit and becomes 1000 microseconds.
  if (d < 1ms) return base::FormatDuration(std::chrono::round<std::chrono::microseconds>(d));
  return base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

// Why a dial of one transport failed, in a few words.
std::string whyNot(const base::Error& e, base::Duration budget) {
  if (e.Is(base::ErrorKind::kDeadlineExceeded) || e.Is(base::ErrorKind::kTimeout)) {
    return "no answer within " + ms(budget) + " (blocked?)";
  }
  // Tested before the general refusal, which would otherwise take an error that fits both and lose
  // the hint that ICMP reported it.
  if (e.message().find("(icmp)") != std::string::npos) return "refused (ICMP unreachable)";
  if (e.Is(base::ErrorKind::kRefused)) return "refused: " + base::TerminalSafe(e.message());
  return base::TerminalSafe(e.message());
}

// Online wins over whatever State says. When not online, an empty state or "active" reads as
// "offline", and another word, say "suspended", is shown itself.
std::string stateOf(const proto::WorkstationRef& w) {
  if (w.Online) return "online";
  if (w.State.empty() || w.State == "active") return "offline";
  return base::TerminalSafe(w.State);
}

// The text of a reply that is not the one asked for.
std::string unexpected(const proto::Envelope& env, std::string_view req) {
  if (env.Type == proto::kTypeError) {
    proto::Error e;
    // A payload that does not decode is replaced by an empty one, so no half-filled error is
    // printed.
    if (!env.Unmarshal(e).ok()) e = {};
    return fmt::format("console refused: {}: {}", base::TerminalSafe(e.Code),
                       base::TerminalSafe(e.Message));
  }
  return fmt::format("unexpected reply {} to {}", base::TerminalSafe(env.Type), req);
}

void checkTransports(const base::Context& ctx, const attach::Config& cfg,
                     const tlsutil::Config& tls, NetReport& r) {
  // A zero or negative QUIC limit in the configuration falls back to 5 seconds.
  const base::Duration budget = cfg.QUICTimeout > base::Duration::zero() ? cfg.QUICTimeout : 5s;
  // The two lambdas run at the same time without a lock. That holds because each writes its own
  // two members of r, and because the thread is joined before this function returns and the caller
  // reads them.
  auto quic = [&] {
    const auto t0 = Clock::now();
    auto s = mux::QUICDialer{tls}.Dial(base::Context::WithTimeout(ctx, budget), cfg.ControlAddr);
    if (s.ok()) {
      r.QUICOK = true;
      r.QUIC = "handshake " + ms(Clock::now() - t0);
      (void)(*s)->Close();
    } else {
      r.QUIC = whyNot(s.error(), budget);
    }
  };
  auto tcp = [&] {
    const auto t0 = Clock::now();
    auto s = mux::TCPDialer{tls}.Dial(base::Context::WithTimeout(ctx, 10s), cfg.ControlAddr);
    if (s.ok()) {
      r.TCPOK = true;
      r.TCP = "handshake " + ms(Clock::now() - t0);
      (void)(*s)->Close();
    } else {
      r.TCP = whyNot(s.error(), 10s);
    }
  };
  // Both at once: a blocked QUIC costs its budget only once.
  auto t = base::Thread::Start(quic);
  // Runs on this thread while QUIC runs on the other, so with limits of 5 and 10 seconds the wait
  // is about 10 seconds at worst, not 15.
  tcp();
  // When no thread could be started, QUIC is dialled here after TCP. Both results are still filled
  // in, at the cost of waiting for one after the other.
  if (t.ok()) {
    t->Join();
  } else {
    quic();
  }
}

// The session, heartbeat, list and punch trial over one control session
// from a peer transport, as attach opens it.
void checkSession(const base::Context& ctx, const attach::Config& cfg, const std::string& target,
                  NetReport& r) {
  // Having no peer transport does not end the check: the pointer stays null, connect is still
  // tried, and only the punch trial is given up. tr keeps the ownership.
  auto tr = mux::NewPeerTransport("");
  mux::PeerTransport* transport = tr.ok() ? tr->get() : nullptr;
  r.HostCandidates = attach::clientCandidates(transport);
  for (std::string& c : r.HostCandidates) c = base::TerminalSafe(c);
  // What a punch trial needs: the probe watcher on the transport, and the
  // pinned CA and the client certificate that check the peer.
  std::unique_ptr<mux::ProbeWatcher> watcher;
  // Declared outside the block below because the peer's TLS configuration is built from them much
  // later.
  tlsutil::CertPool pool;
  tlsutil::Certificate cert;
  if (transport != nullptr && !target.empty()) {
    auto pem = base::ReadFile(cfg.CAFile);
    auto pl = pem.ok() ? tlsutil::PoolFromPEM(*pem) : base::Result<tlsutil::CertPool>(pem.error());
    auto kp = identity::LoadOrCreateKey(cfg.StateDir);
    std::optional<tlsutil::Certificate> c = kp.ok() ? kp->TLSCertificate() : std::nullopt;
    // From here on a non-null watcher stands for the whole set: transport, CA pool, key and
    // certificate. If one of them is missing it stays null, and the trial is reported as not
    // attempted.
    if (pl.ok() && c) {
      pool = std::move(*pl);
      cert = std::move(*c);
      watcher = mux::NewProbeWatcher();
    }
  }
  // A child of ctx, so the watcher can be stopped at the end of this function without ending the
  // caller's context.
  base::Context done = base::Context::WithCancel(ctx);
  base::Thread watching;
  if (watcher) {
    auto w = base::Thread::Start([&] { watcher->Run(done, *transport); });
    if (w.ok()) watching = std::move(*w);
  }
  // Winds up on each return below. The order matters: the cancel tells the watcher to stop, the
  // transport is closed, and the join comes last because it waits; joined first, the thread would
  // not have been told to end. Since cleanup is declared before the control session and the direct
  // session, both of those are destroyed before the transport is closed.
  struct Cleanup {
    base::Context& done;
    mux::PeerTransport* tr;
    base::Thread& watching;
    ~Cleanup() {
      done.Cancel();
      if (tr != nullptr) (void)tr->Close();
      watching.Join();
    }
  } cleanup{done, transport, watching};

  const auto t0 = Clock::now();
  auto c = attach::connect(ctx, cfg, transport, r.HostCandidates);
  if (!c.ok()) {
    r.Session = base::TerminalSafe(c.error().message());
    return;
  }
  mesh::ControlSession& cs = **c;
  r.Reachable = true;
  // The session may have come up over either transport, so the name is taken from the network of
  // its remote address: "udp" means quic, and the rest is shown as tcp.
  r.Session = fmt::format("{} ({})", cs.Session().RemoteAddr().Network == "udp" ? "quic" : "tcp",
                          ms(Clock::now() - t0));
  auto hbraw = base::json::Encode(proto::Heartbeat{});
  if (!hbraw.ok()) return;
  const base::json::RawMessage hbpayload{std::move(*hbraw)};
  // Taken after the payload is encoded, so the time covers the request and its reply alone.
  const auto h0 = Clock::now();
  auto hb = cs.Request(proto::kTypeHeartbeat, &hbpayload, "heartbeat");
  if (!hb.ok()) {
    // A reply of another type is still an answer, often an error from the Console, so its text is
    // reported in place of a time.
    r.Heartbeat = base::TerminalSafe(hb.error().message());
  } else if (hb->Type != proto::kTypeHeartbeatOK) {
    r.Heartbeat = unexpected(*hb, proto::kTypeHeartbeat);
  } else {
    r.Heartbeat = "round trip " + ms(Clock::now() - h0);
  }
  // Without a target the report is complete here.
  if (target.empty()) return;

  auto env = cs.Request(proto::kTypeListWorkstations, nullptr, "workstation list");
  proto::WorkstationList list;
  if (!env.ok()) {
    r.TargetState = "list failed: " + base::TerminalSafe(env.error().message());
    return;
  }
  if (env->Type != proto::kTypeWorkstationList || !env->Unmarshal(list).ok()) {
    r.TargetState = "list failed: " + unexpected(*env, proto::kTypeListWorkstations);
    return;
  }
  auto tg = names::ParseTarget(target);
  // The list is searched for the target as typed, but the punch request names the daemon key.
  // cmdNetcheck has already refused a target that does not parse, so the fallback is a precaution.
  const std::string key = tg.ok() ? tg->DaemonKey() : target;
  r.TargetState = "not listed by the Console";
  bool online = false;
  // The loop does not stop at a match: if the list names the target twice, the last entry decides.
  for (const proto::WorkstationRef& w : list.Workstations) {
    if (w.Target == target) {
      r.TargetState = stateOf(w);
      online = w.Online;
    }
  }
  // A target that is offline or not listed is described by TargetState alone; Path stays empty and
  // its row is left out.
  if (!online) return;
  if (!watcher) {
    r.Path = "relay: no direct attempt (no peer transport)";
    return;
  }
  // The punch trial: ask, and act on the Console's first punch with the
  // probing and racing attach uses, noting what each candidate did.
  std::mutex mu;
  // Goes with mu, which guards punch, written by the session's callback, and cert_error, written
  // by the dials.
  std::condition_variable cv;
  std::optional<proto::Punch> punch;
  // The callback must be in place before the punch request is sent, or a quick answer could be
  // missed.
  auto started = cs.Start(mesh::HeartbeatInterval(cs.HelloOK().HeartbeatSeconds),
                          [&](const proto::Envelope& e) {
                            proto::Punch p;
                            if (e.Type != proto::kTypePunch || !e.Unmarshal(p).ok()) return;
                            std::lock_guard<std::mutex> l(mu);
                            // Keeps the first punch with the role "dial" and ignores later ones.
                            // The code after the wait reads punch without the lock, which works
                            // only because it is not changed once it is set.
                            if (!punch && p.Role == "dial") punch = std::move(p);
                            cv.notify_all();
                          });
  if (!started.ok()) {
    r.Path = "relay: " + base::TerminalSafe(started.error().message());
    return;
  }
  proto::PunchReq req;
  req.Peer = key;
  auto raw = base::json::Encode(req);
  if (!raw.ok()) return;
  const base::json::RawMessage payload{std::move(*raw)};
  const auto p0 = Clock::now();
  // One deadline covers the wait for the punch and the dialling together: if the punch arrives
  // after 500 ms, 3 seconds are left for the direct path. The result of the send below is not
  // looked at, since a request that was not sent shows up as a punch that does not come.
  const auto deadline = p0 + kDirectWait;
  (void)cs.Send(proto::kTypePunchReq, &payload);
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_until(l, deadline, [&] { return punch.has_value() || ctx.Done(); });
  }
  if (!punch) {
    r.Path = "relay: no punch from the Console";
    return;
  }
  for (const std::string& pc : punch->Candidates)
    r.PeerCandidates.push_back(base::TerminalSafe(pc));
  // The probes per address, and the last dial error.
  auto stats = std::make_shared<mux::PunchStats>();
  // Holds the last dial error of any sort, not just one about certificates; the text is searched
  // below to tell them apart.
  std::optional<std::string> cert_error;
  // The peer must present a certificate for the name the Console gave in the punch, checked
  // against the pinned CA.
  const tlsutil::Config ptls = tlsutil::PeerClientConfig(cert, pool, punch->Peer);
  mux::DialFunc dial = [&](const base::Context& dctx, const std::string& addr) {
    auto got = transport->Dial(dctx, addr, ptls);
    // Attempts that were cancelled or ran out of time are not recorded: they say only that the
    // attempt was cut short, and would overwrite an error that explains more.
    if (!got.ok() && !got.error().Is(base::ErrorKind::kCanceled) &&
        !got.error().Is(base::ErrorKind::kDeadlineExceeded)) {
      std::lock_guard<std::mutex> l(mu);
      cert_error = base::TerminalSafe(got.error().message());
    }
    return got;
  };
  const attach::PunchTimings t;
  // Derived from done, so the trial ends with the caller's context as well as at the deadline.
  base::Context pctx = base::Context::WithDeadline(done, deadline);
  mux::SessionPtr direct =
      mux::PunchDial(pctx, *transport, watcher.get(), punch->Nonce, punch->Candidates,
                     t.ProbeInterval, t.DialDelay, t.Stagger, t.Attempt, dial, stats);
  pctx.Cancel();
  // Counted from the punch request, so the time shown for a direct path includes the wait for the
  // Console.
  const auto took = Clock::now() - p0;
  bool answered = false;
  // The counts are copied for a successful trial too, so the report shows which addresses answered
  // even when the path is direct.
  for (const mux::PunchStats::Count& pc : stats->Snapshot()) {
    r.Probes.push_back({base::TerminalSafe(pc.Addr), pc.Sent, pc.Answered});
    answered = answered || pc.Answered > 0;
  }
  std::lock_guard<std::mutex> l(mu);
  // The reasons are tried in a fixed order. A certificate error comes first, as it says the most;
  // then silence from all addresses, which hides other dial errors; then such an error; and a
  // time-out is what remains. With 2 probes answered and the error "connection reset", the result
  // is "relay: dial failed (connection reset)".
  if (direct) {
    r.Path = "direct (" + ms(took) + ")";
    (void)direct->Close();
  } else if (cert_error && (cert_error->find("certificate") != std::string::npos ||
                            cert_error->find("peer is ") != std::string::npos)) {
    r.Path = "relay: certificate for another name (" + *cert_error + ")";
  } else if (!answered) {
    r.Path = "relay: no probe answered";
  } else if (cert_error) {
    r.Path = "relay: dial failed (" + *cert_error + ")";
  } else {
    r.Path = "relay: dial time-out";
  }
}

}  // namespace

// Problems with the flags, the target, the state directory or the certificates are returned as
// errors before the first network step. After that a failure is written into the report and the
// next step goes on, so one run shows as much as it can.
Status cmdNetcheck(Process& p, const Words& args) {
  base::cli::FlagSet fs("netcheck", p.err);
  ClientAttachFlags f;
  bool& as_json = fs.Bool("json", false, "emit one JSON object");
  auto words = positionalArgs(fs, &f, args);
  if (!words.ok()) return words.error();
  // Further positional words are ignored.
  const std::string target = words->empty() ? "" : (*words)[0];
  auto cfg = meshConfig(p, f);
  if (!cfg.ok()) return cfg.error();
  if (!target.empty()) {
    // Parsed here just to refuse a malformed target early; checkSession parses it again for the
    // daemon key.
    auto tg = names::ParseTarget(target);
    if (!tg.ok()) return tg.error();
  }
  auto kp = identity::LoadOrCreateKey(cfg->StateDir);
  if (!kp.ok()) return kp.error();
  auto cert = kp->TLSCertificate();
  if (!cert) {
    return base::Errorf(base::ErrorKind::kInvalid,
                        "no client certificate in {} \u2014 enroll first", cfg->StateDir);
  }
  auto tls = tlsutil::ClientConfig(cfg->CAFile, attach::serverName(*cfg));
  if (!tls.ok()) return tls.error();
  // Both dials of checkTransports share this configuration, so the client certificate has to be in
  // it before they start.
  tls->ClientCertificate = std::move(*cert);

  NetReport r;
  r.Target = base::TerminalSafe(target);
  // The HTTP address comes from the environment and not from -console, which names the control
  // listener. When the variable is unset the step is skipped and its row left out.
  if (const std::string url = p.getenv("QUORVEL_CONSOLE"); !url.empty()) {
    client::Client hc(url, "", std::chrono::duration_cast<std::chrono::milliseconds>(kStepLimit));
    const auto t0 = Clock::now();
    auto h = hc.Health();
    r.ConsoleHTTP = h.ok() ? fmt::format("{} ({})", base::TerminalSafe(*h), ms(Clock::now() - t0))
                           : base::TerminalSafe(h.error().message());
  }
  checkTransports(p.ctx, *cfg, *tls, r);
  checkSession(p.ctx, *cfg, target, r);
  // A cancelled run would show its steps as failures, so the context's error is returned and no
  // report is printed.
  if (auto e = p.ctx.Err()) return *e;

  if (as_json) {
    auto js = base::json::Encode(r);
    if (!js.ok()) return js.error();
    p.out << *js << "\n";
  } else {
    base::cli::TabWriter tw(p.out, {.min_width = 0, .padding = 2});
    auto row = [&](std::string_view k, const std::string& v) { tw.Print("{}\t{}\n", k, v); };
    if (!r.ConsoleHTTP.empty()) row("console http", r.ConsoleHTTP);
    row("quic", r.QUIC);
    row("tcp", r.TCP);
    row("session", r.Session);
    if (!r.Heartbeat.empty()) row("heartbeat", r.Heartbeat);
    row("host candidates",
        r.HostCandidates.empty() ? "none" : fmt::format("{}", fmt::join(r.HostCandidates, " ")));
    if (!r.Target.empty()) row("target", r.Target + ": " + r.TargetState);
    if (!r.PeerCandidates.empty())
      row("peer candidates", fmt::format("{}", fmt::join(r.PeerCandidates, " ")));
    // Tied to the candidates and not to the probes: "none" then says that a punch came but no
    // probe was counted, while a missing row says that no candidates were received.
    if (!r.PeerCandidates.empty()) {
      std::vector<std::string> per;
      for (const ProbeCount& c : r.Probes)
        per.push_back(fmt::format("{} sent {} answered {}", c.Addr, c.Sent, c.Answered));
      row("probes", per.empty() ? "none" : fmt::format("{}", fmt::join(per, "; ")));
    }
    if (!r.Path.empty()) row("path", r.Path);
    BASE_RETURN_IF_ERROR(tw.Flush());
  }
  // Comes after the report, so the details are printed even when the command fails. One working
  // handshake is enough for success, though the session was refused; a good HTTP answer alone is
  // not.
  if (!r.Reachable && !r.QUICOK && !r.TCPOK) return base::Errorf("console not reachable");
  return base::Ok();
}

}  // namespace meldrunctl
