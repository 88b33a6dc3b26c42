// Our yamux client against an independent yamux server (hashicorp yamux over
// Go's crypto/tls), and against hand-made frames for the faults that server
// never produces.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "mux/tcp.h"
#include "poll_testutil.h"
#include "quic_testpeer.h"
#include "socket.h"
#include "tls_conn.h"
#include "yamux_frame.h"
#include "yamux_session.h"

namespace mux {
namespace {

using namespace std::chrono_literals;
using base::Context;

using testing::TestbedBin;

// A running muxpeer process.
class Peer : public testing::PeerProcess {
 public:
  // The strings go to PeerProcess unchanged; PeerPingsAreAnswered, for example, passes
  // "-ping-every" and "50ms" to make the peer send pings.
  explicit Peer(std::vector<std::string> extra) : PeerProcess("muxpeer", std::move(extra)) {}
};

// The view borrows the string's bytes. A temporary, as in Span("more"), lives until the end of the
// full expression, so use the result inside the call and don't keep it in a variable.
std::span<const uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Reads until the stream reports an error, and end of file is the one error expected. Any other
// marks the test failed but still returns the bytes so far, so the caller's comparison shows how
// far it got. Without a read deadline this blocks until the peer ends its side.
std::string ReadAll(Stream& s) {
  std::string out;
  uint8_t buf[65536];
  for (;;) {
    auto n = s.Read(buf);
    if (!n.ok()) {
      EXPECT_TRUE(n.error().Is(base::ErrorKind::kEndOfFile)) << n.error().message();
      return out;
    }
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

class YamuxInterop : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so the bodies may start a Peer without
  // checking for the binary themselves.
  void SetUp() override {
    if (TestbedBin().empty() || !std::filesystem::exists(TestbedBin() + "/muxpeer")) {
      GTEST_SKIP() << "TESTBED_BIN/muxpeer not built";
    }
  }
  // A failed dial is recorded here but cannot stop the calling test. It comes back as a null
  // session, which is why callers follow with ASSERT_TRUE(sess).
  SessionPtr DialTLS(Peer& peer) {
    auto cfg = tlsutil::ClientConfig(peer.ca(), "127.0.0.1");
    EXPECT_TRUE(cfg.ok()) << cfg.error().message();
    TCPDialer d{*cfg};
    auto s = d.Dial(Context(), peer.addr());
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(*s) : nullptr;
  }
};

TEST_F(YamuxInterop, EchoAndClientHalfClose) {
  Peer peer({});
  auto sess = DialTLS(peer);
  ASSERT_TRUE(sess);
  EXPECT_EQ(sess->RemoteAddr().String, peer.addr());
  EXPECT_FALSE(sess->PeerCertificates().empty());
  // Both Close and CloseWrite end only our sending side: the echo keeps
  // coming.
  const struct {
    const char* name;
    base::Status (*end)(Stream&);
  } cases[] = {
      {"Close", [](Stream& s) { return s.Close(); }},
      {"CloseWrite", [](Stream& s) { return s.CloseWrite(); }},
  };
  // Both cases run on one session, so the second also shows that ending the first stream left the
  // session usable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = sess->OpenStream(Context());
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_TRUE((*st)->CanCloseWrite());
    // The first line names what the peer is to do with the stream; for "echo" only the bytes after
    // the newline come back.
    ASSERT_TRUE((*st)->WriteAll(Span("echo\nhello yamux")).ok());
    ASSERT_TRUE(c.end(**st).ok());
    EXPECT_EQ(ReadAll(**st), "hello yamux");
    // The sending side is over even though the reads above went on working.
    auto w = (*st)->Write(Span("more"));
    EXPECT_FALSE(w.ok());
    EXPECT_TRUE((*st)->CloseWrite().ok());  // again, and then Close: harmless
    EXPECT_TRUE((*st)->Close().ok());
  }
}

TEST_F(YamuxInterop, PeerFinFirstThenWeStillWrite) {
  Peer peer({});
  auto sess = DialTLS(peer);
  ASSERT_TRUE(sess);
  auto st = sess->OpenStream(Context());
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE((*st)->WriteAll(Span("finfirst\n")).ok());
  // ReadAll returns only at the peer's FIN, so the write below surely comes after the peer has
  // ended its direction.
  EXPECT_EQ(ReadAll(**st), "hello");
  EXPECT_TRUE((*st)->WriteAll(Span("after the peer's FIN")).ok());
  EXPECT_TRUE((*st)->Close().ok());
}

TEST_F(YamuxInterop, SixtyFourConcurrentStreams) {
  Peer peer({});
  auto sess = DialTLS(peer);
  ASSERT_TRUE(sess);
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 64; i++) {
    ts.emplace_back([&, i] {
      auto st = sess->OpenStream(Context());
      if (!st.ok()) return;
      // Length and letter both depend on i, so bytes delivered to the wrong stream fail the
      // comparison. Streams 1 and 27 both send 'b', but 100001 and 100027 of them.
      std::string msg = "echo\n" + std::string(100000 + i, static_cast<char>('a' + i % 26));
      // Writing has its own thread so that the echo is read meanwhile; otherwise both directions
      // could fill their windows and wait for each other. The Close in it is what lets the peer
      // end the echo and ReadAll return.
      std::thread w([&] {
        (void)(*st)->WriteAll(Span(msg));
        (void)(*st)->Close();
      });
      std::string got = ReadAll(**st);
      w.join();
      // Drops the five bytes of "echo\n", which the peer does not send back.
      if (got == msg.substr(5)) ok++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 64);
}

// 256 MiB each way; sanitizer builds run the same path with less data.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int64_t kBigTransfer = 24ll << 20;
#else
// Keep this a multiple of 1 MiB: the sending loop in BigTransferEachWay goes in whole chunks of
// that size and expects the peer to count exactly this many bytes.
constexpr int64_t kBigTransfer = 256ll << 20;
#endif

TEST_F(YamuxInterop, BigTransferEachWay) {
  Peer peer({});
  auto sess = DialTLS(peer);
  ASSERT_TRUE(sess);
  const int64_t kBytes = kBigTransfer;
  // Peer to us: pattern bytes, checked as they arrive.
  std::thread down([&] {
    auto st = sess->OpenStream(Context());
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE((*st)->WriteAll(Span("source " + std::to_string(kBytes) + "\n")).ok());
    std::vector<uint8_t> buf(256 * 1024);
    int64_t got = 0;
    bool intact = true;
    for (;;) {
      auto n = (*st)->Read(buf);
      if (!n.ok()) {
        EXPECT_TRUE(n.error().Is(base::ErrorKind::kEndOfFile)) << n.error().message();
        break;
      }
      // The byte at stream offset k is k % 251, and got is the offset of buf[0]: with got = 250,
      // buf[0] must be 250 and buf[1] must be 0. As 251 is prime, a lost or repeated block of 4096
      // bytes shifts the pattern by 80 and shows up.
      for (size_t i = 0; i < *n; i++) intact &= buf[i] == static_cast<uint8_t>((got + i) % 251);
      got += static_cast<int64_t>(*n);
    }
    EXPECT_EQ(got, kBytes);
    EXPECT_TRUE(intact);
  });
  // Us to peer: the peer answers the count.
  auto st = sess->OpenStream(Context());
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE((*st)->WriteAll(Span("sink\n")).ok());
  std::vector<uint8_t> chunk(1 << 20, 0x5a);
  for (int64_t sent = 0; sent < kBytes; sent += static_cast<int64_t>(chunk.size())) {
    ASSERT_TRUE((*st)->WriteAll(chunk).ok());
  }
  ASSERT_TRUE((*st)->Close().ok());
  std::string answer = ReadAll(**st);
  // The count is the answer's first word; what follows the space is not compared.
  EXPECT_EQ(answer.substr(0, answer.find(' ')), std::to_string(kBytes));
  down.join();
}

TEST_F(YamuxInterop, GoAwayRefusesNewStreamsButKeepsOldOnes) {
  Peer peer({});
  auto sess = DialTLS(peer);
  ASSERT_TRUE(sess);
  auto st = sess->OpenStream(Context());
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE((*st)->WriteAll(Span("goaway\nstill here")).ok());
  // The go-away is sent before the echo, so once the echo is back it has
  // arrived.
  uint8_t buf[64];
  // "still here" is ten bytes long, but a read may return fewer. One byte is enough to prove the
  // go-away arrived; ReadAll collects the rest and the last check joins the two.
  auto n = (*st)->Read(std::span<uint8_t>(buf, 10));
  ASSERT_TRUE(n.ok());
  auto st2 = sess->OpenStream(Context());
  ASSERT_FALSE(st2.ok());
  EXPECT_EQ(st2.error().message(), "yamux: remote end is not accepting connections");
  ASSERT_TRUE((*st)->Close().ok());
  std::string rest = ReadAll(**st);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n) + rest, "still here");
}

TEST_F(YamuxInterop, PeerClosingTheConnectionFailsEveryStream) {
  Peer peer({});
  auto sess = DialTLS(peer);
  ASSERT_TRUE(sess);
  auto idle = sess->OpenStream(Context());
  ASSERT_TRUE(idle.ok());
  ASSERT_TRUE((*idle)->WriteAll(Span("hold\n")).ok());
  auto killer = sess->OpenStream(Context());
  ASSERT_TRUE(killer.ok());
  ASSERT_TRUE((*killer)->WriteAll(Span("closeconn\n")).ok());
  uint8_t b[16];
  // This read doubles as the wait for the connection's end: the held stream gets no data, so it
  // returns once the session has failed, and OpenStream is then tried on a dead session.
  auto n = (*idle)->Read(b);
  ASSERT_FALSE(n.ok());
  EXPECT_FALSE(sess->OpenStream(Context()).ok());
}

TEST_F(YamuxInterop, OurCloseFailsEveryStream) {
  Peer peer({});
  auto sess = DialTLS(peer);
  ASSERT_TRUE(sess);
  auto st = sess->OpenStream(Context());
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE((*st)->WriteAll(Span("hold\n")).ok());
  std::atomic<bool> reader_done{false};
  std::thread reader([&] {
    uint8_t b[16];
    auto n = (*st)->Read(b);
    EXPECT_FALSE(n.ok());
    reader_done = true;
  });
  // Gives the reader time to block in Read, the case of interest. Should it be late, its Read
  // finds the session ended and fails just the same.
  std::this_thread::sleep_for(50ms);
  // Close joins the session's I/O thread, which wakes every waiting stream call as it ends; the
  // reader's join below relies on that wake-up.
  ASSERT_TRUE(sess->Close().ok());
  reader.join();
  EXPECT_TRUE(reader_done);
  EXPECT_FALSE((*st)->Write(Span("x")).ok());
}

// One thread serves several echo streams through the calls that never
// wait, woken only by the streams' callbacks: each sends more than the
// peer's window, so its writes stop at the window and go on when the
// peer's updates arrive.
TEST_F(YamuxInterop, OneThreadServesEchoStreamsByTheirCallbacks) {
  Peer peer({});
  auto sess = DialTLS(peer);
  ASSERT_TRUE(sess);
  constexpr int kStreams = 8;
  std::vector<StreamPtr> owned;
  std::vector<Stream*> streams;
  std::vector<std::string> out, want;
  for (int i = 0; i < kStreams; i++) {
    auto st = sess->OpenStream(Context());
    ASSERT_TRUE(st.ok()) << st.error().message();
    // The raw pointer is taken before the move empties st. PollEcho works on these pointers, while
    // owned keeps the streams alive until the test ends.
    streams.push_back(st->get());
    owned.push_back(std::move(*st));
    // Stream 0 sends just 10 bytes, so a short echo runs among the long ones; stream 3, for
    // example, sends 1048576 + 21 = 1048597 bytes.
    std::string body(i == 0 ? 10 : (1 << 20) + 7 * i, '\0');
    // Steps of 7 visit all 26 letters before repeating, and i shifts the start (stream 3 begins
    // with 'd'), so the streams' contents differ from each other.
    for (size_t j = 0; j < body.size(); j++) body[j] = static_cast<char>('a' + (j * 7 + i) % 26);
    want.push_back(body);
    out.push_back("echo\n" + body);
  }
  auto got = testing::PollEcho(streams, out, 60s);
  ASSERT_EQ(got.size(), want.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print strings of a megabyte.
  for (int i = 0; i < kStreams; i++) EXPECT_TRUE(got[i] == want[i]) << "stream " << i;
}

TEST_F(YamuxInterop, PeerPingsAreAnswered) {
  Peer peer({"-ping-every", "50ms"});
  auto sess = DialTLS(peer);
  ASSERT_TRUE(sess);
  // Polls for up to 100 * 20 ms = 2 s. At one ping every 50 ms three answers need about 150 ms,
  // which leaves room for a slow machine.
  for (int i = 0; i < 100 && peer.CountLines("PING ok") < 3; i++) std::this_thread::sleep_for(20ms);
  EXPECT_GE(peer.CountLines("PING ok"), 3);
  EXPECT_EQ(peer.CountLines("PING failed"), 0);
}

TEST_F(YamuxInterop, Deadlines) {
  Peer peer({});
  auto sess = DialTLS(peer);
  ASSERT_TRUE(sess);
  auto st = sess->OpenStream(Context());
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE((*st)->WriteAll(Span("hold\n")).ok());
  // Deadlines are points in time, not durations. The peer sends nothing on a held stream, so the
  // read can end only by this one.
  ASSERT_TRUE((*st)->SetReadDeadline(base::Clock::now() + 50ms).ok());
  uint8_t b[16];
  auto n = (*st)->Read(b);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().Is(base::ErrorKind::kTimeout));
  // The peer never reads past its window: writes stall, then time out.
  ASSERT_TRUE((*st)->SetWriteDeadline(base::Clock::now() + 200ms).ok());
  std::vector<uint8_t> big(8 << 20);
  auto w = (*st)->Write(big);
  // "hold" drains, so a write of 8 MiB may finish; it must not hang.
  if (!w.ok()) {
    EXPECT_TRUE(w.error().Is(base::ErrorKind::kTimeout)) << w.error().message();
  }
  // Zero clears the deadline.
  ASSERT_TRUE((*st)->SetDeadline(base::TimePoint{}).ok());
}

TEST_F(YamuxInterop, TLSFailuresAndMissingConfig) {
  Peer peer({});
  // A dialer without a config must refuse with its own message instead of connecting.
  TCPDialer none;
  auto s0 = none.Dial(Context(), peer.addr());
  ASSERT_FALSE(s0.ok());
  EXPECT_EQ(s0.error().message(), "mux: TCPDialer requires a TLS config");

  // The CA is the right one and only the name differs, so the handshake fails on the name check
  // and not on trust.
  auto cfg = tlsutil::ClientConfig(peer.ca(), "wrong.example");
  ASSERT_TRUE(cfg.ok());
  auto s1 = TCPDialer{*cfg}.Dial(Context(), peer.addr());
  ASSERT_FALSE(s1.ok());
  // rfind with position 0 tests for a prefix. The reason after the prefix is left uncompared, as
  // its wording is not fixed here.
  EXPECT_EQ(s1.error().message().rfind("mux: tls handshake with " + peer.addr() + ": ", 0), 0u)
      << s1.error().message();
}

TEST(TCPDialer, ContextEndsConnectAndHandshake) {
  // A listener that never accepts: the TCP connect succeeds (backlog), the
  // handshake then waits for a server that never speaks.
  auto ln = TCPListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  // No CA is needed: the server sends nothing, so the handshake does not get as far as checking a
  // certificate.
  tlsutil::Config cfg;
  cfg.ServerName = "127.0.0.1";
  Context ctx = Context::WithTimeout(Context(), 100ms);
  auto t0 = base::Clock::now();
  auto s = TCPDialer{cfg}.Dial(ctx, (*ln)->LocalAddr().String);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(base::ErrorKind::kDeadlineExceeded)) << s.error().message();
  EXPECT_EQ(s.error().message().rfind("mux: tls handshake with ", 0), 0u);
  // A loose bound: it shows that the 100 ms context ended the wait, without failing on a busy
  // machine.
  EXPECT_LT(base::Clock::now() - t0, 5s);

  Context canceled = Context::WithCancel(Context());
  canceled.Cancel();
  auto s2 = TCPDialer{cfg}.Dial(canceled, (*ln)->LocalAddr().String);
  ASSERT_FALSE(s2.ok());
  EXPECT_TRUE(s2.error().Is(base::ErrorKind::kCanceled));
  // A context canceled beforehand stops the dial at the connect, so the message starts with "mux:
  // dial " and not with the handshake prefix seen above.
  EXPECT_EQ(s2.error().message().rfind("mux: dial ", 0), 0u) << s2.error().message();
}

// ---- hand-made frames over plain TCP ----

struct RawPeer {
  std::unique_ptr<TCPListener> ln;
  StreamPtr conn;
  // Declared last and so destroyed first: the session closes and joins its I/O thread while conn,
  // the test's end of the connection, is still open.
  SessionPtr sess;

  // One thread can do both ends, as the kernel completes the connect from the listener's backlog
  // before Accept is called. The client session then runs on the connecting socket.
  explicit RawPeer(const yamux::Config& cfg = {}) {
    ln = std::move(*TCPListener::Listen("127.0.0.1:0"));
    auto sock = internal::DialTCPSocket(Context(), ln->LocalAddr().String, {});
    conn = std::move(*ln->Accept(Context()));
    sess = yamux::NewClient(internal::NewPlainConn(std::move(*sock)), cfg);
  }
  // Takes just the header. After a data frame the caller must read h.length payload bytes from
  // conn first, or the next call would decode payload as a header.
  yamux::Header ReadHeader() {
    uint8_t b[yamux::kHeaderSize];
    EXPECT_TRUE(conn->ReadFull(b).ok());
    return *yamux::DecodeHeader(
        std::span<const uint8_t, yamux::kHeaderSize>(b, yamux::kHeaderSize));
  }
  // The length field is sent as the caller set it, not worked out from payload. Data frames need
  // it to match the payload; in window updates and pings it carries a value and no payload
  // follows.
  void Send(yamux::Header h, const std::string& payload = "") {
    uint8_t b[yamux::kHeaderSize];
    yamux::EncodeHeader(h, b);
    ASSERT_TRUE(conn->WriteAll(b).ok());
    if (!payload.empty()) {
      ASSERT_TRUE(conn->WriteAll(Span(payload)).ok());
    }
  }
};

TEST(YamuxFaults, StreamIdsAndResetByPeer) {
  RawPeer p;
  auto a = p.sess->OpenStream(Context());
  ASSERT_TRUE(a.ok());
  auto h1 = p.ReadHeader();
  // A stream is opened by a window update carrying SYN. The client's ids are odd and go up by two:
  // 1, then 3.
  EXPECT_EQ(h1.type, yamux::Type::kWindowUpdate);
  EXPECT_EQ(h1.flags, yamux::kSYN);
  EXPECT_EQ(h1.stream_id, 1u);
  auto b = p.sess->OpenStream(Context());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(p.ReadHeader().stream_id, 3u);
  p.Send({yamux::Type::kWindowUpdate, yamux::kACK, 1, 0});
  p.Send({yamux::Type::kData, 0, 1, 3}, "abc");
  // Resets stream 3 only; the data sent to stream 1 just before must still be readable.
  p.Send({yamux::Type::kWindowUpdate, yamux::kRST, 3, 0});
  uint8_t buf[8];
  auto n = (*a)->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "abc");
  auto r = (*b)->Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "yamux: stream reset");
  EXPECT_FALSE((*b)->Write(Span("x")).ok());
}

TEST(YamuxFaults, ShortMessageReachesALargeReadWhileOtherStreamsFlow) {
  // A reader that asks for more than arrived may be woken a little later,
  // but never left waiting while the connection keeps carrying other
  // streams' data.
  RawPeer p;
  auto a = p.sess->OpenStream(Context());
  ASSERT_TRUE(a.ok());
  p.ReadHeader();
  p.Send({yamux::Type::kData, yamux::kACK, 1, 5}, "hello");
  std::thread flood([&] {
    std::string frame(4096, 'f');
    // Even ids belong to streams opened by the server side, here eight of them. Each gets no more
    // than its initial window, since data beyond that would end the session and spoil the test.
    for (uint32_t id = 2; id <= 16; id += 2) {
      for (size_t sent = 0; sent < yamux::kInitialWindow; sent += frame.size()) {
        p.Send({yamux::Type::kData, static_cast<uint16_t>(sent == 0 ? yamux::kSYN : 0), id,
                static_cast<uint32_t>(frame.size())},
               frame);
      }
    }
  });
  // Far more room than the five bytes that arrived, which makes the I/O thread put off the
  // reader's wake-up. The read has no deadline, so a forgotten wake-up would hang here.
  std::vector<uint8_t> buf(64 * 1024);
  auto n = (*a)->Read(buf);
  flood.join();
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), *n), "hello");
}

TEST(YamuxFaults, BadVersionEndsTheSession) {
  RawPeer p;
  auto a = p.sess->OpenStream(Context());
  ASSERT_TRUE(a.ok());
  p.ReadHeader();
  // Only the first byte, the version, is wrong; the rest reads as an empty data frame for stream
  // 1, so nothing else can cause the failure.
  uint8_t bad[yamux::kHeaderSize] = {7, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  ASSERT_TRUE(p.conn->WriteAll(bad).ok());
  // We tell the peer (go away, protocol error), then every stream fails.
  auto h = p.ReadHeader();
  EXPECT_EQ(h.type, yamux::Type::kGoAway);
  EXPECT_EQ(h.length, yamux::kGoAwayProtocolError);
  uint8_t buf[8];
  EXPECT_FALSE((*a)->Read(buf).ok());
  EXPECT_FALSE(p.sess->OpenStream(Context()).ok());
}

TEST(YamuxFaults, DataBeyondTheWindowEndsTheSession) {
  RawPeer p;
  auto a = p.sess->OpenStream(Context());
  ASSERT_TRUE(a.ok());
  p.ReadHeader();
  // One byte over what the peer may send before any window update.
  std::string big(yamux::kInitialWindow + 1, 'x');
  p.Send({yamux::Type::kData, yamux::kACK, 1, static_cast<uint32_t>(big.size())}, big);
  uint8_t buf[8];
  auto r = (*a)->Read(buf);
  EXPECT_FALSE(r.ok());
}

TEST(YamuxFaults, WindowUpdatesAfterHalfTheWindowIsRead) {
  // With the window's growth off: on loopback it may grow, as it should.
  yamux::Config cfg;
  // With the cap equal to the starting window there is no growth, so the update's size can be
  // checked exactly.
  cfg.max_grown_window = cfg.max_stream_window;
  RawPeer p(cfg);
  auto a = p.sess->OpenStream(Context());
  ASSERT_TRUE(a.ok());
  p.ReadHeader();
  std::string chunk(yamux::kInitialWindow / 2, 'y');
  p.Send({yamux::Type::kData, yamux::kACK, 1, static_cast<uint32_t>(chunk.size())}, chunk);
  std::vector<uint8_t> buf(chunk.size());
  ASSERT_TRUE((*a)->ReadFull(buf).ok());
  auto h = p.ReadHeader();
  EXPECT_EQ(h.type, yamux::Type::kWindowUpdate);
  EXPECT_EQ(h.stream_id, 1u);
  // The update gives back just the half window that was read.
  EXPECT_EQ(h.length, yamux::kInitialWindow / 2);
}

TEST(YamuxFaults, WritesStopAtTheSendWindow) {
  RawPeer p;
  auto a = p.sess->OpenStream(Context());
  ASSERT_TRUE(a.ok());
  p.ReadHeader();
  std::vector<uint8_t> data(yamux::kInitialWindow + 1000, 'z');
  ASSERT_TRUE((*a)->SetWriteDeadline(base::Clock::now() + 200ms).ok());
  // The write reports the window's worth it queued; the next one, the
  // deadline.
  auto w = (*a)->Write(data);
  ASSERT_TRUE(w.ok()) << w.error().message();
  EXPECT_EQ(*w, yamux::kInitialWindow);
  auto w2 = (*a)->Write(data);
  ASSERT_FALSE(w2.ok());
  EXPECT_TRUE(w2.error().Is(base::ErrorKind::kTimeout));
  // Exactly one window's worth went out.
  size_t got = 0;
  // The window may go out as several data frames, so lengths are summed. Each payload must be read
  // before the next header.
  while (got < yamux::kInitialWindow) {
    auto h = p.ReadHeader();
    ASSERT_EQ(h.type, yamux::Type::kData);
    std::vector<uint8_t> payload(h.length);
    ASSERT_TRUE(p.conn->ReadFull(payload).ok());
    got += h.length;
  }
  EXPECT_EQ(got, yamux::kInitialWindow);
  // A window update lets the rest through.
  ASSERT_TRUE((*a)->SetWriteDeadline(base::TimePoint{}).ok());
  std::thread t([&] { EXPECT_TRUE((*a)->WriteAll(std::span<uint8_t>(data).first(1000)).ok()); });
  // The window stands at zero, so the writer waits for this. 4096 new bytes cover its 1000, which
  // then arrive as one frame.
  p.Send({yamux::Type::kWindowUpdate, 0, 1, 4096});
  auto h = p.ReadHeader();
  EXPECT_EQ(h.length, 1000u);
  t.join();
}

TEST(YamuxFaults, PingIsAnsweredWithTheSameValue) {
  RawPeer p;
  // Stream id 0 addresses the session itself, and the length field holds the value to be echoed.
  p.Send({yamux::Type::kPing, yamux::kSYN, 0, 0x1234});
  auto h = p.ReadHeader();
  EXPECT_EQ(h.type, yamux::Type::kPing);
  EXPECT_EQ(h.flags, yamux::kACK);
  EXPECT_EQ(h.length, 0x1234u);
}

TEST(YamuxFaults, OpenStreamHonoursTheContext) {
  RawPeer p;
  Context ctx = Context::WithCancel(Context());
  ctx.Cancel();
  // Open checks the context before it asks the core for a stream, so no id is used and no SYN is
  // sent.
  auto s = p.sess->OpenStream(ctx);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(base::ErrorKind::kCanceled));
}

}  // namespace
}  // namespace mux
