#include "yamux_session.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "base/thread.h"
#include "socket.h"
#include "yamux_frame.h"

namespace mux::yamux {

namespace {

using base::Clock;
using base::Error;
using base::ErrorKind;
using base::TimePoint;

Error SessionShutdown() { return Error("yamux: session shutdown", ErrorKind::kClosed); }
Error StreamReset() { return Error("yamux: stream reset", ErrorKind::kRefused); }
Error StreamClosed() { return Error("yamux: stream closed", ErrorKind::kClosed); }
Error RemoteGoAway() {
  return Error("yamux: remote end is not accepting connections", ErrorKind::kRefused);
}

// A frame waiting for the writer; `done` is set (under the session lock)
// once it is on the connection or has failed.
struct Pending {
  bool done = false;
  std::optional<Error> err;
  std::condition_variable cv;  // waited on with the session lock

  void Finish(const std::optional<Error>& e) {
    done = true;
    err = e;
    cv.notify_all();
  }
};

struct Frame {
  std::vector<uint8_t> bytes;
  std::shared_ptr<Pending> pending;  // null: nobody waits
  bool answer = false;               // a ping answer or a refusal the peer asked for
};

// Ping answers and refusals (RSTs) wait for the writer in the frame queue.
// A peer that keeps sending pings or opening streams while it reads nothing
// would grow that queue for as long as the writer is stuck (up to the 10 s
// write time-out); past this many, the session ends instead.
constexpr size_t kMaxQueuedAnswers = 1024;

struct StreamState {
  uint32_t id = 0;
  bool syn_pending = false;  // our next frame carries SYN
  bool ack_pending = false;  // our next frame carries ACK
  bool established = false;
  bool local_closed = false;   // FIN sent (or being sent)
  bool remote_closed = false;  // FIN received
  bool reset = false;
  bool removed = false;
  bool counts_as_syn = false;  // holds one of the outstanding-open slots
  std::vector<uint8_t> buf;    // received, not yet read
  size_t buf_off = 0;
  uint32_t recv_window = kInitialWindow;
  uint32_t send_window = kInitialWindow;
  TimePoint read_deadline{}, write_deadline{};
  TimePoint opened_at{}, closed_at{};
  std::condition_variable read_cv, write_cv;

  size_t Buffered() const { return buf.size() - buf_off; }
};

class Core;

class YamuxStream : public Stream {
 public:
  YamuxStream(std::shared_ptr<Core> core, std::shared_ptr<StreamState> st)
      : core_(std::move(core)), st_(std::move(st)) {}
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

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<StreamState> st_;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(std::unique_ptr<internal::Conn> conn, const Config& cfg, std::shared_ptr<TimeSource> time)
      : conn_(std::move(conn)),
        cfg_(cfg),
        time_(std::move(time)),
        local_(conn_->LocalAddr()),
        remote_(conn_->RemoteAddr()) {}

  void Start() {
    auto self = shared_from_this();
    auto r = base::Thread::Start([self] { self->ReadLoop(); });
    auto w = base::Thread::Start([self] { self->WriteLoop(); });
    if (!r.ok() || !w.ok()) {
      Shutdown(r.ok() ? w.error() : r.error());
    }
    if (r.ok()) reader_ = std::move(*r);
    if (w.ok()) writer_ = std::move(*w);
  }

  // Ends the session: every waiter wakes, the connection closes. Safe from
  // any thread, including the I/O threads.
  void Shutdown(const Error& why) {
    std::deque<Frame> dropped;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return;
      closed_ = true;
      close_err_ = why;
      dropped.swap(queue_);
      queued_answers_ = 0;
      for (auto& f : dropped) {
        if (f.pending) f.pending->Finish(why);
      }
      for (auto& [id, st] : streams_) {
        st->read_cv.notify_all();
        st->write_cv.notify_all();
      }
      done_cv_.notify_all();
      writer_cv_.notify_all();
      accept_cv_.notify_all();
      open_cv_.notify_all();
    }
    conn_->Close();
  }

  // Close from the owner: shut down and wait for both threads. Several
  // threads may close at once: one joins, the others wait for it (two
  // joins of one thread would wait forever).
  void CloseAndJoin() {
    Shutdown(SessionShutdown());
    std::lock_guard<std::mutex> lock(join_mu_);
    reader_.Join();
    writer_.Join();
  }

  base::Result<StreamPtr> Open(const base::Context& ctx) {
    if (auto e = ctx.Err()) return *e;
    std::shared_ptr<StreamState> st;
    {
      auto reg = ctx.OnDone([this] {
        std::lock_guard<std::mutex> lock(mu_);
        open_cv_.notify_all();
      });
      std::unique_lock<std::mutex> lock(mu_);
      for (;;) {
        if (closed_) return Error::Wrap(*close_err_, close_err_->message());
        if (remote_goaway_) return RemoteGoAway();
        if (ctx.Done()) break;
        if (syn_outstanding_ < cfg_.accept_backlog) break;
        open_cv_.wait(lock);
      }
      if (ctx.Done()) {
        lock.unlock();
        reg.Reset();
        return *ctx.Err();
      }
      if (next_id_ > 0xFFFFFFFDu) return Error("yamux: streams exhausted");
      st = std::make_shared<StreamState>();
      st->id = next_id_;
      next_id_ += 2;
      st->syn_pending = true;
      st->counts_as_syn = true;
      st->recv_window = cfg_.max_stream_window;
      st->opened_at = time_->Now();
      syn_outstanding_++;
      streams_[st->id] = st;
      lock.unlock();
      reg.Reset();
    }
    // Announce the stream: a window update carrying SYN.
    BASE_RETURN_IF_ERROR(SendWindowUpdate(st, /*force=*/true, /*wait=*/true));
    return StreamPtr(std::make_unique<YamuxStream>(shared_from_this(), st));
  }

  base::Result<StreamPtr> Accept(const base::Context& ctx) {
    std::shared_ptr<StreamState> st;
    {
      auto reg = ctx.OnDone([this] {
        std::lock_guard<std::mutex> lock(mu_);
        accept_cv_.notify_all();
      });
      std::unique_lock<std::mutex> lock(mu_);
      while (!closed_ && accept_queue_.empty() && !ctx.Done()) accept_cv_.wait(lock);
      if (!accept_queue_.empty() && !closed_) {
        st = accept_queue_.front();
        accept_queue_.pop_front();
      }
      std::optional<Error> err = closed_ ? close_err_ : std::nullopt;
      lock.unlock();
      reg.Reset();
      if (!st) {
        if (err) return *err;
        return *ctx.Err();
      }
    }
    BASE_RETURN_IF_ERROR(SendWindowUpdate(st, /*force=*/true, /*wait=*/true));
    return StreamPtr(std::make_unique<YamuxStream>(shared_from_this(), st));
  }

  std::vector<Bytes> PeerCertificates() const { return conn_->PeerCertificates(); }
  const Addr& LocalAddr() const { return local_; }
  const Addr& RemoteAddr() const { return remote_; }

  // ---- stream operations (called by YamuxStream) ----

  base::Result<size_t> StreamRead(const std::shared_ptr<StreamState>& st, std::span<uint8_t> out) {
    if (out.empty()) return size_t{0};
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (st->Buffered() > 0) {
        size_t n = std::min(out.size(), st->Buffered());
        std::memcpy(out.data(), st->buf.data() + st->buf_off, n);
        st->buf_off += n;
        if (st->buf_off == st->buf.size()) {
          st->buf.clear();
          st->buf_off = 0;
        } else if (st->buf_off > 64 * 1024 && st->buf_off * 2 > st->buf.size()) {
          st->buf.erase(st->buf.begin(), st->buf.begin() + static_cast<std::ptrdiff_t>(st->buf_off));
          st->buf_off = 0;
        }
        // Give the window back once half of it has been consumed.
        uint32_t max = cfg_.max_stream_window;
        uint64_t delta = uint64_t{max} - st->Buffered() - st->recv_window;
        if (st->Buffered() + st->recv_window < max && delta >= max / 2 && !st->reset && !closed_) {
          st->recv_window += static_cast<uint32_t>(delta);
          EnqueueLocked(BuildHeader(Type::kWindowUpdate, TakeFlagsLocked(st), st->id,
                                    static_cast<uint32_t>(delta)),
                        nullptr);
        }
        return n;
      }
      if (st->reset) return StreamReset();
      if (st->remote_closed) return base::EndOfFile();
      if (closed_) return SessionShutdown();
      if (st->read_deadline != TimePoint{}) {
        if (Clock::now() >= st->read_deadline) return internal::TimeoutError();
        st->read_cv.wait_until(lock, st->read_deadline);
      } else {
        st->read_cv.wait(lock);
      }
    }
  }

  // Queues data frames as the send window allows, then waits until the last
  // one is on the connection: frames go out in order, so its completion (or
  // its error) speaks for all of them.
  base::Result<size_t> StreamWrite(const std::shared_ptr<StreamState>& st,
                                   std::span<const uint8_t> data) {
    size_t written = 0;
    std::shared_ptr<Pending> last;
    std::unique_lock<std::mutex> lock(mu_);
    auto wait_last = [&]() -> base::Status {
      if (!last) return base::Ok();
      last->cv.wait(lock, [&] { return last->done; });
      if (last->err) return *last->err;
      return base::Ok();
    };
    if (st->write_deadline != TimePoint{} && Clock::now() >= st->write_deadline &&
        !data.empty()) {
      return internal::TimeoutError();  // already past: nothing is sent
    }
    while (written < data.size()) {
      for (;;) {
        if (st->reset) return StreamReset();
        if (st->local_closed) return StreamClosed();
        if (closed_) return SessionShutdown();
        if (st->send_window > 0) break;
        if (st->write_deadline != TimePoint{}) {
          if (Clock::now() >= st->write_deadline) {
            BASE_RETURN_IF_ERROR(wait_last());
            // What was queued is on its way: say how much. The deadline
            // has passed, so the caller's next write reports it.
            if (written > 0) return written;
            return internal::TimeoutError();
          }
          st->write_cv.wait_until(lock, st->write_deadline);
        } else {
          st->write_cv.wait(lock);
        }
      }
      size_t n = std::min<size_t>({data.size() - written, st->send_window, kMaxChunk});
      st->send_window -= static_cast<uint32_t>(n);
      Frame f;
      f.bytes.resize(kHeaderSize + n);
      EncodeHeader({Type::kData, TakeFlagsLocked(st), st->id, static_cast<uint32_t>(n)},
                   f.bytes.data());
      std::memcpy(f.bytes.data() + kHeaderSize, data.data() + written, n);
      last = std::make_shared<Pending>();
      f.pending = last;
      queue_.push_back(std::move(f));
      writer_cv_.notify_one();
      written += n;
    }
    BASE_RETURN_IF_ERROR(wait_last());
    return written;
  }

  base::Status StreamClose(const std::shared_ptr<StreamState>& st) {
    std::shared_ptr<Pending> p;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (st->local_closed || st->reset || st->removed) return base::Ok();
      st->local_closed = true;
      st->closed_at = time_->Now();
      st->write_cv.notify_all();
      if (closed_) return base::Ok();
      uint16_t flags = static_cast<uint16_t>(TakeFlagsLocked(st) | kFIN);
      p = std::make_shared<Pending>();
      EnqueueLocked(BuildHeader(Type::kWindowUpdate, flags, st->id, 0), p);
      if (st->remote_closed) RemoveLocked(st);
      p->cv.wait(lock, [&] { return p->done; });
    }
    return base::Ok();
  }

  void SetDeadline(const std::shared_ptr<StreamState>& st, bool read, TimePoint t) {
    std::lock_guard<std::mutex> lock(mu_);
    if (read) {
      st->read_deadline = t;
      st->read_cv.notify_all();
    } else {
      st->write_deadline = t;
      st->write_cv.notify_all();
    }
  }

 private:
  static constexpr size_t kMaxChunk = 64 * 1024;

  static std::vector<uint8_t> BuildHeader(Type t, uint16_t flags, uint32_t id, uint32_t len) {
    std::vector<uint8_t> b(kHeaderSize);
    EncodeHeader({t, flags, id, len}, b.data());
    return b;
  }

  // SYN on the opener's first frame, ACK on the acceptor's first frame.
  uint16_t TakeFlagsLocked(const std::shared_ptr<StreamState>& st) {
    uint16_t f = 0;
    if (st->syn_pending) {
      f |= kSYN;
      st->syn_pending = false;
    }
    if (st->ack_pending) {
      f |= kACK;
      st->ack_pending = false;
      st->established = true;
    }
    return f;
  }

  void EnqueueLocked(std::vector<uint8_t> bytes, std::shared_ptr<Pending> p) {
    if (closed_) {
      if (p) p->Finish(close_err_);
      return;
    }
    queue_.push_back(Frame{std::move(bytes), std::move(p)});
    writer_cv_.notify_one();
  }

  // Queues a frame the peer's own frame calls for; fails once too many of
  // them wait.
  base::Status EnqueueAnswerLocked(std::vector<uint8_t> bytes) {
    if (closed_) return base::Ok();
    if (queued_answers_ >= kMaxQueuedAnswers) {
      return Error("yamux: the peer keeps asking for answers while not reading them",
                   ErrorKind::kRefused);
    }
    queued_answers_++;
    queue_.push_back(Frame{std::move(bytes), nullptr, true});
    writer_cv_.notify_one();
    return base::Ok();
  }

  base::Status SendWindowUpdate(const std::shared_ptr<StreamState>& st, bool force, bool wait) {
    std::unique_lock<std::mutex> lock(mu_);
    uint32_t max = cfg_.max_stream_window;
    uint32_t delta = static_cast<uint32_t>(uint64_t{max} - st->Buffered() - st->recv_window);
    uint16_t flags = TakeFlagsLocked(st);
    if (!force && flags == 0 && delta < max / 2) return base::Ok();
    st->recv_window += delta;
    auto p = wait ? std::make_shared<Pending>() : nullptr;
    EnqueueLocked(BuildHeader(Type::kWindowUpdate, flags, st->id, delta), p);
    if (p) {
      p->cv.wait(lock, [&] { return p->done; });
      if (p->err) return *p->err;
    }
    return base::Ok();
  }

  void RemoveLocked(const std::shared_ptr<StreamState>& st) {
    if (st->removed) return;
    st->removed = true;
    ReleaseSynLocked(st);
    streams_.erase(st->id);
  }

  void ReleaseSynLocked(const std::shared_ptr<StreamState>& st) {
    if (st->counts_as_syn) {
      st->counts_as_syn = false;
      syn_outstanding_--;
      open_cv_.notify_all();
    }
  }

  // ---- reader ----

  // Fills out from the connection, through the read buffer.
  base::Status ReadFull(uint8_t* out, size_t n) {
    while (n > 0) {
      if (rpos_ == rlen_) {
        auto r = conn_->Read(std::span<uint8_t>(rbuf_.data(), rbuf_.size()));
        if (!r.ok()) return r.error();
        rpos_ = 0;
        rlen_ = *r;
      }
      size_t k = std::min(n, rlen_ - rpos_);
      std::memcpy(out, rbuf_.data() + rpos_, k);
      rpos_ += k;
      out += k;
      n -= k;
    }
    return base::Ok();
  }

  void ProtocolError(const Error& e) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      EnqueueLocked(BuildHeader(Type::kGoAway, 0, 0, kGoAwayProtocolError), nullptr);
    }
    // Give the writer a moment to tell the peer, then end.
    std::unique_lock<std::mutex> lock(mu_);
    writer_cv_.notify_one();
    done_cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return queue_.empty() || closed_; });
    lock.unlock();
    Shutdown(e);
  }

  void ReadLoop() {
    rbuf_.resize(64 * 1024);
    std::vector<uint8_t> payload;
    for (;;) {
      uint8_t hb[kHeaderSize];
      base::Status st = ReadFull(hb, kHeaderSize);
      if (!st.ok()) {
        Shutdown(st.error().Is(ErrorKind::kEndOfFile) || st.error().Is(ErrorKind::kClosed)
                     ? SessionShutdown()
                     : st.error());
        return;
      }
      auto h = DecodeHeader(std::span<const uint8_t, kHeaderSize>(hb, kHeaderSize));
      if (!h.ok()) {
        ProtocolError(h.error());
        return;
      }
      base::Status hs;
      switch (h->type) {
        case Type::kData:
        case Type::kWindowUpdate:
          hs = HandleStreamFrame(*h, payload);
          break;
        case Type::kPing:
          hs = HandlePing(*h);
          break;
        case Type::kGoAway:
          hs = HandleGoAway(*h);
          break;
      }
      if (!hs.ok()) {
        if (hs.error().Is(ErrorKind::kInvalid)) {
          ProtocolError(hs.error());
        } else {
          Shutdown(hs.error());
        }
        return;
      }
    }
  }

  base::Status HandleStreamFrame(const Header& h, std::vector<uint8_t>& payload) {
    if (h.flags & kSYN) BASE_RETURN_IF_ERROR(IncomingStream(h.stream_id));
    std::shared_ptr<StreamState> st;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = streams_.find(h.stream_id);
      if (it != streams_.end()) st = it->second;
    }
    if (h.type == Type::kData && h.length > 0) {
      if (!st) {
        // Data for a stream we no longer know: drain it.
        payload.resize(std::min<size_t>(h.length, 64 * 1024));
        uint32_t left = h.length;
        while (left > 0) {
          uint32_t k = std::min<uint32_t>(left, static_cast<uint32_t>(payload.size()));
          BASE_RETURN_IF_ERROR(ReadFull(payload.data(), k));
          left -= k;
        }
        return base::Ok();
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (h.length > st->recv_window) {
          return Error("yamux: receive window exceeded", ErrorKind::kInvalid);
        }
      }
      payload.resize(h.length);
      BASE_RETURN_IF_ERROR(ReadFull(payload.data(), h.length));
    }
    if (!st) return base::Ok();
    std::lock_guard<std::mutex> lock(mu_);
    if (h.type == Type::kData && h.length > 0) {
      st->recv_window -= h.length;
      if (!st->reset) {
        st->buf.insert(st->buf.end(), payload.begin(), payload.end());
        st->read_cv.notify_all();
      }
    }
    ProcessFlagsLocked(st, h.flags);
    if (h.type == Type::kWindowUpdate && h.length > 0) {
      // No peer grants more than 4 GiB; one that tries must not wrap the
      // window around to a small number.
      st->send_window = static_cast<uint32_t>(
          std::min<uint64_t>(uint64_t{st->send_window} + h.length, UINT32_MAX));
      st->write_cv.notify_all();
    }
    return base::Ok();
  }

  void ProcessFlagsLocked(const std::shared_ptr<StreamState>& st, uint16_t flags) {
    if (flags & kACK) {
      st->established = true;
      ReleaseSynLocked(st);
    }
    if (flags & kFIN) {
      st->remote_closed = true;
      st->read_cv.notify_all();
      if (st->local_closed) RemoveLocked(st);
    }
    if (flags & kRST) {
      st->reset = true;
      st->read_cv.notify_all();
      st->write_cv.notify_all();
      RemoveLocked(st);
    }
  }

  base::Status IncomingStream(uint32_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    if (streams_.count(id) != 0) {
      return Error("yamux: duplicate stream declared", ErrorKind::kInvalid);
    }
    if (accept_queue_.size() >= static_cast<size_t>(cfg_.accept_backlog)) {
      return EnqueueAnswerLocked(BuildHeader(Type::kWindowUpdate, kRST, id, 0));
    }
    auto st = std::make_shared<StreamState>();
    st->id = id;
    st->ack_pending = true;
    st->recv_window = cfg_.max_stream_window;
    streams_[id] = st;
    accept_queue_.push_back(st);
    accept_cv_.notify_one();
    return base::Ok();
  }

  base::Status HandlePing(const Header& h) {
    std::lock_guard<std::mutex> lock(mu_);
    if (h.flags & kSYN) return EnqueueAnswerLocked(BuildHeader(Type::kPing, kACK, 0, h.length));
    if ((h.flags & kACK) && ping_outstanding_ && h.length == ping_id_) {
      ping_outstanding_ = false;
      writer_cv_.notify_one();
    }
    return base::Ok();
  }

  base::Status HandleGoAway(const Header& h) {
    switch (h.length) {
      case kGoAwayNormal: {
        std::lock_guard<std::mutex> lock(mu_);
        remote_goaway_ = true;
        open_cv_.notify_all();
        return base::Ok();
      }
      case kGoAwayProtocolError:
        return Error("yamux: protocol error reported by the peer", ErrorKind::kRefused);
      case kGoAwayInternalError:
        return Error("yamux: internal error reported by the peer", ErrorKind::kRefused);
      default:
        return Error("yamux: unexpected go away received", ErrorKind::kInvalid);
    }
  }

  // ---- writer, keep-alive and stream timers ----

  void WriteLoop() {
    TimePoint next_ping = time_->Now() + cfg_.keepalive_interval;
    TimePoint ping_deadline{};
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (closed_) return;
      if (queue_.empty()) {
        TimePoint now = time_->Now();
        if (cfg_.enable_keepalive) {
          if (ping_outstanding_ && now >= ping_deadline) {
            lock.unlock();
            Shutdown(Error("yamux: keepalive failed: i/o timeout", ErrorKind::kTimeout));
            return;
          }
          if (!ping_outstanding_ && now >= next_ping) {
            ping_outstanding_ = true;
            ping_id_++;
            ping_deadline = now + cfg_.connection_write_timeout;
            next_ping = now + cfg_.keepalive_interval;
            queue_.push_back(Frame{BuildHeader(Type::kPing, kSYN, 0, ping_id_), nullptr});
            continue;
          }
        }
        TimerResult tr = CheckStreamTimersLocked(now);
        if (tr == TimerResult::kQueued) continue;
        if (tr == TimerResult::kOpenTimeout) {
          lock.unlock();
          Shutdown(Error("yamux: stream open timeout", ErrorKind::kTimeout));
          return;
        }
        TimePoint wake = now + std::chrono::seconds(1);
        if (cfg_.enable_keepalive) wake = std::min(wake, ping_outstanding_ ? ping_deadline : next_ping);
        time_->WaitUntil(writer_cv_, lock, wake);
        continue;
      }
      std::deque<Frame> batch;
      batch.swap(queue_);
      queued_answers_ = 0;
      lock.unlock();
      // The whole batch goes out together.
      std::vector<std::span<const uint8_t>> pieces;
      pieces.reserve(batch.size());
      for (auto& f : batch) pieces.emplace_back(f.bytes);
      base::Status st = conn_->WriteBatch(pieces, Clock::now() + cfg_.connection_write_timeout);
      if (!st.ok()) {
        Error e = st.error().Is(ErrorKind::kTimeout)
                      ? Error::Wrap(st.error(), "yamux: connection write timeout")
                      : st.error();
        lock.lock();
        for (auto& f : batch) {
          if (f.pending) f.pending->Finish(e);
        }
        done_cv_.notify_all();
        lock.unlock();
        Shutdown(e);
        return;
      }
      lock.lock();
      for (auto& f : batch) {
        if (f.pending) f.pending->Finish(std::nullopt);
      }
      if (queue_.empty()) done_cv_.notify_all();
    }
  }

  enum class TimerResult { kNothing, kQueued, kOpenTimeout };

  // Enforces the open and close time-outs of streams.
  TimerResult CheckStreamTimersLocked(TimePoint now) {
    std::vector<std::shared_ptr<StreamState>> expired;
    for (auto& [id, st] : streams_) {
      if (st->counts_as_syn && !st->established && st->opened_at != TimePoint{} &&
          now - st->opened_at >= cfg_.stream_open_timeout) {
        return TimerResult::kOpenTimeout;  // the peer never acknowledged
      }
      if (st->local_closed && !st->remote_closed && st->closed_at != TimePoint{} &&
          now - st->closed_at >= cfg_.stream_close_timeout) {
        expired.push_back(st);
      }
    }
    for (auto& st : expired) {
      st->reset = true;
      st->read_cv.notify_all();
      st->write_cv.notify_all();
      queue_.push_back(Frame{BuildHeader(Type::kWindowUpdate, kRST, st->id, 0), nullptr});
      RemoveLocked(st);
    }
    return expired.empty() ? TimerResult::kNothing : TimerResult::kQueued;
  }

  std::unique_ptr<internal::Conn> conn_;
  const Config cfg_;
  const std::shared_ptr<TimeSource> time_;
  const Addr local_, remote_;
  std::mutex join_mu_;  // serialises the joins of CloseAndJoin
  base::Thread reader_, writer_;

  std::mutex mu_;
  bool closed_ = false;
  std::optional<Error> close_err_;
  bool remote_goaway_ = false;
  uint32_t next_id_ = 1;
  int syn_outstanding_ = 0;
  std::unordered_map<uint32_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> accept_queue_;
  std::deque<Frame> queue_;
  size_t queued_answers_ = 0;  // frames of queue_ with `answer` set
  bool ping_outstanding_ = false;
  uint32_t ping_id_ = 0;
  std::condition_variable writer_cv_, done_cv_, accept_cv_, open_cv_;

  // Reader-thread only.
  std::vector<uint8_t> rbuf_;
  size_t rpos_ = 0, rlen_ = 0;
};

YamuxStream::~YamuxStream() { (void)core_->StreamClose(st_); }
base::Status YamuxStream::Close() { return core_->StreamClose(st_); }
Addr YamuxStream::LocalAddr() const { return core_->LocalAddr(); }
Addr YamuxStream::RemoteAddr() const { return core_->RemoteAddr(); }
base::Result<size_t> YamuxStream::Read(std::span<uint8_t> buf) { return core_->StreamRead(st_, buf); }
base::Result<size_t> YamuxStream::Write(std::span<const uint8_t> data) {
  return core_->StreamWrite(st_, data);
}
base::Status YamuxStream::SetReadDeadline(TimePoint t) {
  core_->SetDeadline(st_, true, t);
  return base::Ok();
}
base::Status YamuxStream::SetWriteDeadline(TimePoint t) {
  core_->SetDeadline(st_, false, t);
  return base::Ok();
}

class YamuxSession : public Session {
 public:
  explicit YamuxSession(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~YamuxSession() override { core_->CloseAndJoin(); }
  base::Result<StreamPtr> AcceptStream(const base::Context& ctx) override { return core_->Accept(ctx); }
  base::Status Close() override {
    core_->CloseAndJoin();
    return base::Ok();
  }
  base::Result<StreamPtr> OpenStream(const base::Context& ctx) override { return core_->Open(ctx); }
  std::vector<Bytes> PeerCertificates() const override { return core_->PeerCertificates(); }
  Addr RemoteAddr() const override { return core_->RemoteAddr(); }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

namespace {
class Steady : public TimeSource {
 public:
  TimePoint Now() override { return Clock::now(); }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 TimePoint until) override {
    cv.wait_until(lock, until);
  }
};
}  // namespace

std::shared_ptr<TimeSource> SteadyTime() {
  static const std::shared_ptr<TimeSource> steady = std::make_shared<Steady>();
  return steady;
}

std::unique_ptr<Session> NewClient(std::unique_ptr<internal::Conn> conn, const Config& cfg,
                                   std::shared_ptr<TimeSource> time) {
  if (!time) time = SteadyTime();
  auto core = std::make_shared<Core>(std::move(conn), cfg, std::move(time));
  core->Start();
  return std::make_unique<YamuxSession>(core);
}

}  // namespace mux::yamux
