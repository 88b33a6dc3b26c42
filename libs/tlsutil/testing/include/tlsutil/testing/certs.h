// Test-only certificates and a loopback TLS server, made with GnuTLS at run
// time so no key material sits in the tree.
//
// Every function aborts with a message when GnuTLS fails: these are fixtures,
// not code under test.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tlsutil/tlsutil.h"

namespace tlsutil::testing {

using Bytes = std::vector<uint8_t>;
using SysTime = std::chrono::system_clock::time_point;

enum class Usage {
  kNone,             // no extended key usage extension
  kServer,           // TLS server authentication
  kClient,           // TLS client authentication
  kServerAndClient,  // both
  kCodeSigning,      // an unrelated purpose
};

struct CertSpec {
  std::string CommonName{};
  // When set, the common name's DER-encoded value (tag, length, content)
  // instead of CommonName as a UTF8String: for names in other string types.
  Bytes CommonNameDER{};
  std::vector<std::string> DNSNames{};     // subjectAltName dNSName entries
  std::vector<std::string> IPAddresses{};  // subjectAltName iPAddress entries, text form
  bool IsCA = false;                       // basic constraints CA, key usage certSign
  SysTime NotBefore{};                     // default (epoch): one hour ago
  SysTime NotAfter{};                      // default (epoch): one day from now
  Usage ExtKeyUsage = Usage::kNone;
  // Certify this public key (DER SubjectPublicKeyInfo) instead of a fresh
  // P-256 key; the certificate then comes without a private key.
  Bytes PublicKeyDER{};
};

struct TestCert {
  Bytes DER;
  std::string PEM;     // one CERTIFICATE block
  Bytes KeyDER;        // SEC 1 DER of the P-256 key; empty for PublicKeyDER certificates
  std::string KeyPEM;  // one "EC PRIVATE KEY" block; empty likewise

  // The certificate and key as a client certificate, optionally followed by
  // intermediates.
  tlsutil::Certificate ClientCert(const std::vector<Bytes>& intermediates = {}) const;
};

// SelfSigned makes a certificate signed by its own key.
TestCert SelfSigned(const CertSpec& spec);
// Issue makes a certificate signed by issuer (which must have a key).
TestCert Issue(const TestCert& issuer, const CertSpec& spec);
// NewKeyDER returns a fresh P-256 private key in SEC 1 DER form.
Bytes NewKeyDER();
// PublicKeyDER returns the SubjectPublicKeyInfo of a private key (any form
// GnuTLS reads: SEC 1, PKCS#1, PKCS#8; DER or PEM).
Bytes PublicKeyDER(const Bytes& key);

// What a test TLS server is given.
struct ServerOptions {
  TestCert Cert;                     // the server certificate and key
  std::vector<Bytes> Intermediates;  // sent after Cert
  std::vector<Bytes> ClientCAs;      // trust anchors for client certificates
  // Ask for a client certificate (its issuer names come from ClientCAs).
  // With RequireClientCert a missing or unverifiable one fails the handshake.
  bool RequestClientCert = false;
  bool RequireClientCert = false;
  std::vector<std::string> ALPN;  // protocols the server accepts
  // GnuTLS priority string; TLS 1.3 only unless changed.
  std::string Priority = "NORMAL:-VERS-ALL:+VERS-TLS1.3";
};

// What a test TLS server saw.
struct ServerResult {
  bool HandshakeOK = false;
  std::string Error;                // GnuTLS's text when the handshake failed
  std::vector<Bytes> ClientChain;   // raw client certificates, leaf first
  bool ClientCertVerified = false;  // the client chain verified against ClientCAs
  std::string ServerName;           // SNI received, empty when none
  std::string ALPN;                 // protocol agreed, empty when none
  std::string Version;              // e.g. "TLS1.3"
  std::string Group;                // key exchange group, e.g. "X25519"
  size_t Echoed = 0;                // bytes echoed after the handshake
};

// ServeOne runs the server side of one TLS connection on the blocking
// descriptor fd: the handshake, then it echoes what it reads until the
// client closes (or the connection fails), then closes fd.
ServerResult ServeOne(int fd, const ServerOptions& opts);

}  // namespace tlsutil::testing
