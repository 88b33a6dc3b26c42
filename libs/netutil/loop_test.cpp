#include "netutil/loop.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_stream.h"

namespace netutil {
namespace {

using testing::EventLog;
using testing::FakeStream;

// A local connection: the loop's end and the test's end of a socket pair.
struct Local {
  int loop = -1;
  int test = -1;
  Local() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    loop = sv[0];
    test = sv[1];
  }
  ~Local() {
    if (test >= 0) close(test);
  }
  void Send(const std::string& s) const {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = write(test, s.data() + off, s.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
  }
  // Reads until the end of the connection, or want bytes.
  std::string Receive(size_t want = SIZE_MAX) const {
    std::string s;
    std::vector<char> b(64 * 1024);
    while (s.size() < want) {
      ssize_t n = read(test, b.data(), std::min(b.size(), want - s.size()));
      if (n <= 0) break;
      s.append(b.data(), static_cast<size_t>(n));
    }
    return s;
  }
};

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 1000) & 0xff);
  return s;
}

// Borrowed hands the loop a stream the test keeps: the loop destroys its
// streams when their pair ends, the test looks at the fake after that.
class Borrowed : public mux::Stream {
 public:
  explicit Borrowed(FakeStream& f) : f_(f) {}
  base::Status Close() override { return f_.Close(); }
  mux::Addr LocalAddr() const override { return f_.LocalAddr(); }
  mux::Addr RemoteAddr() const override { return f_.RemoteAddr(); }
  base::Result<size_t> Read(std::span<uint8_t> b) override { return f_.Read(b); }
  base::Result<size_t> Write(std::span<const uint8_t> d) override { return f_.Write(d); }
  base::Status SetReadDeadline(base::TimePoint t) override { return f_.SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::TimePoint t) override { return f_.SetWriteDeadline(t); }
  bool CanCloseWrite() const override { return f_.CanCloseWrite(); }
  base::Status CloseWrite() override { return f_.CloseWrite(); }
  bool CanPoll() const override { return f_.CanPoll(); }
  base::Result<size_t> TryRead(std::span<uint8_t> b) override { return f_.TryRead(b); }
  base::Result<size_t> TryWrite(std::span<const uint8_t> d) override { return f_.TryWrite(d); }
  void SetReadyCallback(std::function<void()> fn) override { f_.SetReadyCallback(std::move(fn)); }

 private:
  FakeStream& f_;
};

std::unique_ptr<mux::Stream> Borrow(FakeStream& f) {
  return std::make_unique<Borrowed>(f);
}

std::unique_ptr<SpliceLoop> NewLoop(size_t buffer = kSpliceBuffer) {
  auto l = SpliceLoop::Start(buffer);
  EXPECT_TRUE(l.ok());
  return std::move(*l);
}

// Half-closes travel through both ways and in either order; the pair is
// closed once both directions have ended. Streams with and without the
// event-loop calls (the latter through the adapter), with and without
// CloseWrite.
TEST(SpliceLoop, HalfCloseBothWays) {
  struct Case {
    const char* name;
    bool pollable;
    bool close_write;
    bool local_first;
  };
  const Case cases[] = {
      {"pollable, local ends first", true, true, true},
      {"pollable, stream ends first", true, true, false},
      {"adapted, local ends first", false, true, true},
      {"adapted, stream ends first", false, true, false},
      {"pollable without CloseWrite", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventLog log;
    auto s = std::make_shared<FakeStream>(FakeStream::Options{
        .name = "s", .close_write = c.close_write, .log = &log, .pollable = c.pollable});
    FakeStream* fake = s.get();
    auto loop = NewLoop();
    Local local;
    loop->Add(local.loop, Borrow(*s));
    const std::string up = Pattern(300 * 1024, 1), down = Pattern(200 * 1024, 2);
    if (c.local_first) {
      local.Send(up);
      shutdown(local.test, SHUT_WR);
      log.WaitFor(c.close_write ? "s.CloseWrite" : "s.Close");
      EXPECT_TRUE(fake->Written() == up);
      if (c.close_write) {
        // The other direction still runs.
        fake->Feed(down);
        fake->End();
        EXPECT_TRUE(local.Receive() == down);
      } else {
        // Close ended this fake's reading too.
        EXPECT_EQ(local.Receive(), "");
      }
    } else {
      fake->Feed(down);
      fake->End();
      EXPECT_TRUE(local.Receive() == down);  // the end came through
      local.Send(up);
      shutdown(local.test, SHUT_WR);
      log.WaitFor("s.CloseWrite");
      EXPECT_TRUE(fake->Written() == up);
    }
    log.WaitFor("s.Close");
    loop.reset();  // the adapter's threads are joined by now
    EXPECT_TRUE(fake->Closed());
  }
}

// A destination that takes nothing holds its direction to one buffer: the
// loop stops reading the source, and everything arrives once the
// destination takes again.
TEST(SpliceLoop, SlowReaderBoundsTheBuffer) {
  constexpr size_t kBuf = 16 * 1024;
  constexpr size_t kTotal = 4 << 20;
  auto loop = NewLoop(kBuf);

  // Stream to socket: the test does not read its end.
  {
    auto s = std::make_shared<FakeStream>(
        FakeStream::Options{.name = "s", .close_write = true, .pollable = true});
    FakeStream* fake = s.get();
    Local local;
    int small = 16 * 1024;
    setsockopt(local.loop, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(local.test, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    loop->Add(local.loop, Borrow(*s));
    const std::string data = Pattern(kTotal, 3);
    fake->Feed(data);
    // Until the socket is full and a read waits in the loop's buffer.
    size_t queued = 0, pending = 0, held = 0;
    do {
      held = loop->Held([&] {
        int q = 0;
        ioctl(local.test, FIONREAD, &q);
        queued = static_cast<size_t>(q);
        pending = fake->Pending();
      });
      std::this_thread::yield();
    } while (held == 0);
    EXPECT_LE(held, kBuf);
    EXPECT_EQ(kTotal - pending, queued + held) << "bytes neither queued nor held";
    EXPECT_GT(pending, kTotal / 2) << "the loop read on while the socket was full";
    fake->End();
    EXPECT_TRUE(local.Receive() == data);
    shutdown(local.test, SHUT_WR);
    while (loop->Count() != 0) loop->WaitEnd(std::chrono::seconds(1));
  }

  // Socket to stream: the stream's peer takes 4 KiB and then nothing.
  {
    auto s = std::make_shared<FakeStream>(FakeStream::Options{
        .name = "s", .close_write = true, .pollable = true, .write_capacity = 4096});
    FakeStream* fake = s.get();
    Local local;
    loop->Add(local.loop, Borrow(*s));
    const std::string data = Pattern(kTotal, 4);
    std::thread writer([&] {
      local.Send(data);
      shutdown(local.test, SHUT_WR);
    });
    fake->WaitWritten(4096);
    size_t held = 0;
    while ((held = loop->Held()) == 0) std::this_thread::yield();
    EXPECT_LE(held, kBuf);
    EXPECT_EQ(fake->WrittenBytes(), 4096u);
    // The peer reads again, all of it.
    while (!fake->WriteClosed()) {
      const size_t w = fake->WrittenBytes();
      fake->Consume(4096);
      fake->WaitWritten(w + 1);
      if (fake->WrittenBytes() == kTotal) {
        fake->Consume(kTotal);
        break;
      }
    }
    writer.join();
    EXPECT_TRUE(fake->Written() == data);
    fake->End();
    EXPECT_EQ(local.Receive(), "");
    while (loop->Count() != 0) loop->WaitEnd(std::chrono::seconds(1));
  }
}

// A reset stream ends both directions: the local client sees the end of
// what came before, and both ends are closed.
TEST(SpliceLoop, PeerReset) {
  EventLog log;
  auto s = std::make_shared<FakeStream>(
      FakeStream::Options{.name = "s", .close_write = true, .log = &log, .pollable = true});
  FakeStream* fake = s.get();
  auto loop = NewLoop();
  Local local;
  loop->Add(local.loop, Borrow(*s));
  fake->Feed("before");
  EXPECT_EQ(local.Receive(6), "before");
  fake->Reset();
  EXPECT_EQ(local.Receive(), "");
  // The next bytes of the client find the stream's write failing.
  local.Send("more");
  log.WaitFor("s.Close");
  EXPECT_EQ(fake->Written(), "");
}

// A local client that resets its connection ends the upload (the stream
// gets CloseWrite); the download ends at its next write.
TEST(SpliceLoop, LocalReset) {
  int ln = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(ln, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(ln, 1), 0);
  socklen_t len = sizeof a;
  getsockname(ln, reinterpret_cast<sockaddr*>(&a), &len);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int server = accept(ln, nullptr, nullptr);
  ASSERT_GE(server, 0);
  close(ln);

  EventLog log;
  auto s = std::make_shared<FakeStream>(
      FakeStream::Options{.name = "s", .close_write = true, .log = &log, .pollable = true});
  FakeStream* fake = s.get();
  auto loop = NewLoop();
  loop->Add(server, Borrow(*s));
  ASSERT_EQ(write(client, "up", 2), 2);
  fake->WaitWritten(2);
  linger lg{1, 0};
  setsockopt(client, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(client);  // a reset
  log.WaitFor("s.CloseWrite");
  EXPECT_EQ(fake->Written(), "up");
  fake->Feed("down");
  log.WaitFor("s.Close");
}

// Threads of this process, from /proc (-1 where there is none).
int Threads() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Many pairs at once on the one thread, each with its own bytes both ways.
TEST(SpliceLoop, ManyConnectionsOneThread) {
  constexpr int kPairs = 300;
  auto loop = NewLoop();
  const int before = Threads();
  std::vector<std::unique_ptr<Local>> locals;
  std::vector<std::shared_ptr<FakeStream>> fakes;
  EventLog log;
  for (int i = 0; i < kPairs; i++) {
    auto s = std::make_shared<FakeStream>(FakeStream::Options{
        .name = "s" + std::to_string(i), .close_write = true, .log = &log, .pollable = true});
    fakes.push_back(s);
    locals.push_back(std::make_unique<Local>());
    loop->Add(locals.back()->loop, Borrow(*s));
  }
  EXPECT_EQ(loop->Count(), static_cast<size_t>(kPairs));
  for (int i = 0; i < kPairs; i++) {
    locals[i]->Send("up" + std::to_string(i));
    shutdown(locals[i]->test, SHUT_WR);
    fakes[i]->Feed("down" + std::to_string(i));
    fakes[i]->End();
  }
  if (before > 0) {
    EXPECT_EQ(Threads(), before);
  }
  for (int i = 0; i < kPairs; i++) {
    EXPECT_EQ(locals[i]->Receive(), "down" + std::to_string(i));
    log.WaitFor("s" + std::to_string(i) + ".Close");
    EXPECT_EQ(fakes[i]->Written(), "up" + std::to_string(i));
  }
  while (loop->Count() != 0) loop->WaitEnd(std::chrono::seconds(1));
}

// CloseAll closes the pairs still running and every later one at once.
TEST(SpliceLoop, CloseAll) {
  EventLog log;
  // Before the loop: it is gone (and has destroyed its streams) first.
  FakeStream fa(FakeStream::Options{.name = "a", .log = &log, .pollable = true});
  FakeStream fb(FakeStream::Options{.name = "b", .log = &log});
  auto loop = NewLoop();
  Local a, b;
  loop->Add(a.loop, Borrow(fa));
  loop->CloseAll();
  log.WaitFor("a.Close");
  EXPECT_EQ(a.Receive(), "");
  loop->Add(b.loop, Borrow(fb));
  log.WaitFor("b.Close");
  EXPECT_EQ(b.Receive(), "");
}

}  // namespace
}  // namespace netutil
