#include "netutil/udpserver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_stream.h"

namespace netutil {
namespace {

using base::Context;
using base::ErrorKind;
using std::chrono::milliseconds;
using testing::FakeStream;

// NETUTIL_POLLED_STREAMS=1 (a test of its own) runs every case with fake
// streams an event loop can serve, so the server's loop carries the
// replies instead of a task per flow.
[[maybe_unused]] const bool kPolled = [] {
  const char* v = std::getenv("NETUTIL_POLLED_STREAMS");
  testing::DefaultPollable() = v != nullptr && std::string(v) == "1";
  return testing::DefaultPollable();
}();

// Long enough for any loaded machine; tests wait for events, this only
// turns a hang into a failure.
constexpr auto kWait = std::chrono::seconds(20);

// Builds the wire form of one datagram: a two-byte length, high byte first, then the payload. A
// payload of 300 bytes gets the prefix 1, 44 (256 + 44). The length is not checked, so the payload
// must be at most 65535 bytes.
std::string Frame(const std::string& payload) {
  std::string f;
  f += static_cast<char>(payload.size() >> 8);
  f += static_cast<char>(payload.size() & 0xff);
  return f + payload;
}

// Deterministic filler that repeats only after 251 bytes, a prime, so data shifted by a
// power-of-two block size does not look the same. Pattern(3, 1) yields the bytes 1, 8, 15; another
// seed below 251 gives a different sequence.
std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 7 + seed) % 251);
  return s;
}

// ---- fakes ----

// FakeConn is a packet socket whose datagrams come from the test: any
// sender address, any size. What the server sends is recorded.
class FakeConn : public PacketConn {
 public:
  // Queues without blocking. The one condition variable serves readers and both kinds of waiter,
  // which is why changes here use notify_all.
  void Deliver(const std::string& from, const std::string& payload) {
    std::lock_guard<std::mutex> lock(mu_);
    in_.emplace_back(from, payload);
    cv_.notify_all();
  }
  // WriteTo towards this address fails from now on.
  void FailSendsTo(const std::string& to) {
    // One address is remembered at a time; a second call replaces the first.
    std::lock_guard<std::mutex> lock(mu_);
    fail_to_ = to;
  }
  // Waits until n datagrams have been sent; returns them all.
  std::vector<std::pair<std::string, std::string>> WaitSent(size_t n) {
    // On time-out this returns what there is, which may be fewer than n, so callers check the size
    // before indexing. It may also return more than n.
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, kWait, [&] { return sent_.size() >= n; });
    return sent_;
  }
  std::vector<std::pair<std::string, std::string>> Sent() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }
  // Waits until the server has taken every delivered datagram and waits
  // for the next (the datagrams before were handled completely).
  void WaitDrained() {
    // An empty queue alone would not be enough, because the last datagram may still be in the
    // server's hands. reading_ is true only from the server's next call to ReadFrom until that
    // call has something to return.
    std::unique_lock<std::mutex> lock(mu_);
    // No deadline: thousands of flows under a sanitizer on a loaded machine take longer
    // than any fixed wait, and the test runner's own time-out still catches a hang.
    cv_.wait(lock, [&] { return (in_.empty() && reading_) || closed_; });
  }

  base::Result<size_t> ReadFrom(std::span<uint8_t> buf, UDPAddr& from) override {
    std::unique_lock<std::mutex> lock(mu_);
    reading_ = true;
    // Wakes WaitDrained, for which the server's return to this call is the sign that the previous
    // datagram is done.
    cv_.notify_all();
    cv_.wait(lock, [&] { return !in_.empty() || closed_; });
    // Lowered in the same critical section that pops the datagram. Otherwise WaitDrained could see
    // an empty queue with reading_ still set and return while the datagram was yet to be handled.
    reading_ = false;
    // Closing wins over queued datagrams: whatever is still in the queue is not handed out.
    if (closed_) return base::Closed();
    auto [addr, payload] = std::move(in_.front());
    in_.pop_front();
    // The text form is the whole identity of a sender here; WriteTo compares and records the same
    // field, so no raw address is supplied.
    from.String = addr;
    from.RawLen = 0;
    // A datagram larger than the buffer is cut and its tail is lost, as with a real datagram
    // socket.
    size_t n = std::min(buf.size(), payload.size());
    std::copy_n(payload.begin(), n, buf.begin());
    return n;
  }
  base::Status WriteTo(std::span<const uint8_t> p, const UDPAddr& to) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return base::Closed();
    // A refused send returns before the recording below, so it does not show up in Sent or
    // WaitSent.
    if (to.String == fail_to_) return base::Error("write udp: no route");
    sent_.emplace_back(to.String, std::string(p.begin(), p.end()));
    cv_.notify_all();
    return base::Ok();
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    // Releases a blocked ReadFrom and also WaitDrained, which would otherwise wait forever for a
    // server that has stopped reading.
    closed_ = true;
    cv_.notify_all();
  }
  std::string LocalAddr() const override { return "fake:0"; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, std::string>> in_;
  std::vector<std::pair<std::string, std::string>> sent_;
  std::string fail_to_;
  bool reading_ = false;
  bool closed_ = false;
};

// StreamRef hands the server a stream the test keeps a handle on.
class StreamRef : public mux::Stream {
 public:
  explicit StreamRef(std::shared_ptr<FakeStream> s) : s_(std::move(s)) {}
  base::Status Close() override { return s_->Close(); }
  mux::Addr LocalAddr() const override { return s_->LocalAddr(); }
  mux::Addr RemoteAddr() const override { return s_->RemoteAddr(); }
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return s_->Read(buf); }
  base::Result<size_t> Write(std::span<const uint8_t> d) override { return s_->Write(d); }
  base::Status SetReadDeadline(base::TimePoint t) override { return s_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::TimePoint t) override { return s_->SetWriteDeadline(t); }
  bool CanPoll() const override { return s_->CanPoll(); }
  base::Result<size_t> TryRead(std::span<uint8_t> b) override { return s_->TryRead(b); }
  base::Result<size_t> TryWrite(std::span<const uint8_t> d) override { return s_->TryWrite(d); }
  void SetReadyCallback(std::function<void()> fn) override { s_->SetReadyCallback(std::move(fn)); }

 private:
  std::shared_ptr<FakeStream> s_;
};

// Opener records every stream it opens; it fails while told to.
class Opener {
 public:
  OpenStreamFunc Func() {
    return [this]() -> base::Result<mux::StreamPtr> {
      std::lock_guard<std::mutex> lock(mu_);
      calls_++;
      cv_.notify_all();
      if (fail_) return base::Error("mux: session closed", ErrorKind::kClosed);
      auto s = std::make_shared<FakeStream>(
          FakeStream::Options{.name = "s" + std::to_string(streams_.size()),
                              .max_read = max_read_,
                              .fail_write = fail_write_,
                              .pollable = pollable_ || testing::DefaultPollable()});
      streams_.push_back(s);
      cv_.notify_all();
      return mux::StreamPtr(std::make_unique<StreamRef>(s));
    };
  }
  void SetFail(bool f) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_ = f;
  }
  // Streams opened from now on fail their write number n (from 0).
  void SetFailWrite(size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_write_ = n;
  }
  // Streams opened from now on can be polled.
  void SetPollable() {
    std::lock_guard<std::mutex> lock(mu_);
    pollable_ = true;
  }
  // Streams opened from now on return at most n bytes per read.
  void SetMaxRead(size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    max_read_ = n;
  }
  std::shared_ptr<FakeStream> WaitStream(size_t i) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, kWait, [&] { return streams_.size() > i; });
    return i < streams_.size() ? streams_[i] : nullptr;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return streams_.size();
  }
  size_t Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // Waits until the opener was called n times (flows open on tasks of
  // their own).
  void WaitCalls(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, kWait, [&] { return calls_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<FakeStream>> streams_;
  size_t calls_ = 0;
  bool fail_ = false;
  size_t fail_write_ = SIZE_MAX;
  size_t max_read_ = SIZE_MAX;
  bool pollable_ = false;
};

// LogLines collects the logger's records.
class LogLines {
 public:
  LogLines()
      : logger_([this](std::string_view line) {
          std::lock_guard<std::mutex> lock(mu_);
          lines_.emplace_back(line);
        }) {}
  base::Logger* get() { return &logger_; }
  // Waits until n records were written (some come from flow tasks).
  void WaitLines(size_t n) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (Lines().size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(2));
    }
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // The part of each record after its time and level.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const std::string& l : Lines()) {
      size_t at = l.find(" msg=");
      std::string m = at == std::string::npos ? l : l.substr(at + 1);
      if (!m.empty() && m.back() == '\n') m.pop_back();
      out.push_back(m);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  // Declared last, so the mutex and the vector its callback uses are constructed before it and
  // destroyed after it.
  base::Logger logger_;
};

// What s was written, once it holds at least want's length: the frames a
// flow kept while its stream opened reach it from the flow's task.
void ExpectWritten(const std::shared_ptr<FakeStream>& s, const std::string& want) {
  ASSERT_NE(s, nullptr);
  s->WaitWritten(want.size());
  EXPECT_EQ(s->Written(), want);
}

// Polls every 2 ms, for closes that happen on a flow's own task and so may come after WaitDrained
// has returned. Gives false when kWait runs out, so a hang shows as a failed expectation.
bool WaitClosed(const FakeStream& s) {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!s.Closed()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

// Server runs ServeUDP on a thread until the test ends it.
class Server {
 public:
  // Takes conn and log without owning them; both must live until Stop has returned, as must the
  // Opener behind open_.
  Server(PacketConn& conn, Opener& op, UDPServeOpts opts, base::Logger* log)
      : ctx_(Context::WithCancel(Context::Background())),
        opts_(std::move(opts)),
        open_(op.Func()),
        t_([this, &conn, log] {
          ServeUDP(ctx_, conn, open_, opts_, log);
          // Set after ServeUDP has returned, which lets a test observe the server ending by
          // itself, before any cancel.
          done_ = true;
        }) {}
  ~Server() { Stop(); }
  // Cancelling first is what lets the join finish. The joinable check allows a test to call this
  // and the destructor to call it again.
  void Stop() {
    ctx_.Cancel();
    if (t_.joinable()) t_.join();
  }
  bool Done() const { return done_; }

 private:
  Context ctx_;
  UDPServeOpts opts_;
  OpenStreamFunc open_;
  std::atomic<bool> done_{false};
  // Must stay the last member: members are initialised in declaration order, and the new thread
  // uses the context, options, opener and flag right away.
  std::thread t_;
};

UDPServeOpts Opts(int64_t max_flows = 0, int64_t amp = 0,
                  base::Duration idle = std::chrono::hours(1)) {
  return UDPServeOpts{
      .Idle = idle, .MaxFlows = max_flows, .AmpFactor = amp, .AllowNewFlow = nullptr};
}

// ---- flows over a fake socket ----

TEST(ServeUDP, EachClientGetsItsStreamAndItsReplies) {
  FakeConn conn;
  Opener op;
  Server srv(conn, op, Opts(), nullptr);
  conn.Deliver("10.0.0.1:1000", "one");
  conn.Deliver("10.0.0.2:2000", "two");
  conn.Deliver("10.0.0.1:1000", "three");
  conn.Deliver("[fe80::1]:3000", "");  // an empty datagram makes a flow too
  conn.WaitDrained();
  auto a = op.WaitStream(0), b = op.WaitStream(1), c = op.WaitStream(2);
  ASSERT_EQ(op.Count(), 3u);
  ExpectWritten(a, Frame("one") + Frame("three"));
  ExpectWritten(b, Frame("two"));
  ExpectWritten(c, std::string("\0\0", 2));
  // Each datagram reaches its stream as one write: length and payload.
  EXPECT_EQ(a->Writes(), (std::vector<std::string>{Frame("one"), Frame("three")}));

  // Replies, split at odd places, go to the flow's own client.
  c->Feed(Frame("r-c"));
  conn.WaitSent(1);
  const std::string big = Pattern(65535, 3);
  std::string ab = Frame("r-a1") + Frame(big) + Frame("");
  a->Feed(ab.substr(0, 3));
  b->Feed(Frame("r-b"));
  conn.WaitSent(2);
  a->Feed(ab.substr(3));
  auto sent = conn.WaitSent(5);
  ASSERT_EQ(sent.size(), 5u);
  std::map<std::string, std::vector<std::string>> by_client;
  for (auto& [to, p] : sent) by_client[to].push_back(p);
  EXPECT_EQ(by_client["[fe80::1]:3000"], (std::vector<std::string>{"r-c"}));
  EXPECT_EQ(by_client["10.0.0.2:2000"], (std::vector<std::string>{"r-b"}));
  EXPECT_EQ(by_client["10.0.0.1:1000"], (std::vector<std::string>{"r-a1", big, ""}));
}

TEST(ServeUDP, RepliesWhateverTheStreamsReadSizes) {
  std::vector<std::string> replies = {
      "", "a", Pattern(65535, 1), "bc", Pattern(65534, 2), "", Pattern(1000, 3)};
  std::string all;
  for (const std::string& r : replies) all += Frame(r);
  for (size_t max_read : {size_t{1}, size_t{3}, size_t{4096}, size_t{65537}, SIZE_MAX}) {
    SCOPED_TRACE(max_read);
    FakeConn conn;
    Opener op;
    op.SetMaxRead(max_read);
    Server srv(conn, op, Opts(), nullptr);
    conn.Deliver("10.0.0.1:1", "q");
    conn.WaitDrained();
    op.WaitStream(0)->Feed(all);
    auto sent = conn.WaitSent(replies.size());
    ASSERT_EQ(sent.size(), replies.size());
    for (size_t i = 0; i < replies.size(); i++) EXPECT_EQ(sent[i].second, replies[i]) << i;
  }
}

TEST(ServeUDP, LargestDatagramTravelsAsOneFrame) {
  FakeConn conn;
  Opener op;
  Server srv(conn, op, Opts(), nullptr);
  const std::string big = Pattern(65535, 1);
  conn.Deliver("10.0.0.1:1", big);
  conn.WaitDrained();
  auto s = op.WaitStream(0);
  ExpectWritten(s, Frame(big));
}

TEST(ServeUDP, FlowCap) {
  struct Case {
    const char* name;
    int64_t max_flows;
    size_t clients;
    size_t want_evictions;
  };
  const Case cases[] = {
      {.name = "0 means 4096", .max_flows = 0, .clients = 4097, .want_evictions = 1},
      {.name = "negative means no cap", .max_flows = -1, .clients = 4200, .want_evictions = 0},
      {.name = "cap 3", .max_flows = 3, .clients = 10, .want_evictions = 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConn conn;
    Opener op;
    LogLines log;
    Server srv(conn, op, Opts(c.max_flows), log.get());
    for (size_t i = 0; i < c.clients; i++) conn.Deliver("10.1.0.1:" + std::to_string(i + 1), "x");
    conn.WaitDrained();
    EXPECT_EQ(log.Lines().size(), c.want_evictions);
    // The flows left have their streams, open; an evicted flow whose
    // stream was still to be opened opens none, one whose stream was
    // opening closes it once it is there.
    const size_t left = c.clients - c.want_evictions;
    auto open_streams = [&] {
      size_t n = 0;
      for (size_t i = 0; i < op.Count(); i++) n += op.WaitStream(i)->Closed() ? 0 : 1;
      return n;
    };
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (open_streams() != left && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_EQ(open_streams(), left);
    EXPECT_GE(op.Count(), left);
    if (c.want_evictions > 0) {
      // The first client, silent the longest, goes first.
      const int64_t cap = c.max_flows == 0 ? 4096 : c.max_flows;
      EXPECT_EQ(log.Messages()[0],
                "msg=\"udp: flow table full, evicting oldest-idle\" "
                "evicted=10.1.0.1:1 max=" +
                    std::to_string(cap));
    }
  }
}

TEST(ServeUDP, EvictsTheFlowWhoseClientWasSilentLongest) {
  FakeConn conn;
  Opener op;
  LogLines log;
  Server srv(conn, op, Opts(2), log.get());
  conn.Deliver("10.0.0.1:1", "a1");
  conn.Deliver("10.0.0.2:2", "b1");
  conn.Deliver("10.0.0.1:1", "a2");  // a is now the more recent
  conn.WaitDrained();
  auto a = op.WaitStream(0), b = op.WaitStream(1);
  // Replies do not count as activity of the client.
  b->Feed(Frame("reply"));
  conn.WaitSent(1);
  conn.Deliver("10.0.0.3:3", "c1");
  conn.WaitDrained();
  EXPECT_TRUE(WaitClosed(*b));
  EXPECT_FALSE(a->Closed());
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{"msg=\"udp: flow table full, evicting oldest-idle\" "
                                      "evicted=10.0.0.2:2 max=2"}));
  // b comes back with a new flow, evicting a (now older than c).
  conn.Deliver("10.0.0.2:2", "b2");
  conn.WaitDrained();
  ExpectWritten(op.WaitStream(3), Frame("b2"));
  EXPECT_EQ(op.Count(), 4u);
  EXPECT_TRUE(WaitClosed(*a));
}

TEST(ServeUDP, ExpiresSilentClientsEvenWhileRepliesFlow) {
  FakeConn conn;
  Opener op;
  // Long enough for the flow's stream to open first on a loaded machine.
  Server srv(conn, op, Opts(0, 0, milliseconds(200)), nullptr);
  conn.Deliver("10.0.0.1:1", "q");
  conn.WaitDrained();
  auto s = op.WaitStream(0);
  ASSERT_NE(s, nullptr);
  // The app keeps answering; only the client's own datagrams keep a flow.
  std::atomic<bool> stop{false};
  std::thread replier([&] {
    while (!stop && !s->Closed()) {
      s->Feed(Frame("r"));
      std::this_thread::sleep_for(milliseconds(5));
    }
  });
  EXPECT_TRUE(WaitClosed(*s));
  stop = true;
  replier.join();
  EXPECT_FALSE(conn.Sent().empty());
  // The next datagram starts a new flow.
  conn.Deliver("10.0.0.1:1", "again");
  conn.WaitDrained();
  ExpectWritten(op.WaitStream(1), Frame("again"));
  EXPECT_EQ(op.Count(), 2u);
}

TEST(ServeUDP, AmplificationBudget) {
  struct Step {
    std::string client{};  // a datagram from the client, or
    size_t reply = 0;      // a reply of this size from the app
    bool delivered = true;
  };
  struct Case {
    const char* name;
    int64_t amp;
    std::vector<Step> steps;
    std::vector<std::string> warnings;
  };
  const std::string c100(100, 'c');
  const Case cases[] = {
      {.name = "factor 0: no limit",
       .amp = 0,
       .steps = {{.client = c100}, {.reply = 1000}, {.reply = 65535}},
       .warnings = {}},
      {.name = "factor 1: replies never exceed requests",
       .amp = 1,
       .steps = {{.client = c100},
                 {.reply = 60},
                 {.reply = 41, .delivered = false},
                 {.reply = 40},
                 {.reply = 1, .delivered = false},
                 {.client = std::string(10, 'c')},
                 {.reply = 10},
                 {.reply = 0}},
       .warnings = {"peer=10.0.0.1:1 in=100 out=60 drop=41",
                    "peer=10.0.0.1:1 in=100 out=100 drop=1"}},
      {.name = "factor 3: three times what the client sent",
       .amp = 3,
       .steps =
           {{.client = c100}, {.reply = 150}, {.reply = 150}, {.reply = 1, .delivered = false}},
       .warnings = {"peer=10.0.0.1:1 in=100 out=300 drop=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConn conn;
    Opener op;
    LogLines log;
    Server srv(conn, op, Opts(0, c.amp), log.get());
    std::shared_ptr<FakeStream> s;
    std::vector<std::string> want_sent;
    int seed = 0;
    for (const Step& st : c.steps) {
      if (!st.client.empty()) {
        conn.Deliver("10.0.0.1:1", st.client);
        conn.WaitDrained();
        s = op.WaitStream(0);
        continue;
      }
      const std::string reply = Pattern(st.reply, seed++);
      // The step is over when the reply arrives or its warning is logged.
      const size_t warned = log.Lines().size();
      s->Feed(Frame(reply));
      if (st.delivered) {
        want_sent.push_back(reply);
        conn.WaitSent(want_sent.size());
      } else {
        auto deadline = std::chrono::steady_clock::now() + kWait;
        while (log.Lines().size() == warned && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(milliseconds(1));
        }
      }
    }
    std::vector<std::string> sent;
    for (auto& [to, p] : conn.Sent()) sent.push_back(p);
    EXPECT_EQ(sent, want_sent);
    std::vector<std::string> warnings;
    for (const std::string& m : log.Messages()) {
      const std::string prefix = "msg=\"udp: amplification budget exceeded, dropping datagram\" ";
      ASSERT_EQ(m.rfind(prefix, 0), 0u) << m;
      warnings.push_back(m.substr(prefix.size()));
    }
    EXPECT_EQ(warnings, c.warnings);
  }
}

TEST(ServeUDP, OpenFailureDropsTheDatagramAndTheNextOneTriesAgain) {
  FakeConn conn;
  Opener op;
  LogLines log;
  op.SetFail(true);
  Server srv(conn, op, Opts(), log.get());
  conn.Deliver("127.0.0.1:5353", "lost");
  conn.WaitDrained();
  op.WaitCalls(1);
  // Told once the flow is gone: the next datagram makes a new one.
  log.WaitLines(1);
  EXPECT_EQ(op.Calls(), 1u);
  EXPECT_EQ(op.Count(), 0u);
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{"msg=\"udp: open stream failed\" peer=127.0.0.1:5353 "
                                      "err=\"mux: session closed\""}));
  op.SetFail(false);
  conn.Deliver("127.0.0.1:5353", "kept");
  conn.WaitDrained();
  ExpectWritten(op.WaitStream(0), Frame("kept"));
}

TEST(ServeUDP, AllowNewFlowDecidesSilently) {
  FakeConn conn;
  Opener op;
  LogLines log;
  UDPServeOpts opts = Opts();
  std::vector<std::string> asked;
  std::mutex mu;
  opts.AllowNewFlow = [&](const std::string& client) {
    std::lock_guard<std::mutex> lock(mu);
    asked.push_back(client);
    return client != "10.9.9.9:9";
  };
  Server srv(conn, op, opts, log.get());
  conn.Deliver("10.9.9.9:9", "no");
  conn.Deliver("10.0.0.1:1", "yes");
  conn.Deliver("10.0.0.1:1", "again");  // an existing flow is not asked about
  conn.WaitDrained();
  ExpectWritten(op.WaitStream(0), Frame("yes") + Frame("again"));
  EXPECT_EQ(op.Count(), 1u);
  EXPECT_TRUE(log.Lines().empty());
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(asked, (std::vector<std::string>{"10.9.9.9:9", "10.0.0.1:1"}));
}

TEST(ServeUDP, AFailedStreamEndsItsFlow) {
  struct Case {
    const char* name;
    bool write_fails = false;  // the second frame cannot be written
    bool send_fails = false;   // a reply cannot be sent to the client
    std::string feed{};        // else the app sends this and ends with end
    base::Error end = base::EndOfFile();
  };
  const Case cases[] = {
      {.name = "frame write fails", .write_fails = true},
      {.name = "reply cannot be sent", .send_fails = true},
      {.name = "stream ends"},
      {.name = "stream ends inside a frame", .feed = std::string("\0\x05par", 5)},
      {.name = "stream breaks", .end = base::Error("reset", ErrorKind::kRefused)},
      {.name = "stream read times out after a length",
       .feed = std::string("\0\x01", 2),
       .end = base::Error("i/o timeout", ErrorKind::kTimeout)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConn conn;
    Opener op;
    Server srv(conn, op, Opts(), nullptr);
    if (c.write_fails) op.SetFailWrite(1);
    conn.Deliver("10.0.0.1:1", "first");
    conn.WaitDrained();
    auto s = op.WaitStream(0);
    if (c.write_fails) {
      conn.Deliver("10.0.0.1:1", "second");  // its write fails
    } else if (c.send_fails) {
      conn.FailSendsTo("10.0.0.1:1");
      s->Feed(Frame("reply"));
    } else {
      s->Feed(c.feed);
      s->End(c.end);
    }
    EXPECT_TRUE(WaitClosed(*s));
    op.SetFailWrite(SIZE_MAX);
    // Wait until the flow has left the table: a datagram then makes a new
    // one (it may take a few tries while the flow's task winds down).
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (op.Count() < 2 && std::chrono::steady_clock::now() < deadline) {
      conn.Deliver("10.0.0.1:1", "later");
      conn.WaitDrained();
    }
    ASSERT_EQ(op.Count(), 2u);
    // The new flow's stream gets every "later" sent since it was made.
    auto later = op.WaitStream(1);
    later->WaitWritten(Frame("later").size());
    std::string got = later->Written();
    std::string want;
    while (want.size() < got.size()) want += Frame("later");
    EXPECT_EQ(got, want);
  }
}

// A stream whose Read ignores Close until released: the flow's task winds
// down only when the test says so.
class HeldStream : public FakeStream {
 public:
  // Counts each call, repeats included, so the test can tell the close by eviction from the later
  // one by cleanup. It leaves Read blocked, and it gives up its own lock before entering the base
  // class.
  base::Status Close() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closes_++;
      cv_.notify_all();
    }
    return FakeStream::Close();
  }
  void WaitCloses(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, kWait, [&] { return closes_ >= n; });
  }
  // Takes no notice of fed data or of Close; it returns, with a closed error, only after Release.
  base::Result<size_t> Read(std::span<uint8_t>) override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return released_; });
    return base::Closed();
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int closes_ = 0;
};

TEST(ServeUDP, ALateCleanupLeavesTheNewerFlowOfTheSameClient) {
  FakeConn conn;
  auto held = std::make_shared<HeldStream>();
  std::vector<std::shared_ptr<FakeStream>> streams;
  std::mutex mu;
  std::condition_variable opened;
  OpenStreamFunc open = [&]() -> base::Result<mux::StreamPtr> {
    std::lock_guard<std::mutex> lock(mu);
    std::shared_ptr<FakeStream> s = streams.empty() ? held : std::make_shared<FakeStream>();
    streams.push_back(s);
    opened.notify_all();
    return mux::StreamPtr(std::make_unique<StreamRef>(s));
  };
  Context ctx = Context::WithCancel(Context::Background());
  UDPServeOpts opts = Opts(1);
  std::thread t([&] { ServeUDP(ctx, conn, open, opts, nullptr); });
  auto opened_at_least = [&](size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    opened.wait_for(lock, kWait, [&] { return streams.size() >= n; });
  };
  conn.Deliver("10.0.0.1:1", "a1");  // flow A1 on the held stream
  opened_at_least(1);
  conn.Deliver("10.0.0.2:2", "b1");  // evicts A1, whose task is held
  opened_at_least(2);
  conn.Deliver("10.0.0.1:1", "a2");  // evicts B, flow A2
  conn.WaitDrained();
  EXPECT_TRUE(WaitClosed(*held));
  held->Release();      // A1's task ends: its cleanup must leave A2 in place
  held->WaitCloses(2);  // eviction, then the cleanup
  conn.Deliver("10.0.0.1:1", "a3");
  conn.WaitDrained();
  {
    std::unique_lock<std::mutex> lock(mu);
    opened.wait_for(lock, kWait, [&] { return streams.size() >= 3; });
    ASSERT_EQ(streams.size(), 3u);
    ExpectWritten(streams[2], Frame("a2") + Frame("a3"));
    EXPECT_FALSE(streams[2]->Closed());
  }
  ctx.Cancel();
  t.join();
}

// An opener at a session's stream limit: the first `limit` streams open at
// once, every later open waits until the test lets it go and then fails, as
// an open waiting for a stream that never frees up does.
class LimitedOpener {
 public:
  explicit LimitedOpener(size_t limit) : limit_(limit) {}
  OpenStreamFunc Func() {
    return [this]() -> base::Result<mux::StreamPtr> {
      std::unique_lock<std::mutex> lock(mu_);
      if (streams_.size() < limit_) {
        auto s = std::make_shared<FakeStream>();
        streams_.push_back(s);
        cv_.notify_all();
        return mux::StreamPtr(std::make_unique<StreamRef>(s));
      }
      blocked_++;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      blocked_--;
      return base::Error("context deadline exceeded", ErrorKind::kTimeout);
    };
  }
  std::shared_ptr<FakeStream> WaitStream(size_t i) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, kWait, [&] { return streams_.size() > i; });
    return i < streams_.size() ? streams_[i] : nullptr;
  }
  bool WaitBlocked() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return blocked_ > 0; });
  }
  size_t Blocked() {
    std::lock_guard<std::mutex> lock(mu_);
    return blocked_;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  const size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<FakeStream>> streams_;
  size_t blocked_ = 0;
  bool released_ = false;
};

// Waits until s holds want (false after kWait).
bool WaitWrittenEq(const FakeStream& s, const std::string& want) {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (s.Written() != want) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

TEST(ServeUDP, FlowsGoOnWhileANewFlowWaitsForItsStream) {
  // 99 flows have their streams; the 100th client and every later one wait
  // for a stream that the session does not have. The old flows' datagrams
  // and replies still pass, while those opens wait.
  constexpr size_t kOpen = 99, kFlows = 150;
  FakeConn conn;
  LimitedOpener op(kOpen);
  LogLines log;
  auto open = op.Func();
  Context ctx = Context::WithCancel(Context::Background());
  UDPServeOpts opts = Opts();
  std::thread t([&] { ServeUDP(ctx, conn, open, opts, log.get()); });
  auto client = [](size_t i) {
    return "10.2." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1) + ":4000";
  };
  for (size_t i = 0; i < kOpen; i++) conn.Deliver(client(i), "hello");
  for (size_t i = 0; i < kOpen; i++) ASSERT_TRUE(WaitWrittenEq(*op.WaitStream(i), Frame("hello")));
  for (size_t i = kOpen; i < kFlows; i++) conn.Deliver(client(i), "new");
  ASSERT_TRUE(op.WaitBlocked());
  // The first flow's round trip, while the opens wait.
  const auto t0 = std::chrono::steady_clock::now();
  conn.Deliver(client(0), "ping");
  bool passed = WaitWrittenEq(*op.WaitStream(0), Frame("hello") + Frame("ping"));
  if (passed) op.WaitStream(0)->Feed(Frame("pong"));
  auto sent = passed ? conn.WaitSent(1) : conn.Sent();
  const auto rtt = std::chrono::steady_clock::now() - t0;
  const size_t still_blocked = op.Blocked();
  op.Release();
  EXPECT_TRUE(passed) << "the old flow's datagram waited for the new flow's open";
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (std::pair<std::string, std::string>{client(0), "pong"}));
  // The round trip was over before any waiting open gave up.
  EXPECT_GT(still_blocked, 0u);
  std::printf("old flow round trip %.3f ms with %zu opens waiting\n",
              std::chrono::duration<double, std::milli>(rtt).count(), still_blocked);
  // The waiting flows fail one by one, each told once; their clients may
  // try again later.
  log.WaitLines(kFlows - kOpen);
  EXPECT_EQ(log.Lines().size(), kFlows - kOpen);
  ctx.Cancel();
  t.join();
}

TEST(ServeUDP, ANewFlowKeepsABoundedQueueUntilItsStreamOpens) {
  FakeConn conn;
  std::mutex mu;
  std::condition_variable cv;
  bool go = false, asked = false;
  auto stream = std::make_shared<FakeStream>();
  OpenStreamFunc open = [&]() -> base::Result<mux::StreamPtr> {
    std::unique_lock<std::mutex> lock(mu);
    asked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
    return mux::StreamPtr(std::make_unique<StreamRef>(stream));
  };
  Context ctx = Context::WithCancel(Context::Background());
  UDPServeOpts opts = Opts();
  std::thread t([&] { ServeUDP(ctx, conn, open, opts, nullptr); });
  std::string want;
  for (int i = 0; i < 100; i++) {
    conn.Deliver("10.3.0.1:1", "d" + std::to_string(i));
    if (i < 64) want += Frame("d" + std::to_string(i));
  }
  conn.WaitDrained();
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return asked; });
    go = true;
    cv.notify_all();
  }
  // The first 64 arrive in order once the stream is there; the rest were
  // dropped; later datagrams go straight on.
  ASSERT_TRUE(WaitWrittenEq(*stream, want));
  conn.Deliver("10.3.0.1:1", "after");
  EXPECT_TRUE(WaitWrittenEq(*stream, want + Frame("after")));
  ctx.Cancel();
  t.join();
}

TEST(ServeUDP, EndingTheContextEndsEverything) {
  FakeConn conn;
  Opener op;
  auto srv = std::make_unique<Server>(conn, op, Opts(0, 0, milliseconds(50)), nullptr);
  for (int i = 0; i < 20; i++) conn.Deliver("10.0.0.1:" + std::to_string(i + 1), "x");
  conn.WaitDrained();
  srv->Stop();
  EXPECT_TRUE(srv->Done());
  // Flows still waiting for their stream when the end came open none.
  EXPECT_LE(op.Count(), 20u);
  for (size_t i = 0; i < op.Count(); i++) EXPECT_TRUE(op.WaitStream(i)->Closed()) << i;
  // The socket was closed: its reads and writes fail now.
  UDPAddr from;
  uint8_t b[1];
  EXPECT_TRUE(conn.ReadFrom(b, from).error().Is(ErrorKind::kClosed));
}

// Threads of this process, from /proc (-1 where there is none).
int Threads() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  int n = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "Threads:", 8) == 0) n = std::atoi(line + 8);
  }
  std::fclose(f);
  return n;
}

// Streams that can be polled are served by the server's loop: a thousand
// flows and their replies take no thread each.
TEST(ServeUDP, PolledFlowsTakeNoThreadEach) {
  constexpr size_t kFlows = 1000;
  FakeConn conn;
  Opener op;
  op.SetPollable();
  const int before = Threads();
  Server srv(conn, op, Opts(), nullptr);
  auto client = [](size_t i) {
    return "10.3." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1) + ":5000";
  };
  for (size_t i = 0; i < kFlows; i++) conn.Deliver(client(i), "q" + std::to_string(i));
  conn.WaitDrained();
  for (size_t i = 0; i < kFlows; i++) {
    auto s = op.WaitStream(i);
    ASSERT_NE(s, nullptr);
    s->Feed(Frame("r" + std::to_string(i)));
  }
  auto sent = conn.WaitSent(kFlows);
  ASSERT_EQ(sent.size(), kFlows);
  std::map<std::string, std::string> by_client(sent.begin(), sent.end());
  for (size_t i = 0; i < kFlows; i++) EXPECT_EQ(by_client[client(i)], "r" + std::to_string(i));
  // The receive loop, the sweeper, the opener and the event loop.
  if (before > 0) {
    EXPECT_LE(Threads(), before + 4);
  }
}

TEST(ServeUDP, ASocketFailureEndsItWithoutTheContext) {
  FakeConn conn;
  Opener op;
  Server srv(conn, op, Opts(), nullptr);
  conn.Deliver("10.0.0.1:1", "x");
  conn.WaitDrained();
  conn.Close();
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!srv.Done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(2));
  }
  EXPECT_TRUE(srv.Done());
  // The flow's stream, if it was opened before the end, is closed.
  EXPECT_LE(op.Count(), 1u);
  if (op.Count() == 1) {
    EXPECT_TRUE(op.WaitStream(0)->Closed());
  }
}

// ---- the real UDP socket ----

// A client socket of server's family; *to receives server's address.
int Client(sockaddr_storage* to, socklen_t* to_len, const std::string& server) {
  // The last colon separates the port, which also works for IPv6: "[::1]:5000" gives "[::1]" and
  // 5000.
  size_t colon = server.rfind(':');
  std::string host = server.substr(0, colon);
  int port = std::stoi(server.substr(colon + 1));
  int fd;
  if (!host.empty() && host[0] == '[') {
    // Removes the brackets, which inet_pton does not accept: "[::1]" becomes "::1".
    host = host.substr(1, host.size() - 2);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(to);
    *in6 = {};
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr);
    *to_len = sizeof *in6;
    fd = socket(AF_INET6, SOCK_DGRAM, 0);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(to);
    *in = {};
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &in->sin_addr);
    *to_len = sizeof *in;
    fd = socket(AF_INET, SOCK_DGRAM, 0);
  }
  // The socket is left unbound. The system gives it a port of its own on the first send, which
  // makes each socket a separate client to the server. The caller closes it.
  return fd;
}

// Receives one datagram within kWait; nullopt on time-out.
std::optional<std::string> Recv(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) != 1)
    return std::nullopt;
  char buf[65536];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// An app behind the streams: answers every datagram with "<payload>@<n>"
// where n numbers the streams, so each client can see its flow.
class EchoApp {
 public:
  OpenStreamFunc Func() {
    return [this]() -> base::Result<mux::StreamPtr> {
      auto s = std::make_shared<FakeStream>();
      std::lock_guard<std::mutex> lock(mu_);
      // Taken under the lock together with the insertion below, so numbers start at 0 and no two
      // streams share one.
      const size_t n = threads_.size();
      threads_.emplace_back([s, n] {
        // The stream's input is what the server wrote: frames to answer.
        size_t done = 0;
        for (;;) {
          // done is the offset of the first unanswered byte in everything written so far, so this
          // asks for at least one byte beyond it.
          s->WaitWritten(done + 1);
          if (s->Closed()) return;
          std::string all = s->Written();
          while (all.size() >= done + 2) {
            // The casts to uint8_t keep bytes above 127 from turning negative where char is
            // signed. The prefix 1, 44 gives 256 + 44 = 300.
            size_t len = size_t(uint8_t(all[done])) << 8 | uint8_t(all[done + 1]);
            // The payload is not complete yet; done stays at the start of the frame, so the frame
            // is read again from its length.
            if (all.size() < done + 2 + len) break;
            // On stream 2 the payload "hi" is answered with "hi@2", and an empty payload with
            // "@2".
            s->Feed(Frame(all.substr(done + 2, len) + "@" + std::to_string(n)));
            done += 2 + len;
          }
        }
      });
      streams_.push_back(s);
      return mux::StreamPtr(std::make_unique<StreamRef>(s));
    };
  }
  ~EchoApp() {
    // Closing comes first because the threads leave their loop only on a closed stream. No lock is
    // taken, so ServeUDP must have returned before this runs.
    for (auto& s : streams_) (void)s->Close();
    for (auto& t : threads_) t.join();
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeStream>> streams_;
  std::vector<std::thread> threads_;
};

TEST(ListenUDP, ServesRealClients) {
  for (const char* listen : {"127.0.0.1:0", "[::1]:0"}) {
    SCOPED_TRACE(listen);
    auto conn = ListenUDP(listen);
    if (!conn.ok() && std::string(listen)[0] == '[') {
      GTEST_LOG_(INFO) << "no IPv6 loopback: " << conn.error().message();
      continue;
    }
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    const std::string addr = (*conn)->LocalAddr();
    EXPECT_NE(addr.substr(addr.rfind(':')), ":0");
    EchoApp app;
    OpenStreamFunc open = app.Func();
    Context ctx = Context::WithCancel(Context::Background());
    UDPServeOpts opts = Opts();
    std::thread t([&] { ServeUDP(ctx, **conn, open, opts, nullptr); });
    {
      std::vector<int> fds;
      sockaddr_storage to{};
      socklen_t to_len = 0;
      for (int i = 0; i < 3; i++) fds.push_back(Client(&to, &to_len, addr));
      std::map<int, std::string> flow_of;
      for (int round = 0; round < 2; round++) {
        for (size_t i = 0; i < fds.size(); i++) {
          std::string msg = "c" + std::to_string(i) + "r" + std::to_string(round);
          ASSERT_EQ(
              sendto(fds[i], msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), to_len),
              static_cast<ssize_t>(msg.size()));
          auto got = Recv(fds[i]);
          ASSERT_TRUE(got.has_value());
          ASSERT_EQ(got->rfind(msg + "@", 0), 0u) << *got;
          std::string flow = got->substr(msg.size() + 1);
          if (round == 0) flow_of[static_cast<int>(i)] = flow;
          EXPECT_EQ(flow, flow_of[static_cast<int>(i)]) << "client " << i << " changed flows";
        }
      }
      EXPECT_EQ(flow_of.size(), 3u);
      EXPECT_NE(flow_of[0], flow_of[1]);
      EXPECT_NE(flow_of[1], flow_of[2]);
      // An empty datagram comes back as "@n".
      ASSERT_EQ(sendto(fds[0], "", 0, 0, reinterpret_cast<sockaddr*>(&to), to_len), 0);
      auto got = Recv(fds[0]);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, "@" + flow_of[0]);
      for (int fd : fds) close(fd);
    }
    ctx.Cancel();
    t.join();
  }
}

TEST(ListenUDP, Errors) {
  struct Case {
    const char* addr;
    const char* want_prefix;
  };
  const Case cases[] = {
      {"127.0.0.1", "listen udp 127.0.0.1: missing port in address"},
      {"[::1", "listen udp [::1: missing ']' in address"},
      {"1:2:3", "listen udp 1:2:3: too many colons in address"},
      {"127.0.0.1:99999", "listen udp 127.0.0.1:99999: invalid port"},
      {"127.0.0.1:000065536", "listen udp 127.0.0.1:000065536: invalid port"},
      {"127.0.0.1:http-nope", "listen udp 127.0.0.1:http-nope: "},
  };
  for (const Case& c : cases) {
    auto conn = ListenUDP(c.addr);
    ASSERT_FALSE(conn.ok()) << c.addr;
    EXPECT_EQ(conn.error().message().rfind(c.want_prefix, 0), 0u) << conn.error().message();
  }
  // A port in use.
  auto first = ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(first.ok());
  const std::string addr = (*first)->LocalAddr();
  auto second = ListenUDP(addr);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(),
            "listen udp " + addr + ": bind: " + std::strerror(EADDRINUSE));
}

TEST(ListenUDP, CloseWakesABlockedRead) {
  auto conn = ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(conn.ok());
  std::atomic<bool> returned{false};
  base::Status got;
  std::thread t([&] {
    uint8_t buf[16];
    UDPAddr from;
    auto n = (*conn)->ReadFrom(buf, from);
    // Keeps just the outcome of the read. The main thread looks at it after the join, so it needs
    // no lock.
    got = n.ok() ? base::Status() : base::Status(n.error());
    returned = true;
  });
  // Gives the thread time to block in its read. Should Close come first after all, the read must
  // still report a closed socket, so the expectations hold either way.
  std::this_thread::sleep_for(milliseconds(10));
  (*conn)->Close();
  t.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrorKind::kClosed));
  UDPAddr to;
  uint8_t b[1] = {0};
  // After Close a write must report the closed socket, even though the target address was never
  // filled in.
  EXPECT_TRUE((*conn)->WriteTo(b, to).error().Is(ErrorKind::kClosed));
}

}  // namespace
}  // namespace netutil
