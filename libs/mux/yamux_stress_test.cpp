// Races between the I/O threads of a session or stream and its users:
// closes from several threads at once, deadlines changed while calls block.
// A call that never returns is reported as a failure and then woken by
// closing what it waits on, so a regression fails instead of hanging.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "mux/tcp.h"
#include "socket.h"
#include "tls_conn.h"
#include "yamux_session.h"

namespace mux {
namespace {

using namespace std::chrono_literals;
using base::Clock;
using base::Context;
using base::ErrorKind;

// Generous: only a call that is stuck comes near it.
constexpr auto kStuck = 20s;

// Runs fn on a thread of its own.
template <typename T>
std::future<T> Async(std::function<T()> fn) {
  return std::async(std::launch::async, std::move(fn));
}

// A connected pair of plain TCP streams.
struct TCPPair {
  std::unique_ptr<TCPListener> ln;
  StreamPtr a, b;

  TCPPair() {
    ln = std::move(*TCPListener::Listen("127.0.0.1:0"));
    auto dialed = DialTCP(Context(), ln->LocalAddr().String);
    EXPECT_TRUE(dialed.ok());
    a = std::move(*dialed);
    b = std::move(*ln->Accept(Context()));
  }
};

// A yamux client over plain TCP to a peer that never speaks.
struct SilentPeer {
  std::unique_ptr<TCPListener> ln;
  StreamPtr conn;
  SessionPtr sess;

  SilentPeer() {
    ln = std::move(*TCPListener::Listen("127.0.0.1:0"));
    auto sock = internal::DialTCPSocket(Context(), ln->LocalAddr().String, {});
    conn = std::move(*ln->Accept(Context()));
    sess = yamux::NewClient(internal::NewPlainConn(std::move(*sock)), yamux::Config{});
  }
};

TEST(YamuxSessionRaces, CloseFromSeveralThreadsAtOnce) {
  // Every Close waits for the session's threads; two joins of one thread
  // used to wait forever.
  for (int round = 0; round < 50; round++) {
    SilentPeer p;
    std::atomic<int> ready{0};
    std::vector<std::future<bool>> closes;
    for (int i = 0; i < 4; i++) {
      closes.push_back(Async<bool>([&] {
        ready++;
        while (ready.load() < 4) std::this_thread::yield();
        return p.sess->Close().ok();
      }));
    }
    for (auto& c : closes) {
      if (c.wait_for(kStuck) != std::future_status::ready) {
        // The stuck threads cannot be freed: give up on the process.
        ADD_FAILURE() << "Session::Close from several threads never returned";
        std::_Exit(1);
      }
      EXPECT_TRUE(c.get());
    }
  }
}

// The error of a call that should end; a stuck call fails the test and is
// woken by closing its stream.
base::Status Outcome(std::future<base::Status>& f, Stream& s, const char* what) {
  if (f.wait_for(kStuck) != std::future_status::ready) {
    ADD_FAILURE() << what << " still blocked";
    (void)s.Close();
  }
  return f.get();
}

// Fills the peer's receive buffer and our send buffer: the next write
// blocks.
void FillUntilBlocked(Stream& s) {
  std::vector<uint8_t> chunk(256 * 1024, 'f');
  ASSERT_TRUE(s.SetWriteDeadline(Clock::now() + 30ms).ok());
  for (;;) {
    auto n = s.Write(chunk);
    if (!n.ok()) {
      ASSERT_TRUE(n.error().Is(ErrorKind::kTimeout)) << n.error().message();
      break;
    }
  }
  ASSERT_TRUE(s.SetWriteDeadline(base::TimePoint{}).ok());
}

TEST(TCPStreamDeadlines, SettingADeadlineWakesABlockedCall) {
  // Shortening a deadline (or setting one at all) while a read or write
  // waits ends that call at the new time, whether the call was already
  // inside its wait or not yet.
  struct Case {
    const char* name;
    bool read;
    base::TimePoint first;  // the deadline the call starts with
  };
  const auto far = Clock::now() + 1h;
  for (const Case c :
       {Case{"read, no deadline", true, {}}, Case{"read, far deadline", true, far},
        Case{"write, no deadline", false, {}}, Case{"write, far deadline", false, far}}) {
    for (auto delay : {0ms, 1ms, 20ms}) {
      SCOPED_TRACE(std::string(c.name) + ", after " + std::to_string(delay.count()) + "ms");
      TCPPair p;
      Stream& s = *p.a;
      if (!c.read) FillUntilBlocked(s);
      ASSERT_TRUE((c.read ? s.SetReadDeadline(c.first) : s.SetWriteDeadline(c.first)).ok());
      auto call = Async<base::Status>([&]() -> base::Status {
        std::vector<uint8_t> buf(64 * 1024, 'w');
        if (c.read) {
          auto n = s.Read(buf);
          return n.ok() ? base::Error("read returned data") : n.error();
        }
        for (;;) {
          auto n = s.Write(buf);
          if (!n.ok()) return n.error();
        }
      });
      std::this_thread::sleep_for(delay);
      auto t0 = Clock::now();
      ASSERT_TRUE((c.read ? s.SetReadDeadline(t0 + 10ms) : s.SetWriteDeadline(t0 + 10ms)).ok());
      base::Status st = Outcome(call, s, c.name);
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(st.error().Is(ErrorKind::kTimeout)) << st.error().message();
    }
  }
}

TEST(TCPStreamDeadlines, EachDirectionWakesOnlyForItsOwnDeadline) {
  // A reader and a writer block on one stream; the read deadline ends the
  // read alone, then the write deadline ends the write. Both wake through
  // one descriptor, so whichever wakes first must pass a wake-up that was
  // not its own on to the other.
  for (int round = 0; round < 10; round++) {
    SCOPED_TRACE(round);
    TCPPair p;
    Stream& s = *p.a;
    FillUntilBlocked(s);
    auto reader = Async<base::Status>([&]() -> base::Status {
      uint8_t buf[16];
      auto n = s.Read(buf);
      return n.ok() ? base::Error("read returned data") : n.error();
    });
    std::atomic<bool> writer_done{false};
    auto writer = Async<base::Status>([&]() -> base::Status {
      std::vector<uint8_t> buf(64 * 1024, 'w');
      for (;;) {
        auto n = s.Write(buf);
        if (!n.ok()) {
          writer_done = true;
          return n.error();
        }
      }
    });
    if (round % 2 == 1) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(s.SetReadDeadline(Clock::now()).ok());
    base::Status r = Outcome(reader, s, "read");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrorKind::kTimeout)) << r.error().message();
    EXPECT_FALSE(writer_done.load());
    ASSERT_TRUE(s.SetWriteDeadline(Clock::now()).ok());
    base::Status w = Outcome(writer, s, "write");
    ASSERT_FALSE(w.ok());
    EXPECT_TRUE(w.error().Is(ErrorKind::kTimeout)) << w.error().message();
  }
}

TEST(TCPStreamDeadlines, ClearedOrLaterDeadlinesKeepTheCallWaiting) {
  // A read starts with a short deadline that is cleared, then pushed out,
  // while it waits: it keeps waiting past the first deadline and gets the
  // data sent after that. A round where the clearing itself came after the
  // first deadline (a slow machine) proves nothing and is run again.
  for (int round = 0; round < 5; round++) {
    TCPPair p;
    const auto first = Clock::now() + 100ms;
    ASSERT_TRUE(p.a->SetReadDeadline(first).ok());
    auto call = Async<base::Result<size_t>>([&] {
      uint8_t buf[16];
      return p.a->Read(buf);
    });
    std::this_thread::sleep_for(10ms);  // most likely inside its wait by now
    ASSERT_TRUE(p.a->SetReadDeadline(base::TimePoint{}).ok());
    ASSERT_TRUE(p.a->SetReadDeadline(Clock::now() + 1h).ok());
    const bool in_time = Clock::now() < first;
    std::this_thread::sleep_until(first + 50ms);
    ASSERT_TRUE(
        p.b->WriteAll(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("x"), 1)).ok());
    ASSERT_EQ(call.wait_for(kStuck), std::future_status::ready);
    auto n = call.get();
    if (!in_time) continue;
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(*n, 1u);
    return;
  }
  GTEST_SKIP() << "the machine is too slow to change a deadline within 100ms";
}

TEST(TCPListenerClose, WakesAcceptAndFailsLaterOnes) {
  auto ln = TCPListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  auto blocked = Async<base::Result<StreamPtr>>([&] { return (*ln)->Accept(Context()); });
  std::this_thread::sleep_for(10ms);
  (*ln)->Close();
  ASSERT_EQ(blocked.wait_for(kStuck), std::future_status::ready);
  auto woken = blocked.get();
  ASSERT_FALSE(woken.ok());
  EXPECT_TRUE(woken.error().Is(ErrorKind::kClosed)) << woken.error().message();

  // A connection still queued when the listener closes is not handed out.
  auto ln2 = TCPListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln2.ok());
  auto queued = DialTCP(Context(), (*ln2)->LocalAddr().String);
  ASSERT_TRUE(queued.ok());
  (*ln2)->Close();
  auto late = (*ln2)->Accept(Context());
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().Is(ErrorKind::kClosed)) << late.error().message();
}

}  // namespace
}  // namespace mux
