/*
 * Parses certificates and keys, reads the subject's common name and verifies chains through
 * GnuTLS. Each GnuTLS object goes into an owning pointer as soon as it is initialized, so the
 * early error returns release it. Negative return codes become errors carrying GnuTLS's text,
 * while a completed verification that rejects the chain is reported separately through its status
 * bits.
 */
#include "x509.h"

#include <string_view>

#include "base/utf8.h"

namespace tlsutil::internal {

base::Error gnutlsError(int rc) {
  return base::Error(gnutls_strerror(rc));
}

base::Result<Crt> parseCert(const Bytes& der) {
  gnutls_x509_crt_t raw = nullptr;
  int rc = gnutls_x509_crt_init(&raw);
  if (rc < 0) return gnutlsError(rc);
  Crt crt(raw);
  // gnutls_datum_t has no const form, hence the cast; the import only reads the bytes.
  gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  rc = gnutls_x509_crt_import(crt.get(), &d, GNUTLS_X509_FMT_DER);
  if (rc < 0) return gnutlsError(rc);
  return crt;
}

base::Result<Privkey> parseKey(const Bytes& key) {
  gnutls_x509_privkey_t raw = nullptr;
  int rc = gnutls_x509_privkey_init(&raw);
  if (rc < 0) return gnutlsError(rc);
  Privkey k(raw);
  std::string_view text(reinterpret_cast<const char*>(key.data()), key.size());
  // The marker may stand anywhere, so text before the PEM block does not turn the input into DER.
  bool pem = text.find("-----BEGIN ") != std::string_view::npos;
  gnutls_datum_t d{const_cast<unsigned char*>(key.data()), static_cast<unsigned>(key.size())};
  rc = gnutls_x509_privkey_import2(k.get(), &d, pem ? GNUTLS_X509_FMT_PEM : GNUTLS_X509_FMT_DER,
                                   nullptr, GNUTLS_PKCS_PLAIN);
  if (rc < 0) return gnutlsError(rc);
  return k;
}

namespace {

// directoryString turns the content octets of an ASN.1 string into text:
// the 8-bit string types as they are, BMPString (UTF-16BE) and
// UniversalString (UTF-32BE) converted to UTF-8.
std::string directoryString(unsigned long tag, const unsigned char* p, size_t n) {
  constexpr unsigned long kUniversalString = 28;
  constexpr unsigned long kBMPString = 30;
  std::string out;
  if (tag == kBMPString) {
    // Reads two bytes per unit; an odd byte at the end is dropped.
    for (size_t i = 0; i + 1 < n; i += 2) {
      uint32_t u = (uint32_t(p[i]) << 8) | p[i + 1];
      // A high surrogate followed by a low one forms a single character. For d8 3d de 00, u is
      // 0xd83d and lo is 0xde00, giving 0x10000 + 0xf400 + 0x200 = 0x1f600. The extra step of i
      // then skips the second unit; without it the low half would be appended again.
      if (u >= 0xd800 && u <= 0xdbff && i + 3 < n) {
        uint32_t lo = (uint32_t(p[i + 2]) << 8) | p[i + 3];
        if (lo >= 0xdc00 && lo <= 0xdfff) {
          u = 0x10000 + ((u - 0xd800) << 10) + (lo - 0xdc00);
          i += 2;
        }
      }
      base::AppendRune(out, u);
    }
    return out;
  }
  if (tag == kUniversalString) {
    for (size_t i = 0; i + 3 < n; i += 4) {
      base::AppendRune(out, (uint32_t(p[i]) << 24) | (uint32_t(p[i + 1]) << 16) |
                                (uint32_t(p[i + 2]) << 8) | p[i + 3]);
    }
    return out;
  }
  return std::string(reinterpret_cast<const char*>(p), n);
}

}  // namespace

std::string commonName(gnutls_x509_crt_t crt) {
  // The value is read raw: GnuTLS's text form escapes characters the way
  // LDAP strings do, and the name must compare byte for byte as issued.
  gnutls_x509_dn_t dn = nullptr;
  // A subject that cannot be read gives the same empty result as one without a common name. The dn
  // points into crt and is not freed here.
  if (gnutls_x509_crt_get_subject(crt, &dn) < 0) return "";
  std::string last;
  for (int irdn = 0;; irdn++) {
    int iava = 0;
    for (;; iava++) {
      gnutls_x509_ava_st ava{};
      if (gnutls_x509_dn_get_rdn_ava(dn, irdn, iava, &ava) < 0) break;
      // Comparing string_views includes their length, so trailing NUL bytes counted in the size
      // would make an equal OID differ.
      std::string_view oid(reinterpret_cast<const char*>(ava.oid.data), ava.oid.size);
      while (!oid.empty() && oid.back() == '\0') oid.remove_suffix(1);
      if (oid == GNUTLS_OID_X520_COMMON_NAME)
        last = directoryString(ava.value_tag, ava.value.data, ava.value.size);
    }
    // No attribute at index 0 means irdn is past the last RDN. This is what ends the outer loop.
    if (iava == 0) break;
  }
  return last;
}

std::string verifyStatusText(unsigned status) {
  gnutls_datum_t out{};
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) < 0) {
    return "certificate verification failed";
  }
  std::string text(reinterpret_cast<const char*>(out.data), out.size);
  // GnuTLS allocated this buffer, so it is released with gnutls_free, after the copy above.
  gnutls_free(out.data);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\0'))
    text.pop_back();
  return text;
}

namespace {

struct TrustListDeleter {
  // The second argument, 1, also frees the certificates the list holds, which it parsed itself
  // from the pool's DER.
  void operator()(gnutls_x509_trust_list_t t) const { gnutls_x509_trust_list_deinit(t, 1); }
};
using TrustList =
    std::unique_ptr<std::remove_pointer_t<gnutls_x509_trust_list_t>, TrustListDeleter>;

}  // namespace

base::Status verifyChain(const CertPool& ca, const std::vector<Crt>& chain, unsigned flags) {
  gnutls_x509_trust_list_t raw = nullptr;
  int rc = gnutls_x509_trust_list_init(&raw, 0);
  if (rc < 0) return gnutlsError(rc);
  TrustList trust(raw);
  for (const Bytes& der : ca.Certs()) {
    gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    rc = gnutls_x509_trust_list_add_trust_mem(trust.get(), &d, nullptr, GNUTLS_X509_FMT_DER, 0, 0);
    // One pool entry that cannot be added fails the whole verification instead of being left out.
    if (rc < 0) return gnutlsError(rc);
  }
  // These are borrowed handles; chain keeps ownership and must outlive the call below.
  std::vector<gnutls_x509_crt_t> list;
  list.reserve(chain.size());
  for (const Crt& c : chain) list.push_back(c.get());
  unsigned status = 0;
  rc = gnutls_x509_trust_list_verify_crt2(trust.get(), list.data(),
                                          static_cast<unsigned>(list.size()), nullptr, 0, flags,
                                          &status, nullptr);
  // A negative rc means the verification could not be carried out. When it could, rc is not
  // negative even for a rejected chain, so status has to be tested as well.
  if (rc < 0) return gnutlsError(rc);
  if (status != 0) return base::Error(verifyStatusText(status));
  return base::Ok();
}

}  // namespace tlsutil::internal
