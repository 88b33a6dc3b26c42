// Our QUIC client (ngtcp2 + GnuTLS) against an independent QUIC server
// (quic-go, testbed/cmd/quicpeer) on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <thread>

#include "mux/auto.h"
#include "mux/quic.h"
#include "mux/tcp.h"
#include "mux/testing/quic.h"
#include "poll_testutil.h"
#include "quic_session.h"
#include "quic_testpeer.h"
#include "tlsutil/testing/certs.h"

namespace mux {
namespace {

using namespace std::chrono_literals;
using base::Context;
using testing::PeerProcess;
using testing::TempDir;
namespace certs = tlsutil::testing;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

std::span<const uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

base::Result<std::string> ReadAll(Stream& s) {
  std::string out;
  uint8_t buf[65536];
  for (;;) {
    auto n = s.Read(buf);
    if (!n.ok()) {
      if (n.error().Is(base::ErrorKind::kEndOfFile)) return out;
      return n.error();
    }
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

class QUICInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveTestbed("quicpeer")) GTEST_SKIP() << "TESTBED_BIN/quicpeer not built";
  }
  static tlsutil::Config ConfigFor(const PeerProcess& peer) {
    auto cfg = tlsutil::ClientConfig(peer.ca(), "127.0.0.1");
    EXPECT_TRUE(cfg.ok()) << cfg.error().message();
    return cfg.ok() ? *cfg : tlsutil::Config{};
  }
  static SessionPtr Dial(const PeerProcess& peer) {
    auto s = QUICDialer{ConfigFor(peer)}.Dial(Context(), peer.addr());
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(*s) : nullptr;
  }
  static std::string Echo(Session& sess, const std::string& msg) {
    auto st = sess.OpenStream(Context::WithTimeout(Context(), 30s));
    if (!st.ok()) return "open: " + st.error().message();
    if (auto w = (*st)->WriteAll(Span("echo\n" + msg)); !w.ok())
      return "write: " + w.error().message();
    // Reading after our Close is impossible on QUIC, so read the echo first.
    std::string got;
    uint8_t buf[4096];
    while (got.size() < msg.size()) {
      auto n = (*st)->Read(buf);
      if (!n.ok()) return "read: " + n.error().message();
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    (void)(*st)->Close();
    return got;
  }
};

TEST_F(QUICInterop, MutualTLSWithPinnedCAAndClientCertificate) {
  TempDir dir;
  auto ca = certs::SelfSigned({.CommonName = "client CA", .IsCA = true});
  auto leaf =
      certs::Issue(ca, {.CommonName = "alice/laptop", .ExtKeyUsage = certs::Usage::kClient});
  PeerProcess peer("quicpeer", {"-client-ca", dir.File("client-ca.pem", ca.PEM)});
  auto cfg = ConfigFor(peer);
  cfg.ClientCertificate = leaf.ClientCert();
  auto s = QUICDialer{cfg}.Dial(Context(), peer.addr());
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(Echo(**s, "over quic"), "over quic");
  EXPECT_EQ(peer.WaitLine("CONN "), "CONN alpn=quorvel-mux client=alice/laptop");
  EXPECT_EQ((*s)->RemoteAddr(), (Addr{"udp", peer.addr()}));
  ASSERT_EQ((*s)->PeerCertificates().size(), 1u);

  // Without the client certificate the server refuses us: the dial, the
  // open (when the alert has already arrived) or the first exchange fails
  // with the server's alert.
  auto s2 = QUICDialer{ConfigFor(peer)}.Dial(Context(), peer.addr());
  std::string refusal;
  if (!s2.ok()) {
    refusal = s2.error().message();
  } else if (auto st = (*s2)->OpenStream(Context()); !st.ok()) {
    refusal = st.error().message();
  } else {
    (void)(*st)->WriteAll(Span("echo\nx"));
    auto r = ReadAll(**st);
    ASSERT_FALSE(r.ok());
    refusal = r.error().message();
  }
  EXPECT_NE(refusal.find("CRYPTO_ERROR"), std::string::npos) << refusal;
}

TEST_F(QUICInterop, ALPN) {
  struct Case {
    const char* name;
    std::vector<std::string> ours;
    std::string server;
    std::string want;  // "CONN alpn=..." line, or "" for a failed handshake
  };
  const Case cases[] = {
      {.name = "default",
       .ours = {},
       .server = "quorvel-mux",
       .want = "CONN alpn=quorvel-mux client=-"},
      {.name = "own list kept",
       .ours = {"own/1", "quorvel-mux"},
       .server = "own/1",
       .want = "CONN alpn=own/1 client=-"},
      {.name = "own list without a match", .ours = {"own/1"}, .server = "quorvel-mux", .want = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerProcess peer("quicpeer", {"-alpn", c.server});
    auto cfg = ConfigFor(peer);
    cfg.ALPN = c.ours;
    const tlsutil::Config before = cfg;
    auto s = QUICDialer{cfg}.Dial(Context::WithTimeout(Context(), 5s), peer.addr());
    EXPECT_EQ(cfg.ALPN, before.ALPN);  // the caller's settings are untouched
    if (c.want.empty()) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message().rfind("mux: quic dial " + peer.addr() + ": ", 0), 0u)
          << s.error().message();
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(Echo(**s, "alpn"), "alpn");
    EXPECT_EQ(peer.WaitLine("CONN "), c.want);
  }
}

void Upload(Session& sess, int64_t kBytes);
void Download(Session& sess, int64_t kBytes);

TEST_F(QUICInterop, BigTransferEachWayAtOnce) {
  PeerProcess peer("quicpeer", {});
  auto sess = Dial(peer);
  ASSERT_TRUE(sess);
  // 256 MiB each way; sanitizer builds move less so the suite stays short.
  const int64_t kBytes = kSanitized ? (16ll << 20) : (256ll << 20);
  std::thread down([&] { Download(*sess, kBytes); });
  // Us to peer: the same pattern, checked by the peer; chunk sizes that do
  // not line up with anything inside.
  std::thread up([&] { Upload(*sess, kBytes); });
  EXPECT_EQ(peer.WaitLine("CHECK ", 120s), "CHECK " + std::to_string(kBytes) + " ok");
  up.join();
  down.join();
}

// Writes kBytes of the pattern on a "check" stream and closes it.
void Upload(Session& sess, int64_t kBytes) {
  auto st = sess.OpenStream(Context());
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE((*st)->WriteAll(Span("check\n")).ok());
  std::vector<uint8_t> chunk((1 << 20) + 13);
  for (int64_t sent = 0; sent < kBytes;) {
    size_t n =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(chunk.size()), kBytes - sent));
    for (size_t i = 0; i < n; i++)
      chunk[i] = static_cast<uint8_t>((sent + static_cast<int64_t>(i)) % 251);
    auto w = (*st)->WriteAll(std::span<const uint8_t>(chunk.data(), n));
    if (!w.ok()) {
      ADD_FAILURE() << "write at " << sent << ": " << w.error().message();
      break;
    }
    sent += static_cast<int64_t>(n);
  }
  ASSERT_TRUE((*st)->Close().ok());
}

// Reads kBytes of the pattern from a "source" stream, checking every byte,
// and closes it.
void Download(Session& sess, int64_t kBytes) {
  auto st = sess.OpenStream(Context::WithTimeout(Context(), 30s));
  ASSERT_TRUE(st.ok()) << st.error().message();
  ASSERT_TRUE((*st)->WriteAll(Span("source " + std::to_string(kBytes) + "\n")).ok());
  std::vector<uint8_t> buf(256 * 1024);
  int64_t got = 0;
  int64_t bad = -1;
  for (;;) {
    auto n = (*st)->Read(buf);
    if (!n.ok()) {
      EXPECT_TRUE(n.error().Is(base::ErrorKind::kEndOfFile)) << n.error().message();
      break;
    }
    for (size_t i = 0; i < *n && bad < 0; i++) {
      if (buf[i] != static_cast<uint8_t>((got + static_cast<int64_t>(i)) % 251))
        bad = got + static_cast<int64_t>(i);
    }
    got += static_cast<int64_t>(*n);
  }
  EXPECT_EQ(got, kBytes);
  EXPECT_EQ(bad, -1) << "first wrong byte";
  (void)(*st)->Close();
}

TEST_F(QUICInterop, ManyConcurrentStreams) {
  PeerProcess peer("quicpeer", {});
  auto sess = Dial(peer);
  ASSERT_TRUE(sess);
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 64; i++) {
    ts.emplace_back([&, i] {
      auto st = sess->OpenStream(Context());
      if (!st.ok()) return;
      std::string msg = std::string(100000 + i, static_cast<char>('a' + i % 26));
      // One thread writes while this one reads the same stream.
      std::thread w([&] { (void)(*st)->WriteAll(Span("echo\n" + msg)); });
      std::string got;
      uint8_t buf[8192];
      while (got.size() < msg.size()) {
        auto n = (*st)->Read(buf);
        if (!n.ok()) break;
        got.append(reinterpret_cast<char*>(buf), *n);
      }
      w.join();
      (void)(*st)->Close();
      if (got == msg) ok++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 64);
}

// One datagram in twenty lost each way: retransmission has to bring every
// byte across, and the stream ends (our FIN and STOP_SENDING, the peer's
// answers) have to get through for the peer to hand back stream credit.
TEST_F(QUICInterop, LossyPath) {
  PeerProcess peer("quicpeer", {"-loss", "0.05", "-max-streams", "2"});
  auto sess = Dial(peer);
  ASSERT_TRUE(sess);
  const int64_t kBytes = 4 << 20;
  std::thread up([&] { Upload(*sess, kBytes); });
  Download(*sess, kBytes);
  EXPECT_EQ(peer.WaitLine("CHECK ", 60s), "CHECK " + std::to_string(kBytes) + " ok");
  up.join();
  // Ten streams one after another through a limit of two: each open needs
  // the credit an earlier close gave back.
  for (int i = 0; i < 10; i++) {
    std::string msg = "round " + std::to_string(i);
    ASSERT_EQ(Echo(*sess, msg), msg);
  }
}

// Packets the socket refuses wait in the engine and go out once the socket
// takes them again: the handshake completes (its first packets are refused
// too) and a transfer each way finishes intact. Parked packets that never
// left would stall the connection.
TEST_F(QUICInterop, RefusedSendsAreParkedAndFlushed) {
  PeerProcess peer("quicpeer", {});
  auto remote = quic::ResolveUDP(Context(), peer.addr());
  ASSERT_TRUE(remote.ok());
  quic::SendRefuser refuser;
  auto ep = quic::Endpoint::BindAny(remote->ss.ss_family, refuser.Wrap());
  ASSERT_TRUE(ep.ok());
  std::shared_ptr<quic::Endpoint> endpoint = *ep;
  refuser.Refuse(3);  // the Initial packet among them
  auto sess = quic::DialOn(Context::WithTimeout(Context(), 10s), endpoint, true, *remote,
                           withALPN(ConfigFor(peer)), quicConfig());
  ASSERT_TRUE(sess.ok()) << sess.error().message();
  EXPECT_GT(refuser.Refused(), 0);  // the Initial at least
  const int64_t kBytes = 8 << 20;
  std::atomic<bool> done{false};
  std::thread refusing([&] {
    while (!done) {
      refuser.Refuse(50);
      std::this_thread::sleep_for(5ms);
    }
  });
  std::thread up([&] { Upload(**sess, kBytes); });
  Download(**sess, kBytes);
  EXPECT_EQ(peer.WaitLine("CHECK ", 60s), "CHECK " + std::to_string(kBytes) + " ok");
  up.join();
  done = true;
  refusing.join();
}

// A kernel that refuses the batched socket calls: the engine falls back to
// one packet per call and a transfer each way still finishes intact.
TEST_F(QUICInterop, KernelRefusingBatchedCallsFallsBackToSinglePackets) {
  for (bool at_send : {false, true}) {
    SCOPED_TRACE(at_send ? "segmented sends fail" : "options refused");
    PeerProcess peer("quicpeer", {});
    auto remote = quic::ResolveUDP(Context(), peer.addr());
    ASSERT_TRUE(remote.ok());
    auto ops = std::make_shared<quic::RefusingSocketOps>();
    ops->refuse_options = !at_send;
    ops->refuse_segments = at_send;
    ops->refuse_many = at_send;
    auto ep = quic::Endpoint::BindAny(remote->ss.ss_family, {}, ops);
    ASSERT_TRUE(ep.ok());
    auto sess = quic::DialOn(Context::WithTimeout(Context(), 10s), *ep, true, *remote,
                             withALPN(ConfigFor(peer)), quicConfig());
    ASSERT_TRUE(sess.ok()) << sess.error().message();
    const int64_t kBytes = 4 << 20;
    std::thread up([&] { Upload(**sess, kBytes); });
    Download(**sess, kBytes);
    EXPECT_EQ(peer.WaitLine("CHECK ", 60s), "CHECK " + std::to_string(kBytes) + " ok");
    up.join();
    EXPECT_GT(ops->singles, 0);
    EXPECT_EQ(ops->segmented, 0);
    // Refused once and remembered, not tried for every packet.
    EXPECT_LE(ops->segmented_refused, 1);
    EXPECT_LE(ops->many_refused, 1);
    (void)(*sess)->Close();
  }
}

// Close says goodbye even when the socket refused the goodbye at first:
// the peer hears of the end at once, not after its idle time-out.
TEST_F(QUICInterop, CloseSendsItsParkedGoodbye) {
  PeerProcess peer("quicpeer", {"-idle", "30s"});
  auto remote = quic::ResolveUDP(Context(), peer.addr());
  ASSERT_TRUE(remote.ok());
  quic::SendRefuser refuser;
  auto ep = quic::Endpoint::BindAny(remote->ss.ss_family, refuser.Wrap());
  ASSERT_TRUE(ep.ok());
  std::shared_ptr<quic::Endpoint> endpoint = *ep;
  auto sess = quic::DialOn(Context::WithTimeout(Context(), 10s), endpoint, false, *remote,
                           withALPN(ConfigFor(peer)), quicConfig());
  ASSERT_TRUE(sess.ok()) << sess.error().message();
  ASSERT_EQ(Echo(**sess, "hello"), "hello");
  refuser.Refuse(1000);  // the goodbye Close sends among them
  endpoint->Close();
  std::string closed = peer.WaitLine("CLOSED ", 10s);
  EXPECT_NE(closed.find("Application error 0x0"), std::string::npos) << closed;
}

TEST_F(QUICInterop, AWriteCutShortByItsDeadlineReportsWhatWasTaken) {
  PeerProcess peer("quicpeer", {});
  auto sess = Dial(peer);
  ASSERT_TRUE(sess);
  auto st = sess->OpenStream(Context());
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE((*st)->WriteAll(Span("silence\n")).ok());
  ASSERT_EQ(peer.WaitLine("SILENT", 10s), "SILENT");
  // The peer drops everything: the send buffer (8 MiB) fills and stays full.
  std::vector<uint8_t> data(16 << 20, 'q');
  ASSERT_TRUE((*st)->SetWriteDeadline(base::Clock::now() + 200ms).ok());
  auto n = (*st)->Write(data);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_GT(*n, 0u);
  EXPECT_LT(*n, data.size());
  auto again = (*st)->Write(data);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(base::ErrorKind::kTimeout));
}

TEST_F(QUICInterop, StalledStreamsBufferAboutTheirWindowEach) {
  // Fifty streams whose reader never reads: what each write takes is held
  // until the peer's window moves, which it never does. Each stream may take
  // its window and a margin, not its whole buffer's worth.
  PeerProcess peer("quicpeer", {});
  auto sess = Dial(peer);
  ASSERT_TRUE(sess);
  constexpr int kStreams = 50;
  std::vector<StreamPtr> streams;
  for (int i = 0; i < kStreams; i++) {
    auto st = sess->OpenStream(Context());
    ASSERT_TRUE(st.ok()) << st.error().message();
    ASSERT_TRUE((*st)->WriteAll(Span("stall\n")).ok());
    ASSERT_EQ(peer.WaitLine("STALL", 10s), "STALL");
    streams.push_back(std::move(*st));
  }
  std::vector<uint8_t> data(16 << 20, 's');
  uint64_t total = 0;
  for (auto& st : streams) {
    // The write takes what it may and then waits for a window that never
    // comes: the deadline ends it.
    ASSERT_TRUE(st->SetWriteDeadline(base::Clock::now() + 100ms).ok());
    auto n = st->Write(data);
    uint64_t took = n.ok() ? *n : 0;
    EXPECT_LT(took, uint64_t{2} << 20);
    total += took;
  }
  std::printf("%d stalled streams took %llu KiB in all\n", kStreams,
              static_cast<unsigned long long>(total >> 10));
  EXPECT_LT(total, uint64_t{kStreams} << 21);
}

TEST_F(QUICInterop, OpenWaitsForTheStreamLimit) {
  PeerProcess peer("quicpeer", {"-max-streams", "2"});
  auto sess = Dial(peer);
  ASSERT_TRUE(sess);
  std::vector<StreamPtr> held;
  for (int i = 0; i < 2; i++) {
    auto st = sess->OpenStream(Context());
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE((*st)->WriteAll(Span("hold\n")).ok());
    held.push_back(std::move(*st));
  }
  auto t0 = base::Clock::now();
  auto blocked = sess->OpenStream(Context::WithTimeout(Context(), 300ms));
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(blocked.error().Is(base::ErrorKind::kDeadlineExceeded)) << blocked.error().message();
  EXPECT_GE(base::Clock::now() - t0, 250ms);

  // Two more opens wait together; closing one held stream lets one through,
  // closing the other lets the second through.
  std::atomic<int> opened{0};
  std::vector<std::thread> waiters;
  std::vector<StreamPtr> got(2);
  for (int i = 0; i < 2; i++) {
    waiters.emplace_back([&, i] {
      auto st = sess->OpenStream(Context::WithTimeout(Context(), 10s));
      if (st.ok()) {
        got[i] = std::move(*st);
        opened++;
      }
    });
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(opened.load(), 0);
  ASSERT_TRUE(held[0]->Close().ok());
  ASSERT_TRUE(held[1]->Close().ok());
  for (auto& w : waiters) w.join();
  EXPECT_EQ(opened.load(), 2);
  for (auto& g : got) {
    if (!g) continue;
    EXPECT_TRUE(g->WriteAll(Span("echo\nok")).ok());
  }
}

TEST_F(QUICInterop, PeerEndsStreams) {
  PeerProcess peer("quicpeer", {});
  auto sess = Dial(peer);
  ASSERT_TRUE(sess);
  {
    // FIN first: we read to the end and may still write.
    auto st = sess->OpenStream(Context());
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE((*st)->WriteAll(Span("finfirst\n")).ok());
    auto r = ReadAll(**st);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, "hello");
    EXPECT_TRUE((*st)->WriteAll(Span("after the peer's FIN")).ok());
  }
  {
    // Reset: reads fail with the code; writes fail soon after.
    auto st = sess->OpenStream(Context());
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE((*st)->WriteAll(Span("reset\n")).ok());
    auto r = ReadAll(**st);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "quic: stream reset by peer (code 7)");
    EXPECT_TRUE(r.error().Is(base::ErrorKind::kRefused));
    bool write_failed = false;
    for (int i = 0; i < 200 && !write_failed; i++) {
      write_failed = !(*st)->WriteAll(Span("x")).ok();
      if (!write_failed) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(write_failed);
  }
  // The session is still fine.
  EXPECT_EQ(Echo(*sess, "still up"), "still up");
}

TEST_F(QUICInterop, OurStreamCloseEndsBothDirections) {
  PeerProcess peer("quicpeer", {});
  auto sess = Dial(peer);
  ASSERT_TRUE(sess);
  auto st = sess->OpenStream(Context());
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE((*st)->WriteAll(Span("sink\n" + std::string(1000, 'z'))).ok());
  std::atomic<bool> reader_done{false};
  std::thread reader([&] {
    uint8_t b[16];
    auto n = (*st)->Read(b);  // blocks: sink answers only after our FIN
    EXPECT_FALSE(n.ok());
    reader_done = true;
  });
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE((*st)->Close().ok());
  reader.join();
  EXPECT_TRUE(reader_done);
  // The FIN went out after the data.
  EXPECT_EQ(peer.WaitLine("SINK "), "SINK 1000");
  uint8_t b[4];
  auto r = (*st)->Read(b);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kClosed));
  EXPECT_FALSE((*st)->Write(Span("x")).ok());
  EXPECT_TRUE((*st)->Close().ok());  // twice is harmless
}

TEST_F(QUICInterop, CloseWriteEndsOnlyOurSendingSide) {
  PeerProcess peer("quicpeer", {});
  auto sess = Dial(peer);
  ASSERT_TRUE(sess);
  {
    // The peer answers only after our FIN: the answer still arrives, then
    // the peer's end of stream.
    auto st = sess->OpenStream(Context());
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE((*st)->CanCloseWrite());
    ASSERT_TRUE((*st)->WriteAll(Span("sink\n" + std::string(1000, 'z'))).ok());
    ASSERT_TRUE((*st)->CloseWrite().ok());
    EXPECT_TRUE((*st)->CloseWrite().ok());  // twice is harmless
    auto w = (*st)->Write(Span("x"));
    ASSERT_FALSE(w.ok());
    EXPECT_TRUE(w.error().Is(base::ErrorKind::kClosed)) << w.error().message();
    auto r = ReadAll(**st);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->substr(0, 5), "1000 ");
    EXPECT_EQ(r->size(), 5u + 64 + 1) << *r;  // the count, a SHA-256 in hex, a newline
    EXPECT_EQ(peer.WaitLine("SINK "), "SINK 1000");
    EXPECT_TRUE((*st)->Close().ok());
  }
  {
    // Far more than the flow-control windows after our FIN: the credit
    // for what we read keeps going back to the peer.
    const int64_t kBytes = 8 << 20;
    auto st = sess->OpenStream(Context());
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE((*st)->WriteAll(Span("source " + std::to_string(kBytes) + "\n")).ok());
    ASSERT_TRUE((*st)->CloseWrite().ok());
    std::vector<uint8_t> buf(65536);
    int64_t got = 0;
    bool intact = true;
    for (;;) {
      auto n = (*st)->Read(buf);
      if (!n.ok()) {
        EXPECT_TRUE(n.error().Is(base::ErrorKind::kEndOfFile)) << n.error().message();
        break;
      }
      for (size_t i = 0; i < *n; i++)
        intact &= buf[i] == static_cast<uint8_t>((got + static_cast<int64_t>(i)) % 251);
      got += static_cast<int64_t>(*n);
    }
    EXPECT_EQ(got, kBytes);
    EXPECT_TRUE(intact);
    EXPECT_TRUE((*st)->Close().ok());
  }
  {
    // A reset from the peer after our FIN ends the reading with its code.
    auto st = sess->OpenStream(Context());
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE((*st)->WriteAll(Span("reset\n")).ok());
    ASSERT_TRUE((*st)->CloseWrite().ok());
    auto r = ReadAll(**st);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "quic: stream reset by peer (code 7)");
  }
  {
    // A reader blocked when we half-close goes on waiting for the peer.
    auto st = sess->OpenStream(Context());
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE((*st)->WriteAll(Span("echo\n")).ok());
    std::string got;
    std::thread reader([&] {
      auto r = ReadAll(**st);
      if (r.ok()) got = *r;
    });
    ASSERT_TRUE((*st)->WriteAll(Span("last words")).ok());
    ASSERT_TRUE((*st)->CloseWrite().ok());
    reader.join();
    EXPECT_EQ(got, "last words");
  }
  // The session is still fine.
  EXPECT_EQ(Echo(*sess, "still up"), "still up");
}

TEST_F(QUICInterop, SessionCloseAndPeerConnectionClose) {
  PeerProcess peer("quicpeer", {});
  {
    auto sess = Dial(peer);
    ASSERT_TRUE(sess);
    auto st = sess->OpenStream(Context());
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE((*st)->WriteAll(Span("hold\n")).ok());
    std::thread reader([&] {
      uint8_t b[16];
      EXPECT_FALSE((*st)->Read(b).ok());
    });
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(sess->Close().ok());
    reader.join();
    EXPECT_FALSE((*st)->Write(Span("x")).ok());
    EXPECT_FALSE(sess->OpenStream(Context()).ok());
    // The peer saw application code 0.
    std::string closed = peer.WaitLine("CLOSED ");
    EXPECT_NE(closed.find("Application error 0x0"), std::string::npos) << closed;
  }
  {
    auto sess = Dial(peer);
    ASSERT_TRUE(sess);
    auto idle = sess->OpenStream(Context());
    ASSERT_TRUE(idle.ok());
    ASSERT_TRUE((*idle)->WriteAll(Span("hold\n")).ok());
    auto killer = sess->OpenStream(Context());
    ASSERT_TRUE(killer.ok());
    ASSERT_TRUE((*killer)->WriteAll(Span("closeconn\n")).ok());
    uint8_t b[16];
    auto n = (*idle)->Read(b);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().message(), "quic: connection closed by peer: application error 0x42: bye");
    EXPECT_FALSE(sess->OpenStream(Context()).ok());
  }
}

// Requests from several threads at once, then one request on a connection
// with nothing in flight: the last request has only its wake-up to get the
// loop going (no datagram or timer is due for seconds), so a wake-up lost
// among the concurrent ones shows as a stalled echo.
TEST_F(QUICInterop, WakeUpsAfterConcurrentRequestsReachTheLoop) {
  PeerProcess peer("quicpeer", {});
  auto sess = Dial(peer);
  ASSERT_TRUE(sess);
  auto echo = sess->OpenStream(Context());
  ASSERT_TRUE(echo.ok());
  ASSERT_TRUE((*echo)->WriteAll(Span("echo\n")).ok());
  const int kRounds = kSanitized ? 20 : 60;
  for (int round = 0; round < kRounds; round++) {
    std::atomic<int> ready{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; i++) {
      ts.emplace_back([&] {
        ready++;
        while (ready.load() < 4) {
        }
        auto st = sess->OpenStream(Context::WithTimeout(Context(), 5s));
        if (st.ok()) (void)(*st)->Close();
      });
    }
    for (auto& t : ts) t.join();
    // Let the closes be sent and acknowledged, and the ACK timers run out.
    std::this_thread::sleep_for(60ms);
    std::string msg = "round " + std::to_string(round);
    ASSERT_TRUE((*echo)->WriteAll(Span(msg)).ok());
    ASSERT_TRUE((*echo)->SetReadDeadline(base::Clock::now() + 5s).ok());
    std::string got;
    uint8_t buf[64];
    while (got.size() < msg.size()) {
      auto n = (*echo)->Read(buf);
      ASSERT_TRUE(n.ok()) << "round " << round << ": " << n.error().message();
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    ASSERT_EQ(got, msg);
  }
}

TEST_F(QUICInterop, Deadlines) {
  PeerProcess peer("quicpeer", {});
  auto sess = Dial(peer);
  ASSERT_TRUE(sess);
  auto st = sess->OpenStream(Context());
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE((*st)->WriteAll(Span("hold\n")).ok());
  ASSERT_TRUE((*st)->SetReadDeadline(base::Clock::now() + 50ms).ok());
  uint8_t b[16];
  auto n = (*st)->Read(b);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().Is(base::ErrorKind::kTimeout));
  // A deadline set while a read blocks wakes it.
  ASSERT_TRUE((*st)->SetDeadline(base::TimePoint{}).ok());
  std::thread reader([&] {
    auto r = (*st)->Read(b);
    EXPECT_TRUE(!r.ok() && r.error().Is(base::ErrorKind::kTimeout));
  });
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE((*st)->SetReadDeadline(base::Clock::now()).ok());
  reader.join();
}

// Idle timeout, keep-alive and silence use shortened settings; the real ones
// (60 s idle, 15 s keep-alive) are checked in QUICConfigValues.
TEST_F(QUICInterop, IdleTimeoutAndKeepAlive) {
  struct Case {
    const char* name;
    base::Duration keep_alive;
    bool survives;
  };
  const Case cases[] = {
      {.name = "keep-alive keeps an idle connection up", .keep_alive = 250ms, .survives = true},
      {.name = "without keep-alive the idle timeout ends it", .keep_alive = 0ms, .survives = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerProcess peer("quicpeer", {"-idle", "1s"});
    QUICSettings st{
        .HandshakeIdleTimeout = 10s, .MaxIdleTimeout = 1s, .KeepAlivePeriod = c.keep_alive};
    auto sess = quic::DialWithSettings(Context(), peer.addr(), withALPN(ConfigFor(peer)), st);
    ASSERT_TRUE(sess.ok()) << sess.error().message();
    auto hold = (*sess)->OpenStream(Context());
    ASSERT_TRUE(hold.ok());
    ASSERT_TRUE((*hold)->WriteAll(Span("hold\n")).ok());
    // Idle for well over the timeout, blocked in a read.
    ASSERT_TRUE((*hold)->SetReadDeadline(base::Clock::now() + 2500ms).ok());
    uint8_t b[16];
    auto r = (*hold)->Read(b);
    ASSERT_FALSE(r.ok());
    if (c.survives) {
      EXPECT_EQ(r.error().message(), "i/o timeout");
      EXPECT_EQ(Echo(**sess, "alive"), "alive");
    } else {
      EXPECT_EQ(r.error().message(), "quic: timeout: no recent network activity");
      EXPECT_TRUE(r.error().Is(base::ErrorKind::kTimeout));
      EXPECT_FALSE((*sess)->OpenStream(Context()).ok());
    }
  }
}

TEST_F(QUICInterop, SilentPeerTimesOutDespiteKeepAlive) {
  PeerProcess peer("quicpeer", {});
  QUICSettings st{.HandshakeIdleTimeout = 10s, .MaxIdleTimeout = 1s, .KeepAlivePeriod = 250ms};
  auto sess = quic::DialWithSettings(Context(), peer.addr(), withALPN(ConfigFor(peer)), st);
  ASSERT_TRUE(sess.ok()) << sess.error().message();
  auto hold = (*sess)->OpenStream(Context());
  ASSERT_TRUE(hold.ok());
  ASSERT_TRUE((*hold)->WriteAll(Span("hold\n")).ok());
  auto quiet = (*sess)->OpenStream(Context());
  ASSERT_TRUE(quiet.ok());
  ASSERT_TRUE((*quiet)->WriteAll(Span("silence\n")).ok());
  auto t0 = base::Clock::now();
  uint8_t b[16];
  auto r = (*hold)->Read(b);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kTimeout)) << r.error().message();
  EXPECT_LT(base::Clock::now() - t0, 5s);
}

TEST_F(QUICInterop, PeerIdentityCheckDuringTheHandshake) {
  auto client_ca = certs::SelfSigned({.CommonName = "console CA", .IsCA = true});
  auto me =
      certs::Issue(client_ca, {.CommonName = "alice/laptop", .ExtKeyUsage = certs::Usage::kClient});
  auto pool_of = [](const std::string& file) {
    std::ifstream f(file);
    auto p = tlsutil::PoolFromPEM(std::string(std::istreambuf_iterator<char>(f), {}));
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : tlsutil::CertPool{};
  };
  tlsutil::CertPool unrelated;
  ASSERT_TRUE(unrelated.AddCert(client_ca.DER).ok());
  struct Case {
    const char* name;
    std::vector<std::string> peer_args;
    bool peer_ca;  // trust the peer's own CA (else an unrelated one)
    std::string expected_peer;
    std::string want_err;  // "" for success
  };
  const Case cases[] = {
      {.name = "right name",
       .peer_args = {"-cert-cn", "alice/ws1"},
       .peer_ca = true,
       .expected_peer = "alice/ws1",
       .want_err = ""},
      {.name = "wrong common name",
       .peer_args = {"-cert-cn", "bob/ws2"},
       .peer_ca = true,
       .expected_peer = "alice/ws1",
       .want_err = "tlsutil: peer is \"bob/ws2\", expected \"alice/ws1\""},
      {.name = "self-signed",
       .peer_args = {"-cert-cn", "alice/ws1", "-self-signed"},
       .peer_ca = false,
       .expected_peer = "alice/ws1",
       .want_err = "tlsutil:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerProcess peer("quicpeer", c.peer_args);
    auto cfg = tlsutil::PeerClientConfig(
        me.ClientCert(), c.peer_ca ? pool_of(peer.ca()) : unrelated, c.expected_peer);
    auto s = QUICDialer{cfg}.Dial(Context::WithTimeout(Context(), 5s), peer.addr());
    if (c.want_err.empty()) {
      ASSERT_TRUE(s.ok()) << s.error().message();
      EXPECT_EQ(Echo(**s, "peer"), "peer");
      continue;
    }
    ASSERT_FALSE(s.ok());
    const std::string prefix = "mux: quic dial " + peer.addr() + ": " + c.want_err;
    EXPECT_EQ(s.error().message().rfind(prefix, 0), 0u) << s.error().message();
    EXPECT_EQ(peer.CountLines("CONN "), 0);
  }
}

TEST_F(QUICInterop, DialFailures) {
  PeerProcess peer("quicpeer", {});
  auto none = QUICDialer{}.Dial(Context(), peer.addr());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "mux: QUICDialer requires a TLS config");

  // Wrong server name: standard verification rejects the certificate.
  auto cfg = tlsutil::ClientConfig(peer.ca(), "wrong.example");
  ASSERT_TRUE(cfg.ok());
  auto wrong = QUICDialer{*cfg}.Dial(Context::WithTimeout(Context(), 5s), peer.addr());
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message().rfind("mux: quic dial " + peer.addr() + ": ", 0), 0u);

  // Nothing answers (a bound socket that never reads): the context ends
  // the handshake, and its kind shows.
  int silent = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t salen = sizeof sa;
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&sa), &salen), 0);
  const std::string quiet = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  auto dead = QUICDialer{ConfigFor(peer)}.Dial(Context::WithTimeout(Context(), 200ms), quiet);
  close(silent);
  ASSERT_FALSE(dead.ok());
  EXPECT_EQ(dead.error().message(), "mux: quic dial " + quiet + ": context deadline exceeded");
  EXPECT_TRUE(dead.error().Is(base::ErrorKind::kDeadlineExceeded));
  // A closed port answers with ICMP: refused at once, whatever time is left.
  auto closed = QUICDialer{ConfigFor(peer)}.Dial(Context(), "127.0.0.1:9");
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message(), "mux: quic dial 127.0.0.1:9: quic: port unreachable (icmp)");
  EXPECT_TRUE(closed.error().Is(base::ErrorKind::kRefused));

  Context canceled = Context::WithCancel(Context());
  canceled.Cancel();
  auto c = QUICDialer{ConfigFor(peer)}.Dial(canceled, peer.addr());
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is(base::ErrorKind::kCanceled));

  auto bad = QUICDialer{ConfigFor(peer)}.Dial(Context(), "no-port");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("mux: quic dial no-port: ", 0), 0u)
      << bad.error().message();
}

TEST_F(QUICInterop, RetryIsFollowed) {
  PeerProcess peer("quicpeer", {"-retry"});
  auto sess = Dial(peer);
  ASSERT_TRUE(sess);
  EXPECT_EQ(Echo(*sess, "after retry"), "after retry");
}

// ---- streams served by an event loop ----

// Runs step until it says it is done, waiting for the stream's callback
// before each retry; false when no callback came within stuck.
bool DriveUntil(testing::ReadyCount& ready, const std::function<bool()>& step,
                base::Duration stuck = 30s) {
  for (;;) {
    int seen = ready.Calls();
    if (step()) return true;
    if (!ready.AwaitMoreThan(seen, stuck)) return false;
  }
}

// What TryRead gave until the stream ended, and how it ended.
struct Drained {
  std::string got;
  std::optional<base::Error> end;
};

// One try: reads what is there; true once the stream has ended.
bool TryDrain(Stream& st, Drained& d) {
  uint8_t buf[4096];
  for (;;) {
    auto n = st.TryRead(buf);
    if (!n.ok()) {
      d.end = n.error();
      return true;
    }
    if (*n == 0) return false;
    d.got.append(reinterpret_cast<char*>(buf), *n);
  }
}

void TryWriteAll(testing::ReadyCount& ready, Stream& st, const std::string& data) {
  size_t off = 0;
  EXPECT_TRUE(DriveUntil(ready, [&] {
    while (off < data.size()) {
      auto n = st.TryWrite(Span(data).subspan(off));
      EXPECT_TRUE(n.ok()) << n.error().message();
      if (!n.ok()) return true;
      if (*n == 0) return false;
      off += *n;
    }
    return true;
  }));
}

// What the peer does to a stream shows in its callback and the calls that
// do not wait: data, the peer's FIN, its reset.
TEST_F(QUICInterop, PolledStreamsSeeWhatThePeerDoes) {
  PeerProcess peer("quicpeer", {});
  auto sess = Dial(peer);
  ASSERT_TRUE(sess);
  struct Case {
    const char* name;
    std::string request;
    bool close_write;  // our FIN after the request
    std::string want;
    const char* end;  // nullptr: the end of the stream
  };
  const Case cases[] = {
      {"echo", "echo\nping pong", true, "ping pong", nullptr},
      {"the peer's FIN first", "finfirst\n", false, "hello", nullptr},
      {"the peer's reset", "reset\n", false, "", "quic: stream reset by peer (code 7)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = sess->OpenStream(Context());
    ASSERT_TRUE(st.ok()) << st.error().message();
    ASSERT_TRUE((*st)->CanPoll());
    uint8_t b[16];
    auto r = (*st)->TryRead(b);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 0u) << "nothing was asked yet";
    testing::ReadyCount ready;
    (*st)->SetReadyCallback(ready.Fn());
    TryWriteAll(ready, **st, c.request);
    if (c.close_write) {
      ASSERT_TRUE((*st)->CloseWrite().ok());
    }
    Drained d;
    ASSERT_TRUE(DriveUntil(ready, [&] { return TryDrain(**st, d); }));
    EXPECT_EQ(d.got, c.want);
    ASSERT_TRUE(d.end.has_value());
    if (c.end == nullptr) {
      EXPECT_TRUE(d.end->Is(base::ErrorKind::kEndOfFile)) << d.end->message();
    } else {
      EXPECT_EQ(d.end->message(), c.end);
    }
    (*st)->SetReadyCallback({});
  }
}

// The end of the connection reaches a polled stream that waits for data:
// our close, the peer's, the idle time-out.
TEST_F(QUICInterop, PolledStreamsSeeTheConnectionEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> peer_args;
    base::Duration idle;
    std::function<void(Session&)> end;
    const char* message;  // nullptr: any error other than the end of the stream
  };
  const Case cases[] = {
      {"our session's close", {}, 60s, [](Session& s) { EXPECT_TRUE(s.Close().ok()); }, nullptr},
      {"the peer's close",
       {},
       60s,
       [](Session& s) {
         auto killer = s.OpenStream(Context());
         ASSERT_TRUE(killer.ok());
         ASSERT_TRUE((*killer)->WriteAll(Span("closeconn\n")).ok());
       },
       "quic: connection closed by peer: application error 0x42: bye"},
      {"the idle time-out",
       {"-idle", "1s"},
       1s,
       [](Session&) {},
       "quic: timeout: no recent network activity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerProcess peer("quicpeer", c.peer_args);
    QUICSettings qs{.HandshakeIdleTimeout = 10s, .MaxIdleTimeout = c.idle, .KeepAlivePeriod = 0s};
    auto sess = quic::DialWithSettings(Context(), peer.addr(), withALPN(ConfigFor(peer)), qs);
    ASSERT_TRUE(sess.ok()) << sess.error().message();
    auto st = (*sess)->OpenStream(Context());
    ASSERT_TRUE(st.ok());
    testing::ReadyCount ready;
    (*st)->SetReadyCallback(ready.Fn());
    TryWriteAll(ready, **st, "hold\n");
    c.end(**sess);
    Drained d;
    ASSERT_TRUE(DriveUntil(ready, [&] { return TryDrain(**st, d); }));
    ASSERT_TRUE(d.end.has_value());
    EXPECT_FALSE(d.end->Is(base::ErrorKind::kEndOfFile)) << d.end->message();
    if (c.message) {
      EXPECT_EQ(d.end->message(), c.message);
    }
    EXPECT_FALSE((*st)->TryWrite(Span("x")).ok());
    // Set on a stream whose connection is over: runs once.
    testing::ReadyCount later;
    (*st)->SetReadyCallback(later.Fn());
    EXPECT_TRUE(later.AwaitMoreThan(0, 30s));
    (*st)->SetReadyCallback({});
    EXPECT_EQ(later.Calls(), 1);
  }
}

// A writer that outpaces the peer's window gets 0 from TryWrite and goes on
// when the callback says the peer has read.
TEST_F(QUICInterop, PolledWritesStopAtTheWindowAndResumeWhenThePeerReads) {
  PeerProcess peer("quicpeer", {});
  auto sess = Dial(peer);
  ASSERT_TRUE(sess);
  auto st = sess->OpenStream(Context());
  ASSERT_TRUE(st.ok());
  testing::ReadyCount ready;
  (*st)->SetReadyCallback(ready.Fn());
  ASSERT_TRUE(ready.AwaitMoreThan(0, 30s)) << "a fresh stream is writable";
  const size_t kBytes = 24 << 20;  // beyond what the stream buffers and the peer's window
  std::string data = "sink\n" + std::string(kBytes, 's');
  size_t off = 0;
  int full = 0;
  ASSERT_TRUE(DriveUntil(ready, [&] {
    while (off < data.size()) {
      auto n = (*st)->TryWrite(Span(data).subspan(off));
      EXPECT_TRUE(n.ok()) << n.error().message();
      if (!n.ok()) return true;
      if (*n == 0) {
        full++;
        return false;
      }
      off += *n;
    }
    return true;
  }));
  EXPECT_EQ(off, data.size());
  EXPECT_GT(full, 0) << "the writes never met the window";
  ASSERT_TRUE((*st)->CloseWrite().ok());
  Drained d;
  ASSERT_TRUE(DriveUntil(ready, [&] { return TryDrain(**st, d); }));
  EXPECT_EQ(d.got.substr(0, d.got.find(' ')), std::to_string(kBytes));
  ASSERT_TRUE(d.end.has_value());
  EXPECT_TRUE(d.end->Is(base::ErrorKind::kEndOfFile)) << d.end->message();
  (*st)->SetReadyCallback({});
}

// Once SetReadyCallback({}) returns the callback is neither running nor
// run again, while a busy echo keeps the stream's events coming; nor once
// the stream is gone.
TEST_F(QUICInterop, RemovedCallbacksNeverRunAgain) {
  PeerProcess peer("quicpeer", {});
  auto sess = Dial(peer);
  ASSERT_TRUE(sess);
  auto st = sess->OpenStream(Context());
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE((*st)->WriteAll(Span("echo\n")).ok());
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable cv;
  uint64_t echoed = 0;
  std::thread writer([&] {
    std::string chunk(4096, 'e');
    while (!stop && (*st)->WriteAll(Span(chunk)).ok()) {
    }
  });
  std::thread reader([&] {
    uint8_t buf[65536];
    for (;;) {
      auto n = (*st)->Read(buf);
      std::lock_guard<std::mutex> l(mu);
      if (!n.ok()) {
        echoed = UINT64_MAX;
        cv.notify_all();
        return;
      }
      echoed += *n;
      cv.notify_all();
    }
  });
  // Waits until more than another 64 KiB came back: events happened since.
  auto more_traffic = [&] {
    std::unique_lock<std::mutex> l(mu);
    uint64_t from = echoed;
    return cv.wait_for(l, 30s, [&] { return echoed >= from + (64 << 10); });
  };
  std::atomic<int> calls{0};
  std::atomic<bool> inside{false};
  const int kRounds = kSanitized ? 50 : 200;
  for (int round = 0; round < kRounds; round++) {
    (*st)->SetReadyCallback([&] {
      inside = true;
      calls++;
      for (int i = 0; i < 10; i++) std::this_thread::yield();  // a call that takes a while
      inside = false;
    });
    if (round % 2 == 0) {
      int seen = calls;
      while (calls == seen) std::this_thread::yield();
    }
    (*st)->SetReadyCallback({});
    EXPECT_FALSE(inside);
    int after = calls;
    if (round % 10 == 0) {
      ASSERT_TRUE(more_traffic());
      ASSERT_EQ(calls, after) << "round " << round;
    }
  }
  // Dropped with its callback set: nothing runs it afterwards.
  (*st)->SetReadyCallback([&] { calls++; });
  stop = true;
  writer.join();
  ASSERT_TRUE((*st)->CloseWrite().ok());  // the echo ends, and with it the reader
  reader.join();
  st->reset();
  int after = calls;
  EXPECT_EQ(Echo(*sess, "still up"), "still up");
  EXPECT_EQ(calls, after);
}

// One thread serves several echo streams through the calls that never
// wait, woken only by the streams' callbacks, against quic-go.
TEST_F(QUICInterop, OneThreadServesEchoStreamsByTheirCallbacks) {
  PeerProcess peer("quicpeer", {});
  auto sess = Dial(peer);
  ASSERT_TRUE(sess);
  constexpr int kStreams = 8;
  std::vector<StreamPtr> owned;
  std::vector<Stream*> streams;
  std::vector<std::string> out, want;
  for (int i = 0; i < kStreams; i++) {
    auto st = sess->OpenStream(Context());
    ASSERT_TRUE(st.ok()) << st.error().message();
    streams.push_back(st->get());
    owned.push_back(std::move(*st));
    std::string body(i == 0 ? 10 : (kSanitized ? (1 << 20) : (4 << 20)) + 7 * i, '\0');
    for (size_t j = 0; j < body.size(); j++) body[j] = static_cast<char>('a' + (j * 7 + i) % 26);
    want.push_back(body);
    out.push_back("echo\n" + body);
  }
  auto got = testing::PollEcho(streams, out, 60s);
  ASSERT_EQ(got.size(), want.size());
  for (int i = 0; i < kStreams; i++) EXPECT_TRUE(got[i] == want[i]) << "stream " << i;
}

TEST_F(QUICInterop, AcceptsStreamsThePeerOpens) {
  PeerProcess peer("quicpeer", {});
  auto sess = Dial(peer);
  ASSERT_TRUE(sess);
  auto none = sess->AcceptStream(Context::WithTimeout(Context(), 50ms));
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(base::ErrorKind::kDeadlineExceeded));
  auto st = sess->OpenStream(Context());
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE((*st)->WriteAll(Span("openback\n")).ok());
  auto in = sess->AcceptStream(Context::WithTimeout(Context(), 5s));
  ASSERT_TRUE(in.ok()) << in.error().message();
  auto r = ReadAll(**in);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "hi from the server");
  EXPECT_EQ((*in)->RemoteAddr(), (Addr{"udp", peer.addr()}));
}

TEST_F(QUICInterop, StreamsResetBeforeAcceptLeaveTheQueue) {
  PeerProcess peer("quicpeer", {});
  auto sess = Dial(peer);
  ASSERT_NE(sess, nullptr);
  // Far more streams than the peer may have open at once (100): each one
  // is opened, given a byte and aborted before we accept anything.
  constexpr int kStreams = 1000;
  auto st = sess->OpenStream(Context());
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE((*st)->WriteAll(Span("openreset " + std::to_string(kStreams) + "\n")).ok());
  auto r = ReadAll(**st);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(*r, "done " + std::to_string(kStreams) + "\n");
  // Only streams the peer had not yet seen closed may still wait; the one
  // it opened last is reached after those, not after a thousand dead ones.
  int before = 0;
  for (;;) {
    auto in = sess->AcceptStream(Context::WithTimeout(Context(), 10s));
    ASSERT_TRUE(in.ok()) << in.error().message();
    uint8_t buf[4];
    if ((*in)->ReadFull(buf).ok() && std::string(buf, buf + 4) == "last") break;
    ASSERT_LT(++before, kStreams);
  }
  EXPECT_LE(before, 100);
}

TEST(QUICConfig, Values) {
  QUICSettings s = quicConfig();
  EXPECT_EQ(s.HandshakeIdleTimeout, 10s);
  EXPECT_EQ(s.MaxIdleTimeout, 60s);
  EXPECT_EQ(s.KeepAlivePeriod, 15s);
  EXPECT_EQ(s.Congestion, QUICCongestion::kBBR);
  // The process-wide choice, put back afterwards.
  for (auto cc : {QUICCongestion::kCubic, QUICCongestion::kBBR2, QUICCongestion::kBBR}) {
    setQUICCongestion(cc);
    EXPECT_EQ(quicConfig().Congestion, cc);
  }
}

TEST(QUICConfig, WithALPN) {
  tlsutil::Config empty;
  tlsutil::Config c1 = withALPN(empty);
  EXPECT_EQ(c1.ALPN, std::vector<std::string>{"quorvel-mux"});
  EXPECT_TRUE(empty.ALPN.empty());
  tlsutil::Config own;
  own.ALPN = {"a", "b"};
  EXPECT_EQ(withALPN(own).ALPN, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(own.ALPN, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace mux
