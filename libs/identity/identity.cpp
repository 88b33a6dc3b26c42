// The client key pair and its two files in the client state directory.

#include "identity/identity.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "base/file.h"

namespace identity {
namespace {

constexpr const char* kKeyFile = "key.pem";
constexpr const char* kCertFile = "cert.pem";
constexpr const char* kKeyBlockType = "EC PRIVATE KEY";

base::Error gnutlsError(const std::string& what, int rc) {
  return base::Error("identity: " + what + ": " + gnutls_strerror(rc));
}

struct PrivkeyDeleter {
  void operator()(gnutls_x509_privkey_t k) const { gnutls_x509_privkey_deinit(k); }
};
using Privkey = std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, PrivkeyDeleter>;

// looksLikeSEC1 checks the start of an ECPrivateKey (RFC 5915): a SEQUENCE
// whose first member is INTEGER 1. GnuTLS would also take other key forms
// (PKCS#8 starts with INTEGER 0), which are not what the key file holds.
bool looksLikeSEC1(const std::vector<uint8_t>& der) {
  if (der.size() < 2 || der[0] != 0x30) return false;
  size_t pos = 2;
  if (der[1] & 0x80) pos += der[1] & 0x7f;
  return der.size() >= pos + 3 && der[pos] == 0x02 && der[pos + 1] == 0x01 && der[pos + 2] == 0x01;
}

// parseECKey parses SEC 1 DER (RFC 5915) and insists on an EC key; what
// names the operation in errors ("parse key /dir/key.pem").
base::Result<Privkey> parseECKey(const std::vector<uint8_t>& der, const std::string& what) {
  gnutls_x509_privkey_t raw = nullptr;
  if (int rc = gnutls_x509_privkey_init(&raw); rc < 0) return gnutlsError(what, rc);
  Privkey key(raw);
  if (!looksLikeSEC1(der)) return base::Error("identity: " + what + ": not a SEC 1 EC private key");
  gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  if (int rc = gnutls_x509_privkey_import(key.get(), &d, GNUTLS_X509_FMT_DER); rc < 0) {
    return gnutlsError(what, rc);
  }
  if (gnutls_x509_privkey_get_pk_algorithm(key.get()) != GNUTLS_PK_EC) {
    return base::Error("identity: " + what + ": not an EC private key");
  }
  return key;
}

// fixedWidth returns an unsigned big-endian integer as exactly n bytes
// (leading zeros removed or added); false when it does not fit.
bool fixedWidth(const gnutls_datum_t& d, size_t n, std::vector<uint8_t>* out) {
  size_t skip = 0;
  while (skip < d.size && d.data[skip] == 0) skip++;
  size_t len = d.size - skip;
  if (len > n) return false;
  out->insert(out->end(), n - len, 0);
  out->insert(out->end(), d.data + skip, d.data + d.size);
  return true;
}

// encodeSEC1 writes a P-256 key as an ECPrivateKey (RFC 5915) with the
// named curve and the public key, the private key as exactly 32 octets.
// GnuTLS's own DER export writes the private key as a signed integer (33
// octets when its top bit is set, fewer when it has leading zero bytes),
// which RFC 5915 does not allow.
base::Result<std::vector<uint8_t>> encodeSEC1(gnutls_x509_privkey_t key) {
  constexpr size_t kFieldBytes = 32;
  gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
  gnutls_datum_t x{}, y{}, k{};
  int rc = gnutls_x509_privkey_export_ecc_raw(key, &curve, &x, &y, &k);
  if (rc < 0) return gnutlsError("encode key", rc);
  std::vector<uint8_t> priv, point{0x04};
  bool ok = curve == GNUTLS_ECC_CURVE_SECP256R1 && fixedWidth(k, kFieldBytes, &priv) &&
            fixedWidth(x, kFieldBytes, &point) && fixedWidth(y, kFieldBytes, &point);
  gnutls_memset(k.data, 0, k.size);
  gnutls_free(k.data);
  gnutls_free(x.data);
  gnutls_free(y.data);
  if (!ok) return base::Error("identity: encode key: not a P-256 key");

  // All lengths are below 128: one length octet each.
  static constexpr uint8_t kP256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
  std::vector<uint8_t> body = {0x02, 0x01, 0x01, 0x04, static_cast<uint8_t>(priv.size())};
  body.insert(body.end(), priv.begin(), priv.end());
  body.push_back(0xa0);
  body.push_back(sizeof kP256);
  body.insert(body.end(), kP256, kP256 + sizeof kP256);
  body.push_back(0xa1);
  body.push_back(static_cast<uint8_t>(point.size() + 3));
  body.push_back(0x03);
  body.push_back(static_cast<uint8_t>(point.size() + 1));
  body.push_back(0x00);  // no unused bits
  body.insert(body.end(), point.begin(), point.end());
  std::vector<uint8_t> der = {0x30, static_cast<uint8_t>(body.size())};
  der.insert(der.end(), body.begin(), body.end());
  gnutls_memset(body.data(), 0, body.size());
  gnutls_memset(priv.data(), 0, priv.size());
  return der;
}

base::Result<std::vector<uint8_t>> generateKey() {
  gnutls_x509_privkey_t raw = nullptr;
  if (int rc = gnutls_x509_privkey_init(&raw); rc < 0) return gnutlsError("generate key", rc);
  Privkey key(raw);
  // GnuTLS draws key material from its key-level generator, seeded from the
  // system's random source (getrandom, /dev/urandom).
  int rc = gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA,
                                        GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rc < 0) return gnutlsError("generate key", rc);
  return encodeSEC1(key.get());
}

// keyFromFile takes the first PEM block of the key file, whatever its type.
base::Result<std::vector<uint8_t>> keyFromFile(const std::string& text, const std::string& path) {
  auto block = tlsutil::DecodePEM(text);
  if (!block) return base::Error("identity: malformed " + path, base::ErrorKind::kInvalid);
  BASE_RETURN_IF_ERROR(parseECKey(block->Bytes, "parse key " + path));
  return std::move(block->Bytes);
}

}  // namespace

base::Result<Keypair> LoadOrCreateKey(const std::string& dir) {
  BASE_RETURN_IF_ERROR(base::MkdirAll(dir, 0700));
  const std::string key_path = base::JoinPath(dir, kKeyFile);

  Keypair kp;
  auto text = base::ReadFile(key_path);
  if (!text.ok() && text.error().sys_errno() == ENOENT) {
    // First run. Only a missing file leads here: a key that exists but
    // cannot be read right now must not be replaced by a new one.
    auto der = generateKey();
    if (!der.ok()) return std::move(der).error();
    std::string pem = tlsutil::EncodePEM(kKeyBlockType, *der);
    base::Status st =
        base::WriteFileAtomic(base::JoinPath(dir, kKeyFile), pem, 0600, base::Replace::kNo);
    if (st.ok()) {
      kp.Key = std::move(der).value();
    } else if (st.error().sys_errno() == EEXIST) {
      // Another process created the key first: use that one.
      text = base::ReadFile(key_path);
    } else {
      return std::move(st).error();
    }
  }
  if (kp.Key.empty()) {
    if (!text.ok()) return std::move(text).error();
    auto der = keyFromFile(*text, key_path);
    if (!der.ok()) return std::move(der).error();
    kp.Key = std::move(der).value();
  }

  if (auto cert = base::ReadFile(base::JoinPath(dir, kCertFile)); cert.ok())
    kp.CertPEM = std::move(cert).value();
  return kp;
}

base::Status Keypair::SaveCert(const std::string& dir, std::string_view cert_pem) {
  CertPEM = std::string(cert_pem);
  return base::WriteFileAtomic(base::JoinPath(dir, kCertFile), CertPEM, 0644);
}

std::optional<tlsutil::Certificate> Keypair::TLSCertificate() const {
  if (CertPEM.empty()) return std::nullopt;
  auto block = tlsutil::DecodePEM(CertPEM);
  if (!block) return std::nullopt;
  tlsutil::Certificate cert;
  cert.Chain.push_back(std::move(block->Bytes));
  cert.Key = Key;
  return cert;
}

base::Result<std::vector<uint8_t>> Keypair::PublicDER() const {
  auto key = parseECKey(Key, "parse key");
  if (!key.ok()) return std::move(key).error();
  gnutls_privkey_t priv = nullptr;
  gnutls_pubkey_t pub = nullptr;
  auto cleanup = [&] {
    if (pub != nullptr) gnutls_pubkey_deinit(pub);
    if (priv != nullptr) gnutls_privkey_deinit(priv);
  };
  int rc = gnutls_privkey_init(&priv);
  if (rc >= 0) rc = gnutls_privkey_import_x509(priv, key->get(), 0);
  if (rc >= 0) rc = gnutls_pubkey_init(&pub);
  if (rc >= 0) rc = gnutls_pubkey_import_privkey(pub, priv, 0, 0);
  gnutls_datum_t out{};
  if (rc >= 0) rc = gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &out);
  cleanup();
  if (rc < 0) return gnutlsError("public key", rc);
  std::vector<uint8_t> der(out.data, out.data + out.size);
  gnutls_free(out.data);
  return der;
}

}  // namespace identity
