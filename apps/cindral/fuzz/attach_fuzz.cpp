// Fuzz entry point for cindral's whole raw attach as it runs: the
// handshake, the create request and its reply, the attach and
// kill-on-disconnect requests, raw mode on a real terminal (a pseudo
// terminal standing in as standard input and output) and the attach loop
// itself, until the daemon's bytes end, an exit or error frame ends it, or
// the terminal's output fails. The input's first byte picks create (bit
// 0) and a grace time (bit 1); the rest is everything the daemon sends.
// Terminal output is read off the pseudo terminal and dropped.
//
// The attach prints how it ended to stderr each time: run libFuzzer with
// -close_fd_mask=2 for a readable log when no report is needed.
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "raw_client.h"

namespace {

struct Terminal {
  int master = -1, slave = -1;
  int saved_in = -1, saved_out = -1;
};

void* Discard(void* arg) {
  int fd = *static_cast<int*>(arg);
  char buf[4096];
  for (;;) {
    if (read(fd, buf, sizeof buf) < 0) usleep(1000);
  }
  return nullptr;
}

// One pseudo terminal for every run, with a reader that empties it.
Terminal& Pty() {
  static Terminal pty = [] {
    Terminal t;
    t.master = posix_openpt(O_RDWR | O_NOCTTY);
    if (t.master < 0 || grantpt(t.master) != 0 || unlockpt(t.master) != 0) std::abort();
    t.slave = open(ptsname(t.master), O_RDWR | O_NOCTTY);
    if (t.slave < 0) std::abort();
    struct winsize ws = {24, 80, 0, 0};
    ioctl(t.slave, TIOCSWINSZ, &ws);
    static int master = t.master;
    pthread_t th;
    if (pthread_create(&th, nullptr, Discard, &master) != 0) std::abort();
    pthread_detach(th);
    t.saved_in = dup(STDIN_FILENO);
    t.saved_out = dup(STDOUT_FILENO);
    return t;
  }();
  return pty;
}

void WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t w = write(fd, data, size);
    if (w <= 0) return;
    data += w;
    size -= static_cast<size_t>(w);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 100000) return 0;
  Terminal& t = Pty();
  const uint8_t mode = data[0];
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
  int client = sv[0], daemon = sv[1];
  int big = 1 << 20;
  setsockopt(daemon, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(client, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  fcntl(daemon, F_SETFL, fcntl(daemon, F_GETFL) | O_NONBLOCK);
  WriteAll(daemon, data + 1, size - 1);
  shutdown(daemon, SHUT_WR);

  dup2(t.slave, STDIN_FILENO);
  dup2(t.slave, STDOUT_FILENO);
  // The status is the exit frame's as it stands (any u32), or 0 or 1.
  (void)raw_client_run_fd_opts(client, "fuzz", (mode & 1) != 0, (mode & 2) ? 30 : 0);
  dup2(t.saved_in, STDIN_FILENO);
  dup2(t.saved_out, STDOUT_FILENO);
  close(daemon);
  return 0;
}
