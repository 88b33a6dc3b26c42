#include "tlsutil/testing/certs.h"

#include <arpa/inet.h>
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace tlsutil::testing {
namespace {

[[noreturn]] void die(const char* what, int rc) {
  std::fprintf(stderr, "tlsutil testing: %s: %s\n", what, gnutls_strerror(rc));
  std::abort();
}

// GnuTLS reports errors as negative codes. Some calls return a positive count on success, such as
// the one that loads client CAs, so the test is for below zero and not for non-zero.
void check(int rc, const char* what) {
  if (rc < 0) die(what, rc);
}

// Borrows the bytes without copying, so b must outlive the datum. The const_cast is there because
// gnutls_datum_t has no const form; the callers pass it to calls that read from it.
gnutls_datum_t datum(const Bytes& b) {
  return {const_cast<unsigned char*>(b.data()), static_cast<unsigned>(b.size())};
}

// Takes over a buffer that GnuTLS allocated: copies it, then releases it with GnuTLS's own
// deallocator. The datum passed in must not be used afterwards.
Bytes takeDatum(gnutls_datum_t d) {
  Bytes out(d.data, d.data + d.size);
  gnutls_free(d.data);
  return out;
}

std::string asString(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// The caller owns the returned handle and has to deinit it. The format is picked by looking for a
// PEM opening marker anywhere in the data; without one the bytes are read as DER.
gnutls_x509_privkey_t importKey(const Bytes& key) {
  gnutls_x509_privkey_t k;
  check(gnutls_x509_privkey_init(&k), "privkey init");
  gnutls_datum_t d = datum(key);
  bool pem = asString(key).find("-----BEGIN ") != std::string::npos;
  check(gnutls_x509_privkey_import2(k, &d, pem ? GNUTLS_X509_FMT_PEM : GNUTLS_X509_FMT_DER, nullptr,
                                    GNUTLS_PKCS_PLAIN),
        "privkey import");
  return k;
}

gnutls_x509_crt_t importCert(const Bytes& der) {
  gnutls_x509_crt_t c;
  check(gnutls_x509_crt_init(&c), "crt init");
  gnutls_datum_t d = datum(der);
  check(gnutls_x509_crt_import(c, &d, GNUTLS_X509_FMT_DER), "crt import");
  return c;
}

time_t toTime(SysTime t) {
  return std::chrono::system_clock::to_time_t(t);
}

// make builds and signs a certificate; issuer == nullptr means self-signed.
TestCert make(const CertSpec& spec, const TestCert* issuer) {
  TestCert out;
  gnutls_x509_crt_t crt;
  check(gnutls_x509_crt_init(&crt), "crt init");
  check(gnutls_x509_crt_set_version(crt, 3), "set version");

  unsigned char serial[16];
  check(gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial), "serial");
  serial[0] &= 0x7f;
  serial[0] |= 0x01;
  check(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), "set serial");

  SysTime now = std::chrono::system_clock::now();
  SysTime nb = spec.NotBefore == SysTime{} ? now - std::chrono::hours(1) : spec.NotBefore;
  SysTime na = spec.NotAfter == SysTime{} ? now + std::chrono::hours(24) : spec.NotAfter;
  check(gnutls_x509_crt_set_activation_time(crt, toTime(nb)), "set activation");
  check(gnutls_x509_crt_set_expiration_time(crt, toTime(na)), "set expiration");

  if (!spec.CommonNameDER.empty()) {
    check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 1,
                                        spec.CommonNameDER.data(),
                                        static_cast<unsigned>(spec.CommonNameDER.size())),
          "set raw cn");
  } else if (!spec.CommonName.empty()) {
    check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, spec.CommonName.data(),
                                        static_cast<unsigned>(spec.CommonName.size())),
          "set cn");
  }
  for (const std::string& dns : spec.DNSNames) {
    check(
        gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, dns.data(),
                                             static_cast<unsigned>(dns.size()), GNUTLS_FSAN_APPEND),
        "set dns san");
  }
  for (const std::string& ip : spec.IPAddresses) {
    unsigned char buf[16];
    unsigned len = 0;
    if (inet_pton(AF_INET, ip.c_str(), buf) == 1) {
      len = 4;
    } else if (inet_pton(AF_INET6, ip.c_str(), buf) == 1) {
      len = 16;
    } else {
      std::fprintf(stderr, "tlsutil testing: bad IP address %s\n", ip.c_str());
      std::abort();
    }
    check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, buf, len,
                                               GNUTLS_FSAN_APPEND),
          "set ip san");
  }

  check(gnutls_x509_crt_set_basic_constraints(crt, spec.IsCA ? 1 : 0, -1), "basic constraints");
  unsigned usage = GNUTLS_KEY_DIGITAL_SIGNATURE;
  if (spec.IsCA) usage |= GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN;
  check(gnutls_x509_crt_set_key_usage(crt, usage), "key usage");
  switch (spec.ExtKeyUsage) {
    case Usage::kNone:
      break;
    case Usage::kServer:
      check(gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0), "eku");
      break;
    case Usage::kClient:
      check(gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_CLIENT, 0), "eku");
      break;
    case Usage::kServerAndClient:
      check(gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0), "eku");
      check(gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_CLIENT, 0), "eku");
      break;
    case Usage::kCodeSigning:
      check(gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_CODE_SIGNING, 0), "eku");
      break;
  }

  gnutls_x509_privkey_t own_key = nullptr;
  if (spec.PublicKeyDER.empty()) {
    out.KeyDER = NewKeyDER();
    out.KeyPEM = EncodePEM("EC PRIVATE KEY", out.KeyDER);
    own_key = importKey(out.KeyDER);
    check(gnutls_x509_crt_set_key(crt, own_key), "set key");
  } else {
    gnutls_pubkey_t pub;
    check(gnutls_pubkey_init(&pub), "pubkey init");
    gnutls_datum_t d = datum(spec.PublicKeyDER);
    check(gnutls_pubkey_import(pub, &d, GNUTLS_X509_FMT_DER), "pubkey import");
    check(gnutls_x509_crt_set_pubkey(crt, pub), "set pubkey");
    gnutls_pubkey_deinit(pub);
  }

  unsigned char kid[64];
  size_t kid_size = sizeof kid;
  check(gnutls_x509_crt_get_key_id(crt, GNUTLS_KEYID_USE_SHA1, kid, &kid_size), "key id");
  check(gnutls_x509_crt_set_subject_key_id(crt, kid, kid_size), "subject key id");

  gnutls_x509_crt_t signer_crt = crt;
  gnutls_x509_privkey_t signer_x509 = own_key;
  if (issuer != nullptr) {
    if (issuer->KeyDER.empty()) {
      std::fprintf(stderr, "tlsutil testing: issuer has no key\n");
      std::abort();
    }
    signer_crt = importCert(issuer->DER);
    signer_x509 = importKey(issuer->KeyDER);
    unsigned char akid[64];
    size_t akid_size = sizeof akid;
    check(gnutls_x509_crt_get_subject_key_id(signer_crt, akid, &akid_size, nullptr),
          "issuer key id");
    check(gnutls_x509_crt_set_authority_key_id(crt, akid, akid_size), "authority key id");
  } else if (own_key == nullptr) {
    std::fprintf(stderr, "tlsutil testing: a self-signed certificate needs its own key\n");
    std::abort();
  }

  gnutls_privkey_t signer;
  check(gnutls_privkey_init(&signer), "privkey init");
  check(gnutls_privkey_import_x509(signer, signer_x509, 0), "privkey import x509");
  check(gnutls_x509_crt_privkey_sign(crt, signer_crt, signer, GNUTLS_DIG_SHA256, 0), "sign");
  gnutls_privkey_deinit(signer);

  gnutls_datum_t der{};
  check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der), "export");
  out.DER = takeDatum(der);
  out.PEM = EncodePEM("CERTIFICATE", out.DER);

  if (issuer != nullptr) {
    gnutls_x509_crt_deinit(signer_crt);
    gnutls_x509_privkey_deinit(signer_x509);
  }
  if (own_key != nullptr) gnutls_x509_privkey_deinit(own_key);
  gnutls_x509_crt_deinit(crt);
  return out;
}

}  // namespace

tlsutil::Certificate TestCert::ClientCert(const std::vector<Bytes>& intermediates) const {
  tlsutil::Certificate c;
  // The leaf has to come first, followed by the intermediates. Key is empty if the certificate was
  // made from a bare public key.
  c.Chain.push_back(DER);
  for (const Bytes& b : intermediates) c.Chain.push_back(b);
  c.Key = KeyDER;
  return c;
}

TestCert SelfSigned(const CertSpec& spec) {
  return make(spec, nullptr);
}

TestCert Issue(const TestCert& issuer, const CertSpec& spec) {
  return make(spec, &issuer);
}

Bytes NewKeyDER() {
  gnutls_x509_privkey_t k;
  check(gnutls_x509_privkey_init(&k), "privkey init");
  check(gnutls_x509_privkey_generate(k, GNUTLS_PK_ECDSA,
                                     GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
        "generate");
  gnutls_datum_t d{};
  check(gnutls_x509_privkey_export2(k, GNUTLS_X509_FMT_DER, &d), "export key");
  gnutls_x509_privkey_deinit(k);
  return takeDatum(d);
}

Bytes PublicKeyDER(const Bytes& key) {
  gnutls_x509_privkey_t x = importKey(key);
  gnutls_privkey_t priv;
  check(gnutls_privkey_init(&priv), "privkey init");
  // With this flag priv takes ownership of x and frees it in its own deinit, which is why x is not
  // released here.
  check(gnutls_privkey_import_x509(priv, x, GNUTLS_PRIVKEY_IMPORT_AUTO_RELEASE), "privkey import");
  gnutls_pubkey_t pub;
  check(gnutls_pubkey_init(&pub), "pubkey init");
  check(gnutls_pubkey_import_privkey(pub, priv, 0, 0), "pubkey from privkey");
  gnutls_datum_t d{};
  check(gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &d), "pubkey export");
  gnutls_pubkey_deinit(pub);
  gnutls_privkey_deinit(priv);
  return takeDatum(d);
}

ServerResult ServeOne(int fd, const ServerOptions& opts) {
  ServerResult res;
  gnutls_certificate_credentials_t cred;
  check(gnutls_certificate_allocate_credentials(&cred), "credentials");

  std::vector<gnutls_x509_crt_t> chain;
  chain.push_back(importCert(opts.Cert.DER));
  for (const Bytes& b : opts.Intermediates) chain.push_back(importCert(b));
  gnutls_x509_privkey_t key = importKey(opts.Cert.KeyDER);
  check(
      gnutls_certificate_set_x509_key(cred, chain.data(), static_cast<unsigned>(chain.size()), key),
      "server key");
  for (gnutls_x509_crt_t c : chain) gnutls_x509_crt_deinit(c);
  gnutls_x509_privkey_deinit(key);
  for (const Bytes& ca : opts.ClientCAs) {
    gnutls_datum_t d = datum(ca);
    check(gnutls_certificate_set_x509_trust_mem(cred, &d, GNUTLS_X509_FMT_DER), "client ca");
  }

  gnutls_session_t s;
  check(gnutls_init(&s, GNUTLS_SERVER | GNUTLS_NO_SIGNAL), "init");
  check(gnutls_priority_set_direct(s, opts.Priority.c_str(), nullptr), "priority");
  check(gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred), "credentials set");
  if (opts.RequireClientCert) {
    gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
    if (!opts.ClientCAs.empty()) gnutls_session_set_verify_cert(s, nullptr, 0);
  } else if (opts.RequestClientCert) {
    gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUEST);
  }
  std::vector<gnutls_datum_t> alpn;
  for (const std::string& p : opts.ALPN) {
    alpn.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                    static_cast<unsigned>(p.size())});
  }
  if (!alpn.empty()) {
    check(gnutls_alpn_set_protocols(s, alpn.data(), static_cast<unsigned>(alpn.size()), 0), "alpn");
  }
  gnutls_transport_set_int(s, fd);
  gnutls_handshake_set_timeout(s, GNUTLS_DEFAULT_HANDSHAKE_TIMEOUT);

  int rc;
  do {
    rc = gnutls_handshake(s);
  } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);

  if (rc < 0) {
    res.Error = gnutls_strerror(rc);
  } else {
    res.HandshakeOK = true;
    unsigned n = 0;
    const gnutls_datum_t* peers = gnutls_certificate_get_peers(s, &n);
    for (unsigned i = 0; peers != nullptr && i < n; i++) {
      res.ClientChain.emplace_back(peers[i].data, peers[i].data + peers[i].size);
    }
    if (!res.ClientChain.empty() && !opts.ClientCAs.empty()) {
      unsigned status = 0;
      res.ClientCertVerified = gnutls_certificate_verify_peers2(s, &status) == 0 && status == 0;
    }
    char name[256];
    size_t name_size = sizeof name;
    unsigned type = 0;
    if (gnutls_server_name_get(s, name, &name_size, &type, 0) == 0 && type == GNUTLS_NAME_DNS) {
      res.ServerName.assign(name, name_size);
    }
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(s, &proto) == 0) {
      res.ALPN.assign(reinterpret_cast<const char*>(proto.data), proto.size);
    }
    const char* v = gnutls_protocol_get_name(gnutls_protocol_get_version(s));
    res.Version = v != nullptr ? v : "";
    const char* g = gnutls_group_get_name(gnutls_group_get(s));
    res.Group = g != nullptr ? g : "";

    char buf[4096];
    for (;;) {
      ssize_t got = gnutls_record_recv(s, buf, sizeof buf);
      if (got == GNUTLS_E_AGAIN || got == GNUTLS_E_INTERRUPTED) continue;
      if (got <= 0) break;
      ssize_t sent;
      do {
        sent = gnutls_record_send(s, buf, static_cast<size_t>(got));
      } while (sent == GNUTLS_E_AGAIN || sent == GNUTLS_E_INTERRUPTED);
      if (sent < 0) break;
      res.Echoed += static_cast<size_t>(got);
    }
  }
  gnutls_deinit(s);
  gnutls_certificate_free_credentials(cred);
  ::close(fd);
  return res;
}

}  // namespace tlsutil::testing
