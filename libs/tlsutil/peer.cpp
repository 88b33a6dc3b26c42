// Settings and identity check towards a workstation reached directly: the
// fixed server name says nothing about the peer, the certificate check below
// is what identifies it.

#include "peer.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <utility>
#include <vector>

#include "base/quote.h"
#include "x509.h"

namespace tlsutil {
namespace {

struct TrustListDeleter {
  void operator()(gnutls_x509_trust_list_t t) const { gnutls_x509_trust_list_deinit(t, 1); }
};
using TrustList =
    std::unique_ptr<std::remove_pointer_t<gnutls_x509_trust_list_t>, TrustListDeleter>;

// vouched verifies chain[0] against ca through the rest of chain, at the
// current time, with no purpose and no host name.
base::Status vouched(const CertPool& ca, const std::vector<internal::Crt>& chain) {
  gnutls_x509_trust_list_t raw = nullptr;
  int rc = gnutls_x509_trust_list_init(&raw, 0);
  if (rc < 0) return internal::gnutlsError(rc);
  TrustList trust(raw);
  for (const Bytes& der : ca.Certs()) {
    gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    rc = gnutls_x509_trust_list_add_trust_mem(trust.get(), &d, nullptr, GNUTLS_X509_FMT_DER, 0, 0);
    if (rc < 0) return internal::gnutlsError(rc);
  }

  std::vector<gnutls_x509_crt_t> list;
  list.reserve(chain.size());
  for (const internal::Crt& c : chain) list.push_back(c.get());
  unsigned status = 0;
  // The presented order is not trusted: GnuTLS sorts the list into a path
  // from the leaf and ignores certificates that are not on it.
  rc = gnutls_x509_trust_list_verify_crt2(trust.get(), list.data(),
                                          static_cast<unsigned>(list.size()), nullptr, 0, 0,
                                          &status, nullptr);
  if (rc < 0) return internal::gnutlsError(rc);
  if (status != 0) return base::Error(internal::verifyStatusText(status));
  return base::Ok();
}

base::Status checkPeer(const CertPool& ca, const std::string& expected,
                       const std::vector<Bytes>& raw) {
  if (raw.empty()) return base::Error("tlsutil: peer presented no certificate");

  std::vector<internal::Crt> chain;
  chain.reserve(raw.size());
  auto leaf = internal::parseCert(raw[0]);
  if (!leaf.ok())
    return base::Wrapf(leaf.error(), "tlsutil: parse peer certificate: {}", leaf.error());
  chain.push_back(std::move(leaf).value());
  for (size_t i = 1; i < raw.size(); i++) {
    auto c = internal::parseCert(raw[i]);
    if (!c.ok()) return base::Wrapf(c.error(), "tlsutil: parse peer chain: {}", c.error());
    chain.push_back(std::move(c).value());
  }

  if (auto st = vouched(ca, chain); !st.ok()) {
    return base::Wrapf(st.error(), "tlsutil: peer certificate not CA-vouched: {}", st.error());
  }

  std::string cn = internal::commonName(chain[0].get());
  if (cn != expected) {
    return base::Errorf("tlsutil: peer is {}, expected {}", base::Quote(cn), base::Quote(expected));
  }
  return base::Ok();
}

}  // namespace

VerifyFunc verifyPeerIdentity(CertPool ca, std::string expected_peer) {
  return [ca = std::move(ca), expected = std::move(expected_peer)](const std::vector<Bytes>& raw) {
    return checkPeer(ca, expected, raw);
  };
}

Config PeerClientConfig(const Certificate& cert, const CertPool& ca,
                        const std::string& expected_peer) {
  Config cfg;
  cfg.ServerName = std::string(kPeerServerName);
  cfg.ClientCertificate = cert;
  cfg.MinVersion = Version::kTLS13;
  cfg.InsecureSkipVerify = true;
  cfg.VerifyPeerCertificate = verifyPeerIdentity(ca, expected_peer);
  return cfg;
}

}  // namespace tlsutil
