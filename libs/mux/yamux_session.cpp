#include "yamux_session.h"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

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

// A received data payload waiting for the stream's reader. Its bytes are
// left uninitialised until the frame reader fills them.
struct Chunk {
  std::unique_ptr<uint8_t[]> data;
  size_t cap = 0;
  size_t len = 0;
};

// Ping answers and refusals (RSTs) wait for the writer in the output buffer.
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
  std::deque<Chunk> chunks;    // received, not yet read
  size_t chunk_off = 0;        // read from the front chunk
  size_t buffered = 0;         // bytes in chunks not yet read
  uint64_t read_gen = 0;       // counts the reads that took bytes
  int readers_waiting = 0;
  bool wake_pending = false;   // a waiting reader is owed a wake-up
  uint32_t recv_window = kInitialWindow;
  uint32_t send_window = kInitialWindow;
  TimePoint read_deadline{}, write_deadline{};
  TimePoint opened_at{}, closed_at{};
  std::condition_variable read_cv, write_cv;

  size_t Buffered() const { return buffered; }
};

// Condition variables to notify once the session lock is released: a
// thread woken while the notifier still holds the lock would only block on
// it again. Declare it before the lock it follows.
struct NotifyAfterUnlock {
  std::condition_variable* one = nullptr;  // notify_one
  std::condition_variable* all[2] = {nullptr, nullptr};  // notify_all
  ~NotifyAfterUnlock() {
    if (one) one->notify_one();
    for (auto* cv : all) {
      if (cv) cv->notify_all();
    }
  }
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
        remote_(conn_->RemoteAddr()),
        direct_send_(conn_->CanTryWrite()) {}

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
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return;
      closed_ = true;
      close_err_ = why;
      out_.clear();  // whoever waits for these frames sees closed_
      queued_answers_ = 0;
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
    {
      // Writes return once their frames are queued: data a stream's writer
      // was told is written still goes out, unless the connection does
      // not take it within the write time-out.
      std::unique_lock<std::mutex> lock(mu_);
      if (!closed_ && sent_frames_ < last_data_frame_) {
        flush_waiters_++;
        done_cv_.wait_until(lock, Clock::now() + cfg_.connection_write_timeout,
                            [&] { return closed_ || sent_frames_ >= last_data_frame_; });
        flush_waiters_--;
      }
    }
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
    NotifyAfterUnlock notify;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (st->Buffered() > 0) {
        size_t n = 0;
        while (n < out.size() && !st->chunks.empty()) {
          Chunk& c = st->chunks.front();
          size_t left = c.len - st->chunk_off;
          if (left >= kDirectRead && out.size() - n >= left) {
            // A large piece wanted whole: copied without holding the
            // session's lock, which the frame reader and writers need.
            Chunk taken = std::move(c);
            size_t off = st->chunk_off;
            st->chunks.pop_front();
            st->chunk_off = 0;
            st->buffered -= left;
            uint64_t gen = ++st->read_gen;
            lock.unlock();
            std::memcpy(out.data() + n, taken.data.get() + off, left);
            n += left;
            lock.lock();
            KeepChunkLocked(std::move(taken));
            if (st->read_gen != gen) break;  // another read took the bytes after these
            continue;
          }
          size_t k = std::min(out.size() - n, left);
          std::memcpy(out.data() + n, c.data.get() + st->chunk_off, k);
          n += k;
          st->buffered -= k;
          st->read_gen++;
          st->chunk_off += k;
          if (st->chunk_off == c.len) {
            KeepChunkLocked(std::move(c));
            st->chunks.pop_front();
            st->chunk_off = 0;
          }
        }
        // Give the window back once half of it has been consumed.
        uint32_t max = cfg_.max_stream_window;
        uint64_t delta = uint64_t{max} - st->Buffered() - st->recv_window;
        if (st->Buffered() + st->recv_window < max && delta >= max / 2 && !st->reset && !closed_) {
          st->recv_window += static_cast<uint32_t>(delta);
          AppendFrameLocked(Type::kWindowUpdate, TakeFlagsLocked(st), st->id,
                            static_cast<uint32_t>(delta), {}, &notify);
          (void)SendDirectLocked(lock, notify);  // a failure ends the session
        }
        return n;
      }
      if (st->reset) return StreamReset();
      if (st->remote_closed) return base::EndOfFile();
      if (closed_) return SessionShutdown();
      st->readers_waiting++;
      if (st->read_deadline != TimePoint{}) {
        if (Clock::now() >= st->read_deadline) {
          st->readers_waiting--;
          return internal::TimeoutError();
        }
        st->read_cv.wait_until(lock, st->read_deadline);
      } else {
        st->read_cv.wait(lock);
      }
      st->readers_waiting--;
    }
  }

  // Queues data frames as the send window allows and returns: the frames
  // go out in order, and a connection that fails ends the session, which
  // the stream's next call reports. The peer's window bounds what one
  // stream can have queued.
  base::Result<size_t> StreamWrite(const std::shared_ptr<StreamState>& st,
                                   std::span<const uint8_t> data) {
    size_t written = 0;
    NotifyAfterUnlock notify;
    std::unique_lock<std::mutex> lock(mu_);
    if (st->write_deadline != TimePoint{} && Clock::now() >= st->write_deadline &&
        !data.empty()) {
      return internal::TimeoutError();  // already past: nothing is sent
    }
    bool unflushed = false;  // frames appended since the last send or kick
    while (written < data.size()) {
      for (;;) {
        if (st->reset) return StreamReset();
        if (st->local_closed) return StreamClosed();
        if (closed_) return SessionShutdown();
        if (st->send_window > 0) break;
        if (unflushed) {
          // What is queued goes out before this waits for the window.
          unflushed = false;
          BASE_RETURN_IF_ERROR(SendDirectLocked(lock, notify));
          if (notify.one) std::exchange(notify.one, nullptr)->notify_one();
          continue;  // the lock may have been let go: look again
        }
        if (st->write_deadline != TimePoint{}) {
          if (Clock::now() >= st->write_deadline) {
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
      last_data_frame_ = AppendFrameLocked(Type::kData, TakeFlagsLocked(st), st->id,
                                           static_cast<uint32_t>(n), data.subspan(written, n),
                                           &notify);
      written += n;
      unflushed = true;
    }
    BASE_RETURN_IF_ERROR(SendDirectLocked(lock, notify));
    return written;
  }

  base::Status StreamClose(const std::shared_ptr<StreamState>& st) {
    std::unique_lock<std::mutex> lock(mu_);
    if (st->local_closed || st->reset || st->removed) return base::Ok();
    st->local_closed = true;
    st->closed_at = time_->Now();
    st->write_cv.notify_all();
    if (closed_) return base::Ok();
    uint16_t flags = static_cast<uint16_t>(TakeFlagsLocked(st) | kFIN);
    uint64_t fin = AppendFrameLocked(Type::kWindowUpdate, flags, st->id, 0);
    if (st->remote_closed) RemoveLocked(st);
    // Everything the stream wrote went out before its FIN.
    (void)WaitSentLocked(lock, fin);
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
  // Payloads at least this large are read straight into their buffer.
  static constexpr size_t kDirectRead = 2048;
  // Smaller payloads share buffers of this size.
  static constexpr size_t kSmallChunk = 16 * 1024;
  static constexpr size_t kMaxFreeBytes = 4 << 20;
  // The writer's batch buffer is kept for reuse up to this capacity.
  static constexpr size_t kMaxKeptBatch = 4 << 20;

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

  // Appends a frame to the output buffer and returns its number (0: the
  // session has ended and nothing was queued). The idle writer is woken at
  // once, or through notify when the caller passes one.
  uint64_t AppendFrameLocked(Type t, uint16_t flags, uint32_t id, uint32_t len,
                             std::span<const uint8_t> payload = {},
                             NotifyAfterUnlock* notify = nullptr) {
    if (closed_) return 0;
    uint8_t h[kHeaderSize];
    EncodeHeader({t, flags, id, len}, h);
    out_.insert(out_.end(), h, h + kHeaderSize);
    out_.insert(out_.end(), payload.begin(), payload.end());
    if (writer_idle_) {
      if (notify) {
        notify->one = &writer_cv_;
      } else {
        writer_cv_.notify_one();
      }
    }
    return ++queued_frames_;
  }

  // Sends the queued frames from the calling thread when nobody else is
  // sending: as much as the connection takes without waiting, the rest is
  // left to the writer thread. This saves the hand-over to the writer
  // thread and its wake-up. Fails when the connection does.
  base::Status SendDirectLocked(std::unique_lock<std::mutex>& lock, NotifyAfterUnlock& notify) {
    if (!direct_send_) return base::Ok();
    if (sending_) {
      notify.one = nullptr;  // the sending thread passes the frames on
      return base::Ok();
    }
    for (int round = 0; round < 4 && !out_.empty() && !unsent_ && !closed_; round++) {
      sending_ = true;
      batch_.swap(out_);
      uint64_t upto = queued_frames_;
      queued_answers_ = 0;
      lock.unlock();
      auto done = conn_->TryWrite(batch_);
      batch_.clear();
      if (batch_.capacity() > kMaxKeptBatch) batch_ = std::vector<uint8_t>();
      lock.lock();
      sending_ = false;
      if (!done.ok()) {
        Error e = done.error();
        lock.unlock();
        Shutdown(e);
        lock.lock();
        return e;
      }
      if (!*done) {
        unsent_ = true;
        break;
      }
      sent_frames_ = upto;
      if (flush_waiters_ > 0) done_cv_.notify_all();
    }
    notify.one = writer_idle_ && (unsent_ || !out_.empty()) ? &writer_cv_ : nullptr;
    return base::Ok();
  }

  // Waits until frame seq is on the connection; the session's error when
  // it ended first.
  base::Status WaitSentLocked(std::unique_lock<std::mutex>& lock, uint64_t seq) {
    flush_waiters_++;
    done_cv_.wait(lock, [&] { return closed_ || (seq != 0 && sent_frames_ >= seq); });
    flush_waiters_--;
    if (seq != 0 && sent_frames_ >= seq) return base::Ok();
    return *close_err_;
  }

  // Queues a frame the peer's own frame calls for; fails once too many of
  // them wait.
  base::Status AppendAnswerLocked(Type t, uint16_t flags, uint32_t id, uint32_t len) {
    if (closed_) return base::Ok();
    if (queued_answers_ >= kMaxQueuedAnswers) {
      return Error("yamux: the peer keeps asking for answers while not reading them",
                   ErrorKind::kRefused);
    }
    queued_answers_++;
    AppendFrameLocked(t, flags, id, len);
    return base::Ok();
  }

  base::Status SendWindowUpdate(const std::shared_ptr<StreamState>& st, bool force, bool wait) {
    std::unique_lock<std::mutex> lock(mu_);
    uint32_t max = cfg_.max_stream_window;
    uint32_t delta = static_cast<uint32_t>(uint64_t{max} - st->Buffered() - st->recv_window);
    uint16_t flags = TakeFlagsLocked(st);
    if (!force && flags == 0 && delta < max / 2) return base::Ok();
    st->recv_window += delta;
    uint64_t seq = AppendFrameLocked(Type::kWindowUpdate, flags, st->id, delta);
    if (wait) return WaitSentLocked(lock, seq);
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

  // Fills out from the connection: small reads (headers) through the read
  // buffer, payloads straight into their destination once the buffer is
  // used up.
  base::Status ReadFull(uint8_t* out, size_t n) {
    while (n > 0) {
      if (rpos_ == rlen_) {
        auto dst = n >= kDirectRead ? std::span<uint8_t>(out, n) : std::span<uint8_t>(rbuf_);
        auto r = ReadConn(dst);
        if (!r.ok()) return r.error();
        if (n >= kDirectRead) {
          out += *r;
          n -= *r;
          continue;
        }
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

  // Reads from the connection; before it would wait for the network, the
  // readers owed a wake-up get it.
  base::Result<size_t> ReadConn(std::span<uint8_t> dst) {
    if (!wakes_.empty()) {
      auto r = conn_->TryRead(dst);
      if (!r.ok() || *r > 0) return r;
      FlushWakes();
    }
    return conn_->Read(dst);
  }

  // Wakes the readers whose wake-up was held back while more input was
  // at hand.
  void FlushWakes() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& st : wakes_) {
        if (!st->wake_pending) st.reset();  // already woken
        if (st) st->wake_pending = false;
      }
    }
    for (auto& st : wakes_) {
      if (st) st->read_cv.notify_all();
    }
    wakes_.clear();
  }

  void ProtocolError(const Error& e) {
    // Give the writer a moment to tell the peer, then end.
    std::unique_lock<std::mutex> lock(mu_);
    uint64_t seq = AppendFrameLocked(Type::kGoAway, 0, 0, kGoAwayProtocolError);
    flush_waiters_++;
    done_cv_.wait_for(lock, std::chrono::milliseconds(100),
                      [&] { return closed_ || sent_frames_ >= seq; });
    flush_waiters_--;
    lock.unlock();
    Shutdown(e);
  }

  void ReadLoop() {
    ReadFrames();
    FlushWakes();
  }

  void ReadFrames() {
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
    Chunk chunk;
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
        if (h.length >= kDirectRead) chunk = TakeChunkLocked(h.length);
      }
      if (chunk.data) {
        // A large payload goes straight into the buffer the stream's
        // reader copies out of.
        BASE_RETURN_IF_ERROR(ReadFull(chunk.data.get(), h.length));
        chunk.len = h.length;
      } else {
        payload.resize(h.length);
        BASE_RETURN_IF_ERROR(ReadFull(payload.data(), h.length));
      }
    }
    if (!st) return base::Ok();
    NotifyAfterUnlock notify;
    std::lock_guard<std::mutex> lock(mu_);
    if (h.type == Type::kData && h.length > 0) {
      st->recv_window -= h.length;
      if (!st->reset) {
        if (chunk.data) {
          st->chunks.push_back(std::move(chunk));
        } else if (!st->chunks.empty() &&
                   st->chunks.back().cap - st->chunks.back().len >= h.length) {
          // Small payloads share a buffer.
          Chunk& tail = st->chunks.back();
          std::memcpy(tail.data.get() + tail.len, payload.data(), h.length);
          tail.len += h.length;
        } else {
          Chunk c = TakeChunkLocked(kSmallChunk);
          std::memcpy(c.data.get(), payload.data(), h.length);
          c.len = h.length;
          st->chunks.push_back(std::move(c));
        }
        st->buffered += h.length;
        if (st->readers_waiting > 0) {
          // One wake-up for all the frames at hand, unless the reader
          // should start on a large amount now.
          if (conn_->HasBuffered() && st->Buffered() < cfg_.max_stream_window / 4) {
            if (!st->wake_pending) wakes_.push_back(st);
            st->wake_pending = true;
          } else {
            st->wake_pending = false;
            notify.all[0] = &st->read_cv;
          }
        }
      }
    }
    ProcessFlagsLocked(st, h.flags);
    if (h.type == Type::kWindowUpdate && h.length > 0) {
      // No peer grants more than 4 GiB; one that tries must not wrap the
      // window around to a small number.
      st->send_window = static_cast<uint32_t>(
          std::min<uint64_t>(uint64_t{st->send_window} + h.length, UINT32_MAX));
      notify.all[1] = &st->write_cv;
    }
    return base::Ok();
  }

  // A buffer for at least len bytes, its size a power of two (less than
  // twice len): a free one of that size, or a new one.
  Chunk TakeChunkLocked(size_t len) {
    size_t cap = std::bit_ceil(len);
    for (size_t i = free_chunks_.size(); i-- > 0;) {
      if (free_chunks_[i].cap == cap) {
        Chunk c = std::move(free_chunks_[i]);
        free_chunks_.erase(free_chunks_.begin() + static_cast<std::ptrdiff_t>(i));
        free_bytes_ -= c.cap;
        c.len = 0;
        return c;
      }
    }
    Chunk c;
    c.cap = cap;
    c.data.reset(new uint8_t[c.cap]);
    return c;
  }

  // Keeps a read-out buffer for reuse, up to a bound on the bytes kept.
  void KeepChunkLocked(Chunk c) {
    if (free_bytes_ + c.cap > kMaxFreeBytes) return;
    free_bytes_ += c.cap;
    free_chunks_.push_back(std::move(c));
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
    // The client numbers its streams odd: a peer's stream of that parity
    // would share an ID with one of ours (and its end would remove ours).
    if (id % 2 == 1) {
      return Error("yamux: peer opened a stream with a client stream ID", ErrorKind::kInvalid);
    }
    if (streams_.count(id) != 0) {
      return Error("yamux: duplicate stream declared", ErrorKind::kInvalid);
    }
    if (accept_queue_.size() >= static_cast<size_t>(cfg_.accept_backlog)) {
      return AppendAnswerLocked(Type::kWindowUpdate, kRST, id, 0);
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
    if (h.flags & kSYN) return AppendAnswerLocked(Type::kPing, kACK, 0, h.length);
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
      // Another thread sending hands over what is left when it is done.
      if (sending_ || (out_.empty() && !unsent_)) {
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
            AppendFrameLocked(Type::kPing, kSYN, 0, ping_id_);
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
        writer_idle_ = true;
        time_->WaitUntil(writer_cv_, lock, wake);
        writer_idle_ = false;
        continue;
      }
      // Everything queued goes out together, in as few records and system
      // calls as the connection manages.
      sending_ = true;
      unsent_ = false;
      batch_.swap(out_);
      uint64_t upto = queued_frames_;
      queued_answers_ = 0;
      lock.unlock();
      base::Status st = conn_->Write(batch_, Clock::now() + cfg_.connection_write_timeout);
      batch_.clear();
      if (batch_.capacity() > kMaxKeptBatch) batch_ = std::vector<uint8_t>();
      if (!st.ok()) {
        Error e = st.error().Is(ErrorKind::kTimeout)
                      ? Error::Wrap(st.error(), "yamux: connection write timeout")
                      : st.error();
        Shutdown(e);
        return;
      }
      lock.lock();
      sending_ = false;
      sent_frames_ = upto;
      if (flush_waiters_ > 0) done_cv_.notify_all();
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
      AppendFrameLocked(Type::kWindowUpdate, kRST, st->id, 0);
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
  // Frames for the writer, back to back; it swaps them for batch_.
  std::vector<uint8_t> out_;
  uint64_t queued_frames_ = 0;    // frames ever appended to out_
  uint64_t sent_frames_ = 0;      // of those, the ones on the connection
  uint64_t last_data_frame_ = 0;  // the latest data frame appended
  int flush_waiters_ = 0;         // threads waiting on done_cv_
  bool writer_idle_ = false;      // the writer waits on writer_cv_
  bool sending_ = false;          // a thread is writing batch_ to the connection
  bool unsent_ = false;           // the connection holds records a Write must finish
  const bool direct_send_;        // callers may send on the connection themselves
  size_t queued_answers_ = 0;     // answers in out_
  bool ping_outstanding_ = false;
  uint32_t ping_id_ = 0;
  std::condition_variable writer_cv_, done_cv_, accept_cv_, open_cv_;

  std::vector<Chunk> free_chunks_;  // payload buffers to reuse
  size_t free_bytes_ = 0;           // their capacity

  // Owned by the thread that set sending_.
  std::vector<uint8_t> batch_;

  // Reader-thread only.
  std::vector<std::shared_ptr<StreamState>> wakes_;  // readers owed a wake-up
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
