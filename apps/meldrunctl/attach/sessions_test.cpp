// The live session fan-out with in-memory daemons: selection, the slot
// limit, the per-query bound, cancellation, and the rows' JSON.
#include "attach/sessions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "internal.h"

namespace attach {
namespace {

using namespace std::chrono_literals;
using Bytes = std::string;

Bytes Be(std::uint64_t v, int n) {
  Bytes b;
  for (int i = n - 1; i >= 0; i--) b += static_cast<char>((v >> (8 * i)) & 0xFF);
  return b;
}
Bytes Frame(std::uint8_t type, const Bytes& p) {
  return Bytes(1, static_cast<char>(type)) + Be(p.size(), 4) + p;
}
Bytes Hello(std::uint64_t caps) {
  return Frame(11, "CIND" + Be(0, 2) + Be(caps, 8) + Be(0, 4));
}
Bytes Record(const std::string& name, std::uint64_t pid, const std::string* title) {
  Bytes r = Be(name.size(), 1) + name + Be(1700000000, 8) + Be(pid, 4) + Be(1, 2) + Be(80, 2) +
            Be(24, 2) + Be(5, 8);
  if (title) r += Be(title->size(), 1) + *title;
  return r;
}

// Daemon is one in-memory stream: it answers with `reply` once the client
// has written, or never when silent. Reads block until then or Close.
class Daemon : public mux::Stream {
 public:
  // A null closed leaves closes uncounted; otherwise the counter must outlive the stream.
  Daemon(Bytes reply, std::atomic<int>* closed) : reply_(std::move(reply)), closed_count_(closed) {}
  base::Status Close() override {
    std::lock_guard<std::mutex> l(mu_);
    // Counts the first close only. After a timeout fetchLive's watcher closes the stream and
    // fetchLive then closes it again.
    if (!closed_ && closed_count_) ++*closed_count_;
    closed_ = true;
    // Wakes a blocked Read, which then returns Closed.
    cv_.notify_all();
    return base::Ok();
  }
  mux::Addr LocalAddr() const override { return {}; }
  mux::Addr RemoteAddr() const override { return {}; }
  // Deadlines are accepted but ignored, so only Close can end a Read on a silent daemon. That
  // makes the timeout tests depend on fetchLive's watcher.
  base::Status SetReadDeadline(base::TimePoint) override { return base::Ok(); }
  base::Status SetWriteDeadline(base::TimePoint) override { return base::Ok(); }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock<std::mutex> l(mu_);
    // A used-up reply blocks like a silent one, with no end of stream: when pos_ equals the size,
    // only Close lets the reader go. The wait releases mu_, so Write and Close can get in.
    cv_.wait(l, [&] { return closed_ || (wrote_ && pos_ < reply_.size()); });
    if (closed_) return base::Closed();
    // Reads may be short: a 5-byte buffer against 30 unread bytes takes 5 and leaves 25 for the
    // next call.
    size_t n = std::min(buf.size(), reply_.size() - pos_);
    std::memcpy(buf.data(), reply_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return base::Closed();
    // The data is not inspected; the first write releases the whole reply.
    wrote_ = true;
    cv_.notify_all();
    return data.size();
  }

 private:
  Bytes reply_;
  std::atomic<int>* closed_count_;
  // Guards closed_, wrote_ and pos_, which the querying thread and the watcher both reach.
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool wrote_ = false;
  size_t pos_ = 0;
};

// Net hands out Daemons by target and counts what it was asked.
struct Net {
  std::map<std::string, Bytes> replies;       // absent: silent daemon
  std::map<std::string, std::string> refuse;  // target -> open error
  // Guards opened only. The workers read replies and refuse without it, so those must not change
  // during run.
  std::mutex mu;
  std::vector<std::string> opened;
  std::atomic<int> running{0};
  std::atomic<int> max_running{0};
  std::atomic<int> closed{0};

  sessionFanOut FanOut(base::Duration timeout, int limit) {
    return sessionFanOut{.open = [this](const base::Context& ctx,
                                        const std::string& target) -> base::Result<mux::StreamPtr> {
                           if (auto e = ctx.Err()) return *e;
                           {
                             std::lock_guard<std::mutex> l(mu);
                             opened.push_back(target);
                           }
                           if (auto r = refuse.find(target); r != refuse.end())
                             return base::Error(r->second);
                           int now = ++running;
                           int m = max_running.load();
                           while (now > m && !max_running.compare_exchange_weak(m, now)) {
                           }
                           auto it = replies.find(target);
                           auto s = std::make_unique<Daemon>(
                               it == replies.end() ? Bytes() : it->second, &closed);
                           // A query ends with its stream's close; count it as leaving then.
                           return mux::StreamPtr(std::make_unique<Leaving>(std::move(s), &running));
                         },
                         .timeout = timeout,
                         .limit = limit};
  }

  // Leaving wraps a Daemon and lowers `running` on the first Close.
  class Leaving : public mux::Stream {
   public:
    Leaving(std::unique_ptr<Daemon> d, std::atomic<int>* running)
        : d_(std::move(d)), running_(running) {}
    base::Status Close() override {
      if (!left_.exchange(true)) --*running_;
      return d_->Close();
    }
    mux::Addr LocalAddr() const override { return {}; }
    mux::Addr RemoteAddr() const override { return {}; }
    base::Status SetReadDeadline(base::TimePoint t) override { return d_->SetReadDeadline(t); }
    base::Status SetWriteDeadline(base::TimePoint t) override { return d_->SetWriteDeadline(t); }
    base::Result<size_t> Read(std::span<uint8_t> b) override { return d_->Read(b); }
    base::Result<size_t> Write(std::span<const uint8_t> b) override { return d_->Write(b); }

   private:
    std::unique_ptr<Daemon> d_;
    std::atomic<int>* running_;
    std::atomic<bool> left_{false};
  };
};

// The target needs two slashes: in "a/w1/shell" they are at 1 and 4, so Daemon is the 2 characters
// from index 2, "w1", and App is "shell".
proto::WorkstationRef Ref(const std::string& target, bool online, std::string state = "active") {
  proto::WorkstationRef r;
  r.Target = target;
  r.Daemon = target.substr(target.find('/') + 1, target.rfind('/') - target.find('/') - 1);
  r.App = target.substr(target.rfind('/') + 1);
  r.Online = online;
  r.State = std::move(state);
  return r;
}

TEST(SessionFanOut, SelectionAndRows) {
  std::string title = "vim";
  Net net;
  net.replies["a/w1/shell"] = Hello(0x41) + Frame(13, Be(1, 2) + Record("main", 42, &title));
  net.replies["a/w2/shell"] = Hello(0x1) + Frame(10, Be(1, 2) + Record("old", 7, nullptr));
  net.replies["a/w3/shell"] = Hello(0x41) + Frame(13, Be(0, 2));
  net.refuse["a/w4/shell"] = "relay refused";
  std::vector<proto::WorkstationRef> refs = {Ref("a/w1/shell", true), Ref("a/off/shell", false),
                                             Ref("a/w2/shell", true), Ref("a/w3/shell", true),
                                             Ref("a/w4/shell", true)};
  struct Case {
    const char* name;
    LiveSelection sel;
    std::vector<std::string> opened;
  };
  const Case cases[] = {
      {.name = "all",
       .sel = std::nullopt,
       .opened = {"a/w1/shell", "a/w2/shell", "a/w3/shell", "a/w4/shell"}},
      {.name = "none", .sel = std::vector<std::string>{}, .opened = {}},
      {.name = "one", .sel = std::vector<std::string>{"a/w2/shell"}, .opened = {"a/w2/shell"}},
      {.name = "offline and unknown named",
       .sel = std::vector<std::string>{"a/off/shell", "nobody/x/y", ""},
       .opened = {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net.opened.clear();
    auto rows = net.FanOut(2s, 8).run(base::Context(), refs, c.sel);
    std::sort(net.opened.begin(), net.opened.end());
    EXPECT_EQ(net.opened, c.opened);
    ASSERT_EQ(rows.size(), refs.size());
    for (size_t i = 0; i < rows.size(); i++) {
      EXPECT_EQ(rows[i].Target, refs[i].Target);
      bool queried = std::find(c.opened.begin(), c.opened.end(), refs[i].Target) != c.opened.end();
      if (!queried) {
        EXPECT_FALSE(rows[i].Live.has_value());
        EXPECT_EQ(rows[i].LiveErr, "");
      }
    }
    if (c.opened.size() == 4) {
      ASSERT_TRUE(rows[0].Live);
      ASSERT_EQ(rows[0].Live->size(), 1u);
      EXPECT_EQ((*rows[0].Live)[0].Name, "main");
      EXPECT_EQ((*rows[0].Live)[0].PID, 42);
      EXPECT_EQ((*rows[0].Live)[0].Title, std::optional<std::string>("vim"));
      ASSERT_TRUE(rows[2].Live);
      EXPECT_EQ((*rows[2].Live)[0].Title, std::nullopt);  // the daemon has no titles
      ASSERT_TRUE(rows[3].Live);
      EXPECT_TRUE(rows[3].Live->empty());
      EXPECT_FALSE(rows[4].Live);
      EXPECT_EQ(rows[4].LiveErr, "relay refused");
    }
  }
  EXPECT_EQ(net.running.load(), 0);  // every opened stream was closed
}

TEST(SessionFanOut, SlotsBoundEachQueryFromItsStart) {
  // Seven silent daemons behind three slots: three rounds. Each query gets
  // its own full bound once it holds a slot, so every one reaches the
  // handshake and fails there, none at open.
  Net net;
  std::vector<proto::WorkstationRef> refs;
  for (int i = 0; i < 7; i++) refs.push_back(Ref("a/w" + std::to_string(i) + "/shell", true));
  auto start = base::Clock::now();
  auto rows = net.FanOut(150ms, 3).run(base::Context(), refs, std::nullopt);
  auto took = base::Clock::now() - start;
  // Equality also shows that the slots were really used in parallel, not just that the limit held.
  EXPECT_EQ(net.max_running.load(), 3);
  EXPECT_EQ(net.opened.size(), 7u);
  EXPECT_GE(took, 3 * 150ms);  // three rounds, never all seven at once
  for (const auto& r : rows) {
    EXPECT_FALSE(r.Live);
    // The closed Daemon returns Closed, but QueryStream puts the context's error in its place.
    EXPECT_EQ(r.LiveErr, "cindral: server hello: context deadline exceeded");
  }
  EXPECT_EQ(net.closed.load(), 7);
}

TEST(SessionFanOut, CancelEndsBlockedQueries) {
  Net net;
  std::vector<proto::WorkstationRef> refs;
  for (int i = 0; i < 12; i++) refs.push_back(Ref("a/w" + std::to_string(i) + "/shell", true));
  base::Context ctx = base::Context::WithCancel(base::Context());
  // Waits until eight streams have been open at once, so the cancel meets queries holding every
  // slot while four rows still wait.
  std::thread canceller([&] {
    while (net.max_running.load() < 8) std::this_thread::sleep_for(1ms);
    ctx.Cancel();
  });
  // The 60s bound is far off, so the cancel is what ends the queries.
  auto rows = net.FanOut(60s, 8).run(ctx, refs, std::nullopt);
  canceller.join();
  for (const auto& r : rows) {
    // A substring, because a query stopped in the handshake has a prefix before this text and one
    // stopped at open has none.
    EXPECT_NE(r.LiveErr.find("context canceled"), std::string::npos) << r.LiveErr;
  }
  EXPECT_EQ(net.running.load(), 0);
}

TEST(SessionFanOut, RowJson) {
  WorkstationSessions r;
  static_cast<proto::WorkstationRef&>(r) = Ref("a/w1/shell", true, "active");
  r.Color = "#00ff00";
  r.Live = std::vector<LiveSession>{{.Name = "m<a>&",
                                     .PID = 1,
                                     .Clients = 2,
                                     .Cols = 3,
                                     .Rows = 4,
                                     .Created = -5,
                                     .Title = std::string("t\xff")},
                                    {.Name = "n",
                                     .PID = 0,
                                     .Clients = 0,
                                     .Cols = 0,
                                     .Rows = 0,
                                     .Created = 0,
                                     .Title = std::nullopt},
                                    {.Name = "e",
                                     .PID = 0,
                                     .Clients = 0,
                                     .Cols = 0,
                                     .Rows = 0,
                                     .Created = 0,
                                     .Title = std::string()}};
  auto js = base::json::Encode(r);
  ASSERT_TRUE(js.ok());
  EXPECT_EQ(*js,
            R"({"target":"a/w1/shell","daemon":"w1","app":"shell","online":true,"state":"active",)"
            R"("color":"#00ff00","live":[{"name":"m\u003ca\u003e\u0026","pid":1,"clients":2,)"
            R"("cols":3,"rows":4,"created":-5,"title":"t\ufffd"},{"name":"n","pid":0,)"
            R"("clients":0,"cols":0,"rows":0,"created":0},{"name":"e","pid":0,"clients":0,)"
            R"("cols":0,"rows":0,"created":0,"title":""}]})");

  WorkstationSessions empty;
  static_cast<proto::WorkstationRef&>(empty) = Ref("a/w2/shell", false, "");
  empty.Live = std::vector<LiveSession>{};
  EXPECT_EQ(*base::json::Encode(empty),
            R"({"target":"a/w2/shell","daemon":"w2","app":"shell","online":false,"state":"",)"
            R"("live":[]})");
  empty.Live.reset();
  empty.LiveErr = "cindral: short server hello (3 bytes)";
  EXPECT_EQ(*base::json::Encode(empty),
            R"({"target":"a/w2/shell","daemon":"w2","app":"shell","online":false,"state":"",)"
            R"j("live_error":"cindral: short server hello (3 bytes)"})j");
}

}  // namespace
}  // namespace attach
