// Handshakes between a ClientSession and a GnuTLS test server over a local
// socket pair.

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tlsutil/gnutls_session.h"
#include "tlsutil/testing/certs.h"
#include "tlsutil/tlsutil.h"

namespace tlsutil {
namespace {

using testing::CertSpec;
using testing::Issue;
using testing::SelfSigned;
using testing::ServerOptions;
using testing::ServerResult;
using testing::TestCert;
using testing::Usage;

struct Certs {
  TestCert ca = SelfSigned({.CommonName = "Console CA", .IsCA = true});
  TestCert other_ca = SelfSigned({.CommonName = "Console CA", .IsCA = true});
  TestCert console = Issue(ca, {.CommonName = "console",
                                .DNSNames = {"console.test"},
                                .IPAddresses = {"127.0.0.1", "::1"},
                                .ExtKeyUsage = Usage::kServer});
  TestCert console_other_ca = Issue(other_ca, {.CommonName = "console",
                                               .DNSNames = {"console.test"},
                                               .IPAddresses = {"127.0.0.1"},
                                               .ExtKeyUsage = Usage::kServer});
  TestCert console_client_eku = Issue(
      ca, {.CommonName = "console", .DNSNames = {"console.test"}, .ExtKeyUsage = Usage::kClient});
  TestCert client = Issue(ca, {.CommonName = "alice/laptop", .ExtKeyUsage = Usage::kClient});
  TestCert client_other_ca =
      Issue(other_ca, {.CommonName = "alice/laptop", .ExtKeyUsage = Usage::kClient});
  TestCert peer = Issue(ca, {.CommonName = "alice/ws1", .ExtKeyUsage = Usage::kServerAndClient});
  TestCert other_peer =
      Issue(ca, {.CommonName = "bob/ws2", .ExtKeyUsage = Usage::kServerAndClient});
  TestCert self_signed_peer =
      SelfSigned({.CommonName = "alice/ws1", .ExtKeyUsage = Usage::kServerAndClient});
  TestCert intermediate = Issue(ca, {.CommonName = "Console Intermediate", .IsCA = true});
  TestCert peer_via_intermediate = Issue(intermediate, {.CommonName = "alice/ws1"});
};

// Built on the first call and never deleted, so no destructor runs at exit. C++ initialises a
// local static once even when threads race to it, which matters because peerServer also calls this
// from the threads of the concurrency test.
const Certs& certs() {
  static const Certs* c = new Certs();
  return *c;
}

CertPool poolOf(const TestCert& c) {
  CertPool p;
  EXPECT_TRUE(p.AddCert(c.DER).ok());
  return p;
}

// client stays Ok unless creating the session, the handshake or the exchange returned an error. A
// server that closes in an orderly way before echoing leaves client Ok and echoed short, so the
// two fields tell different things. The chain is filled in after a completed handshake and is
// empty otherwise.
struct Outcome {
  base::Status client = base::Ok();
  std::string echoed;
  std::vector<Bytes> server_chain_seen_by_client;
  ServerResult server;
};

// run performs one connection: the server in a thread, the client here. The
// client writes "ping" after the handshake and reads the echo.
Outcome run(const Config& cfg, const ServerOptions& opts, Carrier carrier = Carrier::kTCP) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Outcome out;
  // The thread writes out.server while this side writes the other fields, so out.server may be
  // read only after the join below. ServeOne takes over fds[1] and closes it itself.
  std::thread server([&] { out.server = testing::ServeOne(fds[1], opts); });

  auto cs = ClientSession::New(cfg, carrier);
  if (!cs.ok()) {
    out.client = cs.error();
  } else {
    gnutls_session_t s = (*cs)->get();
    gnutls_transport_set_int(s, fds[0]);
    gnutls_handshake_set_timeout(s, GNUTLS_DEFAULT_HANDSHAKE_TIMEOUT);
    int rc;
    // A negative code can be non-fatal, for instance an interrupted call or a warning alert, and
    // GnuTLS then wants the same call again. The loop ends on success or on a fatal error.
    do {
      rc = gnutls_handshake(s);
    } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
    if (rc < 0) {
      // The tests compare the reason a certificate check gave, which the bare GnuTLS return code
      // cannot carry, so the session is asked for the error.
      out.client = (*cs)->HandshakeError(rc);
    } else {
      out.server_chain_seen_by_client = (*cs)->PeerCertificates();
      ssize_t n = gnutls_record_send(s, "ping", 4);
      char buf[16];
      // The echo may arrive in pieces, so reading goes on until 4 bytes are there. The read also
      // collects the server's verdict: in TLS 1.3 the client finishes before the server has judged
      // the client certificate, and a refusal shows up here as a negative n. After a failed send n
      // is already negative and the loop is skipped.
      while (n >= 0 && out.echoed.size() < 4) {
        n = gnutls_record_recv(s, buf, sizeof buf);
        if (n > 0) out.echoed.append(buf, static_cast<size_t>(n));
        if (n == 0) break;
        // Turns a retry code into a value the loop condition accepts; left negative, it would end
        // the loop and be reported as a failure.
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) n = 0;
      }
      if (n < 0) out.client = (*cs)->HandshakeError(static_cast<int>(n));
      // Sends the closing alert without waiting for the server's. The server's next read then
      // returns 0, which ends its echo loop.
      gnutls_bye(s, GNUTLS_SHUT_WR);
    }
  }
  // Has to come before the join. If no session was created or the client gave up during the
  // handshake, the server may still be blocked in a read, and the end of the stream wakes it.
  shutdown(fds[0], SHUT_RDWR);
  server.join();
  close(fds[0]);
  return out;
}

ServerOptions consoleServer(const TestCert& cert) {
  ServerOptions o;
  o.Cert = cert;
  o.ClientCAs = {certs().ca.DER};
  o.RequireClientCert = true;
  return o;
}

// Each call returns a separate Config, so a test can spoil one field without touching the shared
// certificates. The default name matches the DNS entry of certs().console.
Config consoleConfig(const std::string& server_name = "console.test") {
  Config cfg;
  cfg.Roots = poolOf(certs().ca);
  cfg.ServerName = server_name;
  cfg.ClientCertificate = certs().client.ClientCert();
  return cfg;
}

bool hasPrefix(const std::string& s, const std::string& p) {
  return s.rfind(p, 0) == 0;
}

TEST(ClientSession, MutualTLS13WithPinnedCA) {
  const Certs& c = certs();
  // The settings as ClientConfig builds them from the pinned CA file, plus
  // the client certificate, as the control session does.
  char path[] = "/tmp/tlsutil_ca_XXXXXX";
  // mkstemp replaces the XXXXXX in place, which is why path is a writable array.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, c.ca.PEM.data(), c.ca.PEM.size()), static_cast<ssize_t>(c.ca.PEM.size()));
  close(fd);
  auto cfg = ClientConfig(path, "console.test");
  // Removed before the assertion on cfg, because a failing ASSERT leaves the test at once and the
  // file would stay behind.
  unlink(path);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  cfg->ClientCertificate = c.client.ClientCert();

  Outcome out = run(*cfg, consoleServer(c.console));
  ASSERT_TRUE(out.client.ok()) << out.client.error().message();
  ASSERT_TRUE(out.server.HandshakeOK) << out.server.Error;
  EXPECT_EQ(out.server.Version, "TLS1.3");
  EXPECT_EQ(out.server.ServerName, "console.test");
  EXPECT_EQ(out.server.ALPN, "");  // none offered over TCP
  ASSERT_EQ(out.server.ClientChain.size(), 1u);
  EXPECT_EQ(out.server.ClientChain[0], c.client.DER);
  EXPECT_TRUE(out.server.ClientCertVerified);
  EXPECT_EQ(out.echoed, "ping");
  // The server sends its leaf plus any Intermediates, none here, so the CA certificate does not
  // appear in the chain.
  EXPECT_EQ(out.server_chain_seen_by_client, std::vector<Bytes>{c.console.DER});
}

TEST(ClientSession, StandardVerificationRejects) {
  const Certs& c = certs();
  struct Case {
    const char* name;
    Config cfg;
    TestCert server;
  } cases[] = {
      {"server_from_other_ca", consoleConfig(), c.console_other_ca},
      {"wrong_host_name", consoleConfig("elsewhere.test"), c.console},
      {"wrong_ip", consoleConfig("127.0.0.2"), c.console},
      {"server_purpose_missing", consoleConfig(), c.console_client_eku},
      {"no_roots",
       [] {
         Config k = consoleConfig();
         k.Roots = CertPool();
         return k;
       }(),
       c.console},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Outcome out = run(tc.cfg, consoleServer(tc.server));
    ASSERT_FALSE(out.client.ok());
    EXPECT_TRUE(hasPrefix(out.client.error().message(), "tlsutil: verify server certificate: "))
        << out.client.error().message();
    EXPECT_FALSE(out.server.HandshakeOK);
    EXPECT_EQ(out.echoed, "");
  }
}

TEST(ClientSession, AddressAsServerName) {
  const Certs& c = certs();
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    Outcome out = run(consoleConfig(ip), consoleServer(c.console));
    ASSERT_TRUE(out.client.ok()) << out.client.error().message();
    EXPECT_EQ(out.server.ServerName, "");  // addresses are not sent as SNI
    EXPECT_EQ(out.echoed, "ping");
  }
}

TEST(ClientSession, RefusesTLS12Server) {
  const Certs& c = certs();
  ServerOptions opts = consoleServer(c.console);
  opts.Priority = "NORMAL:-VERS-ALL:+VERS-TLS1.2";
  Outcome out = run(consoleConfig(), opts);
  ASSERT_FALSE(out.client.ok());
  EXPECT_TRUE(hasPrefix(out.client.error().message(), "tlsutil: handshake: "))
      << out.client.error().message();
  EXPECT_FALSE(out.server.HandshakeOK);

  // A server that also speaks TLS 1.2 ends up on TLS 1.3.
  opts.Priority = "NORMAL";
  out = run(consoleConfig(), opts);
  ASSERT_TRUE(out.client.ok()) << out.client.error().message();
  EXPECT_EQ(out.server.Version, "TLS1.3");
}

TEST(ClientSession, OneKeyShareAndAnyGroupTheServerAsksFor) {
  const Certs& c = certs();
  // Our one key share is X25519; a server without it gets its own group
  // after asking for it (a hello retry), over either carrier.
  struct Case {
    const char* server_groups;
    const char* group;
  } cases[] = {
      {"", "X25519"},
      {":-GROUP-ALL:+GROUP-SECP256R1", "SECP256R1"},
      {":-GROUP-ALL:+GROUP-SECP384R1", "SECP384R1"},
  };
  for (const Case& tc : cases) {
    for (Carrier carrier : {Carrier::kTCP, Carrier::kQUIC}) {
      SCOPED_TRACE(std::string(tc.group) + (carrier == Carrier::kQUIC ? " quic" : " tcp"));
      ServerOptions opts = consoleServer(c.console);
      opts.Priority += tc.server_groups;
      Outcome out = run(consoleConfig(), opts, carrier);
      ASSERT_TRUE(out.client.ok()) << out.client.error().message();
      EXPECT_EQ(out.server.Group, tc.group);
      EXPECT_EQ(out.echoed, "ping");
    }
  }
}

TEST(ClientSession, ClientCertificateIsWhatTheServerChecks) {
  const Certs& c = certs();
  // Without a certificate, or with one from another CA, a server that
  // requires one refuses the connection; the client notices at its first
  // read at the latest (TLS 1.3 sends the client's certificate last).
  Config none = consoleConfig();
  none.ClientCertificate.reset();
  Config wrong = consoleConfig();
  // Subject and key usage equal those of the accepted client certificate; the issuer is what
  // differs.
  wrong.ClientCertificate = c.client_other_ca.ClientCert();
  for (const Config* cfg : {&none, &wrong}) {
    Outcome out = run(*cfg, consoleServer(c.console));
    EXPECT_FALSE(out.server.HandshakeOK);
    EXPECT_FALSE(out.client.ok());
    EXPECT_EQ(out.echoed, "");
  }
}

TEST(ClientSession, ALPN) {
  const Certs& c = certs();
  Config cfg = consoleConfig();
  cfg.ALPN = {"quorvel-mux"};
  ServerOptions opts = consoleServer(c.console);
  // The server lists h2 first, but the client offers quorvel-mux alone, so that is the one
  // protocol in common whatever the order.
  opts.ALPN = {"h2", "quorvel-mux"};
  Outcome out = run(cfg, opts);
  ASSERT_TRUE(out.client.ok()) << out.client.error().message();
  EXPECT_EQ(out.server.ALPN, "quorvel-mux");
}

TEST(ClientSession, CustomCheckRunsAfterStandardVerification) {
  const Certs& c = certs();
  std::atomic<int> calls{0};
  std::vector<Bytes> seen;
  Config cfg = consoleConfig();
  // calls and seen are captured by reference and outlive both runs that use cfg. The error text
  // has to reach out.client word for word, without a prefix.
  cfg.VerifyPeerCertificate = [&](const std::vector<Bytes>& raw) -> base::Status {
    calls++;
    seen = raw;
    return base::Error("custom says no");
  };

  Outcome out = run(cfg, consoleServer(c.console));
  ASSERT_FALSE(out.client.ok());
  EXPECT_EQ(out.client.error().message(), "custom says no");
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(seen, std::vector<Bytes>{c.console.DER});

  // Standard verification fails first: the custom check is not asked.
  calls = 0;
  out = run(cfg, consoleServer(c.console_other_ca));
  ASSERT_FALSE(out.client.ok());
  EXPECT_TRUE(hasPrefix(out.client.error().message(), "tlsutil: verify server certificate: "));
  EXPECT_EQ(calls.load(), 0);

  // Everything off: any server is accepted.
  Config open = consoleConfig("whatever");
  open.InsecureSkipVerify = true;
  out = run(open, consoleServer(c.console_other_ca));
  EXPECT_TRUE(out.client.ok()) << out.client.error().message();
  EXPECT_EQ(out.echoed, "ping");
}

ServerOptions peerServer(const TestCert& cert, std::vector<Bytes> intermediates = {}) {
  ServerOptions o;
  o.Cert = cert;
  o.Intermediates = std::move(intermediates);
  o.ClientCAs = {certs().ca.DER};
  o.RequireClientCert = true;
  return o;
}

TEST(PeerClientConfig, AcceptsOnlyTheVouchedExpectedPeer) {
  const Certs& c = certs();
  Config cfg = PeerClientConfig(c.client.ClientCert(), poolOf(c.ca), "alice/ws1");

  Outcome ok = run(cfg, peerServer(c.peer));
  ASSERT_TRUE(ok.client.ok()) << ok.client.error().message();
  EXPECT_EQ(ok.server.ServerName, "quorvel-peer");
  EXPECT_EQ(ok.server.Version, "TLS1.3");
  EXPECT_TRUE(ok.server.ClientCertVerified);
  EXPECT_EQ(ok.echoed, "ping");

  Outcome chained = run(cfg, peerServer(c.peer_via_intermediate, {c.intermediate.DER}));
  EXPECT_TRUE(chained.client.ok()) << chained.client.error().message();

  Outcome other = run(cfg, peerServer(c.other_peer));
  ASSERT_FALSE(other.client.ok());
  EXPECT_EQ(other.client.error().message(), R"(tlsutil: peer is "bob/ws2", expected "alice/ws1")");
  EXPECT_FALSE(other.server.HandshakeOK);

  Outcome self = run(cfg, peerServer(c.self_signed_peer));
  ASSERT_FALSE(self.client.ok());
  EXPECT_TRUE(
      hasPrefix(self.client.error().message(), "tlsutil: peer certificate not CA-vouched: "))
      << self.client.error().message();

  Outcome foreign = run(cfg, peerServer(c.console_other_ca));
  ASSERT_FALSE(foreign.client.ok());
  EXPECT_TRUE(
      hasPrefix(foreign.client.error().message(), "tlsutil: peer certificate not CA-vouched: "));
}

TEST(PeerClientConfig, ConcurrentHandshakesKeepTheirOwnChecks) {
  const Certs& c = certs();
  struct Job {
    std::string expected;
    const TestCert* server;
    bool ok;
  };
  std::vector<Job> jobs;
  // Four rounds of three jobs give 12 handshakes, 8 meant to succeed and 4 to be refused.
  // other_peer is refused under one expected name and accepted under the other, so a check leaking
  // between sessions would flip a result.
  for (int i = 0; i < 4; i++) {
    jobs.push_back({"alice/ws1", &c.peer, true});
    jobs.push_back({"alice/ws1", &c.other_peer, false});
    jobs.push_back({"bob/ws2", &c.other_peer, true});
  }
  // Sized before the threads start, and each thread writes its own element, so no lock is needed.
  std::vector<std::optional<Outcome>> results(jobs.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < jobs.size(); i++) {
    // i is copied because the loop goes on changing it; what is captured by reference stays alive
    // until the joins below.
    threads.emplace_back([&, i] {
      Config cfg = PeerClientConfig(c.client.ClientCert(), poolOf(c.ca), jobs[i].expected);
      results[i] = run(cfg, peerServer(*jobs[i].server));
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < jobs.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i]->client.ok(), jobs[i].ok);
  }
}

// A key file whose private half is key's and whose stored public half is
// other's: it would sign what other's certificate cannot verify.
Bytes WithPublicHalfOf(const Bytes& key, const Bytes& other) {
  auto raw = [](const Bytes& der, gnutls_datum_t* x, gnutls_datum_t* y, gnutls_datum_t* k) {
    gnutls_x509_privkey_t pk;
    EXPECT_EQ(gnutls_x509_privkey_init(&pk), 0);
    gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    EXPECT_EQ(gnutls_x509_privkey_import(pk, &d, GNUTLS_X509_FMT_DER), 0);
    gnutls_ecc_curve_t curve;
    EXPECT_EQ(gnutls_x509_privkey_export_ecc_raw(pk, &curve, x, y, k), 0);
    gnutls_x509_privkey_deinit(pk);
  };
  gnutls_datum_t x{}, y{}, k{}, ox{}, oy{}, ok{};
  raw(key, &x, &y, &k);
  raw(other, &ox, &oy, &ok);
  gnutls_x509_privkey_t mixed;
  EXPECT_EQ(gnutls_x509_privkey_init(&mixed), 0);
  EXPECT_EQ(gnutls_x509_privkey_import_ecc_raw(mixed, GNUTLS_ECC_CURVE_SECP256R1, &ox, &oy, &k), 0);
  gnutls_datum_t out{};
  EXPECT_EQ(gnutls_x509_privkey_export2(mixed, GNUTLS_X509_FMT_DER, &out), 0);
  Bytes der(out.data, out.data + out.size);
  for (gnutls_datum_t* d : {&x, &y, &k, &ox, &oy, &ok, &out}) gnutls_free(d->data);
  gnutls_x509_privkey_deinit(mixed);
  return der;
}

TEST(ClientSession, NewRejectsUnusableSettings) {
  const Certs& c = certs();
  Config no_name = consoleConfig("");
  Config bad_key = consoleConfig();
  bad_key.ClientCertificate->Key = {1, 2, 3};
  Config mismatched = consoleConfig();
  mismatched.ClientCertificate->Key = c.peer.KeyDER;
  // The leaf's public key stored beside another private key.
  Config corrupt = consoleConfig();
  corrupt.ClientCertificate->Key = WithPublicHalfOf(c.peer.KeyDER, c.client.KeyDER);
  Config bad_cert = consoleConfig();
  bad_cert.ClientCertificate->Chain = {{1, 2, 3}};
  const std::string mismatch =
      "tlsutil: client certificate: The certificate and the given key "
      "do not match.";
  struct Case {
    const char* name;
    const Config* cfg;
    std::string prefix;
  } cases[] = {
      {"verification_without_name", &no_name, "tlsutil: a server name is required"},
      {"bad_key", &bad_key, "tlsutil: client key: "},
      {"key_of_other_cert", &mismatched, mismatch},
      {"key_with_public_half_of_cert", &corrupt, mismatch},
      {"bad_cert", &bad_cert, "tlsutil: client certificate: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto cs = ClientSession::New(*tc.cfg, Carrier::kTCP);
    ASSERT_FALSE(cs.ok());
    EXPECT_TRUE(hasPrefix(cs.error().message(), tc.prefix)) << cs.error().message();
  }
}

TEST(ClientSession, KeyInPEMAndQUICPriorities) {
  const Certs& c = certs();
  Config cfg = consoleConfig();
  // Key usually holds DER in these tests; here it holds the characters of the PEM text. The server
  // verifying the client shows that the key was read and used.
  cfg.ClientCertificate->Key = Bytes(c.client.KeyPEM.begin(), c.client.KeyPEM.end());
  // The QUIC flavour differs only in its priorities; the handshake itself
  // runs over the socket pair here, which proves GnuTLS accepts them.
  Outcome out = run(cfg, consoleServer(c.console), Carrier::kQUIC);
  ASSERT_TRUE(out.client.ok()) << out.client.error().message();
  EXPECT_TRUE(out.server.ClientCertVerified);
  EXPECT_EQ(out.server.Version, "TLS1.3");
}

}  // namespace
}  // namespace tlsutil
