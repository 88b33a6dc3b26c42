/*
 * Pins down how errors keep their kind through wrapping, how results carry a value or an error,
 * and how contexts end. Contexts form a tree: an end, by cancel or deadline, travels from a
 * context to those derived from it, and shows up in its state, in waits, in callbacks and on a
 * file descriptor. Several tests use one-hour deadlines so that only the event under test can end
 * the context in time. The last test compares heap use before and after creating many contexts.
 */
#include "base/context.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include "base/thread.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CONTEXT_TEST_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Tested in a nested #if, since a preprocessor without __has_feature could not parse the call in a
// combined condition.
#define CONTEXT_TEST_SANITIZER 1
#endif
#endif
#if defined(CONTEXT_TEST_SANITIZER)
// From the sanitizer runtime (GCC ships no header declaring it).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#elif defined(__GLIBC__)
#include <malloc.h>
#elif defined(__APPLE__)
#include <malloc/malloc.h>
#endif

namespace base {
namespace {

// Bytes the allocator has handed out and not had back, or nullopt where
// the platform does not say.
std::optional<size_t> HeapInUse() {
#if defined(CONTEXT_TEST_SANITIZER)
  // The sanitizers replace malloc, so the C library's own statistics would miss these allocations.
  return __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
  struct mallinfo2 mi = mallinfo2();
  // Blocks served by mmap are counted apart from the arenas, so both figures are needed.
  return mi.uordblks + mi.hblkhd;
#elif defined(__APPLE__)
  malloc_statistics_t st{};
  malloc_zone_statistics(nullptr, &st);
  return st.size_in_use;
#else
  return std::nullopt;
#endif
}

using namespace std::chrono_literals;

TEST(Error, KindSurvivesWrapping) {
  Error inner = DeadlineExceeded();
  // The inner error is passed twice: first as the cause that carries the kind, then as a format
  // argument that supplies its text. The expected message holds that text once, so wrapping must
  // not append it by itself.
  Error outer = Wrapf(inner, "console at {}: {}", "http://x", inner);
  Error outer2 = Wrapf(outer, "status: {}", outer);
  EXPECT_EQ(outer2.message(), "status: console at http://x: context deadline exceeded");
  EXPECT_TRUE(outer2.Is(ErrorKind::kDeadlineExceeded));
  EXPECT_FALSE(outer2.Is(ErrorKind::kCanceled));
  EXPECT_EQ(outer2.Root().message(), "context deadline exceeded");
  EXPECT_EQ(fmt::format("{}", outer), "console at http://x: context deadline exceeded");
}

TEST(Error, WrapWithNewKindKeepsCauseKind) {
  Error e = Error::Wrap(EndOfFile(), "header: unexpected EOF", ErrorKind::kUnexpectedEndOfFile);
  EXPECT_EQ(e.kind(), ErrorKind::kUnexpectedEndOfFile);
  // kind() gives the outermost kind, while Is() also has to match the kind of the wrapped cause.
  EXPECT_TRUE(e.Is(ErrorKind::kEndOfFile));
}

TEST(Result, ValueAndError) {
  Result<int> a = 3;
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, 3);
  Result<int> b = Errorf("bad {}", 7);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "bad 7");
  EXPECT_EQ(b.value_or(9), 9);
  Result<std::string> c = "text";
  EXPECT_EQ(*c, "text");
  Status s;
  EXPECT_TRUE(s.ok());
  Status f = Error("x", ErrorKind::kInvalid);
  EXPECT_TRUE(f.error().Is(ErrorKind::kInvalid));
}

TEST(Result, ReturnIfError) {
  auto fails = []() -> Status { return Error("inner"); };
  auto outer = [&]() -> Result<int> {
    // The macro has to turn a failed Status into the Result<int> that the enclosing lambda
    // returns.
    BASE_RETURN_IF_ERROR(fails());
    return 1;
  };
  EXPECT_EQ(outer().error().message(), "inner");
}

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  bg.Cancel();
  EXPECT_FALSE(bg.Done());
}

TEST(Context, CancelPropagatesToChildrenNotParents) {
  Context parent = Context::WithCancel(Context());
  Context child = Context::WithCancel(parent);
  Context grandchild = Context::WithTimeout(child, 1h);
  child.Cancel();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err()->Is(ErrorKind::kCanceled));
  EXPECT_EQ(grandchild.Err()->message(), "context canceled");
}

TEST(Context, DeadlineEndsContextAndChildKeepsEarlierParentDeadline) {
  Context parent = Context::WithTimeout(Context(), 30ms);
  Context child = Context::WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  // The child asked for an hour but is held to the parent's 30ms, so the Wait below returns soon
  // although nobody cancels.
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  child.Wait();
  EXPECT_TRUE(child.Err()->Is(ErrorKind::kDeadlineExceeded));
  EXPECT_TRUE(parent.Done());
}

TEST(Context, DerivedFromEndedParentIsEnded) {
  Context parent = Context::WithCancel(Context());
  parent.Cancel();
  Context child = Context::WithTimeout(parent, 1h);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err()->Is(ErrorKind::kCanceled));
  Context past = Context::WithDeadline(Context(), Clock::now() - 1s);
  // There is no Wait here: a deadline already in the past must end the context during creation.
  EXPECT_TRUE(past.Err()->Is(ErrorKind::kDeadlineExceeded));
}

TEST(Context, CallbackRunsOnceAndNotAfterReset) {
  Context ctx = Context::WithCancel(Context());
  std::atomic<int> runs{0};
  auto reg = ctx.OnDone([&] { runs++; });
  std::atomic<int> removed{0};
  auto reg2 = ctx.OnDone([&] { removed++; });
  reg2.Reset();
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(removed.load(), 0);
  // Registering on an ended context runs the callback at once.
  int late = 0;
  // The count is read right after registering, so the callback must have finished by the time
  // OnDone returns.
  auto reg3 = ctx.OnDone([&] { late++; });
  EXPECT_EQ(late, 1);
}

TEST(Context, ResetWaitsForRunningCallback) {
  Context ctx = Context::WithCancel(Context());
  std::atomic<bool> entered{false}, finished{false};
  auto reg = ctx.OnDone([&] {
    entered = true;
    // The sleep keeps the callback running long enough for Reset to be called in the middle of it.
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  auto t = Thread::Start([&] { ctx.Cancel(); });
  ASSERT_TRUE(t.ok());
  while (!entered) std::this_thread::yield();
  // The loop above ensures that the callback has started. A Reset that did not wait would most
  // likely return during the 50ms sleep and find finished still false.
  reg.Reset();
  EXPECT_TRUE(finished.load());
}

TEST(Context, ResetFromInsideCallbackDoesNotDeadlock) {
  Context ctx = Context::WithCancel(Context());
  Context::Registration reg;
  // The registration is declared first so that the callback can name it. Reset cannot wait here
  // for the callback to return, as it is called by that very callback; getting past Cancel is the
  // whole check.
  reg = ctx.OnDone([&] { reg.Reset(); });
  ctx.Cancel();
  SUCCEED();
}

TEST(Context, WakeFdBecomesReadable) {
  auto readable = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    // A zero timeout makes poll report the present state without blocking.
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
  };
  Context ctx = Context::WithCancel(Context());
  auto fd = ctx.WakeFd();
  ASSERT_TRUE(fd.ok());
  ASSERT_GE(*fd, 0);
  EXPECT_FALSE(readable(*fd));
  ctx.Cancel();
  EXPECT_TRUE(readable(*fd));
  // Asked for after the end, it is readable at once.
  Context ended = Context::WithCancel(Context());
  ended.Cancel();
  EXPECT_TRUE(readable(*ended.WakeFd()));
  // A context that never ends still gives a successful result, but with -1 in place of a
  // descriptor; poll ignores negative descriptors.
  EXPECT_EQ(*Context().WakeFd(), -1);
}

TEST(Context, SleepForReturnsContextError) {
  Context ctx = Context::WithTimeout(Context(), 10ms);
  // The context ends after 10ms, so the one-hour sleep must be cut short and hand back the
  // context's error.
  Status s = SleepFor(ctx, 1h);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(ErrorKind::kDeadlineExceeded));
  EXPECT_TRUE(SleepFor(Context(), 1ms).ok());
}

TEST(Context, ManyChildrenOfLongLivedParentAreReleased) {
  Context parent = Context::WithCancel(Context());
  for (int i = 0; i < 10000; i++) {
    Context c = Context::WithCancel(parent);
    c.Cancel();
  }
  parent.Cancel();
  SUCCEED();
}

TEST(Context, EndedOrDroppedContextsWithLongDeadlinesHoldNoMemory) {
  struct Case {
    const char* name;
    bool cancel;
  } cases[] = {{.name = "cancelled", .cancel = true}, {.name = "dropped", .cancel = false}};
  Context parent = Context::WithCancel(Context());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Start the timer thread and settle the allocator before measuring.
    for (int i = 0; i < 100; i++) Context::WithTimeout(parent, 1h).Cancel();
    auto before = HeapInUse();
    // Without a figure there is nothing to compare, and dereferencing the empty optional below
    // would be undefined.
    if (!before) GTEST_SKIP() << "no heap statistics on this platform";
    constexpr int kContexts = 50000;
    for (int i = 0; i < kContexts; i++) {
      Context ctx = Context::WithTimeout(parent, 1h);
      if (c.cancel) ctx.Cancel();
    }
    auto after = HeapInUse();
    // Kept states would hold hundreds of bytes each: over 10 MB here.
    EXPECT_LT(static_cast<int64_t>(*after) - static_cast<int64_t>(*before), int64_t{1} << 20);
  }
  // The timer still ends contexts at their deadlines.
  Context soon = Context::WithTimeout(parent, 10ms);
  soon.Wait();
  EXPECT_TRUE(soon.Err()->Is(ErrorKind::kDeadlineExceeded));
}

}  // namespace
}  // namespace base
