// The yamux session: the thread-free core (yamux_core) driven by one I/O
// thread per session. The thread waits in the connection's poll with the
// session's wake-up descriptor, feeds what arrives to the core, runs its
// timers, finishes sends the socket could not take at once, and wakes the
// streams the core's events name. Streams call the core under the
// session's lock and wait on their own condition variables only. A thread
// whose call queued a little (a short message, a window update) sends it
// itself when nobody else is sending, as far as the socket takes it
// without waiting (GnuTLS allows one sender beside the I/O thread's
// receiving): no hand-over to the I/O thread for it. Bulk goes through the
// I/O thread, which seals and sends while the writer goes on.
#include "yamux_session.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/thread.h"
#include "base/wakeup.h"
#include "socket.h"
#include "yamux_core.h"
#include "yamux_frame.h"

namespace mux::yamux {

namespace {

using base::Clock;
using base::Error;
using base::ErrorKind;
using base::TimePoint;

Error SessionShutdown() {
  return Error("yamux: session shutdown", ErrorKind::kClosed);
}

// What a stream's blocked calls wait on, and an event loop's readiness
// callback.
struct Waiters {
  std::condition_variable read_cv, write_cv;
  TimePoint read_deadline{}, write_deadline{};
  // Threads waiting on each (under the session lock): events for a stream
  // nobody waits on wake nobody.
  int readers = 0, writers = 0;
  size_t want = 0;  // the size of the latest read that waits
  // The callback runs with cb_mu held and never under the session lock:
  // whoever removes it waits for a call in progress. polled spares the
  // streams without one the lock.
  std::mutex cb_mu;
  std::function<void()> cb;
  std::atomic<bool> polled{false};
  bool fire_queued = false;  // under the session lock: in the I/O thread's list

  void Fire() {
    if (!polled.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> l(cb_mu);
    if (cb) cb();
  }
};

CoreConfig CoreConfigOf(const Config& c) {
  CoreConfig cc;
  cc.accept_backlog = c.accept_backlog;
  cc.enable_keepalive = c.enable_keepalive;
  cc.keepalive_interval = c.keepalive_interval;
  cc.ping_timeout = c.connection_write_timeout;
  cc.initial_window = c.max_stream_window;
  cc.max_grown_window = std::max(c.max_grown_window, c.max_stream_window);
  cc.grown_window_budget = c.grown_window_budget;
  cc.stream_open_timeout = c.stream_open_timeout;
  cc.stream_close_timeout = c.stream_close_timeout;
  return cc;
}

// Condition variables to notify once the session lock is released.
struct Wakes {
  std::vector<std::shared_ptr<Waiters>> read, write;
  bool accept = false, open = false, all = false;
};

class Driver;

class YamuxStream : public Stream {
 public:
  YamuxStream(std::shared_ptr<Driver> d, uint32_t id, std::shared_ptr<Waiters> w)
      : d_(std::move(d)), id_(id), w_(std::move(w)) {}
  ~YamuxStream() override;
  base::Status Close() override;
  Addr LocalAddr() const override;
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  Addr RemoteAddr() const override;
  base::Status SetReadDeadline(TimePoint t) override;
  base::Status SetWriteDeadline(TimePoint t) override;
  base::Result<size_t> Write(std::span<const uint8_t> data) override;
  // Close already ends only the sending side (FIN); CloseWrite is the
  // same, offered so that callers half-close every stream kind alike.
  bool CanCloseWrite() const override { return true; }
  base::Status CloseWrite() override { return Close(); }
  bool CanPoll() const override { return true; }
  base::Result<size_t> TryRead(std::span<uint8_t> buf) override;
  base::Result<size_t> TryWrite(std::span<const uint8_t> data) override;
  void SetReadyCallback(std::function<void()> fn) override;

 private:
  std::shared_ptr<Driver> d_;
  uint32_t id_;
  std::shared_ptr<Waiters> w_;
};

class Driver : public std::enable_shared_from_this<Driver> {
 public:
  Driver(std::unique_ptr<internal::Conn> conn, const Config& cfg, base::Wakeup wake)
      : conn_(std::move(conn)),
        cfg_(cfg),
        wake_(std::move(wake)),
        local_(conn_->LocalAddr()),
        remote_(conn_->RemoteAddr()),
        try_write_(conn_->CanTryWrite()),
        core_(CoreConfigOf(cfg), Clock::now()) {}

  // Starts the I/O thread; with failed (no wake-up descriptor), or when no
  // thread can be had, the session is over before it starts and every
  // call reports why.
  void Start(const std::optional<Error>& failed) {
    base::Result<base::Thread> t =
        failed ? base::Result<base::Thread>(*failed)
               : base::Thread::Start([self = shared_from_this()] { self->Loop(); });
    if (!t.ok()) {
      std::lock_guard<std::mutex> lock(mu_);
      loop_done_ = true;
      core_.End(t.error());
      conn_->Close();
      return;
    }
    io_ = std::move(*t);
  }

  // Close from the owner: data the streams were told is written still
  // goes out (unless the connection does not take it within the write
  // time-out), then the session ends and the I/O thread is joined. Several
  // threads may close at once: one joins, the others wait for it.
  void CloseAndJoin() {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (!core_.Ended() && sent_frames_ < last_data_frame_) {
        done_cv_.wait_until(lock, Clock::now() + cfg_.connection_write_timeout, [&] {
          return core_.Ended().has_value() || sent_frames_ >= last_data_frame_;
        });
      }
      Wakes w;
      EndLocked(SessionShutdown(), w);
      lock.unlock();
      // The callbacks are the I/O thread's to run as it ends, not the
      // closing thread's.
      Notify(w, false);
    }
    SignalLoop();
    std::lock_guard<std::mutex> lock(join_mu_);
    io_.Join();
  }

  base::Result<StreamPtr> Open(const base::Context& ctx) {
    if (auto e = ctx.Err()) return *e;
    auto reg = ctx.OnDone([this] {
      std::lock_guard<std::mutex> lock(mu_);
      open_cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    while (!core_.CanOpen() && !ctx.Done()) open_cv_.wait(lock);
    if (ctx.Done() && !core_.Ended()) {
      lock.unlock();
      reg.Reset();
      return *ctx.Err();
    }
    auto id = core_.Open(Clock::now());
    if (!id.ok()) return id.error();
    auto w = std::make_shared<Waiters>();
    waiters_[*id] = w;
    uint64_t seq = core_.FramesQueued();
    SendLocked(lock, false);
    // The SYN is on its way before the stream is handed out.
    BASE_RETURN_IF_ERROR(WaitSentLocked(lock, seq));
    lock.unlock();
    reg.Reset();
    return StreamPtr(std::make_unique<YamuxStream>(shared_from_this(), *id, std::move(w)));
  }

  base::Result<StreamPtr> Accept(const base::Context& ctx) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard<std::mutex> lock(mu_);
      accept_cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<uint32_t> id;
    for (;;) {
      if (core_.Ended()) {
        Error e = *core_.Ended();
        lock.unlock();
        reg.Reset();
        return e;
      }
      id = core_.Accept();
      if (id || ctx.Done()) break;
      accept_cv_.wait(lock);
    }
    if (!id) {
      lock.unlock();
      reg.Reset();
      return *ctx.Err();
    }
    auto w = std::make_shared<Waiters>();
    waiters_[*id] = w;
    uint64_t seq = core_.FramesQueued();
    SendLocked(lock, false);
    BASE_RETURN_IF_ERROR(WaitSentLocked(lock, seq));
    lock.unlock();
    reg.Reset();
    return StreamPtr(std::make_unique<YamuxStream>(shared_from_this(), *id, std::move(w)));
  }

  std::vector<Bytes> PeerCertificates() const { return conn_->PeerCertificates(); }
  const Addr& LocalAddr() const { return local_; }
  const Addr& RemoteAddr() const { return remote_; }

  // ---- stream operations ----

  // The bytes are taken from the core under the lock and copied after it
  // is released.
  base::Result<size_t> StreamRead(uint32_t id, Waiters& w, std::span<uint8_t> out) {
    if (out.empty()) return size_t{0};
    std::vector<Piece> pieces;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      uint64_t before = core_.FramesQueued();
      size_t n = core_.ReadPieces(id, out.size(), pieces, Clock::now());
      if (n > 0) {
        if (core_.FramesQueued() != before) SendLocked(lock, false);  // a window update
        lock.unlock();
        size_t off = 0;
        for (const Piece& p : pieces) {
          std::memcpy(out.data() + off, p.data, p.size);
          off += p.size;
        }
        return n;
      }
      if (auto e = core_.ReadBlocked(id)) return *e;
      w.readers++;
      w.want = out.size();
      if (w.read_deadline != TimePoint{}) {
        if (Clock::now() >= w.read_deadline) {
          w.readers--;
          return internal::TimeoutError();
        }
        w.read_cv.wait_until(lock, w.read_deadline);
      } else {
        w.read_cv.wait(lock);
      }
      w.readers--;
    }
  }

  // Queues data frames as the peer's window allows and returns: the frames
  // go out in order, and a connection that fails ends the session, which
  // the stream's next call reports.
  base::Result<size_t> StreamWrite(uint32_t id, Waiters& w, std::span<const uint8_t> data) {
    std::unique_lock<std::mutex> lock(mu_);
    if (w.write_deadline != TimePoint{} && Clock::now() >= w.write_deadline && !data.empty()) {
      return internal::TimeoutError();  // already past: nothing is sent
    }
    size_t written = 0;
    while (written < data.size()) {
      auto n = core_.Write(id, data.subspan(written));
      if (!n.ok()) return n.error();
      if (*n > 0) {
        written += *n;
        last_data_frame_ = core_.FramesQueued();
        SendLocked(lock, false);
        continue;
      }
      if (w.write_deadline != TimePoint{}) {
        if (Clock::now() >= w.write_deadline) {
          // What was queued is on its way: say how much. The deadline has
          // passed, so the caller's next write reports it.
          if (written > 0) return written;
          return internal::TimeoutError();
        }
        w.writers++;
        w.write_cv.wait_until(lock, w.write_deadline);
      } else {
        w.writers++;
        w.write_cv.wait(lock);
      }
      w.writers--;
    }
    return written;
  }

  // TryRead and TryWrite: the core's answer now, without waiting.
  base::Result<size_t> StreamTryRead(uint32_t id, std::span<uint8_t> out) {
    if (out.empty()) return size_t{0};
    std::unique_lock<std::mutex> lock(mu_);
    uint64_t before = core_.FramesQueued();
    size_t n = core_.Read(id, out, Clock::now());
    if (n > 0) {
      if (core_.FramesQueued() != before) SendLocked(lock, false);  // a window update
      return n;
    }
    if (auto e = core_.ReadBlocked(id)) return *e;
    return size_t{0};
  }

  base::Result<size_t> StreamTryWrite(uint32_t id, std::span<const uint8_t> data) {
    std::unique_lock<std::mutex> lock(mu_);
    auto n = core_.Write(id, data);
    if (!n.ok()) return n.error();
    if (*n > 0) {
      last_data_frame_ = core_.FramesQueued();
      SendLocked(lock, false);
    }
    return *n;
  }

  // Installs (or, with an empty fn, removes) the stream's readiness
  // callback. A stream that is ready already gets one call from the I/O
  // thread; once that thread is gone (the session is over), from this one.
  void SetReadyCallback(uint32_t id, const std::shared_ptr<Waiters>& w, std::function<void()> fn) {
    const bool on = static_cast<bool>(fn);
    std::function<void()> old;
    {
      std::lock_guard<std::mutex> l(w->cb_mu);
      old = std::exchange(w->cb, std::move(fn));
      w->polled.store(on, std::memory_order_release);
    }
    old = nullptr;  // its captures go outside the callback lock
    if (!on) return;
    bool now = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      const bool ready =
          core_.Buffered(id) > 0 || core_.ReadBlocked(id).has_value() || core_.SendWindow(id) > 0;
      if (!ready) return;
      if (loop_done_) {
        now = true;
      } else if (!w->fire_queued) {
        w->fire_queued = true;
        fire_soon_.push_back(w);
      }
    }
    if (now) {
      w->Fire();
    } else {
      SignalLoop();
    }
  }

  // wait: until the FIN is on the connection. A stream an event loop
  // serves does not wait: its FIN follows its data all the same.
  base::Status StreamClose(uint32_t id, bool wait = true) {
    std::unique_lock<std::mutex> lock(mu_);
    uint64_t before = core_.FramesQueued();
    core_.CloseStream(id, Clock::now());
    uint64_t fin = core_.FramesQueued();
    if (fin == before) return base::Ok();
    SendLocked(lock, false);
    // Everything the stream wrote goes out before its FIN.
    if (wait) (void)WaitSentLocked(lock, fin);
    return base::Ok();
  }

  void StreamRelease(uint32_t id, bool wait = true) {
    (void)StreamClose(id, wait);
    std::unique_lock<std::mutex> lock(mu_);
    core_.Release(id, Clock::now());
    waiters_.erase(id);
    SendLocked(lock, false);
  }

  void SetDeadline(Waiters& w, bool read, TimePoint t) {
    std::lock_guard<std::mutex> lock(mu_);
    if (read) {
      w.read_deadline = t;
      w.read_cv.notify_all();
    } else {
      w.write_deadline = t;
      w.write_cv.notify_all();
    }
  }

 private:
  static constexpr size_t kReadBuffer = 256 * 1024;
  // Output up to this size is sent by the thread that queued it (a short
  // message, a window update: no hand-over, no wait for the I/O thread).
  static constexpr size_t kMaxDirectSend = 16 * 1024;
  // Input taken per round before the loop looks at its output again.
  static constexpr size_t kMaxReadPerRound = 1 << 20;
  // The writing buffer is kept for reuse up to this capacity.
  static constexpr size_t kMaxKeptBatch = 4 << 20;
  // How long a go-away that reports our peer's fault may take to leave.
  static constexpr auto kGoAwayGrace = std::chrono::milliseconds(100);

  // Waits until frame seq is on the connection; the session's error when
  // it ended first.
  base::Status WaitSentLocked(std::unique_lock<std::mutex>& lock, uint64_t seq) {
    done_cv_.wait(lock, [&] { return core_.Ended().has_value() || sent_frames_ >= seq; });
    if (sent_frames_ >= seq) return base::Ok();
    return *core_.Ended();
  }

  void EndLocked(const Error& why, Wakes& w) {
    if (core_.Ended()) return;
    core_.End(why);
    Collect(w);
  }

  // Turns the core's events into the wake-ups they call for. With defer
  // (the I/O thread's rounds), a reader that would find less than it asked
  // for (or less than half its window) is woken later instead: once the
  // connection has no more input at hand, or kMaxReadPerRound more input
  // came; its stream's end or reset wakes it at once.
  void Collect(Wakes& w, bool defer = false) {
    for (auto& ws : fire_soon_) {
      ws->fire_queued = false;
      w.read.push_back(std::move(ws));
    }
    fire_soon_.clear();
    for (const Event& e : core_.TakeEvents()) {
      switch (e.kind) {
        case EventKind::kReadable:
        case EventKind::kWritable: {
          auto it = waiters_.find(e.stream_id);
          if (it == waiters_.end()) break;
          bool read = e.kind == EventKind::kReadable;
          // A polled stream hears of every event: its loop waits on no condition.
          if ((read ? it->second->readers : it->second->writers) == 0 &&
              !it->second->polled.load(std::memory_order_relaxed)) {
            break;
          }
          if (read && defer &&
              core_.Buffered(e.stream_id) <
                  std::min<size_t>(it->second->want, core_.RecvWindowTarget(e.stream_id) / 2) &&
              !core_.ReadEnded(e.stream_id)) {
            if (std::find(deferred_.begin(), deferred_.end(), it->second) == deferred_.end()) {
              deferred_.push_back(it->second);
            }
            break;
          }
          auto& list = read ? w.read : w.write;
          if (list.empty() || list.back() != it->second) list.push_back(it->second);
          break;
        }
        case EventKind::kAccept:
          w.accept = true;
          break;
        case EventKind::kOpen:
          w.open = true;
          break;
        case EventKind::kEnded:
          w.all = true;
          break;
      }
    }
    if (w.all) {
      if (defer) deferred_.clear();
      w.read.clear();
      w.write.clear();
      for (auto& [id, ws] : waiters_) {
        w.read.push_back(ws);
        w.write.push_back(ws);
      }
      w.accept = w.open = true;
    }
  }

  // Called without the lock. fire: run the streams' readiness callbacks
  // too.
  void Notify(Wakes& w, bool fire = true) {
    for (auto& ws : w.read) {
      ws->read_cv.notify_all();
      if (fire) ws->Fire();
    }
    for (auto& ws : w.write) {
      ws->write_cv.notify_all();
      if (fire) ws->Fire();
    }
    // These waiters check their conditions under the lock; taking it here
    // keeps a notification from falling between their check and wait.
    if (w.accept || w.open || w.all) {
      std::lock_guard<std::mutex> lock(mu_);
      if (w.accept) accept_cv_.notify_all();
      if (w.open) open_cv_.notify_all();
      if (w.all) done_cv_.notify_all();
    }
    w = Wakes{};
  }

  // Wakes the I/O thread if it waits in the connection's poll, or is about
  // to: one that has not gone there since its last look at the core sees
  // what changed anyway.
  void WakeLoopLocked() {
    if (!asleep_) return;
    asleep_ = false;
    SignalLoop();
  }

  // The signal first, then the flag: the I/O thread drains the descriptor
  // only once it has seen the flag, and a signal it has not drained yet
  // brings it back at once to see it.
  void SignalLoop() {
    wake_.Signal();
    signaled_.store(true, std::memory_order_release);
  }

  // Sends what the core queued, from the calling thread, when nobody else
  // is sending: as far as the connection takes it without waiting. A rest
  // the connection keeps is the I/O thread's to finish once the socket is
  // writable. Called with the lock held; lets it go while sending. A
  // connection that fails ends the session; the I/O thread wakes the
  // waiters.
  void SendLocked(std::unique_lock<std::mutex>& lock, bool from_loop) {
    if (!try_write_ || (!from_loop && core_.OutputSize() > kMaxDirectSend)) {
      // Bulk goes through the I/O thread: it seals and sends while the
      // writer goes on producing.
      if (!from_loop && core_.HasOutput()) WakeLoopLocked();
      return;
    }
    while (!sending_ && !unsent_ && core_.HasOutput()) {
      core_.TakeOutput(batch_);
      uint64_t upto = core_.FramesQueued();
      sending_ = true;
      lock.unlock();
      auto done = conn_->TryWrite(batch_);
      lock.lock();
      sending_ = false;
      batch_.clear();
      if (batch_.capacity() > kMaxKeptBatch) batch_ = std::vector<uint8_t>();
      if (!done.ok()) {
        core_.End(done.error());
        if (!from_loop) WakeLoopLocked();
        return;
      }
      if (!*done) {
        unsent_ = true;
        pending_upto_ = upto;
        write_since_ = Clock::now();
        if (!from_loop) WakeLoopLocked();  // the I/O thread waits for room
        return;
      }
      sent_frames_ = upto;
      done_cv_.notify_all();
    }
  }

  // The I/O thread: continues a send the connection left unfinished.
  void ContinueLocked(std::unique_lock<std::mutex>& lock) {
    if (!unsent_ || sending_) return;
    sending_ = true;
    lock.unlock();
    auto done = conn_->TryWrite({});
    lock.lock();
    sending_ = false;
    if (!done.ok()) {
      core_.End(done.error());
      return;
    }
    if (*done) {
      unsent_ = false;
      sent_frames_ = pending_upto_;
      done_cv_.notify_all();
    } else if (Clock::now() >= write_since_ + cfg_.connection_write_timeout) {
      core_.End(Error::Wrap(internal::TimeoutError(), "yamux: connection write timeout"));
    }
  }

  // The I/O thread, where the connection cannot send without waiting: a
  // plain Write, bounded by the connection write time-out.
  void BlockingSendLocked(std::unique_lock<std::mutex>& lock) {
    while (!core_.Ended() && core_.HasOutput()) {
      core_.TakeOutput(batch_);
      uint64_t upto = core_.FramesQueued();
      lock.unlock();
      base::Status st = conn_->Write(batch_, Clock::now() + cfg_.connection_write_timeout);
      lock.lock();
      batch_.clear();
      if (!st.ok()) {
        core_.End(st.error().Is(ErrorKind::kTimeout)
                      ? Error::Wrap(st.error(), "yamux: connection write timeout")
                      : st.error());
        return;
      }
      sent_frames_ = upto;
      done_cv_.notify_all();
    }
  }

  void Loop() {
    std::vector<uint8_t> rbuf(kReadBuffer);
    for (;;) {
      Wakes w;
      TimePoint deadline;
      bool ended, want_write;
      {
        std::unique_lock<std::mutex> lock(mu_);
        asleep_ = false;
        core_.Tick(Clock::now());
        if (!core_.Ended()) {
          if (try_write_) {
            ContinueLocked(lock);
            SendLocked(lock, true);
          } else {
            BlockingSendLocked(lock);
          }
        }
        Collect(w, true);
        ended = core_.Ended().has_value();
        deadline = core_.NextDeadline();
        want_write = unsent_ && !sending_;
        if (unsent_) deadline = std::min(deadline, write_since_ + cfg_.connection_write_timeout);
        asleep_ = !ended;
      }
      Notify(w);
      if (ended) {
        FinishGoAway();
        break;
      }
      // Readers put off: more input first while it keeps coming, else
      // they wake before the wait.
      bool more_at_hand = false;
      if (!deferred_.empty()) {
        if (deferred_input_ < kMaxReadPerRound && conn_->InputPending()) {
          more_at_hand = true;
        } else {
          Wakes d;
          d.read.swap(deferred_);
          Notify(d);
          deferred_input_ = 0;
        }
      }
      if (!more_at_hand) {
        base::Status ws = conn_->WaitReady(want_write, wake_.fd(), deadline);
        if (!ws.ok() && !ws.error().Is(ErrorKind::kTimeout)) {
          End(ws.error());
          continue;
        }
      }
      if (signaled_.exchange(false, std::memory_order_acquire)) wake_.Drain();
      // Input: what the connection has at hand, gathered without the lock
      // (a TLS connection hands out a record at a time) and given to the
      // core a buffer at a time.
      size_t taken = 0;
      bool more = true;
      while (more && taken < kMaxReadPerRound) {
        size_t got = 0;
        std::optional<Error> failed;
        while (got < rbuf.size()) {
          auto r = conn_->TryRead(std::span<uint8_t>(rbuf).subspan(got));
          if (!r.ok()) {
            failed = r.error().Is(ErrorKind::kEndOfFile) || r.error().Is(ErrorKind::kClosed)
                         ? SessionShutdown()
                         : r.error();
            break;
          }
          if (*r == 0) {
            more = false;
            break;
          }
          got += *r;
        }
        taken += got;
        if (got > 0) {
          std::lock_guard<std::mutex> lock(mu_);
          asleep_ = false;
          if (!core_.Receive(std::span<const uint8_t>(rbuf.data(), got), Clock::now()).ok()) break;
        }
        if (failed) {
          End(*failed);
          break;
        }
      }
      // A round that found nothing despite the hint wakes them next time:
      // the hint never keeps the loop spinning.
      if (!deferred_.empty()) {
        deferred_input_ = taken > 0 ? deferred_input_ + taken : kMaxReadPerRound;
      }
    }
    conn_->Close();
    Wakes w;
    {
      std::lock_guard<std::mutex> lock(mu_);
      loop_done_ = true;
      Collect(w);
      w.all = true;
      for (auto& [id, ws] : waiters_) {
        w.read.push_back(ws);
        w.write.push_back(ws);
      }
    }
    Notify(w);
  }

  // The session ended: a go-away the core queued for the peer (after a
  // fault of the peer's) gets a moment to leave.
  void FinishGoAway() {
    if (!try_write_) return;
    std::unique_lock<std::mutex> lock(mu_);
    SendLocked(lock, true);
    TimePoint until = Clock::now() + kGoAwayGrace;
    while (unsent_ && !sending_ && Clock::now() < until) {
      sending_ = true;
      lock.unlock();
      bool ready = conn_->WaitReady(true, -1, until).ok();
      auto done = ready ? conn_->TryWrite({}) : base::Result<bool>(false);
      lock.lock();
      sending_ = false;
      if (!ready || !done.ok()) break;
      if (*done) unsent_ = false;
    }
  }

  void End(const Error& why) {
    Wakes w;
    {
      std::lock_guard<std::mutex> lock(mu_);
      EndLocked(why, w);
    }
    Notify(w);
  }

  std::unique_ptr<internal::Conn> conn_;
  const Config cfg_;
  const base::Wakeup wake_;
  const Addr local_, remote_;
  const bool try_write_;
  std::mutex join_mu_;  // serialises the joins of CloseAndJoin
  base::Thread io_;

  std::mutex mu_;
  Core core_;
  std::unordered_map<uint32_t, std::shared_ptr<Waiters>> waiters_;
  // Streams whose callback the I/O thread is to run once (set on a ready
  // stream); loop_done_: that thread no longer runs.
  std::vector<std::shared_ptr<Waiters>> fire_soon_;
  bool loop_done_ = false;
  uint64_t sent_frames_ = 0;           // frames on the connection
  uint64_t last_data_frame_ = 0;       // the latest data frame queued
  bool sending_ = false;               // a thread is in the connection's TryWrite or Write
  bool asleep_ = false;                // the I/O thread looked at the core last and goes to poll
  std::atomic<bool> signaled_{false};  // the wake-up descriptor was signalled
  bool unsent_ = false;                // the connection holds a rest TryWrite({}) must finish
  uint64_t pending_upto_ = 0;          // the last frame of that rest
  TimePoint write_since_{};            // when the rest was left
  std::vector<uint8_t> batch_;         // owned by the thread that set sending_
  // The I/O thread's: readers whose wake-up waits, and the input taken
  // since the first of them was put off.
  std::vector<std::shared_ptr<Waiters>> deferred_;
  size_t deferred_input_ = 0;
  std::condition_variable done_cv_, accept_cv_, open_cv_;
};

YamuxStream::~YamuxStream() {
  const bool polled = w_->polled.load(std::memory_order_acquire);
  d_->SetReadyCallback(id_, w_, {});
  d_->StreamRelease(id_, !polled);
}
base::Status YamuxStream::Close() {
  return d_->StreamClose(id_, !w_->polled.load(std::memory_order_acquire));
}
Addr YamuxStream::LocalAddr() const {
  return d_->LocalAddr();
}
Addr YamuxStream::RemoteAddr() const {
  return d_->RemoteAddr();
}
base::Result<size_t> YamuxStream::Read(std::span<uint8_t> buf) {
  return d_->StreamRead(id_, *w_, buf);
}
base::Result<size_t> YamuxStream::Write(std::span<const uint8_t> data) {
  return d_->StreamWrite(id_, *w_, data);
}
base::Result<size_t> YamuxStream::TryRead(std::span<uint8_t> buf) {
  return d_->StreamTryRead(id_, buf);
}
base::Result<size_t> YamuxStream::TryWrite(std::span<const uint8_t> data) {
  return d_->StreamTryWrite(id_, data);
}
void YamuxStream::SetReadyCallback(std::function<void()> fn) {
  d_->SetReadyCallback(id_, w_, std::move(fn));
}
base::Status YamuxStream::SetReadDeadline(TimePoint t) {
  d_->SetDeadline(*w_, true, t);
  return base::Ok();
}
base::Status YamuxStream::SetWriteDeadline(TimePoint t) {
  d_->SetDeadline(*w_, false, t);
  return base::Ok();
}

class YamuxSession : public Session {
 public:
  explicit YamuxSession(std::shared_ptr<Driver> d) : d_(std::move(d)) {}
  ~YamuxSession() override { d_->CloseAndJoin(); }
  base::Result<StreamPtr> AcceptStream(const base::Context& ctx) override {
    return d_->Accept(ctx);
  }
  base::Status Close() override {
    d_->CloseAndJoin();
    return base::Ok();
  }
  base::Result<StreamPtr> OpenStream(const base::Context& ctx) override { return d_->Open(ctx); }
  std::vector<Bytes> PeerCertificates() const override { return d_->PeerCertificates(); }
  Addr RemoteAddr() const override { return d_->RemoteAddr(); }

 private:
  std::shared_ptr<Driver> d_;
};

}  // namespace

std::unique_ptr<Session> NewClient(std::unique_ptr<internal::Conn> conn, const Config& cfg) {
  auto wake = base::Wakeup::Open();
  std::optional<Error> failed;
  if (!wake.ok()) failed = wake.error();
  auto d =
      std::make_shared<Driver>(std::move(conn), cfg, wake.ok() ? std::move(*wake) : base::Wakeup());
  d->Start(failed);
  return std::make_unique<YamuxSession>(d);
}

}  // namespace mux::yamux
