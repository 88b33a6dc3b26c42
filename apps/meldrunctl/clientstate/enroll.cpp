// Enrolment: a join token and a fresh public key in, a client certificate
// out.
#include "clientstate/config.h"
#include "mesh/control_session.h"
#include "identity/identity.h"

namespace attach {

base::Status Enroll(const base::Context& ctx, const Config& cfg, const std::string& token) {
  auto kp = identity::LoadOrCreateKey(cfg.StateDir);
  if (!kp.ok()) return kp.error();
  // No client certificate: the join token authenticates an enrolment.
  auto tls = tlsutil::ClientConfig(cfg.CAFile, serverName(cfg));
  if (!tls.ok()) return tls.error();
  auto pub = kp->PublicDER();
  if (!pub.ok()) return pub.error();
  proto::Hello hello;
  hello.Token = token;
  hello.Daemon = cfg.Name;
  hello.Kind = "client";
  hello.PubKey = std::move(*pub);
  const base::Duration limit =
      cfg.DialTimeout > base::Duration::zero() ? cfg.DialTimeout : mesh::kDialTimeout;
  auto cs = mesh::ControlSession::Open(ctx,
                                       mesh::Endpoint{.Addr = cfg.ControlAddr,
                                                      .TLS = std::move(*tls),
                                                      .Transport = nullptr,
                                                      .DialTimeout = limit,
                                                      .QUICTimeout = cfg.QUICTimeout},
                                       hello);
  if (!cs.ok()) return cs.error();
  const proto::HelloOK ok = (*cs)->HelloOK();
  // The reply is in; the session has done its work.
  cs->reset();

  if (ok.CertPEM.empty()) {
    return base::Error(
        "console did not issue a certificate (already enrolled? use a fresh join token)");
  }
  if (base::Status st = kp->SaveCert(cfg.StateDir, ok.CertPEM); !st.ok()) {
    return base::Wrapf(st.error(), "persist issued certificate: {}", st.error());
  }
  if (base::Status st = SaveSettings(cfg); !st.ok()) {
    return base::Wrapf(st.error(), "persist console settings: {}", st.error());
  }
  return base::Ok();
}

}  // namespace attach
