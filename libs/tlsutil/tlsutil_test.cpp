/*
 * Checks how PEM text becomes a certificate pool, how client configurations are filled in, and how
 * a peer is accepted or refused by issuer and common name. The tests draw their certificates from
 * one shared fixture, built on first use, and hand DER chains straight to the check function, so
 * no connection is opened. A parameterized suite runs one chain per case against a pool holding
 * just the main CA and the expected name "alice/ws1", then compares the exact error text or its
 * prefix. Changing a message in the library therefore means changing it here too.
 */
#include "tlsutil/tlsutil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "peer.h"
#include "tlsutil/testing/certs.h"

namespace tlsutil {
namespace {

using namespace std::chrono_literals;
using testing::CertSpec;
using testing::Issue;
using testing::SelfSigned;
using testing::TestCert;
using testing::Usage;

// Certificates shared by the tests of this file; made once, they take a
// moment each.
struct Certs {
  // Members are initialized in declaration order, so an issuer has to stand above everything it
  // signs: ca first, then the intermediates, then their leaves. Moving a leaf above its issuer
  // would pass Issue an object that is not yet constructed.
  TestCert ca = SelfSigned({.CommonName = "Console CA", .IsCA = true});
  // Same common name as ca but a different key, so a match on the issuer's name alone cannot make
  // a chain valid.
  TestCert other_ca = SelfSigned({.CommonName = "Console CA", .IsCA = true});
  TestCert peer = Issue(ca, {.CommonName = "alice/ws1", .ExtKeyUsage = Usage::kServerAndClient});
  TestCert other_peer =
      Issue(ca, {.CommonName = "bob/ws2", .ExtKeyUsage = Usage::kServerAndClient});
  // Carries the expected name and usage but no CA signature, which leaves the signature as the
  // reason for refusal.
  TestCert self_signed =
      SelfSigned({.CommonName = "alice/ws1", .ExtKeyUsage = Usage::kServerAndClient});
  // The whole validity window lies in the past, from 48 to 24 hours ago. Name and issuer are
  // right, so the dates alone decide.
  TestCert expired = Issue(ca, {.CommonName = "alice/ws1",
                                .NotBefore = std::chrono::system_clock::now() - 48h,
                                .NotAfter = std::chrono::system_clock::now() - 24h});
  TestCert not_yet = Issue(ca, {.CommonName = "alice/ws1",
                                .NotBefore = std::chrono::system_clock::now() + 24h,
                                .NotAfter = std::chrono::system_clock::now() + 48h});
  TestCert intermediate = Issue(ca, {.CommonName = "Console Intermediate", .IsCA = true});
  TestCert via_intermediate = Issue(intermediate, {.CommonName = "alice/ws1"});
  // The intermediate is out of date while the leaf it signs below keeps the default window around
  // now, so a refusal shows that dates are checked above the leaf as well.
  TestCert expired_intermediate = Issue(ca, {.CommonName = "Old Intermediate",
                                             .IsCA = true,
                                             .NotBefore = std::chrono::system_clock::now() - 48h,
                                             .NotAfter = std::chrono::system_clock::now() - 24h});
  TestCert via_expired_intermediate = Issue(expired_intermediate, {.CommonName = "alice/ws1"});
  TestCert leaf_as_issuer = Issue(peer, {.CommonName = "alice/ws1"});  // signed by a non-CA
  TestCert code_signing =
      Issue(ca, {.CommonName = "alice/ws1", .ExtKeyUsage = Usage::kCodeSigning});
  TestCert client_only = Issue(ca, {.CommonName = "alice/ws1", .ExtKeyUsage = Usage::kClient});
  // Has a DNS name but no common name, to show that the alternative name does not stand in for the
  // missing one.
  TestCert no_cn = Issue(ca, {.DNSNames = {"alice"}});
  // This name and the next two differ from "alice/ws1" by a single character: an added space, a
  // capital letter, an added newline. Trimming or case folding in the comparison would let one of
  // them through.
  TestCert trailing_space = Issue(ca, {.CommonName = "alice/ws1 "});
  TestCert upper = Issue(ca, {.CommonName = "Alice/ws1"});
  TestCert control_char = Issue(ca, {.CommonName = "alice/ws1\n"});
};

const Certs& certs() {
  // The static is initialized once, at the first call, and is never deleted, so references to it
  // stay valid until the process ends.
  static const Certs* c = new Certs();
  return *c;
}

CertPool poolOf(std::initializer_list<const TestCert*> list) {
  CertPool p;
  // EXPECT is used because the ASSERT macros return without a value and cannot appear in a
  // function that returns a pool.
  for (const TestCert* c : list) EXPECT_TRUE(p.AddCert(c->DER).ok());
  return p;
}

// Holds a file for the length of a scope. The destructor removes the path, so the object must
// outlive every read of the file, and a copy would remove the same path when it is destroyed.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string& content) {
    // mkstemp overwrites the X characters in place, so this must be a writable array, and path may
    // be taken from it only after the call.
    char tmpl[] = "/tmp/tlsutil_test_XXXXXX";
    int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    path = tmpl;
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
  }
  ~TempFile() { unlink(path.c_str()); }
};

TEST(PoolFromPEM, TakesCertificateBlocksOnly) {
  const Certs& c = certs();
  // The PEM framing is well formed and only the content is not a certificate, so skipping it
  // depends on parsing the DER and not just on reading the label.
  std::string garbage_cert = EncodePEM("CERTIFICATE", Bytes{1, 2, 3, 4, 5});
  std::string with_headers = c.other_ca.PEM;
  // Inserts a header and the blank line that ends it directly after the BEGIN line, leaving the
  // base64 body unchanged.
  with_headers.insert(with_headers.find('\n') + 1, "Comment: x\n\n");
  // Seven blocks follow the intro text: key, garbage, ca, other_ca with headers, other_ca under
  // another label, intermediate, ca again. The expected result is ca then intermediate, so the
  // pool keeps the order of first appearance.
  std::string text = "intro text\n" + c.ca.KeyPEM + garbage_cert + c.ca.PEM + with_headers +
                     EncodePEM("TRUSTED CERTIFICATE", c.other_ca.DER) + c.intermediate.PEM +
                     c.ca.PEM;
  auto pool = PoolFromPEM(text);
  ASSERT_TRUE(pool.ok()) << pool.error().message();
  // The duplicate of ca is kept once; the key, the garbage block, the block
  // with headers and the other label are skipped.
  EXPECT_EQ(pool->Certs(), (std::vector<Bytes>{c.ca.DER, c.intermediate.DER}));
}

TEST(PoolFromPEM, FailsWithoutUsableCertificate) {
  const Certs& c = certs();
  // A text without PEM, a text with only a key and a block whose content is no certificate must
  // all end in the same message, so callers cannot tell these cases apart by it.
  for (const std::string& text : {std::string(), std::string("no pem here"), c.ca.KeyPEM,
                                  EncodePEM("CERTIFICATE", Bytes{0x30, 0x03, 0x02, 0x01, 0x01})}) {
    auto pool = PoolFromPEM(text);
    ASSERT_FALSE(pool.ok()) << text;
    EXPECT_EQ(pool.error().message(), "tlsutil: no certificates in PEM");
  }
}

TEST(CertPool, AddCertRejectsGarbage) {
  CertPool p;
  auto st = p.AddCert(Bytes{0xde, 0xad});
  ASSERT_FALSE(st.ok());
  // rfind with position 0 looks for the prefix at the start only, so this is a starts-with test;
  // the rest of the message is the parser's own text.
  EXPECT_EQ(st.error().message().rfind("tlsutil: parse certificate: ", 0), 0u)
      << st.error().message();
  EXPECT_TRUE(p.Empty());
}

TEST(ClientConfig, PinsTheCAFileOnly) {
  const Certs& c = certs();
  // The key block after the certificate must neither fail the load nor add anything to the roots.
  TempFile ca(c.ca.PEM + c.ca.KeyPEM);
  auto cfg = ClientConfig(ca.path, "console.example");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->Roots.Certs(), std::vector<Bytes>{c.ca.DER});
  EXPECT_EQ(cfg->ServerName, "console.example");
  EXPECT_EQ(cfg->MinVersion, Version::kTLS13);
  EXPECT_FALSE(cfg->ClientCertificate.has_value());
  EXPECT_TRUE(cfg->ALPN.empty());
  EXPECT_FALSE(cfg->InsecureSkipVerify);
  EXPECT_FALSE(static_cast<bool>(cfg->VerifyPeerCertificate));
}

TEST(ClientConfig, Errors) {
  auto missing = ClientConfig("/nonexistent/dir/ca.pem", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "tlsutil: read ca file: open /nonexistent/dir/ca.pem: No such file or directory");
  // The system error number has to survive the wrapping, so callers can test for ENOENT without
  // parsing the text.
  EXPECT_EQ(missing.error().sys_errno(), ENOENT);

  TempFile key_only(certs().ca.KeyPEM);
  auto no_certs = ClientConfig(key_only.path, "x");
  ASSERT_FALSE(no_certs.ok());
  EXPECT_EQ(no_certs.error().message(), "tlsutil: no certificates in PEM");
}

// The peer's name never appears as ServerName. The built-in verification is switched off and Roots
// is empty, so the decision rests entirely on VerifyPeerCertificate; clearing that hook would
// leave the peer unchecked.
TEST(PeerClientConfig, FixedNameClientCertAndOwnCheck) {
  const Certs& c = certs();
  Certificate cert = c.peer.ClientCert();
  CertPool ca = poolOf({&c.ca});
  Config cfg = PeerClientConfig(cert, ca, "alice/ws1");
  EXPECT_EQ(cfg.ServerName, "quorvel-peer");
  ASSERT_TRUE(cfg.ClientCertificate.has_value());
  EXPECT_EQ(cfg.ClientCertificate->Chain, cert.Chain);
  EXPECT_EQ(cfg.ClientCertificate->Key, cert.Key);
  EXPECT_TRUE(cfg.Roots.Empty());
  EXPECT_EQ(cfg.MinVersion, Version::kTLS13);
  EXPECT_TRUE(cfg.ALPN.empty());
  EXPECT_TRUE(cfg.InsecureSkipVerify);
  ASSERT_TRUE(static_cast<bool>(cfg.VerifyPeerCertificate));
  EXPECT_TRUE(cfg.VerifyPeerCertificate({c.peer.DER}).ok());
  // Both peers are signed by the same CA, so this failure shows that the expected name is bound
  // into the hook along with the pool.
  auto st = cfg.VerifyPeerCertificate({c.other_peer.DER});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), R"(tlsutil: peer is "bob/ws2", expected "alice/ws1")");
}

struct PeerCase {
  const char* name;
  // The chain is a function because the cases are built while tests are being registered; the
  // certificates are then made when a test first runs.
  std::function<std::vector<Bytes>(const Certs&)> chain;
  std::string want;  // empty: accepted; otherwise the message, or its prefix ending in ": "
};

class VerifyPeerIdentityTest : public ::testing::TestWithParam<PeerCase> {};

TEST_P(VerifyPeerIdentityTest, Checks) {
  const PeerCase& pc = GetParam();
  const Certs& c = certs();
  // The pool passed here is a temporary that is gone before check is called, so the returned
  // function must not refer back to it.
  VerifyFunc check = verifyPeerIdentity(poolOf({&c.ca}), "alice/ws1");
  base::Status st = check(pc.chain(c));
  if (pc.want.empty()) {
    EXPECT_TRUE(st.ok()) << st.error().message();
    return;
  }
  ASSERT_FALSE(st.ok());
  const std::string& msg = st.error().message();
  // A wanted text ending in ": " is a prefix, as in "tlsutil: parse peer certificate: ", and
  // something must follow it. The length test comes first because substr would throw for a text of
  // one character, where size() - 2 wraps around.
  if (pc.want.size() >= 2 && pc.want.substr(pc.want.size() - 2) == ": ") {
    EXPECT_EQ(msg.substr(0, pc.want.size()), pc.want) << msg;
    EXPECT_GT(msg.size(), pc.want.size()) << "no cause after the prefix";
  } else {
    EXPECT_EQ(msg, pc.want);
  }
}

// Used once as the leaf and once behind a good leaf, since the two positions must give different
// messages.
const Bytes kGarbage{0x30, 0x82, 0x01, 0x00, 0x01};

INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyPeerIdentityTest,
    ::testing::Values(
        PeerCase{"expected_peer", [](const Certs& c) { return std::vector<Bytes>{c.peer.DER}; },
                 ""},
        PeerCase{"through_intermediate",
                 [](const Certs& c) {
                   return std::vector<Bytes>{c.via_intermediate.DER, c.intermediate.DER};
                 },
                 ""},
        PeerCase{"chain_with_ca_and_unrelated_extra",
                 [](const Certs& c) {
                   // An unrelated CA sits between the leaf and its intermediate, and the root is
                   // sent too. The chain must still be accepted, so neither extras nor order
                   // behind the leaf may matter.
                   return std::vector<Bytes>{c.via_intermediate.DER, c.other_ca.DER,
                                             c.intermediate.DER, c.ca.DER};
                 },
                 ""},
        PeerCase{"any_extended_key_usage",
                 [](const Certs& c) { return std::vector<Bytes>{c.code_signing.DER}; }, ""},
        PeerCase{"client_only_usage",
                 [](const Certs& c) { return std::vector<Bytes>{c.client_only.DER}; }, ""},
        PeerCase{"empty", [](const Certs&) { return std::vector<Bytes>{}; },
                 "tlsutil: peer presented no certificate"},
        PeerCase{"garbage_leaf", [](const Certs&) { return std::vector<Bytes>{kGarbage}; },
                 "tlsutil: parse peer certificate: "},
        PeerCase{"garbage_in_chain",
                 [](const Certs& c) {
                   // The leaf would pass on its own, yet one unreadable extra certificate refuses
                   // the whole chain.
                   return std::vector<Bytes>{c.peer.DER, c.intermediate.DER, kGarbage};
                 },
                 "tlsutil: parse peer chain: "},
        PeerCase{"other_peer", [](const Certs& c) { return std::vector<Bytes>{c.other_peer.DER}; },
                 R"(tlsutil: peer is "bob/ws2", expected "alice/ws1")"},
        PeerCase{"self_signed_right_name",
                 [](const Certs& c) { return std::vector<Bytes>{c.self_signed.DER}; },
                 "tlsutil: peer certificate not CA-vouched: "},
        PeerCase{"expired", [](const Certs& c) { return std::vector<Bytes>{c.expired.DER}; },
                 "tlsutil: peer certificate not CA-vouched: "},
        PeerCase{"not_yet_valid", [](const Certs& c) { return std::vector<Bytes>{c.not_yet.DER}; },
                 "tlsutil: peer certificate not CA-vouched: "},
        PeerCase{"intermediate_missing",
                 [](const Certs& c) { return std::vector<Bytes>{c.via_intermediate.DER}; },
                 "tlsutil: peer certificate not CA-vouched: "},
        PeerCase{
            "intermediate_expired",
            [](const Certs& c) {
              return std::vector<Bytes>{c.via_expired_intermediate.DER, c.expired_intermediate.DER};
            },
            "tlsutil: peer certificate not CA-vouched: "},
        PeerCase{"issued_by_a_leaf",
                 [](const Certs& c) {
                   // The signer is itself vouched for by ca but is not a CA, so a valid signature
                   // from it must not count.
                   return std::vector<Bytes>{c.leaf_as_issuer.DER, c.peer.DER};
                 },
                 "tlsutil: peer certificate not CA-vouched: "},
        PeerCase{"leaf_not_first",
                 [](const Certs& c) {
                   // The name is taken from the first certificate. The intermediate is vouched for
                   // by ca, so the check gets as far as the name and reports that. In the other_ca
                   // case the name is wrong too, but the CA message comes out, which fixes the
                   // order: chain first, name second.
                   return std::vector<Bytes>{c.intermediate.DER, c.via_intermediate.DER};
                 },
                 R"(tlsutil: peer is "Console Intermediate", expected "alice/ws1")"},
        PeerCase{"other_ca", [](const Certs& c) { return std::vector<Bytes>{c.other_ca.DER}; },
                 "tlsutil: peer certificate not CA-vouched: "},
        PeerCase{"no_common_name", [](const Certs& c) { return std::vector<Bytes>{c.no_cn.DER}; },
                 R"(tlsutil: peer is "", expected "alice/ws1")"},
        PeerCase{"trailing_space",
                 [](const Certs& c) { return std::vector<Bytes>{c.trailing_space.DER}; },
                 R"(tlsutil: peer is "alice/ws1 ", expected "alice/ws1")"},
        PeerCase{"case_differs", [](const Certs& c) { return std::vector<Bytes>{c.upper.DER}; },
                 R"(tlsutil: peer is "Alice/ws1", expected "alice/ws1")"},
        PeerCase{"control_character_quoted",
                 [](const Certs& c) { return std::vector<Bytes>{c.control_char.DER}; },
                 R"(tlsutil: peer is "alice/ws1\n", expected "alice/ws1")"}),
    [](const ::testing::TestParamInfo<PeerCase>& tc) { return std::string(tc.param.name); });

TEST(VerifyPeerIdentity, ComparesTheNameAsIssued) {
  const Certs& c = certs();
  // Builds tag, length and content by hand. The single length byte is the short DER form, so
  // content must stay below 128 bytes. For example, tag 0x13 with "a/w1" gives 0x13, 0x04 and the
  // four characters.
  auto der = [](uint8_t tag, std::initializer_list<uint8_t> content) {
    Bytes b{tag, static_cast<uint8_t>(content.size())};
    b.insert(b.end(), content);
    return b;
  };
  struct Case {
    const char* name;
    CertSpec spec;
    std::string expected;
  } cases[] = {
      // Characters that LDAP-style text forms would escape.
      {"ldap_specials", {.CommonName = R"(al"i,c+e<>;\ #/ws1 )"}, R"(al"i,c+e<>;\ #/ws1 )"},
      {"leading_hash_and_space", {.CommonName = "# x"}, "# x"},
      {"utf8", {.CommonName = "jos\xc3\xa9/m\xc3\xbcnchen"}, "jos\xc3\xa9/m\xc3\xbcnchen"},
      {"printable_string", {.CommonNameDER = der(0x13, {'a', '/', 'w', '1'})}, "a/w1"},
      {"bmp_string", {.CommonNameDER = der(0x1e, {0, 'a', 0, '/', 0x00, 0xe9})}, "a/\xc3\xa9"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestCert leaf = Issue(c.ca, tc.spec);
    // The expected text is UTF-8 whatever string type the certificate used: the BMPString bytes 00
    // 61 00 2f 00 e9 must equal "a/" followed by c3 a9.
    base::Status st = verifyPeerIdentity(poolOf({&c.ca}), tc.expected)({leaf.DER});
    EXPECT_TRUE(st.ok()) << st.error().message();
  }
}

// The underlying error must stay reachable through cause(), and the outer message must be the
// prefix plus exactly that error's text.
TEST(VerifyPeerIdentity, CauseOfRejectionStaysInspectable) {
  const Certs& c = certs();
  base::Status st = verifyPeerIdentity(poolOf({&c.ca}), "alice/ws1")({c.self_signed.DER});
  ASSERT_FALSE(st.ok());
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().message(),
            "tlsutil: peer certificate not CA-vouched: " + st.error().cause()->message());
}

// The peer is correctly issued by ca, so this shows that an empty pool refuses everyone and is not
// read as "no restriction".
TEST(VerifyPeerIdentity, EmptyPoolVouchesForNothing) {
  const Certs& c = certs();
  base::Status st = verifyPeerIdentity(CertPool(), "alice/ws1")({c.peer.DER});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("tlsutil: peer certificate not CA-vouched: ", 0), 0u);
}

}  // namespace
}  // namespace tlsutil
