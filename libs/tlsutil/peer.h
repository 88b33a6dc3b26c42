// The identity check of directly reached workstations, private to tlsutil
// (exposed here for its tests).
#pragma once

#include <string>

#include "tlsutil/tlsutil.h"

namespace tlsutil {

// verifyPeerIdentity returns the check PeerClientConfig installs. Run on the
// raw certificates the peer sent, leaf first, it fails with
//  "tlsutil: peer presented no certificate" for an empty list,
//  "tlsutil: parse peer certificate: <cause>" when the leaf does not parse,
//  "tlsutil: parse peer chain: <cause>" when a further certificate does not,
//  "tlsutil: peer certificate not CA-vouched: <cause>" when the leaf does not
//    chain to ca through the others or is outside its validity period (any
//    extended key usage is accepted; no host name is checked),
//  "tlsutil: peer is <CN>, expected <expected_peer>" (both quoted) when the
//    leaf's subject common name is not expected_peer byte for byte.
// It keeps no state besides its inputs: several handshakes may run it at
// once.
VerifyFunc verifyPeerIdentity(CertPool ca, std::string expected_peer);

}  // namespace tlsutil
