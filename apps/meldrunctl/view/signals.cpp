/*
 * Turns signals into bytes on two pipes, so that an ordinary loop can react to them outside the
 * handler. Install makes the pipes, publishes their write ends in the globals and only then sets
 * the handlers; Release undoes this in an order that never leaves a handler with a closed
 * descriptor. The globals allow one installed queue at a time, and owner_ marks the object that
 * must release it.
 */
#include "view/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace view {

namespace {

// The write end of the installed queue, or -1. Set before the handlers go
// in and cleared after they are gone.
volatile std::sig_atomic_t g_signal_write_fd = -1;
volatile std::sig_atomic_t g_resize_write_fd = -1;

// Only writes one byte: everything else happens in the loop that reads it.
extern "C" void OnSignal(int sig) {
  // The handler can run between a failed call and the code that reads its errno, and write may
  // change errno.
  const int saved = errno;
  // Resizes have their own pipe, so a burst of them cannot fill the one that carries SIGINT,
  // SIGTERM and SIGHUP.
  const int fd = sig == SIGWINCH ? g_resize_write_fd : g_signal_write_fd;
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(sig);
    // A full pipe already holds a signal the loop has not read; one is
    // enough to end it.
    [[maybe_unused]] ssize_t n = write(fd, &b, 1);
  }
  errno = saved;
}

// O_NONBLOCK keeps the handler's write from blocking on a full pipe; FD_CLOEXEC keeps the pipes
// out of programs started with exec.
bool SetFlags(int fd) {
  const int fl = fcntl(fd, F_GETFL);
  const int fd_fl = fcntl(fd, F_GETFD);
  return fl != -1 && fd_fl != -1 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) != -1 &&
         fcntl(fd, F_SETFD, fd_fl | FD_CLOEXEC) != -1;
}

}  // namespace

base::Result<SignalQueue> SignalQueue::Install() {
  if (g_signal_write_fd != -1) return base::Errorf("signal queue already installed");
  int fds[2];
  if (pipe(fds) != 0) return base::SysError("signal queue: pipe", errno);
  // Not an owner until both pipes are ready, so the error returns below close descriptors by hand
  // and the destructor does nothing.
  SignalQueue q;
  q.read_fd_ = fds[0];
  q.write_fd_ = fds[1];
  if (!SetFlags(fds[0]) || !SetFlags(fds[1])) {
    const int err = errno;
    close(fds[0]);
    close(fds[1]);
    q.read_fd_ = q.write_fd_ = -1;
    return base::SysError("signal queue: fcntl", err);
  }
  int rfds[2] = {-1, -1};
  if (pipe(rfds) != 0 || !SetFlags(rfds[0]) || !SetFlags(rfds[1])) {
    const int err = errno;
    close(fds[0]);
    close(fds[1]);
    if (rfds[0] >= 0) close(rfds[0]);
    if (rfds[1] >= 0) close(rfds[1]);
    q.read_fd_ = q.write_fd_ = -1;
    return base::SysError("signal queue: pipe", err);
  }
  q.resize_read_fd_ = rfds[0];
  q.resize_write_fd_ = rfds[1];
  q.owner_ = true;
  g_signal_write_fd = q.write_fd_;
  g_resize_write_fd = q.resize_write_fd_;

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &q.old_int_);
  sigaction(SIGTERM, &sa, &q.old_term_);
  sigaction(SIGHUP, &sa, &q.old_hup_);
  sigaction(SIGWINCH, &sa, &q.old_winch_);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGPIPE, &ign, &q.old_pipe_);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGWINCH);
  // Unblocked last: a signal already pending is delivered now and finds its handler and pipe
  // ready. This changes the calling thread's mask only, so Release has to run on the same thread
  // to restore it.
  pthread_sigmask(SIG_UNBLOCK, &set, &q.old_mask_);
  return q;
}

// The source gives up ownership, so its destructor does nothing. The globals hold descriptor
// numbers, not object addresses, and stay valid.
SignalQueue::SignalQueue(SignalQueue&& other) noexcept
    : owner_(std::exchange(other.owner_, false)),
      read_fd_(std::exchange(other.read_fd_, -1)),
      write_fd_(std::exchange(other.write_fd_, -1)),
      resize_read_fd_(std::exchange(other.resize_read_fd_, -1)),
      resize_write_fd_(std::exchange(other.resize_write_fd_, -1)),
      old_int_(other.old_int_),
      old_term_(other.old_term_),
      old_hup_(other.old_hup_),
      old_winch_(other.old_winch_),
      old_pipe_(other.old_pipe_),
      old_mask_(other.old_mask_) {}

SignalQueue::~SignalQueue() { Release(); }

void SignalQueue::Release() {
  if (!owner_) return;
  owner_ = false;
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  sigaction(SIGINT, &old_int_, nullptr);
  sigaction(SIGTERM, &old_term_, nullptr);
  sigaction(SIGHUP, &old_hup_, nullptr);
  sigaction(SIGWINCH, &old_winch_, nullptr);
  sigaction(SIGPIPE, &old_pipe_, nullptr);
  // Cleared after the handlers are gone and before the descriptors close; -1 also lets Install
  // succeed again.
  g_signal_write_fd = -1;
  g_resize_write_fd = -1;
  close(read_fd_);
  close(write_fd_);
  close(resize_read_fd_);
  close(resize_write_fd_);
  read_fd_ = write_fd_ = resize_read_fd_ = resize_write_fd_ = -1;
}

}  // namespace view
