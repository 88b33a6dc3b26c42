// Cancellation contexts.
//
// A Context carries a cancel signal and an optional deadline. A derived
// context ends no later than its parent. Err() reports Canceled or
// DeadlineExceeded once it has ended. Blocking code registers a callback
// that interrupts it; once the registration is reset (or destroyed) the
// callback is not running and never will run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace base {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::nanoseconds;

namespace internal {
struct ContextState;
}

class Context {
 public:
  // The background context: never ends.
  Context();

  static Context Background() { return Context(); }
  // A child that ends when Cancel() is called on it or when the parent ends.
  static Context WithCancel(const Context& parent);
  // A child that also ends at the deadline (or the parent's, if earlier).
  static Context WithDeadline(const Context& parent, TimePoint deadline);
  static Context WithTimeout(const Context& parent, Duration timeout);

  // Ends this context (and every context derived from it) with Canceled.
  // No effect on an ended context or on the background context.
  void Cancel() const;

  bool Done() const;
  // Canceled or DeadlineExceeded once ended; nullopt while running.
  std::optional<Error> Err() const;
  std::optional<TimePoint> Deadline() const;

  // Blocks until the context ends or until `until`; true when it has ended.
  bool WaitUntil(TimePoint until) const;
  bool WaitFor(Duration d) const { return WaitUntil(Clock::now() + d); }
  void Wait() const;

  // A callback registration. Reset() (also run by the destructor) removes
  // the callback; when it returns the callback is not running (unless Reset
  // is called from inside the callback itself) and never will.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { Reset(); }
    void Reset();

   private:
    friend class Context;
    std::shared_ptr<internal::ContextState> state_;
    uint64_t id_ = 0;
  };

  // Runs fn once when the context ends, on the thread that ends it. If the
  // context has already ended, fn runs at once on this thread.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // A descriptor that becomes readable when the context ends, for poll()
  // loops. Owned by the context; valid while any copy of it lives.
  // Returns -1 for the background context (it never ends). Fails when the
  // system has no descriptor to spare (EMFILE, ENFILE).
  Result<int> WakeFd() const;

 private:
  explicit Context(std::shared_ptr<internal::ContextState> s) : state_(std::move(s)) {}
  static Registration LinkToParent(const Context& parent,
                                   const std::shared_ptr<internal::ContextState>& child);
  std::shared_ptr<internal::ContextState> state_;  // null for background
};

// CauseOf is what to report for err, the failure of a step that blocked
// under ctx. Code that waits under a context closes what it waits on when
// the context ends, so once ctx has ended the step failed because of that:
// the result is ctx's error (Canceled or DeadlineExceeded), unless err is
// already one of those two. While ctx runs, err.
Error CauseOf(const Context& ctx, const Error& err);

// Sleeps for d unless ctx ends first; returns ctx's error in that case.
Status SleepFor(const Context& ctx, Duration d);

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread
// started after it) and starts the signal thread. Call at the top of main,
// before any other thread exists. Idempotent.
void InstallSignalHandling();
// The root context of commands that run until interrupted: it ends with
// Canceled on the first SIGINT or SIGTERM; a second signal ends the process
// with the signal's default action. Requires InstallSignalHandling().
Context SignalContext();

}  // namespace base
