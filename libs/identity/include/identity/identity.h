// The client's identity: its ECDSA P-256 key and the certificate the Console
// issued for it, kept in the client state directory as key.pem and cert.pem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tlsutil/tlsutil.h"

namespace identity {

// Keypair is the client's identity material.
struct Keypair {
  // The client key: an ECDSA private key on NIST P-256 in SEC 1 DER form
  // (RFC 5915). Never leaves the machine.
  std::vector<uint8_t> Key;
  // The content of cert.pem as read or as last saved; empty before
  // enrolment.
  std::string CertPEM;

  // SaveCert sets CertPEM to cert_pem and writes it to dir/cert.pem with
  // permissions 0644 (less what the umask removes), replacing any earlier
  // file. The file is replaced atomically: a crash leaves the old or the new
  // content, never a mix. File-system errors are returned as they come.
  base::Status SaveCert(const std::string& dir, std::string_view cert_pem);

  // TLSCertificate returns a client certificate whose chain is the first PEM
  // block of CertPEM (whatever its type, not parsed) and whose key is Key;
  // nullopt when CertPEM is empty or holds no PEM block. Further blocks are
  // not presented.
  std::optional<tlsutil::Certificate> TLSCertificate() const;

  // PublicDER returns the public key as DER-encoded SubjectPublicKeyInfo
  // (RFC 5280). Fails only when Key does not parse.
  base::Result<std::vector<uint8_t>> PublicDER() const;
};

// LoadOrCreateKey creates dir with its missing parents (0700), then reads
// dir/key.pem: the first PEM block's bytes (whatever its type) are parsed as
// a SEC 1 EC private key. When key.pem does not exist, a new P-256 key is
// generated and written as one "EC PRIVATE KEY" block with permissions 0600;
// the file appears complete or not at all, and an existing file is never
// replaced. dir/cert.pem, when readable, becomes CertPEM.
//
// Fails with "identity: malformed <path>" when key.pem holds no PEM block,
// with "identity: parse key <path>: <reason>" when the block is not an EC
// private key, and with the file system's error (reading included: only a
// missing file leads to a new key).
base::Result<Keypair> LoadOrCreateKey(const std::string& dir);

}  // namespace identity
