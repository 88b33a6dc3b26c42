#include "identity/identity.h"

#include <dirent.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tlsutil/gnutls_session.h"
#include "tlsutil/testing/certs.h"
#include "tlsutil/tlsutil.h"

namespace identity {
namespace {

using tlsutil::testing::Issue;
using tlsutil::testing::SelfSigned;
using tlsutil::testing::TestCert;

// A fresh directory per test, removed afterwards; a fixed umask so that
// permissions are predictable.
class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = umask(022);
    char tmpl[] = "/tmp/identity_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    umask(old_umask_);
    std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void write(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  static mode_t mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  static std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.insert(n);
    }
    closedir(d);
    return out;
  }

  std::string root_;
  mode_t old_umask_ = 0;
};

// curveOf parses SEC 1 DER independently of the code under test and
// returns the curve, or GNUTLS_ECC_CURVE_INVALID.
gnutls_ecc_curve_t curveOf(const std::vector<uint8_t>& der) {
  gnutls_x509_privkey_t k;
  gnutls_x509_privkey_init(&k);
  gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
  if (gnutls_x509_privkey_import(k, &d, GNUTLS_X509_FMT_DER) == 0 &&
      gnutls_x509_privkey_get_pk_algorithm(k) == GNUTLS_PK_EC) {
    gnutls_x509_privkey_export_ecc_raw(k, &curve, nullptr, nullptr, nullptr);
  }
  gnutls_x509_privkey_deinit(k);
  return curve;
}

TEST_F(IdentityTest, FirstRunCreatesKeyFile) {
  std::string dir = root_ + "/a/b/state";
  auto kp = LoadOrCreateKey(dir);
  ASSERT_TRUE(kp.ok()) << kp.error().message();

  EXPECT_EQ(mode(root_ + "/a"), 0700u);
  EXPECT_EQ(mode(root_ + "/a/b"), 0700u);
  EXPECT_EQ(mode(dir), 0700u);
  EXPECT_EQ(mode(dir + "/key.pem"), 0600u);
  EXPECT_EQ(entries(dir), std::set<std::string>{"key.pem"});  // no temporary file left

  std::string text = read(dir + "/key.pem");
  std::string_view rest;
  auto block = tlsutil::DecodePEM(text, &rest);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->Type, "EC PRIVATE KEY");
  EXPECT_TRUE(block->Headers.empty());
  EXPECT_FALSE(tlsutil::DecodePEM(rest).has_value()) << "exactly one block";
  EXPECT_EQ(text.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(block->Bytes, kp->Key);
  EXPECT_EQ(curveOf(kp->Key), GNUTLS_ECC_CURVE_SECP256R1);

  EXPECT_TRUE(kp->CertPEM.empty());
  EXPECT_FALSE(kp->TLSCertificate().has_value());
}

TEST_F(IdentityTest, SecondRunReadsTheSameKey) {
  auto first = LoadOrCreateKey(root_);
  ASSERT_TRUE(first.ok());
  std::string before = read(root_ + "/key.pem");
  auto second = LoadOrCreateKey(root_);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->Key, first->Key);
  EXPECT_EQ(read(root_ + "/key.pem"), before);

  // Another directory gets another key.
  auto other = LoadOrCreateKey(root_ + "/other");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->Key, first->Key);
}

// key.pem holds an ECPrivateKey as RFC 5915 lays it out: version 1, the
// private key as exactly 32 octets (never a signed integer of 33 or fewer
// than 32), the named curve P-256 and the public point. About half of all
// keys have their top bit set, so a run of keys catches a writer that
// encodes the private key as an integer.
TEST_F(IdentityTest, NewKeysAreStrictRFC5915) {
  static const std::vector<uint8_t> kHead = {0x30, 0x77, 0x02, 0x01, 0x01, 0x04, 0x20};
  static const std::vector<uint8_t> kCurve = {0xa0, 0x0a, 0x06, 0x08, 0x2a, 0x86,
                                              0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
  static const std::vector<uint8_t> kPoint = {0xa1, 0x44, 0x03, 0x42, 0x00, 0x04};
  for (int i = 0; i < 24; i++) {
    auto kp = LoadOrCreateKey(root_ + "/k" + std::to_string(i));
    ASSERT_TRUE(kp.ok()) << kp.error().message();
    const std::vector<uint8_t>& der = kp->Key;
    ASSERT_EQ(der.size(), 121u) << "key " << i;
    EXPECT_EQ(std::vector<uint8_t>(der.begin(), der.begin() + 7), kHead);
    EXPECT_EQ(std::vector<uint8_t>(der.begin() + 39, der.begin() + 51), kCurve);
    EXPECT_EQ(std::vector<uint8_t>(der.begin() + 51, der.begin() + 57), kPoint);
    EXPECT_EQ(curveOf(der), GNUTLS_ECC_CURVE_SECP256R1);

    // The public point is the key's own: the SubjectPublicKeyInfo ends
    // with the same 65 octets.
    auto spki = kp->PublicDER();
    ASSERT_TRUE(spki.ok());
    ASSERT_GE(spki->size(), 65u);
    EXPECT_EQ(std::vector<uint8_t>(spki->end() - 65, spki->end()),
              std::vector<uint8_t>(der.end() - 65, der.end()));
  }
}

TEST_F(IdentityTest, ConcurrentFirstRunsAgreeOnOneKey) {
  std::string dir = root_ + "/race";
  std::vector<std::vector<uint8_t>> keys(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < keys.size(); i++) {
    threads.emplace_back([&, i] {
      auto kp = LoadOrCreateKey(dir);
      if (kp.ok()) keys[i] = kp->Key;
    });
  }
  for (auto& t : threads) t.join();
  auto on_disk = tlsutil::DecodePEM(read(dir + "/key.pem"));
  ASSERT_TRUE(on_disk.has_value());
  for (const auto& k : keys) EXPECT_EQ(k, on_disk->Bytes);
  EXPECT_EQ(entries(dir), std::set<std::string>{"key.pem"});
}

TEST_F(IdentityTest, ReadsExistingKeyAndCertificate) {
  std::vector<uint8_t> key = tlsutil::testing::NewKeyDER();
  // The block's label is not looked at, text around it is ignored.
  write(root_ + "/key.pem", "comment\n" + tlsutil::EncodePEM("PRIVATE KEY", key) + "trailer\n");
  std::string cert_text =
      "issued by the console\r\n-----BEGIN CERTIFICATE-----\nnot checked here\n";
  write(root_ + "/cert.pem", cert_text);
  auto kp = LoadOrCreateKey(root_);
  ASSERT_TRUE(kp.ok()) << kp.error().message();
  EXPECT_EQ(kp->Key, key);
  EXPECT_EQ(kp->CertPEM, cert_text);
}

TEST_F(IdentityTest, BadKeyFiles) {
  std::vector<uint8_t> ec = tlsutil::testing::NewKeyDER();
  // The same key as unencrypted PKCS#8, which is not the SEC 1 form.
  std::vector<uint8_t> pkcs8;
  {
    gnutls_x509_privkey_t k;
    gnutls_x509_privkey_init(&k);
    gnutls_datum_t d{ec.data(), static_cast<unsigned>(ec.size())};
    ASSERT_EQ(gnutls_x509_privkey_import(k, &d, GNUTLS_X509_FMT_DER), 0);
    gnutls_datum_t out{};
    ASSERT_EQ(
        gnutls_x509_privkey_export2_pkcs8(k, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &out),
        0);
    pkcs8.assign(out.data, out.data + out.size);
    gnutls_free(out.data);
    gnutls_x509_privkey_deinit(k);
  }
  struct Case {
    const char* name;
    std::string content;
    std::string want;  // exact message, or prefix ending in ": "
  } cases[] = {
      {"no_block", "just some text\n", "identity: malformed " + root_ + "/key.pem"},
      {"empty", "", "identity: malformed " + root_ + "/key.pem"},
      {"broken_block", "-----BEGIN EC PRIVATE KEY-----\n!!\n-----END EC PRIVATE KEY-----\n",
       "identity: malformed " + root_ + "/key.pem"},
      {"garbage_key", tlsutil::EncodePEM("EC PRIVATE KEY", {0x30, 0x03, 0x02, 0x01, 0x01}),
       "identity: parse key " + root_ + "/key.pem: "},
      {"pkcs8", tlsutil::EncodePEM("PRIVATE KEY", pkcs8),
       "identity: parse key " + root_ + "/key.pem: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    write(root_ + "/key.pem", tc.content);
    auto kp = LoadOrCreateKey(root_);
    ASSERT_FALSE(kp.ok());
    if (tc.want.substr(tc.want.size() - 2) == ": ") {
      EXPECT_EQ(kp.error().message().substr(0, tc.want.size()), tc.want) << kp.error().message();
    } else {
      EXPECT_EQ(kp.error().message(), tc.want);
    }
    EXPECT_EQ(read(root_ + "/key.pem"), tc.content) << "a bad key file is never replaced";
  }
}

TEST_F(IdentityTest, UnreadableKeyIsAnErrorNotANewKey) {
  // A directory where the key file should be: reading fails with EISDIR.
  ASSERT_EQ(mkdir((root_ + "/key.pem").c_str(), 0700), 0);
  auto kp = LoadOrCreateKey(root_);
  ASSERT_FALSE(kp.ok());
  EXPECT_EQ(kp.error().sys_errno(), EISDIR) << kp.error().message();
  struct stat st {};
  ASSERT_EQ(stat((root_ + "/key.pem").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(IdentityTest, StateDirThatIsAFile) {
  write(root_ + "/file", "x");
  auto kp = LoadOrCreateKey(root_ + "/file");
  ASSERT_FALSE(kp.ok());
  EXPECT_EQ(kp.error().sys_errno(), ENOTDIR);
  auto nested = LoadOrCreateKey(root_ + "/file/sub");
  ASSERT_FALSE(nested.ok());
}

TEST_F(IdentityTest, SaveCertReplacesAndKeepsFirstBlockForTLS) {
  auto kp = LoadOrCreateKey(root_);
  ASSERT_TRUE(kp.ok());
  TestCert ca = SelfSigned({.CommonName = "Console CA", .IsCA = true});
  auto pub = kp->PublicDER();
  ASSERT_TRUE(pub.ok());
  TestCert leaf = Issue(ca, {.CommonName = "alice/laptop", .PublicKeyDER = *pub});

  ASSERT_TRUE(kp->SaveCert(root_, "old content that is longer than nothing").ok());
  std::string issued = leaf.PEM + ca.PEM;
  ASSERT_TRUE(kp->SaveCert(root_, issued).ok());
  EXPECT_EQ(kp->CertPEM, issued);
  EXPECT_EQ(read(root_ + "/cert.pem"), issued);
  EXPECT_EQ(mode(root_ + "/cert.pem"), 0644u);
  EXPECT_EQ(entries(root_), (std::set<std::string>{"cert.pem", "key.pem"}));

  auto cert = kp->TLSCertificate();
  ASSERT_TRUE(cert.has_value());
  EXPECT_EQ(cert->Chain, std::vector<std::vector<uint8_t>>{leaf.DER});
  EXPECT_EQ(cert->Key, kp->Key);

  auto again = LoadOrCreateKey(root_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->CertPEM, issued);
}

TEST_F(IdentityTest, SaveCertIntoMissingDirectory) {
  Keypair kp;
  auto st = kp.SaveCert(root_ + "/missing", "x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().sys_errno(), ENOENT);
  EXPECT_EQ(kp.CertPEM, "x");
}

TEST(TLSCertificate, FirstBlockOnlyUnparsed) {
  Keypair kp;
  kp.Key = {1, 2, 3};
  struct Case {
    const char* name;
    std::string pem;
    bool ok;
    std::vector<uint8_t> first;
  } cases[] = {
      {"empty", "", false, {}},
      {"no_block", "text only", false, {}},
      {"any_type_unparsed",
       tlsutil::EncodePEM("WHATEVER", {9, 9}) + tlsutil::EncodePEM("CERTIFICATE", {7}),
       true,
       {9, 9}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    kp.CertPEM = tc.pem;
    auto cert = kp.TLSCertificate();
    ASSERT_EQ(cert.has_value(), tc.ok);
    if (!tc.ok) continue;
    EXPECT_EQ(cert->Chain, std::vector<std::vector<uint8_t>>{tc.first});
    EXPECT_EQ(cert->Key, kp.Key);
  }
}

TEST(PublicDER, SubjectPublicKeyInfoOfTheKey) {
  Keypair kp;
  kp.Key = tlsutil::testing::NewKeyDER();
  auto der = kp.PublicDER();
  ASSERT_TRUE(der.ok()) << der.error().message();
  EXPECT_EQ(*der, tlsutil::testing::PublicKeyDER(kp.Key));

  // An independent parse as SubjectPublicKeyInfo: ECDSA on P-256.
  gnutls_pubkey_t pub;
  gnutls_pubkey_init(&pub);
  gnutls_datum_t d{der->data(), static_cast<unsigned>(der->size())};
  ASSERT_EQ(gnutls_pubkey_import(pub, &d, GNUTLS_X509_FMT_DER), 0);
  unsigned bits = 0;
  EXPECT_EQ(gnutls_pubkey_get_pk_algorithm(pub, &bits), GNUTLS_PK_ECDSA);
  gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
  EXPECT_EQ(gnutls_pubkey_export_ecc_raw(pub, &curve, nullptr, nullptr), 0);
  EXPECT_EQ(curve, GNUTLS_ECC_CURVE_SECP256R1);
  gnutls_pubkey_deinit(pub);

  kp.Key = {0x30, 0x00};
  auto bad = kp.PublicDER();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("identity: parse key: ", 0), 0u) << bad.error().message();
}

// The enrolled key pair in a real handshake: the server sees exactly the
// issued certificate (not the CA block after it in cert.pem) and verifies
// it, which also proves the key in key.pem belongs to the public key the
// Console certified.
TEST_F(IdentityTest, EnrolledKeyPairAuthenticatesInTLS) {
  auto kp = LoadOrCreateKey(root_);
  ASSERT_TRUE(kp.ok());
  TestCert ca = SelfSigned({.CommonName = "Console CA", .IsCA = true});
  TestCert server = Issue(ca, {.CommonName = "console",
                               .DNSNames = {"console.test"},
                               .ExtKeyUsage = tlsutil::testing::Usage::kServer});
  auto pub = kp->PublicDER();
  ASSERT_TRUE(pub.ok());
  TestCert client = Issue(ca, {.CommonName = "alice/laptop",
                               .ExtKeyUsage = tlsutil::testing::Usage::kClient,
                               .PublicKeyDER = *pub});
  ASSERT_TRUE(kp->SaveCert(root_, client.PEM + ca.PEM).ok());

  auto loaded = LoadOrCreateKey(root_);
  ASSERT_TRUE(loaded.ok());
  auto cert = loaded->TLSCertificate();
  ASSERT_TRUE(cert.has_value());
  tlsutil::Config cfg;
  ASSERT_TRUE(cfg.Roots.AddCert(ca.DER).ok());
  cfg.ServerName = "console.test";
  cfg.ClientCertificate = *cert;

  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  tlsutil::testing::ServerOptions opts;
  opts.Cert = server;
  opts.ClientCAs = {ca.DER};
  opts.RequireClientCert = true;
  tlsutil::testing::ServerResult res;
  std::thread t([&] { res = tlsutil::testing::ServeOne(fds[1], opts); });
  {
    auto cs = tlsutil::ClientSession::New(cfg, tlsutil::Carrier::kTCP);
    ASSERT_TRUE(cs.ok()) << cs.error().message();
    gnutls_transport_set_int((*cs)->get(), fds[0]);
    int rc;
    do {
      rc = gnutls_handshake((*cs)->get());
    } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
    EXPECT_EQ(rc, 0) << (*cs)->HandshakeError(rc).message();
    if (rc == 0) {
      // The server's view of the client certificate is final once data
      // flows: send one byte and wait for its echo.
      EXPECT_EQ(gnutls_record_send((*cs)->get(), "x", 1), 1);
      char c = 0;
      EXPECT_EQ(gnutls_record_recv((*cs)->get(), &c, 1), 1);
      gnutls_bye((*cs)->get(), GNUTLS_SHUT_WR);
    }
    shutdown(fds[0], SHUT_RDWR);
  }
  t.join();
  close(fds[0]);
  ASSERT_TRUE(res.HandshakeOK) << res.Error;
  EXPECT_EQ(res.ClientChain, std::vector<std::vector<uint8_t>>{client.DER});
  EXPECT_TRUE(res.ClientCertVerified);
}

}  // namespace
}  // namespace identity
