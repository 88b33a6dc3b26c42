// Turning a Config into a configured GnuTLS client session.
//
// The verification function is attached to the session, and GnuTLS calls it
// with nothing but the session. Its user pointer belongs to ngtcp2 on QUIC
// connections, so the state is found through a small registry keyed by the
// session instead.

#include "tlsutil/gnutls_session.h"

#include <arpa/inet.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "x509.h"

namespace tlsutil {
namespace internal {

// What verifyCallback needs for one session. New fills in the name, the flag and the custom
// function before registering it; afterwards only err changes, written by the callback and read by
// VerifyError.
struct VerifyState {
  std::string server_name;
  bool standard = true;
  VerifyFunc custom;

  mutable std::mutex mu;
  std::optional<base::Error> err;  // guarded by mu
};

}  // namespace internal

namespace {

std::mutex g_registry_mu;
std::unordered_map<gnutls_session_t, internal::VerifyState*>& registry() {
  // Allocated once and never freed, so a session destroyed during static destruction still finds a
  // live map.
  static auto* m = new std::unordered_map<gnutls_session_t, internal::VerifyState*>();
  return *m;
}

// The lock covers only the search. The pointer stays valid after it because the ClientSession owns
// the state and unregisters it before letting it go.
internal::VerifyState* lookup(gnutls_session_t s) {
  std::lock_guard<std::mutex> lock(g_registry_mu);
  auto it = registry().find(s);
  return it == registry().end() ? nullptr : it->second;
}

bool isIPLiteral(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// Copies the DER bytes out, since the array GnuTLS returns belongs to the session. The result is
// empty when the peer has sent no certificate.
std::vector<Bytes> peerChain(gnutls_session_t session) {
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  std::vector<Bytes> out;
  if (certs == nullptr) return out;
  out.reserve(n);
  for (unsigned i = 0; i < n; i++) out.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  return out;
}

base::Status standardVerify(gnutls_session_t session, const std::string& server_name) {
  gnutls_typed_vdata_st data[2]{};
  data[0].type = GNUTLS_DT_DNS_HOSTNAME;
  data[0].data = reinterpret_cast<unsigned char*>(const_cast<char*>(server_name.c_str()));
  data[1].type = GNUTLS_DT_KEY_PURPOSE_OID;
  data[1].data = reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER));
  unsigned status = 0;
  int rc = gnutls_certificate_verify_peers(session, data, 2, &status);
  if (rc == GNUTLS_E_NO_CERTIFICATE_FOUND)
    return base::Error("tlsutil: server presented no certificate");
  if (rc < 0) {
    return base::Wrapf(internal::gnutlsError(rc), "tlsutil: verify server certificate: {}",
                       gnutls_strerror(rc));
  }
  if (status != 0) {
    return base::Errorf("tlsutil: verify server certificate: {}",
                        internal::verifyStatusText(status));
  }
  return base::Ok();
}

// verifyCallback runs during the handshake once the server's certificate
// has arrived; a non-zero return aborts the handshake with an alert.
int verifyCallback(gnutls_session_t session) {
  internal::VerifyState* st = lookup(session);
  if (st == nullptr) return GNUTLS_E_CERTIFICATE_ERROR;  // not ours: never accept blindly
  base::Status result = base::Ok();
  if (st->standard) result = standardVerify(session, st->server_name);
  // The custom function runs only if the standard check passed or was switched off, so it can
  // narrow the standard result but not overrule it.
  if (result.ok() && st->custom) result = st->custom(peerChain(session));
  if (result.ok()) return 0;
  std::lock_guard<std::mutex> lock(st->mu);
  // GnuTLS carries only an integer back to the caller, so the detailed error is kept here for
  // HandshakeError to return.
  st->err = std::move(result).error();
  return GNUTLS_E_CERTIFICATE_ERROR;
}

// X25519 leads the groups: the client's one key share (GNUTLS_KEY_SHARE_TOP
// in New) is the one nearly every server takes. A server without it asks
// for another group of the list (one round trip more).
std::string priorities(const Config& cfg, Carrier carrier) {
  std::string p =
      "NORMAL:-VERS-ALL:+VERS-TLS1.3:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:"
      "+GROUP-SECP521R1:+GROUP-X448";
  if (carrier == Carrier::kQUIC) return p + ":%DISABLE_TLS13_COMPAT_MODE";
  if (cfg.MinVersion == Version::kTLS12) p += ":+VERS-TLS1.2";
  return p;
}

base::Status setClientCertificate(gnutls_certificate_credentials_t cred, const Certificate& cert) {
  if (cert.Chain.empty()) return base::Error("tlsutil: client certificate: empty chain");
  std::vector<internal::Crt> owned;
  std::vector<gnutls_x509_crt_t> crts;
  for (const Bytes& der : cert.Chain) {
    auto c = internal::parseCert(der);
    if (!c.ok()) return base::Wrapf(c.error(), "tlsutil: client certificate: {}", c.error());
    crts.push_back(c->get());
    owned.push_back(std::move(c).value());
  }
  auto key = internal::parseKey(cert.Key);
  if (!key.ok()) return base::Wrapf(key.error(), "tlsutil: client key: {}", key.error());
  // The key must belong to the leaf. GnuTLS would check it by signing and
  // verifying a test message (about 0.2 ms on every dial). The same is
  // said by deriving the key's public half from its private half (which
  // catches a key file whose stored public half is not its own) and
  // comparing that with the leaf's by identifier, for a fraction of the
  // cost; a mismatch of either kind fails with GnuTLS's own error.
  int rc = gnutls_x509_privkey_verify_params(key->get());
  if (rc >= 0) {
    unsigned char leaf_id[64], key_id[64];
    size_t leaf_len = sizeof leaf_id, key_len = sizeof key_id;
    rc = gnutls_x509_crt_get_key_id(crts[0], GNUTLS_KEYID_USE_SHA256, leaf_id, &leaf_len);
    if (rc >= 0)
      rc = gnutls_x509_privkey_get_key_id(key->get(), GNUTLS_KEYID_USE_SHA256, key_id, &key_len);
    if (rc >= 0 && (leaf_len != key_len || std::memcmp(leaf_id, key_id, key_len) != 0))
      rc = GNUTLS_E_CERTIFICATE_KEY_MISMATCH;
  } else {
    rc = GNUTLS_E_CERTIFICATE_KEY_MISMATCH;
  }
  if (rc >= 0) {
    gnutls_certificate_set_flags(cred, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
    // GnuTLS copies both.
    rc = gnutls_certificate_set_x509_key(cred, crts.data(), static_cast<unsigned>(crts.size()),
                                         key->get());
  }
  if (rc < 0) {
    return base::Wrapf(internal::gnutlsError(rc), "tlsutil: client certificate: {}",
                       gnutls_strerror(rc));
  }
  return base::Ok();
}

}  // namespace

base::Result<std::unique_ptr<ClientSession>> ClientSession::New(const Config& cfg, Carrier carrier,
                                                                unsigned init_flags) {
  if (!cfg.InsecureSkipVerify && cfg.ServerName.empty()) {
    return base::Error("tlsutil: a server name is required to verify the server",
                       base::ErrorKind::kInvalid);
  }

  std::unique_ptr<ClientSession> cs(new ClientSession());
  int rc = gnutls_certificate_allocate_credentials(&cs->cred_);
  if (rc < 0)
    return base::Wrapf(internal::gnutlsError(rc), "tlsutil: credentials: {}", gnutls_strerror(rc));

  for (const Bytes& der : cfg.Roots.Certs()) {
    gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    rc = gnutls_certificate_set_x509_trust_mem(cs->cred_, &d, GNUTLS_X509_FMT_DER);
    if (rc < 0)
      return base::Wrapf(internal::gnutlsError(rc), "tlsutil: root certificate: {}",
                         gnutls_strerror(rc));
  }
  if (cfg.ClientCertificate)
    BASE_RETURN_IF_ERROR(setClientCertificate(cs->cred_, *cfg.ClientCertificate));

  // GNUTLS_NO_SIGNAL: a write to a connection the peer has closed fails
  // with EPIPE instead of raising SIGPIPE, where the system offers
  // MSG_NOSIGNAL (it only affects GnuTLS's own socket writes).
  rc = gnutls_init(&cs->session_,
                   GNUTLS_CLIENT | GNUTLS_NO_SIGNAL | GNUTLS_KEY_SHARE_TOP | init_flags);
  if (rc < 0) {
    cs->session_ = nullptr;
    return base::Wrapf(internal::gnutlsError(rc), "tlsutil: session: {}", gnutls_strerror(rc));
  }

  std::string prio = priorities(cfg, carrier);
  const char* err_pos = nullptr;
  rc = gnutls_priority_set_direct(cs->session_, prio.c_str(), &err_pos);
  if (rc < 0)
    return base::Wrapf(internal::gnutlsError(rc), "tlsutil: priorities {}: {}", prio,
                       gnutls_strerror(rc));

  rc = gnutls_credentials_set(cs->session_, GNUTLS_CRD_CERTIFICATE, cs->cred_);
  if (rc < 0)
    return base::Wrapf(internal::gnutlsError(rc), "tlsutil: credentials: {}", gnutls_strerror(rc));

  // RFC 6066 allows host names only in SNI; an address is still checked
  // against the certificate's IP entries by standard verification.
  if (!cfg.ServerName.empty() && !isIPLiteral(cfg.ServerName)) {
    rc = gnutls_server_name_set(cs->session_, GNUTLS_NAME_DNS, cfg.ServerName.data(),
                                cfg.ServerName.size());
    if (rc < 0)
      return base::Wrapf(internal::gnutlsError(rc), "tlsutil: server name: {}",
                         gnutls_strerror(rc));
  }

  if (!cfg.ALPN.empty()) {
    std::vector<gnutls_datum_t> protos;
    for (const std::string& p : cfg.ALPN) {
      protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                        static_cast<unsigned>(p.size())});
    }
    rc = gnutls_alpn_set_protocols(cs->session_, protos.data(),
                                   static_cast<unsigned>(protos.size()), 0);
    if (rc < 0)
      return base::Wrapf(internal::gnutlsError(rc), "tlsutil: alpn: {}", gnutls_strerror(rc));
  }

  cs->verify_ = std::make_unique<internal::VerifyState>();
  cs->verify_->server_name = cfg.ServerName;
  cs->verify_->standard = !cfg.InsecureSkipVerify;
  cs->verify_->custom = cfg.VerifyPeerCertificate;
  {
    std::lock_guard<std::mutex> lock(g_registry_mu);
    registry()[cs->session_] = cs->verify_.get();
  }
  gnutls_session_set_verify_function(cs->session_, verifyCallback);
  return cs;
}

// Unregisters first, then frees the session, then the credentials it points to. Once gnutls_deinit
// has run, a new session may get the same address, and a late erase could remove that session's
// entry.
ClientSession::~ClientSession() {
  if (session_ != nullptr) {
    {
      std::lock_guard<std::mutex> lock(g_registry_mu);
      auto it = registry().find(session_);
      // New can fail before registering, so the entry may be absent; the comparison ensures that
      // only this object's own entry is erased.
      if (it != registry().end() && it->second == verify_.get()) registry().erase(it);
    }
    gnutls_deinit(session_);
  }
  if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
}

// Empty until the callback has rejected a certificate. The error is copied out under the lock, so
// the caller holds nothing shared.
std::optional<base::Error> ClientSession::VerifyError() const {
  if (!verify_) return std::nullopt;
  std::lock_guard<std::mutex> lock(verify_->mu);
  return verify_->err;
}

// Turns a failed handshake's GnuTLS code into an error. A stored verification error wins, since rc
// would then say only that the certificate was bad. An alert from the peer becomes kRefused, a
// connection cut short kUnexpectedEndOfFile, and the rest stay kOther.
base::Error ClientSession::HandshakeError(int rc) const {
  if (auto err = VerifyError()) return *err;
  std::string msg = std::string("tlsutil: handshake: ") + gnutls_strerror(rc);
  base::ErrorKind kind = base::ErrorKind::kOther;
  if (rc == GNUTLS_E_FATAL_ALERT_RECEIVED || rc == GNUTLS_E_WARNING_ALERT_RECEIVED) {
    const char* alert = gnutls_alert_get_name(gnutls_alert_get(session_));
    // GnuTLS has no name for an alert number it does not know, and then the message goes without
    // one.
    if (alert != nullptr) {
      msg += ": ";
      msg += alert;
    }
    kind = base::ErrorKind::kRefused;
  } else if (rc == GNUTLS_E_PREMATURE_TERMINATION) {
    kind = base::ErrorKind::kUnexpectedEndOfFile;
  }
  return base::Error(std::move(msg), kind);
}

std::vector<Bytes> ClientSession::PeerCertificates() const {
  return peerChain(session_);
}

}  // namespace tlsutil
