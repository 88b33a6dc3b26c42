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
  Thread& operator=(Thread&& other) noexcept {
    Join();
    t_ = std::move(other.t_);
    return *this;
  }
  ~Thread() { Join(); }

  // Starts fn on a new thread; fails when the system refuses a thread.
  static Result<Thread> Start(std::function<void()> fn);

  bool Joinable() const { return t_.joinable(); }
  void Join() {
    if (t_.joinable() && t_.get_id() != std::this_thread::get_id()) t_.join();
  }

 private:
  std::thread t_;
};

}  // namespace base
