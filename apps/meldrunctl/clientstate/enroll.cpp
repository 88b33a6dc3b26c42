// Enrolment: a join token and a fresh public key in, a client certificate
// out.
#include "clientstate/config.h"
#include "attach/control.h"
#include "identity/identity.h"

namespace attach {

base::Status Enroll(const base::Context& ctx, const Config& cfg, const std::string& token) {
  auto kp = identity::LoadOrCreateKey(cfg.StateDir);
  if (!kp.ok()) return kp.error();
  // No client certificate: the join token authenticates an enrolment.
  auto tls = tlsutil::ClientConfig(cfg.CAFile, serverName(cfg));
  if (!tls.ok()) return tls.error();
  auto sess = dial(ctx, cfg, *tls, nullptr);
  if (!sess.ok()) return sess.error();
  mux::SessionPtr session = std::move(*sess);
  auto reg = ctx.OnDone([&session] { (void)session->Close(); });

  auto cs = openControl(ctx, *session);
  if (!cs.ok()) {
    if (auto ce = ctx.Err()) return *ce;
    return cs.error();
  }
  auto pub = kp->PublicDER();
  if (!pub.ok()) return pub.error();
  (void)cs->Stream->SetDeadline(base::Clock::now() + dialLimit(cfg));
  proto::Hello hello;
  hello.Token = token;
  hello.Daemon = cfg.Name;
  hello.Kind = "client";
  hello.PubKey = std::move(*pub);
  if (base::Status st = cs->Codec->Send(proto::kTypeHello, hello); !st.ok()) {
    if (auto ce = ctx.Err()) return *ce;
    return st.error();
  }
  auto ok = recvHelloOK(*cs->Codec);
  if (!ok.ok()) {
    if (auto ce = ctx.Err()) return base::Wrapf(*ce, "hello reply: {}", *ce);
    return ok.error();
  }
  // The reply is in; the session has done its work.
  reg.Reset();
  cs->Codec.reset();
  cs->Stream.reset();
  (void)session->Close();

  if (ok->CertPEM.empty()) {
    return base::Error(
        "console did not issue a certificate (already enrolled? use a fresh join token)");
  }
  if (base::Status st = kp->SaveCert(cfg.StateDir, ok->CertPEM); !st.ok()) {
    return base::Wrapf(st.error(), "persist issued certificate: {}", st.error());
  }
  if (base::Status st = SaveSettings(cfg); !st.ok()) {
    return base::Wrapf(st.error(), "persist console settings: {}", st.error());
  }
  return base::Ok();
}

}  // namespace attach
