// VerifyIssued: the certificate a Console issues at enrolment.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "tlsutil/testing/certs.h"
#include "tlsutil/tlsutil.h"

namespace tlsutil {
namespace {

using namespace std::chrono_literals;
using testing::Issue;
using testing::SelfSigned;
using testing::TestCert;

// Members are initialised in declaration order, so the key, its public half and each issuer must
// stay above the certificates made from them.
struct Fixture {
  Bytes key = testing::NewKeyDER();
  Bytes pub = testing::PublicKeyDER(key);
  TestCert ca = SelfSigned({.CommonName = "Console CA", .IsCA = true});
  // Shares its subject name with ca, so other_issuer names the expected issuer and only its
  // signature gives it away.
  TestCert other_ca = SelfSigned({.CommonName = "Console CA", .IsCA = true});
  TestCert intermediate = Issue(ca, {.CommonName = "Console Intermediate", .IsCA = true});
  TestCert mine = Issue(ca, {.CommonName = "alice/term", .PublicKeyDER = pub});
  TestCert via_intermediate =
      Issue(intermediate, {.CommonName = "alice/term", .PublicKeyDER = pub});
  // The validity window ended 24 hours ago, while key and issuer are right, so dates are the only
  // thing that could reject it.
  TestCert expired = Issue(ca, {.CommonName = "alice/term",
                                .NotBefore = std::chrono::system_clock::now() - 48h,
                                .NotAfter = std::chrono::system_clock::now() - 24h,
                                .PublicKeyDER = pub});
  // Issued without pub, so it chains to ca but certifies a different key.
  TestCert other_key = Issue(ca, {.CommonName = "alice/term"});
  TestCert other_issuer = Issue(other_ca, {.CommonName = "alice/term", .PublicKeyDER = pub});
  // Not marked as a CA, so by_leaf, which it signs, must fail even though leaf itself chains to
  // ca.
  TestCert leaf = Issue(ca, {.CommonName = "alice/ws1"});
  TestCert by_leaf = Issue(leaf, {.CommonName = "alice/term", .PublicKeyDER = pub});
};

// Built on first use and never freed, so all cases in one process share the same keys and
// certificates.
const Fixture& fx() {
  static const Fixture* f = new Fixture();
  return *f;
}

struct IssuedCase {
  const char* name;
  // A function rather than a string, so the fixture is built when a test runs, not when the cases
  // are registered.
  std::function<std::string(const Fixture&)> pem;
  std::string want;  // empty: accepted; otherwise the message, or its prefix ending in ": "
};

class VerifyIssuedTest : public ::testing::TestWithParam<IssuedCase> {};

TEST_P(VerifyIssuedTest, Checks) {
  const IssuedCase& ic = GetParam();
  const Fixture& f = fx();
  // Holds the root alone; an intermediate has to come from the PEM under test.
  CertPool ca;
  ASSERT_TRUE(ca.AddCert(f.ca.DER).ok());
  base::Status st = VerifyIssued(ic.pem(f), f.pub, ca);
  if (ic.want.empty()) {
    EXPECT_TRUE(st.ok()) << st.error().message();
    return;
  }
  ASSERT_FALSE(st.ok());
  const std::string& msg = st.error().message();
  // "tlsutil: parse issued chain: " ends in ": ", so only that prefix is compared and some reason
  // must follow it. The size check keeps the subtraction from wrapping.
  if (ic.want.size() >= 2 && ic.want.substr(ic.want.size() - 2) == ": ") {
    EXPECT_EQ(msg.substr(0, ic.want.size()), ic.want) << msg;
    EXPECT_GT(msg.size(), ic.want.size()) << "no cause after the prefix";
  } else {
    EXPECT_EQ(msg, ic.want);
  }
}

// VerifyIssued stops at its first failure, so each rejected input has to pass the checks before
// the one it targets. In key_first the leading block is parsed whatever its label, so the valid
// certificate behind it does not help.
INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyIssuedTest,
    ::testing::Values(
        IssuedCase{"ours", [](const Fixture& f) { return f.mine.PEM; }, ""},
        IssuedCase{"with_chain",
                   [](const Fixture& f) { return f.via_intermediate.PEM + f.intermediate.PEM; },
                   ""},
        IssuedCase{"chain_with_other_blocks",
                   [](const Fixture& f) {
                     // The key block sits between the certificates, so the intermediate is found
                     // only if the loop continues past it.
                     return f.via_intermediate.PEM + f.ca.KeyPEM + f.intermediate.PEM;
                   },
                   ""},
        // Dates are the Console's business.
        IssuedCase{"expired", [](const Fixture& f) { return f.expired.PEM; }, ""},
        IssuedCase{"empty", [](const Fixture&) { return std::string(); },
                   "tlsutil: issued certificate holds no PEM block"},
        IssuedCase{"no_pem", [](const Fixture&) { return std::string("certificate, honest\n"); },
                   "tlsutil: issued certificate holds no PEM block"},
        IssuedCase{"garbage_block",
                   [](const Fixture&) {
                     // The PEM wrapping is well formed, so DecodePEM returns the block and the
                     // failure comes from parsing the certificate.
                     return EncodePEM("CERTIFICATE", Bytes{0x30, 0x82, 0x01, 0x00, 0x01});
                   },
                   "tlsutil: parse issued certificate: "},
        IssuedCase{"key_first", [](const Fixture& f) { return f.ca.KeyPEM + f.mine.PEM; },
                   "tlsutil: parse issued certificate: "},
        IssuedCase{"garbage_chain",
                   [](const Fixture& f) {
                     // The leaf is good; the bad second block fails before the key and issuer are
                     // checked.
                     return f.mine.PEM + EncodePEM("CERTIFICATE", Bytes{0x01, 0x02});
                   },
                   "tlsutil: parse issued chain: "},
        IssuedCase{"other_key", [](const Fixture& f) { return f.other_key.PEM; },
                   "tlsutil: issued certificate is for another key"},
        IssuedCase{"other_ca", [](const Fixture& f) { return f.other_issuer.PEM; },
                   "tlsutil: issued certificate not CA-vouched: "},
        IssuedCase{"intermediate_missing", [](const Fixture& f) { return f.via_intermediate.PEM; },
                   "tlsutil: issued certificate not CA-vouched: "},
        IssuedCase{"signed_by_a_leaf", [](const Fixture& f) { return f.by_leaf.PEM + f.leaf.PEM; },
                   "tlsutil: issued certificate not CA-vouched: "}),
    [](const ::testing::TestParamInfo<IssuedCase>& param) {
      // GoogleTest needs these names to be unique and limited to letters, digits and underscores.
      return std::string(param.param.name);
    });

}  // namespace
}  // namespace tlsutil
