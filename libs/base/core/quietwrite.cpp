#include "base/quietwrite.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

// macOS raises SIGPIPE on the process and lets a descriptor opt out;
// elsewhere (Linux, the BSDs) it is raised on the writing thread.
#if defined(F_SETNOSIGPIPE) && defined(SO_NOSIGPIPE)
#define BASE_NOSIGPIPE_PER_DESCRIPTOR 1
#endif

namespace base {

namespace {

bool isSocket(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

#if !defined(BASE_NOSIGPIPE_PER_DESCRIPTOR)
// Blocks SIGPIPE in this thread for one write and takes a SIGPIPE that the
// write raised before the mask is restored.
class threadPipeGuard {
 public:
  threadPipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~threadPipeGuard() {
    if (epipe_) {
      // Pending on this thread now; sigwait returns at once.
      sigset_t pending;
      int sig = 0;
      if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) sigwait(&pipe_, &sig);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void sawEPIPE() { epipe_ = true; }

 private:
  sigset_t pipe_, old_;
  bool epipe_ = false;
};
#endif

}  // namespace

QuietWriter::QuietWriter(int fd) : fd_(fd), socket_(isSocket(fd)) {
#if defined(BASE_NOSIGPIPE_PER_DESCRIPTOR)
  if (socket_) {
    int v = 0;
    socklen_t len = sizeof v;
    if (getsockopt(fd_, SOL_SOCKET, SO_NOSIGPIPE, &v, &len) == 0 && v == 0) {
      int one = 1;
      if (setsockopt(fd_, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) == 0) restore_ = 0;
    }
  } else {
    int v = fcntl(fd_, F_GETNOSIGPIPE);
    if (v == 0 && fcntl(fd_, F_SETNOSIGPIPE, 1) == 0) restore_ = 0;
  }
#endif
}

QuietWriter::~QuietWriter() {
#if defined(BASE_NOSIGPIPE_PER_DESCRIPTOR)
  if (restore_ < 0) return;
  int saved = errno;
  if (socket_) {
    int v = restore_;
    setsockopt(fd_, SOL_SOCKET, SO_NOSIGPIPE, &v, sizeof v);
  } else {
    fcntl(fd_, F_SETNOSIGPIPE, restore_);
  }
  errno = saved;
#endif
}

ssize_t QuietWriter::Write(const void* data, size_t len) const {
  if (socket_) {
#if defined(MSG_NOSIGNAL)
    return send(fd_, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
#elif defined(BASE_NOSIGPIPE_PER_DESCRIPTOR)
    return send(fd_, data, len, MSG_DONTWAIT);
#else
    threadPipeGuard guard;
    ssize_t n = send(fd_, data, len, MSG_DONTWAIT);
    int err = errno;
    if (n < 0 && err == EPIPE) guard.sawEPIPE();
    errno = err;
    return n;
#endif
  }
#if defined(BASE_NOSIGPIPE_PER_DESCRIPTOR)
  return write(fd_, data, len);
#else
  ssize_t n;
  int err;
  {
    threadPipeGuard guard;
    n = write(fd_, data, len);
    err = errno;
    if (n < 0 && err == EPIPE) guard.sawEPIPE();
  }
  errno = err;  // the guard's own calls may change errno
  return n;
#endif
}

int Poll(pollfd* fds, nfds_t n, int timeout_ms) {
  int rc = poll(fds, n, timeout_ms);
  if (rc <= 0) return rc;
  bool refused = false;
  for (nfds_t i = 0; i < n; i++) {
    if (fds[i].fd < 0 || (fds[i].revents & POLLNVAL) == 0) continue;
    if (fcntl(fds[i].fd, F_GETFD) == -1) return rc;  // really closed: poll's answer stands
    if (fds[i].fd >= FD_SETSIZE) return rc;          // beyond select's reach
    refused = true;
  }
  if (!refused) return rc;
  // An open descriptor that poll() cannot watch: the whole wait again,
  // with select(). (poll() answered at once, so hardly any time has gone.)
  fd_set rd, wr;
  FD_ZERO(&rd);
  FD_ZERO(&wr);
  int top = -1;
  for (nfds_t i = 0; i < n; i++) {
    int fd = fds[i].fd;
    if (fd < 0) continue;
    if (fd >= FD_SETSIZE) return rc;
    if (fds[i].events & POLLIN) FD_SET(fd, &rd);
    if (fds[i].events & POLLOUT) FD_SET(fd, &wr);
    if (fd > top) top = fd;
  }
  timeval tv{}, *tvp = nullptr;
  if (timeout_ms >= 0) {
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = static_cast<decltype(tv.tv_usec)>((timeout_ms % 1000) * 1000);
    tvp = &tv;
  }
  int got = select(top + 1, &rd, &wr, nullptr, tvp);
  if (got < 0) return got;
  int ready = 0;
  for (nfds_t i = 0; i < n; i++) {
    int fd = fds[i].fd;
    fds[i].revents = 0;
    if (fd < 0) continue;
    if (FD_ISSET(fd, &rd)) fds[i].revents |= POLLIN;
    if (FD_ISSET(fd, &wr)) fds[i].revents |= POLLOUT;
    if (fds[i].revents != 0) ready++;
  }
  return ready;
}

}  // namespace base
