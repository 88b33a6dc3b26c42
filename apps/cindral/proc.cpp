// proc: the child processes cindral starts and waits for.
#include "proc.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform.h"

// Paths are built in buffers of this size.
static constexpr size_t kDirBuf = 1024;
// A bounded wait looks at the child this often.
static constexpr long kPollStepMs = 10;

// Retired transports still running; one more is killed and waited for at
// once when they fill it.
static constexpr size_t kRetiredMax = 8;
// Retired children look again this often while any is left.
static constexpr long long kReapStepMs = 50;
struct retired_child {
  pid_t pid;
  long long since;  // monotonic_ms when it was retired
  bool killed;      // SIGKILL sent
};
static retired_child s_retired[kRetiredMax];
static size_t s_retired_count = 0;

// wait_status turns a wait status into an exit code (1 for a signal).
static int wait_status(int status);
// wait_bounded waits up to ms for pid; true with *status when it ended.
static bool wait_bounded(pid_t pid, long long ms, int* status);

void self_dir(char* buf, size_t size) {
  if (!platform_self_exe_path(buf, size)) {
    std::snprintf(buf, size, ".");
    return;
  }
  char* slash = std::strrchr(buf, '/');
  if (slash == nullptr) {
    std::snprintf(buf, size, ".");
  } else if (slash == buf) {
    buf[1] = '\0';
  } else {
    *slash = '\0';
  }
}

void sibling_tool(const char* name, char* buf, size_t size) {
  char dir[kDirBuf];
  self_dir(dir, sizeof dir);
  int n = std::snprintf(buf, size, "%s/%s", dir, name);
  if (n > 0 && static_cast<size_t>(n) < size && access(buf, X_OK) == 0) return;
  std::snprintf(buf, size, "%s", name);
}

static int wait_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 1;
}

int wait_for_child(pid_t pid) {
  if (pid <= 0) return 0;
  int status;
  for (;;) {
    if (waitpid(pid, &status, 0) >= 0) break;
    if (errno != EINTR) return 1;
  }
  return wait_status(status);
}

static bool wait_bounded(pid_t pid, long long ms, int* status) {
  for (long long waited = 0;; waited += kPollStepMs) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) {
      *status = 1 << 8;  // gone or not ours: exit code 1
      return true;
    }
    if (waited >= ms) return false;
    struct timespec ts = {0, kPollStepMs * 1000000L};
    nanosleep(&ts, nullptr);
  }
}

int wait_transport_child(pid_t pid) {
  if (pid <= 0) return 0;
  int status;
  if (wait_bounded(pid, kTransportExitMs, &status)) return wait_status(status);
  kill(pid, SIGTERM);
  if (wait_bounded(pid, kTransportKillMs, &status)) return 1;
  kill(pid, SIGKILL);
  (void)wait_for_child(pid);
  return 1;
}

long long monotonic_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000LL + ts.tv_nsec / 1000000;
}

void retire_child(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (s_retired_count == kRetiredMax) {
    // Full: the oldest one goes now.
    kill(s_retired[0].pid, SIGKILL);
    (void)wait_for_child(s_retired[0].pid);
    std::memmove(&s_retired[0], &s_retired[1], (kRetiredMax - 1) * sizeof s_retired[0]);
    s_retired_count--;
  }
  s_retired[s_retired_count++] = {pid, monotonic_ms(), false};
}

long long reap_retired(void) {
  long long now = monotonic_ms();
  size_t kept = 0;
  for (size_t i = 0; i < s_retired_count; i++) {
    retired_child c = s_retired[i];
    int status;
    pid_t r = waitpid(c.pid, &status, WNOHANG);
    if (r == c.pid || (r < 0 && errno != EINTR)) continue;
    if (!c.killed && now - c.since >= kTransportKillMs) {
      kill(c.pid, SIGKILL);
      c.killed = true;
    }
    s_retired[kept++] = c;
  }
  s_retired_count = kept;
  return s_retired_count > 0 ? kReapStepMs : -1;
}

void reap_retired_all(void) {
  for (size_t i = 0; i < s_retired_count; i++) {
    int status;
    if (s_retired[i].killed || !wait_bounded(s_retired[i].pid, kTransportKillMs, &status)) {
      kill(s_retired[i].pid, SIGKILL);
      (void)wait_for_child(s_retired[i].pid);
    }
  }
  s_retired_count = 0;
}

void signal_retired(int sig) {
  for (size_t i = 0; i < s_retired_count; i++) kill(s_retired[i].pid, sig);
}
