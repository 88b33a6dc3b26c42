#include "base/wakeup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <cerrno>
#include <vector>

#include "base/context.h"

namespace base {
namespace {

// A timeout of 0 makes poll report the present state without waiting.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(Wakeup, SignalsAccumulateAndOneDrainTakesThemAll) {
  auto w = Wakeup::Open();
  ASSERT_TRUE(w.ok()) << w.error().message();
  EXPECT_FALSE(Readable(w->fd()));
  w->Signal();
  w->Signal();
  EXPECT_TRUE(Readable(w->fd()));
  w->Drain();
  EXPECT_FALSE(Readable(w->fd()));
  w->Drain();  // nothing pending: returns at once
  Wakeup moved = std::move(*w);
  EXPECT_EQ(w->fd(), -1);
  moved.Signal();
  EXPECT_TRUE(Readable(moved.fd()));
}

TEST(Wakeup, OutOfDescriptorsIsAnError) {
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  // Use up every descriptor below a low limit.
  int top = 0;
  while (fcntl(top, F_GETFD) >= 0 || errno != EBADF) top++;
  rlimit lim = old;
  lim.rlim_cur = static_cast<rlim_t>(top) + 8;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  std::vector<int> held;
  for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) held.push_back(fd);
  auto w = Wakeup::Open();
  Context ctx = Context::WithCancel(Context());
  auto ctx_fd = ctx.WakeFd();
  for (int fd : held) close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().sys_errno(), EMFILE);
  ASSERT_FALSE(ctx_fd.ok());
  EXPECT_EQ(ctx_fd.error().sys_errno(), EMFILE);
  // Once descriptors are back, the context makes its descriptor after all.
  ctx.Cancel();
  auto again = ctx.WakeFd();
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(Readable(*again));
}

}  // namespace
}  // namespace base
