// The yamux session against hand-made frames over an in-memory connection.
// (Its timers are the core's, tested as plain calls in yamux_core_test.)
#include "yamux_session.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/wakeup.h"
#include "poll_testutil.h"
#include "socket.h"
#include "yamux_frame.h"

namespace mux::yamux {
namespace {

using namespace std::chrono_literals;
using base::Context;
using base::ErrorKind;
using base::TimePoint;

// Generous: only a session that is stuck comes near it.
constexpr auto kStuck = 10s;

// The two ends of an in-memory connection: the session's Conn, and what the
// test holds to feed frames in and look at the frames that came out.
struct Wire {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<uint8_t> in;    // towards the session
  std::vector<uint8_t> out;  // from the session
  bool closed = false;
  bool stuck = false;  // writes block (until unstuck, closed or their deadline)
  bool fail_writes = false;
  // How the connection answers a read that must not wait: kNoTryRead never
  // offers input that way, kBuffered hands over what has been fed, and
  // kTeasing claims input is buffered while having none to give at once (a
  // TLS record half received).
  enum class TryRead { kNoTryRead, kBuffered, kTeasing } try_read = TryRead::kNoTryRead;
  // Readable whenever the wire changed: what the session's poll waits on.
  base::Wakeup changed = std::move(*base::Wakeup::Open());

  // After changing the fields above by hand.
  void Notify() {
    cv.notify_all();
    changed.Signal();
  }

  void Feed(Type t, uint16_t flags, uint32_t id, uint32_t len,
            const std::vector<uint8_t>& payload = {}) {
    uint8_t h[kHeaderSize];
    EncodeHeader({t, flags, id, len}, h);
    std::lock_guard<std::mutex> l(mu);
    in.insert(in.end(), h, h + kHeaderSize);
    in.insert(in.end(), payload.begin(), payload.end());
    Notify();
  }
  // The headers written so far (data payloads skipped).
  std::vector<Header> Written() {
    std::lock_guard<std::mutex> l(mu);
    return WrittenLocked();
  }
  std::vector<Header> WrittenLocked() {
    std::vector<Header> hs;
    for (size_t off = 0; off + kHeaderSize <= out.size();) {
      auto h = DecodeHeader(std::span<const uint8_t, kHeaderSize>(out.data() + off, kHeaderSize));
      if (!h.ok()) break;
      hs.push_back(*h);
      off += kHeaderSize + (h->type == Type::kData ? h->length : 0);
    }
    return hs;
  }
  // Waits until a written frame matches; false after kStuck.
  template <typename Pred>
  bool AwaitWritten(Pred pred) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, kStuck, [&] {
      auto hs = WrittenLocked();
      return std::any_of(hs.begin(), hs.end(), pred);
    });
  }
  int Count(Type t, uint16_t flags) {
    int n = 0;
    for (const Header& h : Written()) n += h.type == t && (h.flags & flags) == flags;
    return n;
  }
};

// How the connection hands out its input: kNoTryRead in small pieces (a
// connection that delivers as it gets), kBuffered all at once, kTeasing one
// byte at a time while waking the session as if there were more at once
// (a TLS record half received).
class FakeConn : public internal::Conn {
 public:
  explicit FakeConn(std::shared_ptr<Wire> w) : w_(std::move(w)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock<std::mutex> l(w_->mu);
    w_->cv.wait(l, [&] { return !w_->in.empty() || w_->closed; });
    return TakeLocked(buf);
  }
  base::Result<size_t> TryRead(std::span<uint8_t> buf) override {
    std::unique_lock<std::mutex> l(w_->mu);
    if (w_->in.empty() && !w_->closed) return size_t{0};
    return TakeLocked(buf);
  }
  bool CanTryWrite() const override { return true; }
  base::Result<bool> TryWrite(std::span<const uint8_t> data) override {
    std::unique_lock<std::mutex> l(w_->mu);
    if (w_->fail_writes) return base::Error("write: broken pipe");
    if (w_->closed) return base::Closed();
    pending_.insert(pending_.end(), data.begin(), data.end());
    if (w_->stuck) return false;
    w_->out.insert(w_->out.end(), pending_.begin(), pending_.end());
    pending_.clear();
    w_->cv.notify_all();
    return true;
  }
  base::Status Write(std::span<const uint8_t> data, TimePoint deadline) override {
    std::unique_lock<std::mutex> l(w_->mu);
    if (w_->fail_writes) return base::Error("write: broken pipe");
    if (!w_->cv.wait_until(l, deadline, [&] { return !w_->stuck || w_->closed; })) {
      return internal::TimeoutError();
    }
    if (w_->closed) return base::Closed();
    w_->out.insert(w_->out.end(), data.begin(), data.end());
    w_->cv.notify_all();
    return base::Ok();
  }
  base::Status WaitReady(bool want_write, int wake_fd, TimePoint deadline) override {
    for (;;) {
      {
        std::lock_guard<std::mutex> l(w_->mu);
        w_->changed.Drain();
        if (!w_->in.empty() || w_->closed || w_->fail_writes || (want_write && !w_->stuck)) {
          return base::Ok();
        }
      }
      pollfd pfds[2] = {{w_->changed.fd(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
      int timeout = -1;
      if (deadline != TimePoint::max()) {
        auto left = deadline - base::Clock::now();
        if (left <= base::Duration::zero()) return internal::TimeoutError();
        timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
      int rc = poll(pfds, wake_fd >= 0 ? 2 : 1, timeout);
      if (rc > 0 && (pfds[1].revents & POLLIN)) return base::Ok();
    }
  }
  void Close() override {
    std::lock_guard<std::mutex> l(w_->mu);
    w_->closed = true;
    w_->Notify();
  }
  Addr LocalAddr() const override { return {"tcp", "local:1"}; }
  Addr RemoteAddr() const override { return {"tcp", "remote:2"}; }

 private:
  base::Result<size_t> TakeLocked(std::span<uint8_t> buf) {
    if (w_->in.empty()) return base::Closed();
    size_t most = w_->try_read == Wire::TryRead::kBuffered  ? buf.size()
                  : w_->try_read == Wire::TryRead::kTeasing ? 1
                                                            : 1000;
    size_t n = std::min({buf.size(), w_->in.size(), most});
    std::copy(w_->in.begin(), w_->in.begin() + static_cast<std::ptrdiff_t>(n), buf.begin());
    w_->in.erase(w_->in.begin(), w_->in.begin() + static_cast<std::ptrdiff_t>(n));
    if (w_->try_read == Wire::TryRead::kTeasing && !w_->in.empty()) w_->changed.Signal();
    return n;
  }

  std::shared_ptr<Wire> w_;
  std::vector<uint8_t> pending_;  // taken by TryWrite while stuck
};

struct Harness {
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  std::unique_ptr<Session> sess;

  explicit Harness(Config cfg = {}) { sess = NewClient(std::make_unique<FakeConn>(wire), cfg); }
  // The error the session ended with, or nullopt while it runs.
  std::optional<base::Error> Ended() {
    Context ended = Context::WithCancel(Context());
    ended.Cancel();
    auto r = sess->AcceptStream(ended);
    if (r.ok() || r.error().Is(ErrorKind::kCanceled)) return std::nullopt;
    return r.error();
  }
  // Returns once the session has taken every frame fed so far: they are
  // read in order, so the answer to one more ping says so.
  void Sync() {
    uint32_t id = next_sync_++;
    wire->Feed(Type::kPing, kSYN, 0, id);
    EXPECT_TRUE(wire->AwaitWritten([&](const Header& f) {
      return f.type == Type::kPing && (f.flags & kACK) && f.length == id;
    }));
  }
  uint32_t next_sync_ = 0x10000;
  // Waits (up to kStuck) for the session to end; its error.
  // (A session that ends closes its connection first.)
  std::optional<base::Error> AwaitEnd() {
    {
      std::unique_lock<std::mutex> l(wire->mu);
      if (!wire->cv.wait_for(l, kStuck, [&] { return wire->closed; })) return std::nullopt;
    }
    return Ended();
  }
};

TEST(YamuxSession, APeerThatFloodsPingsWhileNotReadingEndsTheSession) {
  Config cfg;
  cfg.enable_keepalive = false;
  cfg.connection_write_timeout = 1h;  // the writer stays stuck
  Harness h(cfg);
  {
    std::lock_guard<std::mutex> l(h.wire->mu);
    h.wire->stuck = true;
  }
  // Far more pings than answers may wait (twice over, counting the batch the
  // writer is stuck on); the writer cannot send any.
  for (uint32_t i = 0; i < 5000; i++) h.wire->Feed(Type::kPing, kSYN, 0, i);
  auto err = h.AwaitEnd();
  ASSERT_TRUE(err.has_value()) << "the answers queue grew without bound";
  EXPECT_TRUE(err->Is(ErrorKind::kRefused));
  EXPECT_NE(err->message().find("answers"), std::string::npos) << err->message();
}

TEST(YamuxSession, StreamsRefusedByTheBacklogWhileTheWriterIsStuckEndTheSession) {
  Config cfg;
  cfg.enable_keepalive = false;
  cfg.connection_write_timeout = 1h;  // the writer stays stuck
  Harness h(cfg);
  {
    std::lock_guard<std::mutex> l(h.wire->mu);
    h.wire->stuck = true;
  }
  // 256 wait for accept; every further one is refused with an RST. (The
  // writer may hold up to a limit's worth in the batch it is stuck on.)
  for (uint32_t i = 0; i < 5000; i++) h.wire->Feed(Type::kWindowUpdate, kSYN, 2 * i + 2, 0);
  auto err = h.AwaitEnd();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(ErrorKind::kRefused)) << err->message();
}

TEST(YamuxSession, AWriteCutShortByItsDeadlineReportsWhatWasQueued) {
  Config cfg;
  cfg.enable_keepalive = false;
  Harness h(cfg);
  auto st = h.sess->OpenStream(Context());
  ASSERT_TRUE(st.ok());
  // The peer never grants more than the initial 256 KiB window.
  std::vector<uint8_t> data(1 << 20, 'x');
  ASSERT_TRUE((*st)->SetWriteDeadline(base::Clock::now() + 100ms).ok());
  auto n = (*st)->Write(data);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, kInitialWindow);
  auto again = (*st)->Write(data);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(ErrorKind::kTimeout));
}

TEST(YamuxSession, WindowUpdatesBeyond4GiBDoNotWrapTheWindowAround) {
  Config cfg;
  cfg.enable_keepalive = false;
  Harness h(cfg);
  auto st = h.sess->OpenStream(Context());
  ASSERT_TRUE(st.ok());
  h.wire->Feed(Type::kWindowUpdate, kACK, 1, 0xffffff00);
  h.wire->Feed(Type::kWindowUpdate, 0, 1, 0xffffff00);
  h.Sync();
  std::vector<uint8_t> data(1 << 20, 'w');
  ASSERT_TRUE((*st)->SetWriteDeadline(base::Clock::now() + kStuck).ok());
  auto n = (*st)->Write(data);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, data.size());
}

// Payloads of every size, fed in one go while a reader waits, come out
// whole and in order, however the connection offers its input.
TEST(YamuxSession, ReadsGetEveryPayloadInOrder) {
  const std::vector<uint32_t> sizes = {1, 100, 2047, 2048, 5000, 65536, 3, 16384, 12, 40000};
  for (auto mode : {Wire::TryRead::kNoTryRead, Wire::TryRead::kBuffered, Wire::TryRead::kTeasing}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Config cfg;
    cfg.enable_keepalive = false;
    Harness h(cfg);
    {
      std::lock_guard<std::mutex> l(h.wire->mu);
      h.wire->try_read = mode;
    }
    auto st = h.sess->OpenStream(Context());
    ASSERT_TRUE(st.ok());
    std::vector<uint8_t> want;
    for (uint32_t n : sizes) {
      for (uint32_t i = 0; i < n; i++)
        want.push_back(static_cast<uint8_t>((want.size() * 7 + n) % 251));
    }
    ASSERT_LE(want.size(), kInitialWindow);
    std::vector<uint8_t> got;
    std::thread reader([&] {
      std::vector<uint8_t> buf(30000);
      ASSERT_TRUE((*st)->SetReadDeadline(base::Clock::now() + kStuck).ok());
      while (got.size() < want.size()) {
        auto n = (*st)->Read(buf);
        ASSERT_TRUE(n.ok()) << n.error().message();
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
    });
    {
      // Every frame at once, so the session has more input at hand after
      // each one.
      std::lock_guard<std::mutex> l(h.wire->mu);
      size_t off = 0;
      for (uint32_t n : sizes) {
        uint8_t hb[kHeaderSize];
        EncodeHeader({Type::kData, static_cast<uint16_t>(off == 0 ? kACK : 0), 1, n}, hb);
        h.wire->in.insert(h.wire->in.end(), hb, hb + kHeaderSize);
        h.wire->in.insert(h.wire->in.end(), want.begin() + static_cast<std::ptrdiff_t>(off),
                          want.begin() + static_cast<std::ptrdiff_t>(off + n));
        off += n;
      }
      h.wire->Notify();
    }
    reader.join();
    EXPECT_TRUE(got == want);
  }
}

TEST(YamuxSession, WritesReturnOnceQueuedAndCloseStillSendsThem) {
  Config cfg;
  cfg.enable_keepalive = false;
  Harness h(cfg);
  auto st = h.sess->OpenStream(Context());
  ASSERT_TRUE(st.ok());
  {
    std::lock_guard<std::mutex> l(h.wire->mu);
    h.wire->stuck = true;
  }
  // Within the window: the write does not wait for the stuck connection.
  std::vector<uint8_t> data(100000);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i % 253);
  auto n = (*st)->Write(data);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, data.size());
  // Closing the session sends what the write took before the connection
  // closes.
  std::thread closer([&] { EXPECT_TRUE(h.sess->Close().ok()); });
  {
    std::lock_guard<std::mutex> l(h.wire->mu);
    h.wire->stuck = false;
    h.wire->Notify();
  }
  closer.join();
  std::lock_guard<std::mutex> l(h.wire->mu);
  std::vector<uint8_t> sent;
  for (size_t off = 0; off + kHeaderSize <= h.wire->out.size();) {
    auto hd =
        DecodeHeader(std::span<const uint8_t, kHeaderSize>(h.wire->out.data() + off, kHeaderSize));
    ASSERT_TRUE(hd.ok());
    off += kHeaderSize;
    if (hd->type != Type::kData) continue;
    ASSERT_LE(off + hd->length, h.wire->out.size());
    sent.insert(sent.end(), h.wire->out.begin() + static_cast<std::ptrdiff_t>(off),
                h.wire->out.begin() + static_cast<std::ptrdiff_t>(off + hd->length));
    off += hd->length;
  }
  EXPECT_TRUE(sent == data);
}

TEST(YamuxSession, AConnectionThatFailsAWriteFailsTheStreamsNextCall) {
  Config cfg;
  cfg.enable_keepalive = false;
  Harness h(cfg);
  auto st = h.sess->OpenStream(Context());
  ASSERT_TRUE(st.ok());
  {
    std::lock_guard<std::mutex> l(h.wire->mu);
    h.wire->fail_writes = true;
  }
  std::vector<uint8_t> data(1000, 'x');
  (void)(*st)->Write(data);  // queued, or already failing
  auto err = h.AwaitEnd();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "write: broken pipe");
  auto again = (*st)->Write(data);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(ErrorKind::kClosed)) << again.error().message();
}

TEST(YamuxSession, APeerStreamWithAClientStreamIDEndsTheSession) {
  // The client numbers its streams odd; a peer's stream of that parity
  // would share an ID with one of ours.
  Config cfg;
  cfg.enable_keepalive = false;
  Harness h(cfg);
  h.wire->Feed(Type::kWindowUpdate, kSYN, 1, 0);
  auto err = h.AwaitEnd();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(ErrorKind::kInvalid)) << err->message();
  EXPECT_EQ(err->message(), "yamux: peer opened a stream with a client stream ID");
}

// ---- streams served by an event loop ----

std::string Str(std::span<const uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// A stream whose send window the writes used up and that has nothing to
// read: neither readable nor writable, so setting its callback runs
// nothing until something happens.
StreamPtr OpenIdleStream(Harness& h) {
  auto st = h.sess->OpenStream(Context());
  EXPECT_TRUE(st.ok());
  if (!st.ok()) return nullptr;
  EXPECT_TRUE((*st)->CanPoll());
  uint8_t b[16];
  auto r = (*st)->TryRead(b);
  EXPECT_TRUE(r.ok() && *r == 0) << "nothing arrived yet";
  std::vector<uint8_t> chunk(100000, 'f');
  size_t sent = 0;
  for (;;) {
    auto n = (*st)->TryWrite(chunk);
    EXPECT_TRUE(n.ok());
    if (!n.ok() || *n == 0) break;
    sent += *n;
  }
  EXPECT_EQ(sent, kInitialWindow);
  return std::move(*st);
}

TEST(YamuxPolled, EventsRunTheCallbackAndTheCallsThatDoNotWaitSeeThem) {
  const std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
  struct Case {
    const char* name;
    std::function<void(Harness&)> event;
    std::function<void(Stream&)> then;
  };
  const Case cases[] = {
      {"data arrives", [&](Harness& h) { h.wire->Feed(Type::kData, kACK, 1, 5, hello); },
       [](Stream& s) {
         uint8_t b[16];
         auto r = s.TryRead(b);
         ASSERT_TRUE(r.ok()) << r.error().message();
         EXPECT_EQ(Str({b, *r}), "hello");
         r = s.TryRead(b);
         ASSERT_TRUE(r.ok());
         EXPECT_EQ(*r, 0u);
       }},
      {"the peer's window update",
       [](Harness& h) { h.wire->Feed(Type::kWindowUpdate, kACK, 1, 1000); },
       [](Stream& s) {
         std::vector<uint8_t> d(5000, 'w');
         auto n = s.TryWrite(d);
         ASSERT_TRUE(n.ok()) << n.error().message();
         EXPECT_EQ(*n, 1000u);
         n = s.TryWrite(d);
         ASSERT_TRUE(n.ok());
         EXPECT_EQ(*n, 0u);
       }},
      {"the peer's FIN", [](Harness& h) { h.wire->Feed(Type::kWindowUpdate, kACK | kFIN, 1, 0); },
       [](Stream& s) {
         uint8_t b[16];
         auto r = s.TryRead(b);
         ASSERT_FALSE(r.ok());
         EXPECT_TRUE(r.error().Is(ErrorKind::kEndOfFile)) << r.error().message();
       }},
      {"the peer's reset", [](Harness& h) { h.wire->Feed(Type::kWindowUpdate, kRST, 1, 0); },
       [](Stream& s) {
         uint8_t b[16];
         auto r = s.TryRead(b);
         ASSERT_FALSE(r.ok());
         EXPECT_FALSE(r.error().Is(ErrorKind::kEndOfFile)) << r.error().message();
         EXPECT_FALSE(s.TryWrite(b).ok());
       }},
      {"our session's close", [](Harness& h) { EXPECT_TRUE(h.sess->Close().ok()); },
       [](Stream& s) {
         uint8_t b[16];
         auto r = s.TryRead(b);
         ASSERT_FALSE(r.ok());
         EXPECT_TRUE(r.error().Is(ErrorKind::kClosed)) << r.error().message();
         EXPECT_FALSE(s.TryWrite(b).ok());
       }},
      {"the connection's end",
       [](Harness& h) {
         std::lock_guard<std::mutex> l(h.wire->mu);
         h.wire->closed = true;
         h.wire->Notify();
       },
       [](Stream& s) {
         uint8_t b[16];
         auto r = s.TryRead(b);
         ASSERT_FALSE(r.ok());
         EXPECT_TRUE(r.error().Is(ErrorKind::kClosed)) << r.error().message();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.enable_keepalive = false;
    Harness h(cfg);
    StreamPtr st = OpenIdleStream(h);
    ASSERT_TRUE(st);
    testing::ReadyCount ready;
    st->SetReadyCallback(ready.Fn());
    h.Sync();
    EXPECT_EQ(ready.Calls(), 0) << "nothing happened to the stream";
    c.event(h);
    ASSERT_TRUE(ready.AwaitMoreThan(0, kStuck));
    c.then(*st);
    st->SetReadyCallback({});
  }
}

TEST(YamuxPolled, SettingTheCallbackOnAReadyStreamRunsItOnce) {
  struct Case {
    const char* name;
    bool idle;                              // the window used up first
    std::function<void(Harness&)> prepare;  // makes it ready
    bool session_alive;
  };
  const Case cases[] = {
      {"a fresh stream is writable", false, [](Harness&) {}, true},
      {"data is buffered", true,
       [](Harness& h) {
         h.wire->Feed(Type::kData, kACK, 1, 3, {'a', 'b', 'c'});
       },
       true},
      {"the peer's FIN arrived", true,
       [](Harness& h) { h.wire->Feed(Type::kWindowUpdate, kACK | kFIN, 1, 0); }, true},
      {"the session is closed", true, [](Harness& h) { EXPECT_TRUE(h.sess->Close().ok()); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.enable_keepalive = false;
    Harness h(cfg);
    StreamPtr st;
    if (c.idle) {
      st = OpenIdleStream(h);
    } else {
      auto s = h.sess->OpenStream(Context());
      ASSERT_TRUE(s.ok());
      st = std::move(*s);
    }
    ASSERT_TRUE(st);
    c.prepare(h);
    if (c.session_alive) h.Sync();
    testing::ReadyCount ready;
    st->SetReadyCallback(ready.Fn());
    ASSERT_TRUE(ready.AwaitMoreThan(0, kStuck));
    if (c.session_alive) {
      h.Sync();
      h.Sync();
    }
    EXPECT_EQ(ready.Calls(), 1);
    st->SetReadyCallback({});
  }
}

// Once SetReadyCallback({}) returns, the callback is neither running nor
// run again, however busy the stream is; nor once the stream is gone.
TEST(YamuxPolled, RemovedCallbacksNeverRunAgain) {
  Config cfg;
  cfg.enable_keepalive = false;
  Harness h(cfg);
  auto st = h.sess->OpenStream(Context());
  ASSERT_TRUE(st.ok());
  std::atomic<bool> stop{false};
  h.wire->Feed(Type::kWindowUpdate, kACK, 1, 0);
  std::thread feeder([&] {
    while (!stop) {
      bool room;
      {
        std::lock_guard<std::mutex> l(h.wire->mu);
        room = h.wire->in.size() < 1200;
      }
      if (room) {
        h.wire->Feed(Type::kWindowUpdate, 0, 1, 1);
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::atomic<int> calls{0};
  std::atomic<bool> inside{false};
  for (int round = 0; round < 200; round++) {
    (*st)->SetReadyCallback([&] {
      inside = true;
      calls++;
      for (int i = 0; i < 10; i++) std::this_thread::yield();  // a call that takes a while
      inside = false;
    });
    if (round % 2 == 0) {
      int seen = calls;
      while (calls == seen) std::this_thread::yield();  // one is running or has run
    }
    (*st)->SetReadyCallback({});
    EXPECT_FALSE(inside);
    int after = calls;
    h.Sync();
    h.Sync();
    ASSERT_EQ(calls, after) << "round " << round;
  }
  // A stream dropped with its callback set: nothing runs it afterwards.
  auto other = h.sess->OpenStream(Context());
  ASSERT_TRUE(other.ok());
  std::atomic<int> other_calls{0};
  (*other)->SetReadyCallback([&] { other_calls++; });
  h.wire->Feed(Type::kWindowUpdate, kACK, 3, 0);
  while (other_calls == 0) std::this_thread::yield();
  other->reset();
  int after = other_calls;
  h.wire->Feed(Type::kWindowUpdate, 0, 3, 100);
  h.Sync();
  h.Sync();
  EXPECT_EQ(other_calls, after);
  stop = true;
  feeder.join();
}

// A stream an event loop serves does not wait in Close for its FIN to
// leave: one congested session must not hold up the loop's other streams.
// The FIN still follows the data.
TEST(YamuxPolled, CloseDoesNotWaitForTheConnection) {
  Config cfg;
  cfg.enable_keepalive = false;
  cfg.connection_write_timeout = 1h;
  Harness h(cfg);
  auto st = h.sess->OpenStream(Context());
  ASSERT_TRUE(st.ok());
  testing::ReadyCount ready;
  (*st)->SetReadyCallback(ready.Fn());
  {
    std::lock_guard<std::mutex> l(h.wire->mu);
    h.wire->stuck = true;
  }
  std::vector<uint8_t> data(100000, 'q');
  auto n = (*st)->TryWrite(data);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, data.size());
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  std::thread closer([&] {
    EXPECT_TRUE((*st)->CloseWrite().ok());
    std::lock_guard<std::mutex> l(mu);
    closed = true;
    cv.notify_all();
  });
  bool returned;
  {
    std::unique_lock<std::mutex> l(mu);
    returned = cv.wait_for(l, kStuck, [&] { return closed; });
  }
  EXPECT_TRUE(returned) << "Close waited for the stuck connection";
  {
    std::lock_guard<std::mutex> l(h.wire->mu);
    h.wire->stuck = false;
    h.wire->Notify();
  }
  closer.join();
  EXPECT_TRUE(h.wire->AwaitWritten(
      [](const Header& f) { return f.stream_id == 1 && (f.flags & kFIN) != 0; }));
  size_t sent = 0;
  for (const Header& f : h.wire->Written()) {
    if (f.stream_id == 1 && (f.flags & kFIN)) break;
    if (f.stream_id == 1 && f.type == Type::kData) sent += f.length;
  }
  EXPECT_EQ(sent, data.size()) << "all data before the FIN";
  (*st)->SetReadyCallback({});
}

// Streams served from one thread by their callbacks, through the in-memory
// wire: what the session sends comes back as the peer's data. Here the
// peer's window updates are hand-made, so the writes run into the window
// and resume when it opens.
TEST(YamuxPolled, OneThreadServesSeveralStreamsByTheirCallbacks) {
  Config cfg;
  cfg.enable_keepalive = false;
  Harness h(cfg);
  constexpr int kStreams = 4;
  std::vector<StreamPtr> owned;
  std::vector<Stream*> streams;
  std::vector<std::string> out;
  for (int i = 0; i < kStreams; i++) {
    auto st = h.sess->OpenStream(Context());
    ASSERT_TRUE(st.ok());
    streams.push_back(st->get());
    owned.push_back(std::move(*st));
    out.push_back(std::string(kInitialWindow + 1000 * (i + 1), static_cast<char>('a' + i)));
  }
  // The peer: acknowledges each stream, grants every byte again as it
  // arrives and sends it back as far as our window allows; our FIN is
  // answered with the peer's once everything went back.
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    struct Echo {
      uint64_t window = kInitialWindow;  // what we let the peer send
      std::vector<uint8_t> pending;
      bool fin = false, fin_sent = false;
    };
    std::map<uint32_t, Echo> echo;
    for (int i = 0; i < kStreams; i++)
      h.wire->Feed(Type::kWindowUpdate, kACK, static_cast<uint32_t>(2 * i + 1), 0);
    size_t off = 0;
    while (!stop) {
      std::vector<uint8_t> frames;
      {
        std::unique_lock<std::mutex> l(h.wire->mu);
        h.wire->cv.wait_for(l, 100ms, [&] { return h.wire->out.size() > off || stop; });
        frames.assign(h.wire->out.begin() + static_cast<std::ptrdiff_t>(off), h.wire->out.end());
      }
      size_t used = 0;
      while (used + kHeaderSize <= frames.size()) {
        auto hd =
            DecodeHeader(std::span<const uint8_t, kHeaderSize>(frames.data() + used, kHeaderSize));
        ASSERT_TRUE(hd.ok());
        size_t len = hd->type == Type::kData ? hd->length : 0;
        if (used + kHeaderSize + len > frames.size()) break;
        if (hd->type == Type::kData || hd->type == Type::kWindowUpdate) {
          Echo& e = echo[hd->stream_id];
          if (hd->type == Type::kData && hd->length > 0) {
            e.pending.insert(
                e.pending.end(), frames.begin() + static_cast<std::ptrdiff_t>(used + kHeaderSize),
                frames.begin() + static_cast<std::ptrdiff_t>(used + kHeaderSize + len));
            h.wire->Feed(Type::kWindowUpdate, 0, hd->stream_id, hd->length);
          }
          if (hd->type == Type::kWindowUpdate) e.window += hd->length;
          if (hd->flags & kFIN) e.fin = true;
        }
        used += kHeaderSize + len;
      }
      off += used;
      for (auto& [id, e] : echo) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(e.window, e.pending.size()));
        if (n > 0) {
          h.wire->Feed(Type::kData, 0, id, static_cast<uint32_t>(n),
                       std::vector<uint8_t>(e.pending.begin(),
                                            e.pending.begin() + static_cast<std::ptrdiff_t>(n)));
          e.pending.erase(e.pending.begin(), e.pending.begin() + static_cast<std::ptrdiff_t>(n));
          e.window -= n;
        }
        if (e.fin && !e.fin_sent && e.pending.empty()) {
          e.fin_sent = true;
          h.wire->Feed(Type::kWindowUpdate, kFIN, id, 0);
        }
      }
    }
  });
  auto got = testing::PollEcho(streams, out, kStuck);
  stop = true;
  {
    std::lock_guard<std::mutex> l(h.wire->mu);
    h.wire->cv.notify_all();
  }
  peer.join();
  ASSERT_EQ(got.size(), out.size());
  for (int i = 0; i < kStreams; i++) EXPECT_TRUE(got[i] == out[i]) << "stream " << i;
}

}  // namespace
}  // namespace mux::yamux
