#include "base/quietwrite.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace base {
namespace {

// A reader that went away: EPIPE and no signal, for a pipe and a socket,
// while another thread (which does not block SIGPIPE) keeps running, since
// a signal raised on the process could land there.
TEST(QuietWriter, NoReaderIsEPIPENotASignal) {
  std::atomic<bool> stop{false};
  std::thread bystander([&] {
    while (!stop) std::this_thread::yield();
  });
  for (bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket" : "pipe");
    int fds[2];
    ASSERT_EQ(socket ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : ::pipe(fds), 0);
    int r = socket ? fds[1] : fds[0], w = fds[socket ? 0 : 1];
    {
      QuietWriter out(w);
      EXPECT_EQ(out.is_socket(), socket);
      EXPECT_EQ(out.Write("ab", 2), 2);
      char got[2];
      EXPECT_EQ(::read(r, got, 2), 2);
      ::close(r);
      errno = 0;
      EXPECT_EQ(out.Write("x", 1), -1);
      EXPECT_EQ(errno, EPIPE);
      // Nothing left pending for a later unblock to deliver.
      sigset_t pending;
      ASSERT_EQ(sigpending(&pending), 0);
      EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    }
#if defined(F_GETNOSIGPIPE)
    // The descriptor's own setting is back.
    if (!socket) {
      EXPECT_EQ(fcntl(w, F_GETNOSIGPIPE), 0);
    }
#endif
    ::close(w);
  }
  stop = true;
  bystander.join();
}

TEST(QuietWriter, FullSocketDoesNotWait) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  QuietWriter out(fds[0]);
  char chunk[4096] = {};
  ssize_t n;
  while ((n = out.Write(chunk, sizeof chunk)) > 0) {
  }
  EXPECT_EQ(n, -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Poll, ReportsReadinessAndTimesOut) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pollfd p[2] = {{.fd = fds[0], .events = POLLIN, .revents = 0},
                 {.fd = fds[1], .events = POLLOUT, .revents = 0}};
  ASSERT_EQ(Poll(p, 2, 0), 1);
  EXPECT_EQ(p[0].revents, 0);
  EXPECT_NE(p[1].revents & POLLOUT, 0);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  p[1].fd = -1;  // ignored, as by poll()
  ASSERT_EQ(Poll(p, 2, -1), 1);
  EXPECT_NE(p[0].revents & POLLIN, 0);
  ::close(fds[1]);
  ::close(fds[0]);
  // A descriptor that is really closed stays POLLNVAL.
  p[0] = {.fd = fds[0], .events = POLLIN, .revents = 0};
  ASSERT_EQ(Poll(p, 1, 0), 1);
  EXPECT_NE(p[0].revents & POLLNVAL, 0);
}

}  // namespace
}  // namespace base
