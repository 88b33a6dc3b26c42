#include "base/context.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread.h"
#include "base/wakeup.h"

namespace base {
namespace internal {

void DeadlineTimerRemove(TimePoint when, uint64_t key);

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::optional<TimePoint> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t running_id = 0;
  std::thread::id running_thread;
  // Our registration with the parent, dropped once we end.
  Context::Registration parent_reg;
  Wakeup wake;  // made by the first WakeFd
  // Our entry in the deadline timer (0: none), taken out once we end so
  // that an ended context costs the timer nothing until its deadline.
  uint64_t timer_key = 0;

  ~ContextState();

  void End(const Error& e);
};

void ContextState::End(const Error& e) {
  std::unique_lock<std::mutex> lock(mu);
  if (done) return;
  done = true;
  err = e;
  wake.Signal();
  cv.notify_all();
  while (!callbacks.empty()) {
    auto it = callbacks.begin();
    uint64_t id = it->first;
    std::function<void()> fn = std::move(it->second);
    callbacks.erase(it);
    running_id = id;
    running_thread = std::this_thread::get_id();
    lock.unlock();
    fn();
    lock.lock();
    running_id = 0;
    cv.notify_all();
  }
  Context::Registration reg = std::move(parent_reg);
  uint64_t key = std::exchange(timer_key, 0);
  lock.unlock();
  reg.Reset();
  if (key != 0) DeadlineTimerRemove(*deadline, key);
}

// One process-wide timer thread ends contexts at their deadlines. Entries
// are keyed by deadline and a sequence number so that a context that ends
// (or dies) early takes its entry out at once: a weak pointer left behind
// would keep the state's whole allocation alive until the deadline.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: the thread outlives main
    return *t;
  }
  // Returns the entry's key for Remove.
  uint64_t Add(TimePoint when, std::weak_ptr<ContextState> s) {
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t key = next_key_++;
    bool first = entries_.empty() || when < entries_.begin()->first.first;
    entries_.emplace(std::make_pair(when, key), std::move(s));
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    if (first) cv_.notify_one();
    return key;
  }
  void Remove(TimePoint when, uint64_t key) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.erase(std::make_pair(when, key));
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      TimePoint when = entries_.begin()->first.first;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<ContextState> w = std::move(entries_.begin()->second);
      entries_.erase(entries_.begin());
      lock.unlock();
      if (auto s = w.lock()) s->End(DeadlineExceeded());
      w.reset();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<TimePoint, uint64_t>, std::weak_ptr<ContextState>> entries_;
  uint64_t next_key_ = 1;
  bool started_ = false;
};

void DeadlineTimerRemove(TimePoint when, uint64_t key) {
  DeadlineTimer::Get().Remove(when, key);
}

ContextState::~ContextState() {
  // A context dropped by every holder before its deadline.
  if (timer_key != 0) DeadlineTimerRemove(*deadline, timer_key);
}

}  // namespace internal

using internal::ContextState;

Context::Context() = default;

Context Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  s->deadline = parent.Deadline();
  Context c(s);
  Registration reg = LinkToParent(parent, s);
  std::lock_guard<std::mutex> lock(s->mu);
  if (!s->done) s->parent_reg = std::move(reg);
  return c;
}

Context Context::WithDeadline(const Context& parent, TimePoint deadline) {
  auto pd = parent.Deadline();
  if (pd && *pd <= deadline) return WithCancel(parent);
  auto s = std::make_shared<ContextState>();
  s->deadline = deadline;
  Context c(s);
  Registration reg = LinkToParent(parent, s);
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (!s->done) s->parent_reg = std::move(reg);
  }
  if (Clock::now() >= deadline) {
    s->End(DeadlineExceeded());
  } else {
    // Under the state's lock, so that End either sees the key and takes
    // the entry out, or ran before and no entry is made.
    std::lock_guard<std::mutex> lock(s->mu);
    if (!s->done) s->timer_key = internal::DeadlineTimer::Get().Add(deadline, s);
  }
  return c;
}

Context Context::WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context::Registration Context::LinkToParent(const Context& parent,
                                            const std::shared_ptr<ContextState>& child) {
  std::weak_ptr<ContextState> w = child;
  std::weak_ptr<ContextState> pw = parent.state_;
  return parent.OnDone([w, pw] {
    auto s = w.lock();
    auto p = pw.lock();
    if (!s || !p) return;
    std::optional<Error> e;
    {
      std::lock_guard<std::mutex> lock(p->mu);
      e = p->err;
    }
    s->End(e ? *e : Canceled());
  });
}

void Context::Cancel() const {
  if (state_) state_->End(Canceled());
}

bool Context::Done() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->done;
}

std::optional<Error> Context::Err() const {
  if (!state_) return std::nullopt;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->err;
}

std::optional<TimePoint> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;  // immutable after construction
}

bool Context::WaitUntil(TimePoint until) const {
  if (!state_) {
    std::this_thread::sleep_until(until);
    return false;
  }
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_until(lock, until, [&] { return state_->done; });
}

void Context::Wait() const {
  if (!state_) {
    for (;;) pause();
  }
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration r;
  if (!state_) return r;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->done) {
      r.state_ = state_;
      r.id_ = state_->next_id++;
      state_->callbacks.emplace(r.id_, std::move(fn));
      return r;
    }
  }
  fn();
  return r;
}

Result<int> Context::WakeFd() const {
  if (!state_) return -1;
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->wake.fd() < 0) {
    auto w = Wakeup::Open();
    if (!w.ok()) return w.error();
    state_->wake = std::move(*w);
    if (state_->done) state_->wake.Signal();
  }
  return state_->wake.fd();
}

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Context::Registration::Reset() {
  if (!state_) return;
  std::shared_ptr<ContextState> s = std::move(state_);
  uint64_t id = id_;
  id_ = 0;
  std::unique_lock<std::mutex> lock(s->mu);
  if (s->callbacks.erase(id) > 0) return;
  // Already taken: wait until it has finished, unless we are inside it.
  if (s->running_id == id && s->running_thread == std::this_thread::get_id()) return;
  s->cv.wait(lock, [&] { return s->running_id != id; });
}

Error CauseOf(const Context& ctx, const Error& err) {
  if (err.Is(ErrorKind::kCanceled) || err.Is(ErrorKind::kDeadlineExceeded)) return err;
  if (auto ce = ctx.Err()) return *ce;
  return err;
}

Status SleepFor(const Context& ctx, Duration d) {
  if (ctx.WaitFor(d)) return *ctx.Err();
  return Ok();
}

// Signal handling: SIGINT and SIGTERM are blocked everywhere and taken by
// one thread with sigwait, which cancels the root signal context.
namespace {
std::once_flag g_signal_once;
Context* g_signal_ctx = nullptr;

void SignalLoop(sigset_t set) {
  int count = 0;
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (++count == 1) {
      g_signal_ctx->Cancel();
      continue;
    }
    // A second signal: the user insists. Default action, now.
    signal(sig, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
  }
}
}  // namespace

void InstallSignalHandling() {
  std::call_once(g_signal_once, [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    g_signal_ctx = new Context(Context::WithCancel(Context::Background()));
    std::thread(SignalLoop, set).detach();
  });
}

Context SignalContext() {
  if (g_signal_ctx == nullptr)
    Panic(__FILE__, __LINE__, "SignalContext before InstallSignalHandling");
  return *g_signal_ctx;
}

Result<Thread> Thread::Start(std::function<void()> fn) {
  Thread t;
  try {
    t.t_ = std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    return Error(std::string("start thread: ") + e.what());
  }
  return t;
}

}  // namespace base
