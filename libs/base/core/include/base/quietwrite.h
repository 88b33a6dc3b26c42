// Writes that report a reader that has gone away as EPIPE instead of
// raising SIGPIPE, and waits on descriptors that the system's poll()
// cannot watch. The one place that knows how each system behaves there;
// the process's signal dispositions are left alone.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>

namespace base {

// QuietWriter writes to one descriptor (pipe, socket, terminal or file) so
// that a write finding no reader fails with EPIPE and never raises SIGPIPE.
//
// Linux raises that signal on the writing thread: it is blocked around the
// write, and one the write raised is taken before the mask is restored.
// macOS raises it on the process, where any thread may take it: there the
// descriptor itself is told not to raise it (F_SETNOSIGPIPE, for a socket
// SO_NOSIGPIPE) until the QuietWriter is destroyed, which restores the
// descriptor's previous setting. Write is for one thread at a time.
class QuietWriter {
 public:
  explicit QuietWriter(int fd);
  ~QuietWriter();
  QuietWriter(const QuietWriter&) = delete;
  QuietWriter& operator=(const QuietWriter&) = delete;

  int fd() const { return fd_; }
  bool is_socket() const { return socket_; }
  // One write(2); for a socket one send(2) that does not wait (EAGAIN when
  // the socket is full). Returns what the call returned, errno as it left
  // it.
  ssize_t Write(const void* data, size_t len) const;

 private:
  const int fd_;
  const bool socket_;
  [[maybe_unused]] int restore_ = -1;  // the descriptor's own setting to put back, or -1
};

// Poll is poll(2) for descriptors of every kind: where the system's poll()
// rejects an open descriptor with POLLNVAL (macOS does for some devices,
// /dev/tty among them), the wait is made with select() instead. Returns as
// poll() does.
int Poll(pollfd* fds, nfds_t n, int timeout_ms);

}  // namespace base
