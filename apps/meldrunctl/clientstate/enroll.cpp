// Enrolment: a join token and a fresh public key in, a client certificate
// out.
#include "base/file.h"
#include "clientstate/config.h"
#include "identity/identity.h"
#include "mesh/control_session.h"

namespace attach {

namespace {

// enroll says hello with the token and keeps what the Console issued.
// given_ca is the pinned CA's text, or null to read it from cfg.CAFile.
base::Status enroll(const base::Context& ctx, const Config& cfg, const std::string& token,
                    const std::string_view* given_ca) {
  auto kp = identity::LoadOrCreateKey(cfg.StateDir);
  if (!kp.ok()) return kp.error();
  // The CA is read once: the copy kept in the state directory is the one
  // the session was checked against.
  std::string ca_pem;
  if (given_ca != nullptr) {
    ca_pem = std::string(*given_ca);
  } else {
    auto read = base::ReadFile(cfg.CAFile);
    if (!read.ok()) return base::Wrapf(read.error(), "tlsutil: read ca file: {}", read.error());
    ca_pem = std::move(read).value();
  }
  auto pool = tlsutil::PoolFromPEM(ca_pem);
  if (!pool.ok()) return pool.error();
  // No client certificate: the join token authenticates an enrolment.
  tlsutil::Config tls;
  tls.Roots = *pool;
  tls.ServerName = serverName(cfg);
  tls.MinVersion = tlsutil::Version::kTLS13;
  auto pub = kp->PublicDER();
  if (!pub.ok()) return pub.error();
  proto::Hello hello;
  hello.Token = token;
  hello.Daemon = cfg.Name;
  hello.Kind = "client";
  hello.PubKey = *pub;
  const base::Duration limit =
      cfg.DialTimeout > base::Duration::zero() ? cfg.DialTimeout : mesh::kDialTimeout;
  auto cs = mesh::ControlSession::Open(ctx,
                                       mesh::Endpoint{.Addr = cfg.ControlAddr,
                                                      .TLS = std::move(tls),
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
  // A certificate that could never open a session must not replace one
  // that does.
  if (base::Status st = tlsutil::VerifyIssued(ok.CertPEM, *pub, *pool); !st.ok()) {
    return base::Wrapf(st.error(), "console issued an unusable certificate: {}", st.error());
  }

  // cert.pem, ca.pem and settings.json are replaced together: the new
  // certificate never meets the old CA or the old settings.
  auto js = SettingsJSON(cfg);
  if (!js.ok()) return base::Wrapf(js.error(), "persist console settings: {}", js.error());
  base::StagedFiles files;
  if (base::Status st = files.Stage(base::JoinPath(cfg.StateDir, kCertFile), ok.CertPEM, 0644);
      !st.ok()) {
    return base::Wrapf(st.error(), "persist issued certificate: {}", st.error());
  }
  for (auto [name, data] : {std::pair<const char*, std::string_view>{kCAFile, ca_pem},
                            std::pair<const char*, std::string_view>{kSettingsFile, *js}}) {
    if (base::Status st = files.Stage(base::JoinPath(cfg.StateDir, name), data, 0600); !st.ok()) {
      return base::Wrapf(st.error(), "persist console settings: {}", st.error());
    }
  }
  if (base::Status st = files.Commit(); !st.ok()) {
    return base::Wrapf(st.error(), "persist issued certificate: {}", st.error());
  }
  return base::Ok();
}

}  // namespace

base::Status Enroll(const base::Context& ctx, const Config& cfg, const std::string& token) {
  return enroll(ctx, cfg, token, nullptr);
}

base::Status EnrollPinned(const base::Context& ctx, const Config& cfg, const std::string& token,
                          std::string_view ca_pem) {
  return enroll(ctx, cfg, token, &ca_pem);
}

}  // namespace attach
