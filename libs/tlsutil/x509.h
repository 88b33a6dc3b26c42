// Small owners and helpers over GnuTLS's X.509 objects, private to tlsutil.
#pragma once

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tlsutil/tlsutil.h"

namespace tlsutil::internal {

struct CrtDeleter {
  void operator()(gnutls_x509_crt_t c) const { gnutls_x509_crt_deinit(c); }
};
using Crt = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CrtDeleter>;

struct PrivkeyDeleter {
  void operator()(gnutls_x509_privkey_t k) const { gnutls_x509_privkey_deinit(k); }
};
using Privkey = std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, PrivkeyDeleter>;

// gnutlsError is an error whose text is GnuTLS's description of rc.
base::Error gnutlsError(int rc);

// parseCert parses one DER certificate; the error's text is GnuTLS's.
base::Result<Crt> parseCert(const Bytes& der);

// parseKey parses a private key given as PEM text or DER (SEC 1, PKCS#1 or
// unencrypted PKCS#8); the error's text is GnuTLS's.
base::Result<Privkey> parseKey(const Bytes& key);

// commonName returns the subject's common name (the last one when the
// subject holds several, empty when none).
std::string commonName(gnutls_x509_crt_t crt);

// verifyStatusText describes a non-zero verification status.
std::string verifyStatusText(unsigned status);

// verifyChain verifies chain[0] against ca through the rest of chain, with
// no purpose and no host name; flags are GnuTLS's verification flags. The
// presented order is not trusted: GnuTLS sorts the list into a path from
// the leaf and ignores certificates that are not on it.
base::Status verifyChain(const CertPool& ca, const std::vector<Crt>& chain, unsigned flags);

}  // namespace tlsutil::internal
