// Threads owned and joined by whoever starts them.
#pragma once

#include <functional>
#include <thread>

#include "base/error.h"

namespace base {

class Thread {
 public:
  Thread() = default;
  Thread(Thread&&) noexcept = default;
  // Joins the thread held before. Destroying or assigning to a Thread on the
  // very thread it holds is our bug (a thread cannot join itself): it aborts
  // with a message saying so.
  Thread& operator=(Thread&& other) noexcept {
    CheckNotSelf();
    Join();
    t_ = std::move(other.t_);
    return *this;
  }
  ~Thread() {
    CheckNotSelf();
    Join();
  }

  // Starts fn on a new thread; fails when the system refuses a thread.
  static Result<Thread> Start(std::function<void()> fn);

  bool Joinable() const { return t_.joinable(); }
  // Waits for the thread to end; does nothing when called on that thread.
  void Join() {
    if (t_.joinable() && t_.get_id() != std::this_thread::get_id()) t_.join();
  }

 private:
  void CheckNotSelf() const {
    if (t_.joinable() && t_.get_id() == std::this_thread::get_id()) {
      Panic(__FILE__, __LINE__, "base::Thread destroyed or assigned to on its own thread");
    }
  }

  std::thread t_;
};

}  // namespace base
