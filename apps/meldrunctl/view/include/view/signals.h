// SignalQueue: the signals that end an interactive screen, delivered to a
// descriptor instead of ending the process.
#pragma once

#include <csignal>

#include "base/error.h"

namespace view {

class SignalQueue {
 public:
  // Install catches SIGINT, SIGTERM and SIGHUP (a closed terminal) for the
  // life of the queue and ignores SIGPIPE, so a closed output is a failed
  // write rather than a sudden end. The signals are unblocked in the
  // calling thread. At most one queue exists at a time ("signal queue
  // already installed" otherwise). The destructor puts back the previous
  // handlers and signal mask.
  static base::Result<SignalQueue> Install();

  SignalQueue(SignalQueue&& other) noexcept;
  SignalQueue& operator=(SignalQueue&&) = delete;
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;
  ~SignalQueue();

  // The read end: readable once a signal has arrived. Each caught signal
  // is one byte holding its number.
  int fd() const { return read_fd_; }
  // Readable once the terminal's size has changed (SIGWINCH, also caught
  // for the life of the queue); one byte per signal, a full pipe drops
  // further ones.
  int resize_fd() const { return resize_read_fd_; }

 private:
  SignalQueue() = default;
  void Release();

  bool owner_ = false;
  int read_fd_ = -1;
  int write_fd_ = -1;
  int resize_read_fd_ = -1;
  int resize_write_fd_ = -1;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  struct sigaction old_hup_ {};
  struct sigaction old_winch_ {};
  struct sigaction old_pipe_ {};
  sigset_t old_mask_{};
};

}  // namespace view
