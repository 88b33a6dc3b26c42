// Settings towards the Console, and certificate pools from PEM text.

#include <string>

#include "base/file.h"
#include "tlsutil/tlsutil.h"
#include "x509.h"

namespace tlsutil {

base::Status CertPool::AddCert(Bytes der) {
  auto crt = internal::parseCert(der);
  if (!crt.ok()) return base::Wrapf(crt.error(), "tlsutil: parse certificate: {}", crt.error());
  for (const Bytes& have : certs_) {
    if (have == der) return base::Ok();
  }
  certs_.push_back(std::move(der));
  return base::Ok();
}

base::Result<CertPool> PoolFromPEM(std::string_view pem) {
  CertPool pool;
  std::string_view rest = pem;
  bool added = false;
  while (auto block = DecodePEM(rest, &rest)) {
    if (block->Type != "CERTIFICATE" || !block->Headers.empty()) continue;
    if (pool.AddCert(std::move(block->Bytes)).ok()) added = true;
  }
  if (!added) return base::Error("tlsutil: no certificates in PEM");
  return pool;
}

base::Result<Config> ClientConfig(const std::string& ca_file, const std::string& server_name) {
  auto pem = base::ReadFile(ca_file);
  if (!pem.ok()) return base::Wrapf(pem.error(), "tlsutil: read ca file: {}", pem.error());
  auto pool = PoolFromPEM(*pem);
  if (!pool.ok()) return std::move(pool).error();
  Config cfg;
  cfg.Roots = std::move(pool).value();
  cfg.ServerName = server_name;
  cfg.MinVersion = Version::kTLS13;
  return cfg;
}

}  // namespace tlsutil
