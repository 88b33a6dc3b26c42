// The check of a certificate the Console issued at enrolment, made before
// it replaces one that works.

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <memory>
#include <utility>
#include <vector>

#include "tlsutil/tlsutil.h"
#include "x509.h"

namespace tlsutil {
namespace {

// publicKeyDER is the certificate's SubjectPublicKeyInfo as DER.
base::Result<Bytes> publicKeyDER(gnutls_x509_crt_t crt) {
  gnutls_pubkey_t pub = nullptr;
  int rc = gnutls_pubkey_init(&pub);
  if (rc < 0) return internal::gnutlsError(rc);
  gnutls_datum_t out{};
  rc = gnutls_pubkey_import_x509(pub, crt, 0);
  if (rc >= 0) rc = gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &out);
  gnutls_pubkey_deinit(pub);
  if (rc < 0) return internal::gnutlsError(rc);
  Bytes der(out.data, out.data + out.size);
  gnutls_free(out.data);
  return der;
}

// chains verifies chain[0] against ca through the rest of chain. Dates are
// not looked at: whether the certificate is valid yet (or still) is for the
// Console's clock to say, not for ours.
base::Status chains(const CertPool& ca, const std::vector<internal::Crt>& chain) {
  return internal::verifyChain(
      ca, chain, GNUTLS_VERIFY_DISABLE_TIME_CHECKS | GNUTLS_VERIFY_DISABLE_TRUSTED_TIME_CHECKS);
}

}  // namespace

base::Status VerifyIssued(std::string_view cert_pem, const Bytes& public_der, const CertPool& ca) {
  std::string_view rest;
  auto block = DecodePEM(cert_pem, &rest);
  if (!block)
    return base::Error("tlsutil: issued certificate holds no PEM block", base::ErrorKind::kInvalid);
  std::vector<internal::Crt> chain;
  auto leaf = internal::parseCert(block->Bytes);
  if (!leaf.ok()) {
    return base::Error::Wrap(leaf.error(),
                             "tlsutil: parse issued certificate: " + leaf.error().message(),
                             base::ErrorKind::kInvalid);
  }
  chain.push_back(std::move(leaf).value());
  // Further CERTIFICATE blocks are the issued chain, as in a peer's
  // handshake; other blocks are skipped.
  while (auto next = DecodePEM(rest, &rest)) {
    if (next->Type != "CERTIFICATE") continue;
    auto c = internal::parseCert(next->Bytes);
    if (!c.ok()) {
      return base::Error::Wrap(c.error(), "tlsutil: parse issued chain: " + c.error().message(),
                               base::ErrorKind::kInvalid);
    }
    chain.push_back(std::move(c).value());
  }

  auto pub = publicKeyDER(chain[0].get());
  if (!pub.ok()) {
    return base::Wrapf(pub.error(), "tlsutil: parse issued certificate: {}", pub.error());
  }
  if (*pub != public_der) {
    return base::Error("tlsutil: issued certificate is for another key", base::ErrorKind::kInvalid);
  }
  if (auto st = chains(ca, chain); !st.ok()) {
    return base::Error::Wrap(st.error(),
                             "tlsutil: issued certificate not CA-vouched: " + st.error().message(),
                             base::ErrorKind::kInvalid);
  }
  return base::Ok();
}

}  // namespace tlsutil
