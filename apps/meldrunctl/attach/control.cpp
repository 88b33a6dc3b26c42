// The control session: dial, hello, one-shot requests, data streams.
#include "attach/control.h"

#include <unistd.h>

#include <cstdlib>

#include "base/termtext.h"
#include "identity/identity.h"
#include "mux/auto.h"
#include "proto/stream.h"

namespace attach {

using base::Error;
using base::Errorf;
using base::Status;
using base::TerminalSafe;

// Opens a session to the console with a client certificate and runs requests and data streams over
// it. connect loads the local key, dials, opens the control stream and trades hello for hello_ok;
// the Control it returns keeps session, stream and codec together. One-shot requests go through
// exchange, which connects anew for each of them, while openOn adds a data stream to a session the
// caller already holds. During connect and exchange, a context that ends closes the session, which
// wakes blocked reads and writes.
base::Duration dialLimit(const Config& cfg) {
  return cfg.DialTimeout > base::Duration::zero() ? cfg.DialTimeout : dialTimeout;
}

base::Result<mux::SessionPtr> dial(const base::Context& ctx, const Config& cfg,
                                   const tlsutil::Config& tls, mux::PeerTransport* transport) {
  // The time limit covers the dial alone: dctx is cancelled as soon as Dial returns, on success
  // too, while ctx stays live for the steps that follow.
  base::Context dctx = base::Context::WithTimeout(ctx, dialLimit(cfg));
  mux::AutoDialer d{.TLS = tls, .Transport = transport, .QUICTimeout = cfg.QUICTimeout};
  auto s = d.Dial(dctx, cfg.ControlAddr);
  dctx.Cancel();
  return s;
}

base::Result<ControlStream> openControl(const base::Context& ctx, mux::Session& session) {
  auto st = session.OpenStream(ctx);
  if (!st.ok()) return base::Wrapf(st.error(), "open control stream: {}", st.error());
  ControlStream cs;
  cs.Stream = std::move(*st);
  // The codec is built on the stream that cs.Stream now holds, so it is made after the move, and
  // the two must be handed on together.
  cs.Codec = std::make_unique<proto::Codec>(*cs.Stream);
  return cs;
}

base::Result<proto::HelloOK> checkHelloReply(const proto::Envelope& env) {
  if (env.Type == proto::kTypeError) {
    proto::Error e;
    // A payload that does not decode resets e, so a half-filled record is not shown; the refusal
    // is still reported, with empty code and message.
    if (!env.Unmarshal(e).ok()) e = {};
    return Errorf(base::ErrorKind::kRefused, "console rejected session: {}: {}",
                  TerminalSafe(e.Code), TerminalSafe(e.Message));
  }
  if (env.Type == proto::kTypeHelloOK) {
    proto::HelloOK ok;
    if (env.Unmarshal(ok).ok()) return ok;
  }
  // Reached by a hello_ok that fails to decode as well as by a foreign type, so the message can
  // read "unexpected reply hello_ok to hello".
  return Errorf("unexpected reply {} to hello", TerminalSafe(env.Type));
}

base::Result<proto::HelloOK> recvHelloOK(proto::Codec& codec) {
  auto env = codec.Recv();
  if (!env.ok()) return base::Wrapf(env.error(), "hello reply: {}", env.error());
  return checkHelloReply(*env);
}

namespace {

// The error of a blocking step that failed while ctx ended: the session was
// closed under it, so report why instead of the closed stream.
Error Because(const base::Context& ctx, const Error& err) {
  if (auto ce = ctx.Err(); ce && !err.Is(base::ErrorKind::kCanceled) &&
                           !err.Is(base::ErrorKind::kDeadlineExceeded)) {
    return *ce;
  }
  return err;
}

// CloseOnDone closes the session when ctx ends, so reads and writes on its
// streams stop waiting; the registration ends with the object.
class CloseOnDone {
 public:
  CloseOnDone(const base::Context& ctx, mux::Session& s)
      : reg_(ctx.OnDone([&s] { (void)s.Close(); })) {}

 private:
  base::Context::Registration reg_;
};

}  // namespace

// Key, certificate and CA file are checked before dialing, and a problem with one of them ends the
// call there. From the hello on, one stream deadline of dialLimit bounds both sending it and
// waiting for the reply; the dial before it has its own limit of the same length.
base::Result<Control> connect(const base::Context& ctx, const Config& cfg,
                              mux::PeerTransport* transport,
                              const std::vector<std::string>& candidates) {
  auto kp = identity::LoadOrCreateKey(cfg.StateDir);
  if (!kp.ok()) return kp.error();
  auto cert = kp->TLSCertificate();
  if (!cert) {
    return Errorf(base::ErrorKind::kInvalid, "no client certificate in {} \u2014 enroll first",
                  cfg.StateDir);
  }
  auto tls = tlsutil::ClientConfig(cfg.CAFile, serverName(cfg));
  if (!tls.ok()) return tls.error();
  tls->ClientCertificate = std::move(*cert);

  auto sess = dial(ctx, cfg, *tls, transport);
  if (!sess.ok()) return sess.error();
  Control c;
  c.Session = std::move(*sess);
  // Declared after c, so the guard goes first on return: ctx can close the session during the
  // handshake, but no longer once the caller has it.
  CloseOnDone guard(ctx, *c.Session);

  auto cs = openControl(ctx, *c.Session);
  if (!cs.ok()) return Because(ctx, cs.error());
  c.Stream = std::move(cs->Stream);
  c.Codec = std::move(cs->Codec);

  (void)c.Stream->SetDeadline(base::Clock::now() + dialLimit(cfg));
  proto::Hello hello;
  hello.Daemon = cfg.Name;
  hello.Kind = "client";
  hello.Candidates = candidates;
  if (Status st = c.Codec->Send(proto::kTypeHello, hello); !st.ok()) {
    return Because(ctx, st.error());
  }
  auto ok = recvHelloOK(*c.Codec);
  if (!ok.ok()) {
    // With ctx ended, its error replaces whatever Recv reported, because the guard closes the
    // session under the read. A cancelled ctx gives "hello reply: context canceled".
    if (auto ce = ctx.Err()) return base::Wrapf(*ce, "hello reply: {}", *ce);
    return ok.error();
  }
  (void)c.Stream->SetDeadline(base::TimePoint{});
  // The deadline is lifted by now, otherwise the handshake limit would cut off later use of the
  // same stream.
  c.Hello = std::move(*ok);
  return c;
}

// An error envelope becomes kRefused, the wanted type succeeds, and anything else is unexpected.
// Without fill the payload is not looked at, so revoke_daemon_ok carrying "[]" still counts as
// success; with fill, its status is the result.
Status checkReply(const proto::Envelope& env, std::string_view req_type,
                  std::string_view reply_type, const FillReply& fill) {
  if (env.Type == proto::kTypeError) {
    proto::Error e;
    if (!env.Unmarshal(e).ok()) e = {};
    return Errorf(base::ErrorKind::kRefused, "console refused: {}: {}", TerminalSafe(e.Code),
                  TerminalSafe(e.Message));
  }
  if (env.Type == reply_type) return fill ? fill(env) : base::Ok();
  return Errorf("unexpected reply {} to {}", TerminalSafe(env.Type), req_type);
}

base::Result<std::vector<proto::WorkstationRef>> checkListReply(const proto::Envelope& env) {
  if (env.Type != proto::kTypeWorkstationList) {
    return Errorf("unexpected reply {} to list_workstations", TerminalSafe(env.Type));
  }
  proto::WorkstationList list;
  BASE_RETURN_IF_ERROR(env.Unmarshal(list));
  return std::move(list.Workstations);
}

namespace {

using Interpret = std::function<Status(base::Result<proto::Envelope>)>;

// exchange sends one request on a fresh control session and hands the
// reply, or the error of reading it, to interpret.
Status exchange(const base::Context& ctx, const Config& cfg, std::string_view req_type,
                const base::json::RawMessage* payload, const Interpret& interpret) {
  auto c = connect(ctx, cfg, nullptr, {});
  if (!c.ok()) return c.error();
  // The guard inside connect is gone by now, so the request needs its own; the deadline set next
  // covers sending and the reply together.
  CloseOnDone guard(ctx, *c->Session);
  (void)c->Stream->SetDeadline(base::Clock::now() + dialLimit(cfg));
  if (Status st = c->Codec->SendRaw(req_type, payload); !st.ok()) return Because(ctx, st.error());
  auto env = c->Codec->Recv();
  if (!env.ok()) {
    // The context's error is passed on rather than returned, so that interpret can put its own
    // prefix before it, as roundTrip does with the request type.
    if (auto ce = ctx.Err()) return interpret(*ce);
  }
  return interpret(std::move(env));
}

// Callers encode before they call roundTrip, so a payload that cannot be encoded costs no
// connection.
template <typename P>
base::Result<base::json::RawMessage> Raw(const P& payload) {
  auto text = base::json::Encode(payload);
  if (!text.ok()) return text.error();
  return base::json::RawMessage{std::move(*text)};
}

}  // namespace

Status roundTrip(const base::Context& ctx, const Config& cfg, std::string_view req_type,
                 const base::json::RawMessage* payload, std::string_view reply_type,
                 const FillReply& fill) {
  return exchange(ctx, cfg, req_type, payload, [&](base::Result<proto::Envelope> env) -> Status {
    if (!env.ok()) return base::Wrapf(env.error(), "{}: {}", req_type, env.error());
    return checkReply(*env, req_type, reply_type, fill);
  });
}

base::Result<std::vector<proto::WorkstationRef>> ListWorkstations(const base::Context& ctx,
                                                                  const Config& cfg) {
  std::vector<proto::WorkstationRef> out;
  Status st = exchange(ctx, cfg, proto::kTypeListWorkstations, nullptr,
                       [&](base::Result<proto::Envelope> env) -> Status {
                         if (!env.ok()) {
                           return base::Wrapf(env.error(), "workstation list: {}", env.error());
                         }
                         auto list = checkListReply(*env);
                         if (!list.ok()) return list.error();
                         out = std::move(*list);
                         return base::Ok();
                       });
  if (!st.ok()) return st.error();
  return out;
}

base::Result<JoinToken> MintJoinToken(const base::Context& ctx, const Config& cfg,
                                      const std::string& workstation, base::Duration lifetime) {
  proto::MintJoinToken req;
  req.Workstation = workstation;
  // Whole seconds, the fraction dropped; under one second nothing is sent.
  req.TTLSeconds = std::chrono::duration_cast<std::chrono::seconds>(lifetime).count();
  // By now 90 min has become TTLSeconds 5400, and 1.9 s would have become 1.
  auto raw = Raw(req);
  if (!raw.ok()) return raw.error();
  proto::JoinTokenOK ok;
  Status st = roundTrip(ctx, cfg, proto::kTypeMintJoinToken, &*raw, proto::kTypeJoinTokenOK,
                        [&](const proto::Envelope& env) { return env.Unmarshal(ok); });
  if (!st.ok()) return st.error();
  return JoinToken{.Token = std::move(ok.Token), .Daemon = std::move(ok.Daemon)};
}

// The null fill means the reply's type alone decides success; RevokeDaemon works the same way.
Status SetWorkstationColor(const base::Context& ctx, const Config& cfg, const std::string& daemon,
                           const std::string& color) {
  proto::SetWorkstationColor req;
  req.Daemon = daemon;
  req.Color = color;
  auto raw = Raw(req);
  if (!raw.ok()) return raw.error();
  return roundTrip(ctx, cfg, proto::kTypeSetWorkstationColor, &*raw,
                   proto::kTypeWorkstationColorOK, nullptr);
}

Status RevokeDaemon(const base::Context& ctx, const Config& cfg, const std::string& daemon) {
  proto::RevokeDaemon req;
  req.Daemon = daemon;
  auto raw = Raw(req);
  if (!raw.ok()) return raw.error();
  return roundTrip(ctx, cfg, proto::kTypeRevokeDaemon, &*raw, proto::kTypeRevokeDaemonOK,
                   nullptr);
}

// The time limit is the fixed dialTimeout, as no Config is passed, and it applies to opening the
// stream. The header must be the first thing written: it names the target, and the caller's own
// bytes follow it on the same stream. A stream whose header fails is closed, not returned.
base::Result<mux::StreamPtr> openOn(const base::Context& ctx, mux::Session& session,
                                    const std::string& target) {
  base::Context octx = base::Context::WithTimeout(ctx, dialTimeout);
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

// Set but empty counts as off; any other value, "0" included, turns it on.
bool debugEnabled() {
  const char* v = std::getenv("MELDRUN_DEBUG");
  return v != nullptr && *v != '\0';
}

void debugWrite(std::string_view line) {
  std::string s = "[meldrunctl] ";
  s += line;
  s += '\n';
  // One write, so lines of several threads never interleave.
  std::string_view rest = s;
  while (!rest.empty()) {
    ssize_t n = ::write(2, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace attach
