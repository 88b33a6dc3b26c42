// TLS client settings shared by the TCP and QUIC transports, certificate
// pools built from PEM text, and the settings and identity check used
// towards a workstation reached directly.
//
// Everything here is plain data: the transports turn a Config into a TLS
// session themselves (see the internal header tlsutil/gnutls_session.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tlsutil {

using Bytes = std::vector<uint8_t>;

// The TLS server name presented to every directly reached workstation. The
// peer's identity is established by the certificate check, not by this name.
inline constexpr std::string_view kPeerServerName = "quorvel-peer";

// PEMBlock is one decoded PEM block (RFC 7468 with optional RFC 1421
// headers).
struct PEMBlock {
  std::string Type;                                          // the label after BEGIN
  std::vector<std::pair<std::string, std::string>> Headers;  // "Key: Value" lines, in order
  std::vector<uint8_t> Bytes;                                // the decoded body
};

// DecodePEM finds the first well-formed PEM block in text. Text before it is
// skipped, as are malformed blocks (bad base64, mismatched END line). When
// rest is given it receives the text after the block (after the whole text
// when no block is found). Returns nullopt when text holds no block.
std::optional<PEMBlock> DecodePEM(std::string_view text, std::string_view* rest = nullptr);

// EncodePEM returns one PEM block without headers, base64 in lines of 64.
std::string EncodePEM(std::string_view type, const Bytes& der);

// CertPool is a set of DER-encoded X.509 certificates used as trust anchors.
// A plain value: copying it copies the certificates.
class CertPool {
 public:
  // AddCert adds one DER certificate after checking that it parses; an
  // identical certificate already present is not added twice. Fails with
  // "tlsutil: parse certificate: <reason>".
  base::Status AddCert(Bytes der);

  const std::vector<Bytes>& Certs() const { return certs_; }
  bool Empty() const { return certs_.empty(); }
  size_t Size() const { return certs_.size(); }

  friend bool operator==(const CertPool&, const CertPool&) = default;

 private:
  std::vector<Bytes> certs_;
};

// Certificate is a client certificate chain with its private key.
struct Certificate {
  std::vector<Bytes> Chain;  // DER certificates, leaf first
  Bytes Key;                 // private key: PEM text or DER (SEC 1, PKCS#1 or PKCS#8)
};

// VerifyFunc checks the raw DER certificates the server presented, leaf
// first. Returning an error aborts the handshake; the transport reports that
// error as the handshake's cause.
using VerifyFunc = std::function<base::Status(const std::vector<Bytes>& raw_certs)>;

enum class Version : uint16_t {
  kTLS12 = 0x0303,
  kTLS13 = 0x0304,
};

// Config is the TLS client settings value both transports consume. It is
// copied freely (the QUIC dialer adds its ALPN to a copy); nothing in it
// refers to a live TLS object.
struct Config {
  // Trust anchors for standard verification. Empty: nothing is trusted, so
  // standard verification fails (the system's roots are never used).
  CertPool Roots;
  // Sent as SNI (unless it is an IP address literal) and checked against
  // the server certificate by standard verification.
  std::string ServerName;
  // Presented when the server asks for a client certificate and accepts its
  // issuer.
  std::optional<Certificate> ClientCertificate;
  // The lowest protocol version offered; the highest is always TLS 1.3.
  Version MinVersion = Version::kTLS13;
  // ALPN protocols offered, in preference order; empty offers none.
  std::vector<std::string> ALPN;
  // True switches off standard verification of the server's chain and
  // host name. VerifyPeerCertificate, when set, still runs.
  bool InsecureSkipVerify = false;
  // Runs after standard verification (if on) succeeded.
  VerifyFunc VerifyPeerCertificate;
};

// ClientConfig returns settings towards the Console: the certificates of
// ca_file as the only roots, server_name, TLS 1.3 minimum, standard chain
// and host-name verification, no client certificate (the caller adds it).
// Fails with "tlsutil: read ca file: <cause>" or PoolFromPEM's error.
base::Result<Config> ClientConfig(const std::string& ca_file, const std::string& server_name);

// PoolFromPEM returns a pool of every certificate in pem: blocks labelled
// CERTIFICATE without headers; other blocks and certificates that do not
// parse are skipped. Fails with "tlsutil: no certificates in PEM" when none
// was added.
base::Result<CertPool> PoolFromPEM(std::string_view pem);

// PeerClientConfig returns settings towards a workstation reached directly:
// cert as the only client certificate, server name "quorvel-peer", TLS 1.3
// minimum, standard verification off and replaced by a check that the peer's
// certificate chains to ca (through the intermediates it presents), is
// within its validity period, and has the common name expected_peer exactly.
Config PeerClientConfig(const Certificate& cert, const CertPool& ca,
                        const std::string& expected_peer);

// VerifyIssued checks a certificate issued at enrolment before it is kept:
// the first PEM block of cert_pem must be a certificate that parses,
// certifies public_der (a DER SubjectPublicKeyInfo) and chains to ca
// through the further CERTIFICATE blocks of cert_pem. Its dates are not
// checked (the Console's clock decides those). Fails with "tlsutil: issued
// certificate holds no PEM block", "tlsutil: parse issued certificate:
// <reason>", "tlsutil: parse issued chain: <reason>", "tlsutil: issued
// certificate is for another key" or "tlsutil: issued certificate not
// CA-vouched: <reason>".
base::Status VerifyIssued(std::string_view cert_pem, const Bytes& public_der, const CertPool& ca);

}  // namespace tlsutil
