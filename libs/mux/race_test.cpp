// Candidate ordering and racing, with fake dial functions under controlled
// timing.
#include "mux/race.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "local_nets.h"

namespace mux {
namespace {

using namespace std::chrono_literals;
using base::Context;

// A session that only records whether it was closed.
class FakeSession : public Session {
 public:
  // The counter is shared with the DialLog, so a close can still be read after the race has
  // destroyed the session.
  explicit FakeSession(std::string addr, std::shared_ptr<std::atomic<int>> closed)
      : addr_(std::move(addr)), closed_(std::move(closed)) {}
  base::Result<StreamPtr> AcceptStream(const Context&) override { return base::Error("fake"); }
  // Counts each call instead of remembering a closed state, so a session closed twice would show
  // as 2 where a test expects exactly 1.
  base::Status Close() override {
    (*closed_)++;
    return base::Ok();
  }
  base::Result<StreamPtr> OpenStream(const Context&) override { return base::Error("fake"); }
  std::vector<Bytes> PeerCertificates() const override { return {}; }
  // Carries the dialled address, by which the tests tell which candidate won.
  Addr RemoteAddr() const override { return {"udp", addr_}; }

 private:
  std::string addr_;
  std::shared_ptr<std::atomic<int>> closed_;
};

// Records every dial: when it started (relative to the race's start), on
// which thread, and with which deadline.
struct DialLog {
  // One dial attempt. An address that is retried has one entry per try.
  struct Entry {
    std::string addr;
    base::Duration at;
    std::thread::id thread;
    std::optional<base::TimePoint> deadline;
  };
  // Taken when the log is built, before the race begins. Offsets can therefore come out larger
  // than the time since the race's start but not smaller, which keeps lower bounds on them exact.
  base::TimePoint t0 = base::Clock::now();
  // Guards entries: the attempts call Add from their own threads.
  std::mutex mu;
  std::vector<Entry> entries;
  std::shared_ptr<std::atomic<int>> closed = std::make_shared<std::atomic<int>>(0);

  // Must be called from inside the dial, on the attempt's thread, or the recorded thread id says
  // nothing about the task. The clock is read under the lock, so entries are in time order.
  void Add(const Context& ctx, const std::string& a) {
    std::lock_guard<std::mutex> l(mu);
    entries.push_back({a, base::Clock::now() - t0, std::this_thread::get_id(), ctx.Deadline()});
  }
  // The distinct addresses in order of their first dial; retries add nothing.
  std::vector<std::string> FirstStarts() {
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::string> out;
    for (auto& e : entries) {
      if (std::find(out.begin(), out.end(), e.addr) == out.end()) out.push_back(e.addr);
    }
    return out;
  }
  // The first match is the earliest dial, since entries are in time order. Gives nullopt for an
  // address that was not dialled.
  std::optional<base::Duration> FirstAt(const std::string& a) {
    std::lock_guard<std::mutex> l(mu);
    for (auto& e : entries) {
      if (e.addr == a) return e.at;
    }
    return std::nullopt;
  }
  // Retries stay on the thread of their task, so 1 means that the address had a single task
  // however often it was dialled.
  int Threads(const std::string& a) {
    std::lock_guard<std::mutex> l(mu);
    std::set<std::thread::id> ids;
    for (auto& e : entries) {
      if (e.addr == a) ids.insert(e.thread);
    }
    return static_cast<int>(ids.size());
  }
  int Count(const std::string& a) {
    std::lock_guard<std::mutex> l(mu);
    int n = 0;
    for (auto& e : entries) n += e.addr == a;
    return n;
  }
  // Sessions of one log add to the same close count.
  SessionPtr Session(const std::string& a) { return std::make_unique<FakeSession>(a, closed); }
};

// A dial that waits until its context ends and then fails.
DialFunc BlockingDial(DialLog& log) {
  // Holds the log by reference. A log local to the test is enough, because RaceCandidates joins
  // its attempts before it returns.
  return [&log](const Context& ctx, const std::string& a) -> base::Result<SessionPtr> {
    log.Add(ctx, a);
    // Ends with the attempt's timeout or with the race, whichever comes first, since the attempt's
    // context is derived from the race's.
    ctx.Wait();
    return *ctx.Err();
  };
}

// Attempts of 10 s outlast the 700 ms race, so nothing is retried and the context ends it. The
// starts are due at 0, 150 and 300 ms.
TEST(RaceCandidates, StaggeredStartsInListOrder) {
  DialLog log;
  Context ctx = Context::WithTimeout(Context(), 700ms);
  auto s = RaceCandidates(ctx, {"a:1", "b:1", "c:1"}, 150ms, 10s, nullptr, BlockingDial(log));
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(log.FirstStarts(), (std::vector<std::string>{"a:1", "b:1", "c:1"}));
  // Lower bounds are exact; upper ones leave room for a loaded machine.
  EXPECT_LT(*log.FirstAt("a:1"), 140ms);
  EXPECT_GE(*log.FirstAt("b:1"), 150ms);
  EXPECT_GE(*log.FirstAt("c:1"), 300ms);
  EXPECT_LT(*log.FirstAt("c:1"), 650ms);
}

// The second a:1 comes due at 2 × 80 = 160 ms. launchLocked finds it in racing and starts no
// thread, yet the position is used up, so the stagger of the later entries does not shift.
TEST(RaceCandidates, DuplicateDialledByOneTaskButPositionsKept) {
  DialLog log;
  Context ctx = Context::WithTimeout(Context(), 400ms);
  // Each attempt lasts 50 ms and fails, so every address is retried often.
  auto s =
      RaceCandidates(ctx, {"a:1", "b:1", "a:1", "c:1"}, 80ms, 50ms, nullptr, BlockingDial(log));
  EXPECT_EQ(s, nullptr);
  // Several dials on one thread: the retry loop runs inside the task and starts no new one.
  EXPECT_GT(log.Count("a:1"), 1);
  EXPECT_EQ(log.Threads("a:1"), 1);
  // c is fourth in the list: it starts after 3 × 80 ms, not 2 × 80 ms.
  EXPECT_GE(*log.FirstAt("c:1"), 240ms);
  // Every attempt has its own deadline of about 50 ms.
  std::lock_guard<std::mutex> l(log.mu);
  for (auto& e : log.entries) {
    ASSERT_TRUE(e.deadline.has_value());
  }
}

TEST(RaceCandidates, EarlyWinnerStopsLaterStarts) {
  DialLog log;
  auto dial = [&](const Context& ctx, const std::string& a) -> base::Result<SessionPtr> {
    log.Add(ctx, a);
    if (a == "a:1") {
      // The wait is cut short if the race ends first; otherwise a:1 succeeds after 50 ms, long
      // before b:1 is due at 1 s.
      if (ctx.WaitFor(50ms)) return *ctx.Err();
      return log.Session(a);
    }
    ctx.Wait();
    return *ctx.Err();
  };
  auto t0 = base::Clock::now();
  auto s = RaceCandidates(Context::WithTimeout(Context(), 5s), {"a:1", "b:1", "c:1"}, 1s, 3s,
                          nullptr, dial);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->RemoteAddr().String, "a:1");
  // Less than the stagger of 1 s: the win has to wake the loop out of its timed wait for the next
  // start.
  EXPECT_LT(base::Clock::now() - t0, 900ms);
  EXPECT_EQ(log.FirstStarts(), std::vector<std::string>{"a:1"});
  // The winner is handed to the caller still open.
  EXPECT_EQ(log.closed->load(), 0);
}

TEST(RaceCandidates, SimultaneousSuccessesKeepOneCloseTheOther) {
  DialLog log;
  std::atomic<int> arrived{0};
  auto dial = [&](const Context& ctx, const std::string& a) -> base::Result<SessionPtr> {
    log.Add(ctx, a);
    // Neither dial returns before both have started, so no win can cancel the race ahead of the
    // second one. The context is ignored on purpose, which makes both bring a session to deliver.
    arrived++;
    while (arrived.load() < 2) std::this_thread::yield();  // both return at the same moment
    return log.Session(a);
  };
  auto s =
      RaceCandidates(Context::WithTimeout(Context(), 5s), {"a:1", "b:1"}, 0ms, 3s, nullptr, dial);
  ASSERT_NE(s, nullptr);
  // The count is final here: deliver closes the loser on the attempt's own thread, and that thread
  // is joined before the race returns.
  EXPECT_EQ(log.closed->load(), 1);  // the loser, closed before the race returned
}

TEST(RaceCandidates, LateSuccessAfterTheCallerGaveUpIsClosed) {
  DialLog log;
  auto dial = [&](const Context& ctx, const std::string& a) -> base::Result<SessionPtr> {
    log.Add(ctx, a);
    ctx.Wait();
    // The pause gives the race's loop time to wake and set abandoned, so that deliver closes the
    // session instead of taking it as the winner.
    std::this_thread::sleep_for(50ms);  // a dial that notices the end late, with a session
    return log.Session(a);
  };
  auto s = RaceCandidates(Context::WithTimeout(Context(), 100ms), {"a:1"}, 0ms, 3s, nullptr, dial);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(log.closed->load(), 1);
}

// With no candidates the loop has nothing left to start, and the extra task, counted in running,
// is what keeps the race alive until its context ends.
TEST(RaceCandidates, ExtraOnly) {
  DialLog log;
  AddrQueue extra(8);
  Context ctx = Context::WithTimeout(Context(), 1s);
  std::thread feeder([&] {
    extra.TryPush("x:1");
    std::this_thread::sleep_for(100ms);
    extra.TryPush("y:1");
    // Popped like the others, then dropped by launchLocked because x:1 is in racing.
    extra.TryPush("x:1");  // already racing
  });
  auto t0 = base::Clock::now();
  auto s = RaceCandidates(ctx, {}, 1s, 10s, &extra, BlockingDial(log));
  feeder.join();
  EXPECT_EQ(s, nullptr);
  // The context's second began slightly before t0 was read, hence 950 ms and not the full second.
  EXPECT_GE(base::Clock::now() - t0, 950ms);
  EXPECT_EQ(log.FirstStarts(), (std::vector<std::string>{"x:1", "y:1"}));
  EXPECT_EQ(log.Threads("x:1"), 1);
  EXPECT_GE(*log.FirstAt("y:1"), 100ms);
  EXPECT_LT(*log.FirstAt("y:1"), 900ms);  // at once, not after a stagger
}

// The win cancels the race's context, which ends both the hanging dial of a:1 and the extra task's
// Pop. Without that the joins would wait on them.
TEST(RaceCandidates, ExtraAddressWinsWhileCandidatesHang) {
  DialLog log;
  AddrQueue extra(8);
  auto dial = [&](const Context& ctx, const std::string& a) -> base::Result<SessionPtr> {
    log.Add(ctx, a);
    if (a == "learnt:1") return log.Session(a);
    ctx.Wait();
    return *ctx.Err();
  };
  std::thread feeder([&] {
    std::this_thread::sleep_for(50ms);
    extra.TryPush("learnt:1");
  });
  auto s = RaceCandidates(Context::WithTimeout(Context(), 5s), {"a:1"}, 0ms, 3s, &extra, dial);
  feeder.join();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->RemoteAddr().String, "learnt:1");
}

TEST(RaceCandidates, ImmediateFailuresAreRetriedAfterAFloor) {
  DialLog log;
  std::atomic<int> calls{0};
  auto dial = [&](const Context& ctx, const std::string& a) -> base::Result<SessionPtr> {
    log.Add(ctx, a);
    // The first three calls fail at once and the fourth succeeds, so three floors lie between the
    // first try and the win.
    if (++calls < 4) return base::Error("refused");
    return log.Session(a);
  };
  auto s = RaceCandidates(Context::WithTimeout(Context(), 5s), {"a:1"}, 300ms, 3s, nullptr, dial);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(calls.load(), 4);
  // Attempt i starts no sooner than i floors after the first, which started
  // after the log's clock did.
  std::lock_guard<std::mutex> l(log.mu);
  for (size_t i = 1; i < log.entries.size(); i++) {
    EXPECT_GE(log.entries[i].at, static_cast<int64_t>(i) * kRetryFloor) << "attempt " << i;
  }
}

TEST(RaceCandidates, AnInstantlyFailingDialIsTriedABoundedNumberOfTimes) {
  // A candidate without a port fails before any packet leaves.
  std::atomic<int> calls{0};
  auto dial = [&](const Context&, const std::string&) -> base::Result<SessionPtr> {
    calls++;
    return base::Error("address a: missing port in address");
  };
  auto t0 = base::Clock::now();
  auto s = RaceCandidates(Context::WithTimeout(Context(), 300ms), {"a", "b:1"}, 0ms, 3s, nullptr,
                          dial);
  auto took = base::Clock::now() - t0;
  EXPECT_EQ(s, nullptr);
  // Two addresses, each tried at most once per floor (plus the first try).
  int bound = 2 * static_cast<int>(took / kRetryFloor + 1);
  // The floor counts from the start of a try. For example, if it were 100 ms, a race of 310 ms
  // would allow 3 + 1 = 4 tries per address, 8 in all.
  EXPECT_LE(calls.load(), bound);
  EXPECT_GE(calls.load(), 2);
}

// The threads of this process, from /proc.
int ProcessThreads() {
  int n = 0;
  // Linux lists one directory per thread here, the main thread included.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

TEST(RaceCandidates, AHugeListStartsOnlyTheTasksItsTimeReaches) {
  DialLog log;
  std::vector<std::string> many;
  // The ports run from 1000 to 20999 without repeating, so no entry is dropped as a duplicate
  // although the hosts recur every 250.
  for (int i = 0; i < 20000; i++) many.push_back("192.0.2." + std::to_string(i % 250) + ":" +
                                                 std::to_string(1000 + i));
  const int before = ProcessThreads();
  std::atomic<int> most{0};
  auto dial = [&](const Context& ctx, const std::string& a) -> base::Result<SessionPtr> {
    log.Add(ctx, a);
    int now = ProcessThreads();
    int seen = most.load();
    // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once
    // this count is stored or another thread has stored one at least as high.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    ctx.Wait();
    return *ctx.Err();
  };
  const base::Duration stagger = 20ms;
  auto t0 = base::Clock::now();
  auto s = RaceCandidates(Context::WithTimeout(Context(), 400ms), many, stagger, 3s, nullptr, dial);
  auto took = base::Clock::now() - t0;
  EXPECT_EQ(s, nullptr);
  // One task per candidate whose start time came before the race ended.
  const auto reached = static_cast<int>(took / stagger) + 1;
  const auto started = static_cast<int>(log.FirstStarts().size());
  // Keeps the upper bounds below from passing trivially when nothing was started.
  EXPECT_GE(started, 1);
  // Candidate i is due at i × 20 ms. A race that took 405 ms reaches i = 20 at most, which is 20 +
  // 1 = 21 tasks out of the 20000.
  EXPECT_LE(started, reached);
  EXPECT_LE(most.load() - before, reached);
  // Candidates are started in list order.
  auto firsts = log.FirstStarts();
  for (size_t i = 0; i < firsts.size(); i++) EXPECT_EQ(firsts[i], many[i]);
}

TEST(RaceCandidates, NothingToRace) {
  int calls = 0;
  auto dial = [&](const Context&, const std::string&) -> base::Result<SessionPtr> {
    calls++;
    return base::Error("never");
  };
  auto t0 = base::Clock::now();
  EXPECT_EQ(RaceCandidates(Context(), {}, 300ms, 3s, nullptr, dial), nullptr);
  EXPECT_LT(base::Clock::now() - t0, 100ms);
  EXPECT_EQ(calls, 0);
  // An ended context ends the race without a winner.
  Context done = Context::WithCancel(Context());
  done.Cancel();
  // The loop tests the context before it launches anything, so a:1 is not dialled.
  EXPECT_EQ(RaceCandidates(done, {"a:1"}, 0ms, 3s, nullptr, dial), nullptr);
}

TEST(PreferLocal, Ranks) {
  using internal::LocalNet;
  const std::vector<LocalNet> nets = {
      {.Addr = {127, 0, 0, 1}, .Bits = 8},
      {.Addr = {10, 1, 2, 3}, .Bits = 24},
      {.Addr = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, .Bits = 64},
  };
  struct Case {
    const char* name;
    std::vector<std::string> in, want;
  };
  // Ranks are 0 for a local net, 1 for private, 2 for the rest, and equal ranks keep their input
  // order. At the edges, 172.31 masked to 12 bits gives 172.16 and 172.32 does not; fd masked to 7
  // bits gives fc and fe does not. A zone makes CandidateIP refuse the text, so fe80::1%eth0 ranks
  // 2 while fe80::2 ranks 0.
  const Case cases[] = {
      {.name = "same subnet, private, public",
       .in = {"203.0.113.9:4000", "192.168.1.20:4000", "10.1.2.7:4000"},
       .want = {"10.1.2.7:4000", "192.168.1.20:4000", "203.0.113.9:4000"}},
      {.name = "two public keep their order",
       .in = {"203.0.113.9:4000", "198.51.100.1:4000"},
       .want = {"203.0.113.9:4000", "198.51.100.1:4000"}},
      {.name = "loopback counts as local",
       .in = {"172.16.0.1:1", "127.0.0.1:1"},
       .want = {"127.0.0.1:1", "172.16.0.1:1"}},
      {.name = "private ranges and their edges",
       .in = {"172.32.0.1:1", "172.31.255.255:1", "[fd00::1]:1", "[fe00::1]:1", "11.0.0.1:1"},
       .want = {"172.31.255.255:1", "[fd00::1]:1", "172.32.0.1:1", "[fe00::1]:1", "11.0.0.1:1"}},
      {.name = "names, zones and malformed texts rank last",
       .in = {"host.example:1", "[fe80::1%eth0]:1", "nonsense", "[fe80::2]:1", "10.9.9.9:1"},
       .want = {"[fe80::2]:1", "10.9.9.9:1", "host.example:1", "[fe80::1%eth0]:1", "nonsense"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = c.in;
    EXPECT_EQ(internal::PreferLocalWith(in, nets), c.want);
    EXPECT_EQ(in, c.in);
  }
}

// Goes through getifaddrs, which the table above bypasses by passing its own nets.
TEST(PreferLocal, UsesThisMachinesInterfaces) {
  // Loopback is always an interface of this machine.
  EXPECT_EQ(PreferLocal({"203.0.113.9:1", "192.168.77.1:1", "127.0.0.1:1"}).front(), "127.0.0.1:1");
  EXPECT_TRUE(PreferLocal({}).empty());
}

}  // namespace
}  // namespace mux
