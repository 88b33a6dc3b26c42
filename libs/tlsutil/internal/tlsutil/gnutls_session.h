// GnuTLS client sessions built from a tlsutil::Config.
//
// For the transport libraries only (TLS over TCP, and QUIC through ngtcp2's
// GnuTLS helper); programs see tlsutil::Config, never a GnuTLS type.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "tlsutil/tlsutil.h"

namespace tlsutil {

// What carries the TLS handshake. QUIC forbids the TLS 1.3 middlebox
// compatibility mode (RFC 9001, section 8.4), so its sessions switch it off.
enum class Carrier { kTCP, kQUIC };

namespace internal {
struct VerifyState;
}

// ClientSession owns one GnuTLS client session together with what the
// settings attached to it: the certificate credentials and the state of the
// verification function. Destroying it deinitialises the session first,
// then frees the credentials.
//
// The session's user pointer (gnutls_session_set_ptr) is left to the caller:
// ngtcp2's GnuTLS helper needs it for its ngtcp2_crypto_conn_ref. A QUIC
// caller therefore does, in any order after New:
//   ngtcp2_crypto_gnutls_configure_client_session(cs->get());
//   gnutls_session_set_ptr(cs->get(), &conn_ref);
// A TCP caller sets the transport (gnutls_transport_set_int or its own push
// and pull functions) and runs gnutls_handshake.
class ClientSession {
 public:
  // New creates a session (gnutls_init with GNUTLS_CLIENT |
  // GNUTLS_NO_SIGNAL | init_flags) and applies cfg:
  //  - priorities: cfg.MinVersion up to TLS 1.3 with GnuTLS's normal
  //    ciphers and groups; for QUIC, TLS 1.3 only and no compatibility mode;
  //  - credentials: cfg.Roots as the trust list, cfg.ClientCertificate;
  //  - SNI: cfg.ServerName unless it is empty or an IP address literal;
  //  - ALPN: cfg.ALPN;
  //  - a verification function run during the handshake: unless
  //    cfg.InsecureSkipVerify, standard verification of the chain against
  //    cfg.Roots, of the host name against cfg.ServerName and of the
  //    server-authentication key purpose (certificates without extended key
  //    usage pass); then cfg.VerifyPeerCertificate on the raw chain.
  // Fails when a setting cannot be applied: a client key or certificate that
  // does not parse, a root that does not parse, or standard verification
  // asked for without a server name.
  static base::Result<std::unique_ptr<ClientSession>> New(const Config& cfg, Carrier carrier,
                                                          unsigned init_flags = 0);
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  gnutls_session_t get() const { return session_; }

  // VerifyError is the error with which verification rejected the server,
  // or nullopt when it did not run or passed.
  std::optional<base::Error> VerifyError() const;

  // HandshakeError turns the GnuTLS error code of a failed handshake (or of
  // a QUIC connection whose handshake failed) into an error: the
  // verification's error when it rejected the server, otherwise
  // "tlsutil: handshake: <GnuTLS text>", naming the alert the server sent,
  // if any.
  base::Error HandshakeError(int rc) const;

  // PeerCertificates returns the raw chain the server presented, leaf first;
  // empty before the server's certificate has arrived.
  std::vector<Bytes> PeerCertificates() const;

 private:
  ClientSession() = default;

  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::unique_ptr<internal::VerifyState> verify_;
};

}  // namespace tlsutil
