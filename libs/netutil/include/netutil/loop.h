// One thread serving many connections: an event loop over poll(2) and the
// readiness callbacks of streams (EventLoop), the splice of local sockets
// and streams on it (SpliceLoop), and the adapter that lets a stream
// without the event-loop calls take part (MakePollable).
#pragma once

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread.h"
#include "base/wakeup.h"
#include "mux/stream.h"

namespace netutil {

// EventLoop is one thread that waits in poll(2) on the descriptors it
// watches and on a wake-up descriptor, and runs on that thread the
// functions posted to it, the watchers of ready descriptors and the
// handlers of notified ids (what a stream's readiness callback sends).
class EventLoop {
 public:
  // Starts the thread. Fails when no thread or wake-up descriptor can be
  // had.
  static base::Result<std::unique_ptr<EventLoop>> Start();
  // Stop.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs fn on the loop's thread soon; functions run in the order posted.
  // After Stop nothing more runs (fn is dropped). Any thread.
  void Post(std::function<void()> fn);
  // Runs the handler registered for id soon (several notifications of an
  // id before it runs run it once). Any thread, and quick: this is what a
  // stream's readiness callback calls.
  void Notify(uint64_t id);
  // A new id for OnNotify, unique for the loop's life. Any thread.
  uint64_t NewId() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

  // Loop thread only. Watches fd for events (POLLIN, POLLOUT; 0 polls
  // nothing for now); fn gets the events that came (POLLHUP and POLLERR
  // among them). Watching a watched fd replaces its watcher.
  void Watch(int fd, short events, std::function<void(short)> fn);
  void SetEvents(int fd, short events);
  void Unwatch(int fd);
  // Loop thread only. Registers (empty fn: removes) id's handler.
  void OnNotify(uint64_t id, std::function<void()> fn);

  // Ends the thread after what runs now and joins it. Idempotent; not from
  // the loop's thread.
  void Stop();

 private:
  EventLoop() = default;
  void run();

  base::Wakeup wake_;
  base::Thread thread_;
  std::atomic<uint64_t> next_id_{1};

  std::mutex mu_;  // guards the three below
  std::vector<std::function<void()>> posted_;
  std::unordered_set<uint64_t> notified_;
  bool stop_ = false;

  // The loop thread's own.
  struct watch {
    short events;
    std::function<void(short)> fn;
  };
  std::unordered_map<int, watch> watches_;
  std::unordered_map<uint64_t, std::function<void()>> handlers_;
};

// The bytes a direction of a SpliceLoop pair holds at most: what one read
// of the source brings, kept while the destination cannot take it.
inline constexpr size_t kSpliceBuffer = 64 * 1024;

// SpliceLoop joins local sockets to streams as Splice does, on one loop
// thread for all of them: each direction copies until its source ends or a
// read or write fails, then ends the destination's sending direction
// (shutdown(SHUT_WR) for the socket, CloseWrite for a stream that has it,
// else Close); when both directions have ended the socket and the stream
// are closed. Errors are not reported. A direction holds at most
// kSpliceBuffer bytes (or the size asked for) that the destination has not
// taken yet, and reads nothing more until it has; an idle pair holds none.
//
// A stream that cannot be polled is served through MakePollable (threads
// of its own).
class SpliceLoop {
 public:
  static base::Result<std::unique_ptr<SpliceLoop>> Start(size_t buffer = kSpliceBuffer);
  // CloseAll, then the loop's thread ends.
  ~SpliceLoop();

  // Takes a connected socket (made non-blocking here) and a stream and
  // splices them. After CloseAll both are closed at once. Any thread.
  void Add(int fd, mux::StreamPtr s);
  // Closes every pair now, and every later one as it comes. Any thread;
  // returns once they are closed.
  void CloseAll();
  // Pairs being served (added and not yet closed).
  size_t Count() const { return count_.load(); }
  // Waits until a pair ends or d passes.
  void WaitEnd(base::Duration d);
  // The bytes all pairs hold now (for tests): taken on the loop's thread,
  // where fn also runs, so nothing moves between the two.
  size_t Held(const std::function<void()>& fn = nullptr);

 private:
  struct pair;
  explicit SpliceLoop(size_t buffer) : buffer_(buffer) {}
  void add(const std::shared_ptr<pair>& p);
  void pump(pair& p);
  void finish(pair& p);
  void updateEvents(pair& p);
  // Destroys adapted streams on a thread of their own (started when first
  // needed), as their destructors wait for their threads.
  void bury(mux::StreamPtr s);
  void dig();

  const size_t buffer_;
  std::unique_ptr<EventLoop> loop_;
  std::vector<uint8_t> scratch_;                               // the loop thread's read buffer
  std::unordered_map<uint64_t, std::shared_ptr<pair>> pairs_;  // loop thread
  bool closed_ = false;                                        // loop thread
  std::atomic<size_t> count_{0};
  std::mutex end_mu_;
  std::condition_variable end_cv_;
  uint64_t ended_ = 0;  // guarded by end_mu_
  std::mutex grave_mu_;
  std::condition_variable grave_cv_;
  std::vector<mux::StreamPtr> grave_;  // guarded by grave_mu_
  bool grave_stop_ = false;            // guarded by grave_mu_
  base::Thread gravedigger_;           // started under grave_mu_
};

// MakePollable returns s itself when it CanPoll, else s behind an adapter
// that can: a thread of its own reads s into a buffer of `buffer` bytes and
// another writes to s what the buffer for writing holds (as much again), so
// TryRead and TryWrite never wait. CloseWrite and Close are carried out by
// the writing thread after what was written before them; the adapter's
// destructor closes s and joins both threads. Blocking Read and Write work
// too (deadlines do not apply to them); SetReadDeadline and
// SetWriteDeadline go to s itself. Fails only when a thread cannot start
// (s is then closed).
base::Result<mux::StreamPtr> MakePollable(mux::StreamPtr s, size_t buffer = kSpliceBuffer);

}  // namespace netutil
