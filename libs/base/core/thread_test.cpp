#include "base/thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

namespace base {
namespace {

TEST(ThreadDeathTest, DestroyedOrAssignedOnItsOwnThreadSaysSo) {
  // This style runs the death test in a freshly executed process, which avoids forking while other
  // threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    bool assign;
  } cases[] = {{.name = "destroyed", .assign = false}, {.name = "assigned", .assign = true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          auto* holder = new Thread();
          std::atomic<bool> held{false};
          auto t = Thread::Start([&] {
            while (!held) std::this_thread::yield();
            // The wait on held matters: before it is set, holder does not yet own this thread and
            // neither branch would hit the tested case.
            if (c.assign) {
              *holder = Thread();
            } else {
              delete holder;
            }
          });
          *holder = std::move(*t);
          held = true;
          for (;;) pause();  // the thread ends the process
        },
        "base::Thread destroyed or assigned to on its own thread");
  }
}

TEST(Thread, JoinOnItsOwnThreadDoesNothing) {
  Thread* self = nullptr;
  std::atomic<bool> held{false}, joined{false};
  auto t = Thread::Start([&] {
    while (!held) std::this_thread::yield();
    // Were this to wait for its own thread, joined would stay false and the outer Join would hang.
    self->Join();
    joined = true;
  });
  ASSERT_TRUE(t.ok());
  self = &*t;
  held = true;
  t->Join();
  EXPECT_TRUE(joined.load());
}

}  // namespace
}  // namespace base
