// Guarded<T>: a value and the mutex that guards it, in one object.
//
// Every access goes through the lock: With runs a function on the value
// under it, Update does the same and then wakes every waiter, and the
// waits block until a predicate on the value holds, a deadline passes or a
// context ends. A changing value without Update wakes nobody, so code that
// others wait on changes it with Update.
//
//   base::Guarded<std::optional<base::Error>> first;
//   first.Update([&](auto& e) { if (!e) e = err; });
//   first.Wait(ctx, [](const auto& e) { return e.has_value(); });
#pragma once

#include <condition_variable>
#include <mutex>
#include <type_traits>
#include <utility>

#include "base/context.h"

namespace base {

template <typename T>
class Guarded {
 public:
  template <typename... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // With runs fn(value) under the lock and returns what fn returns. fn must
  // not call back into this object.
  template <typename F>
  decltype(auto) With(F&& fn) {
    std::lock_guard<std::mutex> l(mu_);
    return std::forward<F>(fn)(value_);
  }
  template <typename F>
  decltype(auto) With(F&& fn) const {
    std::lock_guard<std::mutex> l(mu_);
    return std::forward<F>(fn)(std::as_const(value_));
  }

  // Update is With, and then wakes every waiter.
  template <typename F>
  decltype(auto) Update(F&& fn) {
    std::lock_guard<std::mutex> l(mu_);
    if constexpr (std::is_void_v<decltype(std::forward<F>(fn)(value_))>) {
      std::forward<F>(fn)(value_);
      cv_.notify_all();
    } else {
      decltype(auto) r = std::forward<F>(fn)(value_);
      cv_.notify_all();
      return r;
    }
  }

  // WaitUntil blocks until pred(value) holds or the deadline passes; true
  // when pred holds. pred runs under the lock.
  template <typename P>
  bool WaitUntil(TimePoint deadline, P pred) const {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_until(l, deadline, [&] { return pred(std::as_const(value_)); });
  }
  template <typename P>
  bool WaitFor(Duration d, P pred) const {
    return WaitUntil(Clock::now() + d, std::move(pred));
  }

  // Wait blocks until pred(value) holds or ctx ends (its deadline
  // included); true when pred holds, which wins over an ended ctx.
  template <typename P>
  bool Wait(const Context& ctx, P pred) const {
    Context::Registration wake = ctx.OnDone([this] {
      std::lock_guard<std::mutex> l(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return pred(std::as_const(value_)) || ctx.Done(); });
    return pred(std::as_const(value_));
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  T value_;
};

}  // namespace base
