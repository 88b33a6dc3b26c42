// The one place that knows how this system wakes a poll() loop.
#include "base/wakeup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#if defined(__linux__)
#include <sys/eventfd.h>
#define BASE_HAVE_EVENTFD 1
#endif

namespace base {

Result<Wakeup> Wakeup::Open() {
  Wakeup w;
#if defined(BASE_HAVE_EVENTFD)
  // Non-blocking mode lets Drain return at once when the counter is zero.
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return SysError("wake-up descriptor", errno);
  // One descriptor serves both ends here, which is why Reset compares the two before closing.
  w.r_ = w.w_ = fd;
#else
  int fds[2];
  if (pipe(fds) != 0) return SysError("wake-up pipe", errno);
  for (int fd : fds) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    // The existing flags are read first so that adding O_NONBLOCK does not clear them.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  w.r_ = fds[0];
  w.w_ = fds[1];
#endif
  return w;
}

Wakeup::Wakeup(Wakeup&& o) noexcept : r_(std::exchange(o.r_, -1)), w_(std::exchange(o.w_, -1)) {}

Wakeup& Wakeup::operator=(Wakeup&& o) noexcept {
  // Without this check a self-move would close the descriptors and lose them.
  if (this != &o) {
    Reset();
    r_ = std::exchange(o.r_, -1);
    w_ = std::exchange(o.w_, -1);
  }
  return *this;
}

Wakeup::~Wakeup() {
  Reset();
}

void Wakeup::Reset() {
  if (w_ >= 0 && w_ != r_) close(w_);
  if (r_ >= 0) close(r_);
  r_ = w_ = -1;
}

void Wakeup::Signal() const {
  if (w_ < 0) return;
#if defined(BASE_HAVE_EVENTFD)
  uint64_t one = 1;
  ssize_t n = write(w_, &one, sizeof one);
#else
  char one = 1;
  ssize_t n = write(w_, &one, 1);  // a full pipe is already readable
#endif
  (void)n;
}

void Wakeup::Drain() const {
  if (r_ < 0) return;
#if defined(BASE_HAVE_EVENTFD)
  uint64_t v;
  ssize_t n = read(r_, &v, sizeof v);  // resets the counter
  (void)n;
#else
  char buf[64];
  // Reads until the pipe is empty; the non-blocking read end then returns -1 and ends the loop.
  while (read(r_, buf, sizeof buf) > 0) {
  }
#endif
}

}  // namespace base
