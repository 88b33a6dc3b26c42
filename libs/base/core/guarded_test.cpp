#include "base/guarded.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/thread.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Guarded, WithAndUpdateReturnWhatTheFunctionReturns) {
  Guarded<std::vector<int>> g(3, 7);
  EXPECT_EQ(g.With([](std::vector<int>& v) { return v.size(); }), 3u);
  g.Update([](std::vector<int>& v) { v.push_back(1); });
  EXPECT_EQ(g.Update([](std::vector<int>& v) { return v.back(); }), 1);
  const Guarded<std::vector<int>>& c = g;
  EXPECT_EQ(c.With([](const std::vector<int>& v) { return v.front(); }), 7);
}

// The waits, each started on a value that does not hold yet: pred comes to
// hold (from another thread), the deadline passes, the context ends.
TEST(Guarded, WaitsEndOnThePredicateTheDeadlineOrTheContext) {
  {
    Guarded<int> g(0);
    auto t = Thread::Start([&] { g.Update([](int& v) { v = 5; }); });
    ASSERT_TRUE(t.ok());
    EXPECT_TRUE(g.WaitUntil(TimePoint::max(), [](int v) { return v == 5; }));
  }
  {
    Guarded<int> g(0);
    EXPECT_FALSE(g.WaitFor(1ms, [](int v) { return v == 5; }));
    EXPECT_FALSE(g.WaitUntil(Clock::now() - 1s, [](int v) { return v == 5; }));
  }
  {
    Guarded<int> g(0);
    Context ctx = Context::WithCancel(Context::Background());
    auto t = Thread::Start([&] { ctx.Cancel(); });
    ASSERT_TRUE(t.ok());
    EXPECT_FALSE(g.Wait(ctx, [](int v) { return v == 5; }));
    EXPECT_TRUE(ctx.Done());
  }
  {
    Guarded<int> g(0);
    Context ctx = Context::WithTimeout(Context::Background(), 1ms);
    EXPECT_FALSE(g.Wait(ctx, [](int v) { return v == 5; }));
  }
  {
    // Holding wins over an ended context.
    Guarded<int> g(5);
    Context ctx = Context::WithCancel(Context::Background());
    ctx.Cancel();
    EXPECT_TRUE(g.Wait(ctx, [](int v) { return v == 5; }));
  }
}

// Many writers through Update, one waiter for the sum: no update is lost
// and the waiter sees the last one.
TEST(Guarded, UpdatesFromManyThreadsAllLand) {
  Guarded<int> g(0);
  std::vector<Thread> ts;
  for (int i = 0; i < 8; i++) {
    auto t = Thread::Start([&] {
      for (int k = 0; k < 1000; k++) g.Update([](int& v) { v++; });
    });
    ASSERT_TRUE(t.ok());
    ts.push_back(std::move(*t));
  }
  EXPECT_TRUE(g.Wait(Context::Background(), [](int v) { return v == 8000; }));
}

TEST(Context, CauseOfNamesTheEndOfTheContext) {
  Context running = Context::WithCancel(Context::Background());
  Context canceled = Context::WithCancel(Context::Background());
  canceled.Cancel();
  Context expired = Context::WithDeadline(Context::Background(), Clock::now() - 1s);
  const Error closed("read: stream closed");
  struct Case {
    const Context* ctx;
    Error err;
    std::string want;
  } cases[] = {
      {&running, closed, "read: stream closed"},
      {&running, Canceled(), "context canceled"},
      {&canceled, closed, "context canceled"},
      {&expired, closed, "context deadline exceeded"},
      // A step that already says why keeps its own words.
      {&canceled, DeadlineExceeded(), "context deadline exceeded"},
      {&expired, Wrapf(Canceled(), "open: {}", Canceled()), "open: context canceled"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CauseOf(*c.ctx, c.err).message(), c.want) << c.err.message();
  }
}

}  // namespace
}  // namespace base
