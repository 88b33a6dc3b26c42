// Tests of the transports a reconnect replaces: retired children end and
// are collected, also the ones that ignore SIGTERM, and none is left.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include "proc.h"

namespace {

// Child starts a process that waits for a signal; with ignore_term it
// ignores SIGTERM. It tells it is ready through a pipe, so the signal
// disposition is in place before the test goes on.
pid_t Child(bool ignore_term) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  pid_t pid = fork();
  if (pid == 0) {
    if (ignore_term) std::signal(SIGTERM, SIG_IGN);
    close(p[0]);
    (void)!write(p[1], "x", 1);
    for (;;) pause();
  }
  close(p[1]);
  char c;
  EXPECT_EQ(read(p[0], &c, 1), 1);
  close(p[0]);
  return pid;
}

// Collected: the pid is no longer ours to wait for.
bool Collected(pid_t pid) {
  int status;
  return waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

TEST(RetiredChildren, EndAndAreCollected) {
  EXPECT_EQ(reap_retired(), -1);
  pid_t polite = Child(false);
  pid_t stubborn = Child(true);
  retire_child(polite);
  retire_child(stubborn);
  EXPECT_GT(reap_retired(), 0);
  reap_retired_all();
  EXPECT_TRUE(Collected(polite));
  EXPECT_TRUE(Collected(stubborn));
  EXPECT_EQ(reap_retired(), -1);
}

TEST(RetiredChildren, ReapedOnTheWayUntilNoneIsLeft) {
  pid_t polite = Child(false);
  retire_child(polite);
  // Each look collects what has ended; the SIGTERM ends this one.
  siginfo_t info;
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(polite), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(reap_retired(), -1);
  EXPECT_TRUE(Collected(polite));
}

TEST(RetiredChildren, AFullListMakesRoom) {
  std::vector<pid_t> pids;
  for (int i = 0; i < 9; i++) {
    pids.push_back(Child(true));
    retire_child(pids.back());
  }
  // The oldest went at once to make room for the ninth.
  EXPECT_TRUE(Collected(pids[0]));
  signal_retired(SIGKILL);
  reap_retired_all();
  for (pid_t p : pids) EXPECT_TRUE(Collected(p)) << p;
}

}  // namespace
