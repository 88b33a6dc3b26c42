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

// vouched verifies chain[0] against ca through the rest of chain, at the
// current time, with no purpose and no host name.
base::Status vouched(const CertPool& ca, const std::vector<internal::Crt>& chain) {
  return internal::verifyChain(ca, chain, 0);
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
