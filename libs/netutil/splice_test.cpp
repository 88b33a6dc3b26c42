#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fake_stream.h"
#include "mux/tcp.h"
#include "netutil/netutil.h"
#include "testsupport/process.h"

namespace netutil {
namespace {

using base::Context;
using base::ErrorKind;
using testing::EventLog;
using testing::FakeStream;

std::span<const uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Runs Splice(a, b) on a thread of its own.
class SpliceRun {
 public:
  SpliceRun(mux::Stream& a, mux::Stream& b)
      : t_([this, &a, &b] {
          Splice(a, b);
          done_ = true;
        }) {}
  ~SpliceRun() { Join(); }
  bool Done() const { return done_; }
  void Join() {
    if (t_.joinable()) t_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread t_;
};

// ---- with in-memory streams ----

TEST(Splice, CopiesBothWaysThenClosesAThenB) {
  EventLog log;
  FakeStream a({.name = "a", .close_write = true, .max_read = 1000, .log = &log});
  FakeStream b({.name = "b", .close_write = false, .max_read = 777, .log = &log});
  std::string to_b(300000, '\0'), to_a(200000, '\0');
  for (size_t i = 0; i < to_b.size(); i++) to_b[i] = static_cast<char>(i * 7);
  for (size_t i = 0; i < to_a.size(); i++) to_a[i] = static_cast<char>(i * 13);
  a.Feed(to_b);
  b.Feed(to_a);
  SpliceRun run(a, b);
  // b's input ends first (b's Close would end its reading too, as a QUIC
  // stream's does, so a's end must come second for every byte to pass).
  b.End();
  log.WaitFor("a.CloseWrite");
  a.End();
  run.Join();
  EXPECT_EQ(b.Written(), to_b);
  EXPECT_EQ(a.Written(), to_a);
  // Each destination ends its direction the way it can (a half-closes, b
  // has only Close), then both are closed, a first.
  EXPECT_EQ(log.Events(),
            (std::vector<std::string>{"a.CloseWrite", "b.Close", "a.Close", "b.Close"}));
}

TEST(Splice, WaitsForTheLaterDirection) {
  EventLog log;
  FakeStream a({.name = "a", .close_write = true, .log = &log});
  FakeStream b({.name = "b", .close_write = true, .log = &log});
  SpliceRun run(a, b);
  // a's input ends long before b's: only b's sending side ends.
  a.Feed("request");
  a.End();
  log.WaitFor("b.CloseWrite");
  EXPECT_EQ(b.Written(), "request");
  EXPECT_FALSE(run.Done());
  EXPECT_FALSE(a.Closed());
  // The other direction keeps running.
  b.Feed("first part, ");
  a.WaitWritten(12);
  b.Feed("second part");
  b.End();
  run.Join();
  EXPECT_EQ(a.Written(), "first part, second part");
  EXPECT_TRUE(a.Closed());
  EXPECT_TRUE(b.Closed());
}

TEST(Splice, ErrorsEndADirectionLikeEndOfStream) {
  struct Case {
    const char* name;
    bool read_error;  // else: the destination's write fails
  };
  for (const Case c : {Case{"read error", true}, Case{"write error", false}}) {
    SCOPED_TRACE(c.name);
    EventLog log;
    FakeStream a({.name = "a", .close_write = false, .log = &log});
    FakeStream b(
        {.name = "b", .close_write = true, .fail_write = c.read_error ? SIZE_MAX : 1, .log = &log});
    SpliceRun run(a, b);
    a.Feed("one");
    b.WaitWritten(3);
    if (c.read_error) {
      a.End(base::Error("connection reset", ErrorKind::kRefused));
    } else {
      a.Feed("two");  // b refuses this write
    }
    log.WaitFor("b.CloseWrite");
    EXPECT_FALSE(run.Done());
    b.Feed("reply");
    b.End();
    run.Join();
    EXPECT_EQ(b.Written(), "one");
    EXPECT_EQ(a.Written(), "reply");
    EXPECT_TRUE(a.Closed());
    EXPECT_TRUE(b.Closed());
  }
}

// ---- a TCP connection on one side, a yamux stream on the other ----

using testsupport::TestbedBin;

// A running muxpeer (hashicorp yamux over Go's crypto/tls); it prints
// "ADDR host:port" first.
class MuxPeer {
 public:
  MuxPeer() {
    const std::string& first = proc_.first_line();
    if (first.rfind("ADDR ", 0) == 0) addr_ = first.substr(5);
  }
  const std::string& addr() const { return addr_; }
  const std::string& ca() const { return ca_; }

 private:
  testsupport::TempDir dir_{"netutil-muxpeer"};
  std::string ca_ = dir_.File("ca.pem");
  testsupport::ChildProcess proc_{{TestbedBin() + "/muxpeer", "-ca-out", ca_}};
  std::string addr_;
};

// Reads until end of stream; other errors fail the test.
std::string ReadToEnd(mux::Stream& s) {
  std::string out;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = s.Read(buf);
    if (!n.ok()) {
      EXPECT_TRUE(n.error().Is(ErrorKind::kEndOfFile)) << n.error().message();
      return out;
    }
    out.append(reinterpret_cast<char*>(buf.data()), *n);
  }
}

// client ⇄ [TCP conn | Splice | yamux stream] ⇄ muxpeer
class SpliceTCPYamux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (TestbedBin().empty() || !std::filesystem::exists(TestbedBin() + "/muxpeer")) {
      GTEST_SKIP() << "TESTBED_BIN/muxpeer not built";
    }
    peer_ = std::make_unique<MuxPeer>();
    ASSERT_FALSE(peer_->addr().empty()) << "muxpeer did not start";
    auto cfg = tlsutil::ClientConfig(peer_->ca(), "127.0.0.1");
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    auto sess = mux::TCPDialer{*cfg}.Dial(Context(), peer_->addr());
    ASSERT_TRUE(sess.ok()) << sess.error().message();
    sess_ = std::move(*sess);
    auto st = sess_->OpenStream(Context());
    ASSERT_TRUE(st.ok()) << st.error().message();
    stream_ = std::move(*st);

    auto ln = mux::TCPListener::Listen("127.0.0.1:0");
    ASSERT_TRUE(ln.ok()) << ln.error().message();
    auto client = mux::DialTCP(Context(), (*ln)->LocalAddr().String);
    ASSERT_TRUE(client.ok()) << client.error().message();
    client_ = std::move(*client);
    auto conn = (*ln)->Accept(Context());
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    conn_ = std::move(*conn);
    ASSERT_TRUE(conn_->CanCloseWrite());
    ASSERT_TRUE(stream_->CanCloseWrite());
    run_ = std::make_unique<SpliceRun>(*conn_, *stream_);
  }
  void TearDown() override {
    if (run_ && !run_->Done()) {
      // Unblock a failed test's splice before joining it.
      if (sess_) (void)sess_->Close();
      if (client_) (void)client_->Close();
    }
    run_.reset();
    if (sess_) (void)sess_->Close();
  }
  // After Splice: both spliced streams are closed on our side.
  void ExpectBothClosed() {
    ASSERT_TRUE(run_->Done());
    EXPECT_FALSE(conn_->Write(Span("x")).ok());
    EXPECT_FALSE(stream_->Write(Span("x")).ok());
  }

  std::unique_ptr<MuxPeer> peer_;
  mux::SessionPtr sess_;
  mux::StreamPtr stream_, conn_, client_;
  std::unique_ptr<SpliceRun> run_;
};

TEST_F(SpliceTCPYamux, EchoWithHalfCloseFromTheTCPClient) {
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i % 253);
  std::thread writer([&] {
    EXPECT_TRUE(client_->WriteAll(Span("echo\n" + data)).ok());
    EXPECT_TRUE(client_->CloseWrite().ok());
  });
  // The peer's FIN after the echo reaches the client as end of stream.
  std::string got = ReadToEnd(*client_);
  writer.join();
  EXPECT_TRUE(got == data) << "got " << got.size() << " bytes of " << data.size();
  run_->Join();
  ExpectBothClosed();
}

TEST_F(SpliceTCPYamux, PeerKeepsSendingAfterTheClientHalfCloses) {
  // The client asks for 8 MiB and half-closes at once: the stream's sending
  // side ends (FIN to the peer) while the peer's data, far more than one
  // window, keeps flowing to the client until the peer ends.
  const int64_t kBytes = 8 << 20;
  ASSERT_TRUE(client_->WriteAll(Span("source " + std::to_string(kBytes) + "\n")).ok());
  ASSERT_TRUE(client_->CloseWrite().ok());
  std::vector<uint8_t> buf(65536);
  int64_t got = 0;
  bool intact = true;
  for (;;) {
    auto n = client_->Read(buf);
    if (!n.ok()) {
      EXPECT_TRUE(n.error().Is(ErrorKind::kEndOfFile)) << n.error().message();
      break;
    }
    for (size_t i = 0; i < *n; i++)
      intact &= buf[i] == static_cast<uint8_t>((got + static_cast<int64_t>(i)) % 251);
    got += static_cast<int64_t>(*n);
  }
  EXPECT_EQ(got, kBytes);
  EXPECT_TRUE(intact);
  run_->Join();
  ExpectBothClosed();
}

TEST_F(SpliceTCPYamux, PeerEndsFirstClientKeepsWriting) {
  // The peer answers "hello" and ends its side at once: the client sees the
  // end of stream (a half-close of the TCP connection), yet may still send.
  ASSERT_TRUE(client_->WriteAll(Span("finfirst\n")).ok());
  EXPECT_EQ(ReadToEnd(*client_), "hello");
  EXPECT_FALSE(run_->Done());
  // Less than one stream window: the peer's yamux may stop reading once it
  // has closed its own side, so more could never be sent.
  std::string more(100 << 10, 'm');
  EXPECT_TRUE(client_->WriteAll(Span(more)).ok());
  EXPECT_FALSE(run_->Done());
  ASSERT_TRUE(client_->CloseWrite().ok());
  run_->Join();
  ExpectBothClosed();
}

TEST_F(SpliceTCPYamux, PeerDropsTheConnection) {
  // The yamux direction fails: the client is told end of stream; the next
  // bytes from the client cannot go anywhere, which ends the other direction
  // without the client closing anything.
  ASSERT_TRUE(client_->WriteAll(Span("closeconn\n")).ok());
  EXPECT_EQ(ReadToEnd(*client_), "");
  EXPECT_TRUE(client_->WriteAll(Span("anyone there?")).ok());
  run_->Join();
  ExpectBothClosed();
}

}  // namespace
}  // namespace netutil
