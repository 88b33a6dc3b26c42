// Wakeup: a descriptor that a poll() loop watches to be woken from another
// thread. An eventfd where the system has one (one descriptor), otherwise a
// non-blocking pipe (two).
#pragma once

#include "base/error.h"

namespace base {

class Wakeup {
 public:
  // Fails (with the system's errno, EMFILE when descriptors run out)
  // instead of aborting: running out is the environment's doing.
  static Result<Wakeup> Open();

  Wakeup() = default;  // no descriptor: fd() is -1, Signal and Drain do nothing
  Wakeup(Wakeup&& o) noexcept;
  Wakeup& operator=(Wakeup&& o) noexcept;
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  ~Wakeup();

  // The descriptor to poll for POLLIN.
  int fd() const { return r_; }
  // Makes fd() readable until the next Drain. Safe from any thread and
  // from a signal handler.
  void Signal() const;
  // Makes fd() unreadable again (takes every pending Signal).
  void Drain() const;

 private:
  void Reset();
  int r_ = -1;
  int w_ = -1;  // the pipe's write end; equal to r_ for an eventfd
};

}  // namespace base
