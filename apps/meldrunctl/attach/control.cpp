// The client's control session and the one-shot requests.
#include "attach/control.h"

#include <unistd.h>

#include <cstdlib>

#include "base/termtext.h"
#include "identity/identity.h"
#include "internal.h"

namespace attach {

using base::Error;
using base::Errorf;
using base::Status;
using base::TerminalSafe;

base::Duration dialLimit(const Config& cfg) {
  return cfg.DialTimeout > base::Duration::zero() ? cfg.DialTimeout : mesh::kDialTimeout;
}

base::Result<std::unique_ptr<mesh::ControlSession>> connect(
    const base::Context& ctx, const Config& cfg, mux::PeerTransport* transport,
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

  proto::Hello hello;
  hello.Daemon = cfg.Name;
  hello.Kind = "client";
  hello.Candidates = candidates;
  return mesh::ControlSession::Open(ctx,
                                    mesh::Endpoint{.Addr = cfg.ControlAddr,
                                                   .TLS = std::move(*tls),
                                                   .Transport = transport,
                                                   .DialTimeout = dialLimit(cfg),
                                                   .QUICTimeout = cfg.QUICTimeout},
                                    hello);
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
// reply, or the error of reading it ("<what>: <cause>"), to interpret.
Status exchange(const base::Context& ctx, const Config& cfg, std::string_view req_type,
                const base::json::RawMessage* payload, std::string_view what,
                const Interpret& interpret) {
  auto c = connect(ctx, cfg, nullptr, {});
  if (!c.ok()) return c.error();
  return interpret((*c)->Request(req_type, payload, what));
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
  return exchange(ctx, cfg, req_type, payload, req_type,
                  [&](base::Result<proto::Envelope> env) -> Status {
                    if (!env.ok()) return env.error();
                    return checkReply(*env, req_type, reply_type, fill);
                  });
}

base::Result<std::vector<proto::WorkstationRef>> ListWorkstations(const base::Context& ctx,
                                                                  const Config& cfg) {
  std::vector<proto::WorkstationRef> out;
  Status st = exchange(ctx, cfg, proto::kTypeListWorkstations, nullptr, "workstation list",
                       [&](base::Result<proto::Envelope> env) -> Status {
                         if (!env.ok()) return env.error();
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

Status SetWorkstationColor(const base::Context& ctx, const Config& cfg, const std::string& daemon,
                           const std::string& color) {
  proto::SetWorkstationColor req;
  req.Daemon = daemon;
  req.Color = color;
  auto raw = Raw(req);
  if (!raw.ok()) return raw.error();
  return roundTrip(ctx, cfg, proto::kTypeSetWorkstationColor, &*raw, proto::kTypeWorkstationColorOK,
                   nullptr);
}

Status RevokeDaemon(const base::Context& ctx, const Config& cfg, const std::string& daemon) {
  proto::RevokeDaemon req;
  req.Daemon = daemon;
  auto raw = Raw(req);
  if (!raw.ok()) return raw.error();
  return roundTrip(ctx, cfg, proto::kTypeRevokeDaemon, &*raw, proto::kTypeRevokeDaemonOK, nullptr);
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
