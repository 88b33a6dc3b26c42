// The yamux session against hand-made frames over an in-memory connection,
// with its timers on a clock the test moves: keep-alive and the long
// time-outs run in milliseconds.
#include "yamux_session.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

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

  void Feed(Type t, uint16_t flags, uint32_t id, uint32_t len,
            const std::vector<uint8_t>& payload = {}) {
    uint8_t h[kHeaderSize];
    EncodeHeader({t, flags, id, len}, h);
    std::lock_guard<std::mutex> l(mu);
    in.insert(in.end(), h, h + kHeaderSize);
    in.insert(in.end(), payload.begin(), payload.end());
    cv.notify_all();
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

class FakeConn : public internal::Conn {
 public:
  explicit FakeConn(std::shared_ptr<Wire> w) : w_(std::move(w)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock<std::mutex> l(w_->mu);
    w_->cv.wait(l, [&] { return !w_->in.empty() || w_->closed; });
    if (w_->in.empty()) return base::Closed();
    size_t n = std::min(buf.size(), w_->in.size());
    std::copy(w_->in.begin(), w_->in.begin() + static_cast<std::ptrdiff_t>(n), buf.begin());
    w_->in.erase(w_->in.begin(), w_->in.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  base::Result<size_t> TryRead(std::span<uint8_t> buf) override {
    std::unique_lock<std::mutex> l(w_->mu);
    if (w_->try_read != Wire::TryRead::kBuffered || w_->in.empty()) return size_t{0};
    size_t n = std::min(buf.size(), w_->in.size());
    std::copy(w_->in.begin(), w_->in.begin() + static_cast<std::ptrdiff_t>(n), buf.begin());
    w_->in.erase(w_->in.begin(), w_->in.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  bool HasBuffered() const override {
    std::unique_lock<std::mutex> l(w_->mu);
    return w_->try_read == Wire::TryRead::kTeasing ||
           (w_->try_read == Wire::TryRead::kBuffered && !w_->in.empty());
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
  void Close() override {
    std::lock_guard<std::mutex> l(w_->mu);
    w_->closed = true;
    w_->cv.notify_all();
  }
  Addr LocalAddr() const override { return {"tcp", "local:1"}; }
  Addr RemoteAddr() const override { return {"tcp", "remote:2"}; }

 private:
  std::shared_ptr<Wire> w_;
};

// A clock that moves only when the test says so. Advance wakes whoever
// waits on it; AwaitSleeper tells when the session has seen the current
// time and gone back to sleep.
class FakeTime : public TimeSource {
 public:
  TimePoint Now() override {
    std::lock_guard<std::mutex> l(mu_);
    return now_;
  }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 TimePoint until) override {
    Sleeper s{&cv, lock.mutex(), 0};
    {
      std::lock_guard<std::mutex> l(mu_);
      if (now_ >= until) return;
      s.gen = gen_;
      sleepers_.push_back(&s);
      cv_.notify_all();
    }
    cv.wait(lock);  // Advance takes lock's mutex before notifying: no lost wake-up
    std::lock_guard<std::mutex> l(mu_);
    sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), &s));
  }

  void Advance(base::Duration d) {
    std::vector<Sleeper> wake;
    {
      std::lock_guard<std::mutex> l(mu_);
      now_ += d;
      gen_++;
      for (Sleeper* s : sleepers_) wake.push_back(*s);
    }
    for (const Sleeper& s : wake) {
      std::lock_guard<std::mutex> l(*s.mu);
      s.cv->notify_all();
    }
  }
  // True once a thread sleeps that has seen the time of the last Advance;
  // false after kStuck (nobody went back to sleep: the session ended).
  bool AwaitSleeper() {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, kStuck, [&] {
      return std::any_of(sleepers_.begin(), sleepers_.end(),
                         [&](Sleeper* s) { return s->gen == gen_; });
    });
  }

 private:
  struct Sleeper {
    std::condition_variable* cv;
    std::mutex* mu;
    uint64_t gen;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  TimePoint now_ = TimePoint{} + 24h;  // the zero time means "unset" to the session
  uint64_t gen_ = 0;
  std::vector<Sleeper*> sleepers_;
};

struct Harness {
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  std::shared_ptr<FakeTime> time = std::make_shared<FakeTime>();
  std::unique_ptr<Session> sess;

  explicit Harness(Config cfg = {}) {
    sess = NewClient(std::make_unique<FakeConn>(wire), cfg, time);
  }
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

TEST(YamuxKeepAlive, APingWithoutAnswerEndsTheSessionAfterTheWriteTimeout) {
  Harness h;
  ASSERT_TRUE(h.time->AwaitSleeper());
  h.time->Advance(14s);
  ASSERT_TRUE(h.time->AwaitSleeper());
  EXPECT_EQ(h.wire->Count(Type::kPing, kSYN), 0);  // not before the interval
  h.time->Advance(1s);
  ASSERT_TRUE(h.wire->AwaitWritten([](const Header& f) { return f.type == Type::kPing; }));
  ASSERT_TRUE(h.time->AwaitSleeper());
  h.time->Advance(9s);
  ASSERT_TRUE(h.time->AwaitSleeper());
  EXPECT_FALSE(h.Ended().has_value());  // 9 s without an answer is still fine
  h.time->Advance(1s);
  auto err = h.AwaitEnd();
  ASSERT_TRUE(err.has_value()) << "the session outlived its unanswered ping";
  EXPECT_EQ(err->message(), "yamux: keepalive failed: i/o timeout");
  EXPECT_TRUE(err->Is(ErrorKind::kTimeout));
}

TEST(YamuxKeepAlive, AnsweredPingsKeepTheSessionAndComeEveryInterval) {
  Harness h;
  for (uint32_t round = 1; round <= 3; round++) {
    SCOPED_TRACE(round);
    // Pings at 15 s, 30 s, 45 s: each 15 s after the one before.
    ASSERT_TRUE(h.time->AwaitSleeper());
    h.time->Advance(round == 1 ? 15s : 5s);
    ASSERT_TRUE(h.wire->AwaitWritten([&](const Header& f) {
      return f.type == Type::kPing && (f.flags & kSYN) && f.length == round;
    }));
    h.wire->Feed(Type::kPing, kACK, 0, round);
    h.Sync();
    // Its deadline 10 s later passes without harm.
    ASSERT_TRUE(h.time->AwaitSleeper());
    h.time->Advance(10s);
    ASSERT_TRUE(h.time->AwaitSleeper());
    EXPECT_FALSE(h.Ended().has_value());
  }
}

TEST(YamuxTimeouts, AnUnacknowledgedOpenEndsTheSessionAfter75s) {
  Config cfg;
  cfg.enable_keepalive = false;
  Harness h(cfg);
  auto st = h.sess->OpenStream(Context());
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(h.wire->AwaitWritten([](const Header& f) { return (f.flags & kSYN) && f.stream_id == 1; }));
  ASSERT_TRUE(h.time->AwaitSleeper());
  h.time->Advance(74s);
  ASSERT_TRUE(h.time->AwaitSleeper());
  EXPECT_FALSE(h.Ended().has_value());
  h.time->Advance(1s);
  auto err = h.AwaitEnd();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "yamux: stream open timeout");
}

TEST(YamuxTimeouts, AStreamThePeerNeverClosesIsResetAfter300s) {
  Config cfg;
  cfg.enable_keepalive = false;
  Harness h(cfg);
  auto st = h.sess->OpenStream(Context());
  ASSERT_TRUE(st.ok());
  h.wire->Feed(Type::kWindowUpdate, kACK, 1, 0);  // the peer accepts
  h.Sync();
  // An acknowledged stream has no open time-out.
  ASSERT_TRUE(h.time->AwaitSleeper());
  h.time->Advance(100s);
  ASSERT_TRUE(h.time->AwaitSleeper());
  ASSERT_TRUE((*st)->Close().ok());
  ASSERT_TRUE(h.wire->AwaitWritten([](const Header& f) { return (f.flags & kFIN) && f.stream_id == 1; }));
  ASSERT_TRUE(h.time->AwaitSleeper());
  h.time->Advance(299s);
  ASSERT_TRUE(h.time->AwaitSleeper());
  EXPECT_EQ(h.wire->Count(Type::kWindowUpdate, kRST), 0);
  h.time->Advance(1s);
  ASSERT_TRUE(h.wire->AwaitWritten([](const Header& f) { return (f.flags & kRST) && f.stream_id == 1; }));
  uint8_t buf[8];
  auto r = (*st)->Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "yamux: stream reset");
  EXPECT_FALSE(h.Ended().has_value());  // only the stream ends
}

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
      for (uint32_t i = 0; i < n; i++) want.push_back(static_cast<uint8_t>((want.size() * 7 + n) % 251));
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
      h.wire->cv.notify_all();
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
    h.wire->cv.notify_all();
  }
  closer.join();
  std::lock_guard<std::mutex> l(h.wire->mu);
  std::vector<uint8_t> sent;
  for (size_t off = 0; off + kHeaderSize <= h.wire->out.size();) {
    auto hd = DecodeHeader(std::span<const uint8_t, kHeaderSize>(h.wire->out.data() + off, kHeaderSize));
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

}  // namespace
}  // namespace mux::yamux
