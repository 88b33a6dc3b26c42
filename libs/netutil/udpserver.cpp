// ServeUDP: the flow table, the receive loop, the sweeper, the opener that
// opens the flows' streams in turn, and the event loop that carries the
// replies of every flow (a stream that cannot be polled gets a reply task
// of its own instead).
#include "netutil/udpserver.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/thread.h"
#include "netutil/loop.h"
#include "netutil/netutil.h"

namespace netutil {

namespace {

// The datagrams a new flow keeps while its stream opens; later ones are
// dropped until it is open.
constexpr size_t kMaxPending = 64;
constexpr size_t kMaxPendingBytes = 256 << 10;

// udpFlow is one client's flow. key and addr are fixed once the flow is
// made; last is guarded by the server's mu_; the counters are read by the
// reply side without it. The opener opens the stream, so that the receive
// loop waits for no open: until it is open (ready), the receive loop
// leaves the client's datagrams in pending, guarded by mu with stream,
// ready, ended and loop. Once ready, stream is fixed and used without mu.
struct udpFlow {
  std::string key;
  UDPAddr addr;
  base::TimePoint last;
  std::atomic<uint64_t> bytesIn{0};
  std::atomic<uint64_t> bytesOut{0};
  base::Thread task;  // the reply task of a stream that cannot be polled
  uint64_t id = 0;    // the flow's id on the event loop

  std::mutex mu;
  mux::StreamPtr stream;
  bool ready = false;
  bool ended = false;
  EventLoop* loop = nullptr;  // set once the replies go through the loop
  std::deque<std::vector<uint8_t>> pending;
  size_t pendingBytes = 0;

  // The event loop's own: a reply frame that has come in part.
  std::vector<uint8_t> partial;
};

using FlowPtr = std::shared_ptr<udpFlow>;

// Ends a stream for good. Close alone leaves a yamux stream readable until
// the peer finishes, so the read deadline is moved into the past too: the
// reply task's read fails at once, whatever the transport.
void abandon(mux::Stream& s) {
  (void)s.Close();
  (void)s.SetReadDeadline(base::TimePoint(base::Duration(1)));
}

// Ends a flow: its stream if it has one, else the stream it is opening as
// soon as that is there.
void abandon(udpFlow& f) {
  mux::Stream* s = nullptr;
  EventLoop* loop = nullptr;
  {
    std::lock_guard<std::mutex> l(f.mu);
    f.ended = true;
    f.pending.clear();
    f.pendingBytes = 0;
    s = f.stream.get();
    loop = f.loop;
  }
  if (s != nullptr) abandon(*s);
  // The loop reads no deadlines: it is told.
  if (loop != nullptr) loop->Notify(f.id);
}

// frameReader reads the frames of WriteDatagram from a stream, as
// ReadDatagram does, but reads ahead: a stream read costs a hand-over to
// the transport's thread, so one read should bring many small frames.
// Its one buffer holds the largest frame whole.
class frameReader {
 public:
  explicit frameReader(mux::Stream& s) : s_(s), buf_(new uint8_t[kSize]) {}

  // The next frame's payload, valid until the next call. Errors: those of
  // ReadDatagram (EOF between frames, unexpected EOF inside one, the
  // stream's own).
  base::Result<std::span<const uint8_t>> Next() {
    BASE_RETURN_IF_ERROR(fill(2, true));
    const size_t len = size_t{buf_[start_]} << 8 | buf_[start_ + 1];
    BASE_RETURN_IF_ERROR(fill(2 + len, false));
    std::span<const uint8_t> p(buf_.get() + start_ + 2, len);
    start_ += 2 + len;
    return p;
  }

 private:
  static constexpr size_t kSize = 2 + kMaxDatagram;

  // Makes at least n bytes available from start_ (n <= kSize).
  base::Status fill(size_t n, bool at_boundary) {
    if (end_ - start_ >= n) return base::Ok();
    if (kSize - start_ < n) {  // no room behind: move what is left to the front
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    while (end_ - start_ < n) {
      auto got = s_.Read(std::span<uint8_t>(buf_.get() + end_, kSize - end_));
      if (!got.ok()) {
        if (!got.error().Is(base::ErrorKind::kEndOfFile)) return got.error();
        if (at_boundary && end_ == start_) return base::EndOfFile();
        return base::UnexpectedEndOfFile();
      }
      end_ += *got;
    }
    return base::Ok();
  }

  mux::Stream& s_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t start_ = 0, end_ = 0;
};

class udpServer {
 public:
  udpServer(const base::Context& ctx, PacketConn& socket, const OpenStreamFunc& open,
            const UDPServeOpts& opts, base::Logger* log)
      : ctx_(ctx),
        socket_(socket),
        open_(open),
        opts_(opts),
        log_(log),
        maxFlows_(opts.MaxFlows == 0 ? kDefaultMaxFlows : opts.MaxFlows) {}

  void Serve() {
    // The closer: the end of the context closes the socket, which ends the
    // receive loop.
    base::Context::Registration closer = ctx_.OnDone([this] { socket_.Close(); });
    base::Context sweepCtx = base::Context::WithCancel(ctx_);
    base::Thread sweeper;
    if (opts_.Idle > base::Duration::zero()) {
      auto t = base::Thread::Start([this, sweepCtx] { sweep(sweepCtx); });
      // Without a sweeper flows are only evicted, never expired; the
      // server still works.
      if (t.ok()) sweeper = std::move(*t);
    }
    // Without a loop every flow gets a reply task of its own.
    if (auto l = EventLoop::Start(); l.ok()) loop_ = std::move(*l);
    {
      auto t = base::Thread::Start([this] { opener(); });
      std::lock_guard<std::mutex> lock(mu_);
      // Without an opener no flow can be made: every new one fails.
      if (t.ok()) opener_ = std::move(*t);
    }

    receive();

    sweepCtx.Cancel();
    sweeper.Join();
    closer.Reset();
    shutdown();
  }

 private:
  // The receive loop. The buffer keeps two bytes in front of the payload
  // for the frame's length, so a datagram goes to its stream in one write.
  void receive() {
    std::unique_ptr<uint8_t[]> frame(new uint8_t[2 + kMaxDatagram]);
    const std::span<uint8_t> payload(frame.get() + 2, kMaxDatagram);
    UDPAddr from;
    for (;;) {
      auto n = socket_.ReadFrom(payload, from);
      if (!n.ok()) return;
      FlowPtr f = flowFor(from, *n);
      if (!f) continue;
      frame[0] = static_cast<uint8_t>(*n >> 8);
      frame[1] = static_cast<uint8_t>(*n);
      if (!forward(*f, std::span<const uint8_t>(frame.get(), 2 + *n))) closeFlow(f);
      if (reapable_.load(std::memory_order_relaxed)) reap();
    }
  }

  // Writes one frame to a flow's stream, or keeps it while the stream
  // opens (dropped when too much is kept, or the flow has ended). False
  // when the write failed.
  bool forward(udpFlow& f, std::span<const uint8_t> frame) {
    {
      std::lock_guard<std::mutex> l(f.mu);
      if (f.ended) return true;
      if (!f.ready) {
        if (f.pending.size() < kMaxPending && f.pendingBytes + frame.size() <= kMaxPendingBytes) {
          f.pending.emplace_back(frame.begin(), frame.end());
          f.pendingBytes += frame.size();
        }
        return true;
      }
    }
    return f.stream->Write(frame).ok();
  }

  // The flow of a datagram of n bytes from `from`, made when there is none;
  // null when the datagram is to be dropped. Counts the datagram.
  FlowPtr flowFor(const UDPAddr& from, size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = table_.find(from.String);
    FlowPtr f;
    if (it != table_.end()) {
      f = it->second;
    } else {
      f = newFlowLocked(from);
      if (!f) return nullptr;
    }
    f->last = base::Clock::now();
    f->bytesIn.fetch_add(n, std::memory_order_relaxed);
    return f;
  }

  FlowPtr newFlowLocked(const UDPAddr& from) {
    const std::string& key = from.String;
    if (opts_.AllowNewFlow && !opts_.AllowNewFlow(key)) return nullptr;
    if (!opener_.Joinable()) {
      warn("udp: open stream failed", {{"peer", key}, {"err", base::Error("no opener thread")}});
      return nullptr;
    }
    if (maxFlows_ > 0 && table_.size() >= static_cast<size_t>(maxFlows_)) evictOldestLocked();
    auto f = std::make_shared<udpFlow>();
    f->key = key;
    f->addr = from;
    f->last = base::Clock::now();
    f->id = nextId_++;
    opens_.push_back(f);
    openCv_.notify_all();
    running_++;
    table_.emplace(key, f);
    return f;
  }

  void evictOldestLocked() {
    auto oldest = table_.end();
    for (auto it = table_.begin(); it != table_.end(); ++it) {
      if (oldest == table_.end() || it->second->last < oldest->second->last) oldest = it;
    }
    if (oldest == table_.end()) return;
    FlowPtr f = oldest->second;
    table_.erase(oldest);
    abandon(*f);
    warn("udp: flow table full, evicting oldest-idle", {{"evicted", f->key}, {"max", maxFlows_}});
  }

  // The opener: opens the flows' streams one at a time, in the order the
  // clients came (the receive loop never waits for it), and hands each to
  // the reply side.
  void opener() {
    for (;;) {
      FlowPtr f;
      {
        std::unique_lock<std::mutex> lock(mu_);
        openCv_.wait(lock, [this] { return !opens_.empty() || stopping_; });
        if (opens_.empty()) return;
        f = opens_.front();
        opens_.pop_front();
      }
      std::optional<base::Error> failed;
      if (!open(f, failed)) {
        finish(f, failed);
        continue;
      }
      if (loop_ && f->stream->CanPoll()) {
        {
          std::lock_guard<std::mutex> l(f->mu);
          f->loop = loop_.get();
        }
        loop_->Post([this, f] { watch(f); });
        continue;
      }
      // The task cannot finish before it is stored: it needs mu_, held here.
      std::lock_guard<std::mutex> lock(mu_);
      auto t = base::Thread::Start([this, f] {
        replies(f);
        finish(f, std::nullopt);
      });
      if (t.ok()) {
        f->task = std::move(*t);
      } else {
        // As closeFlow, under the lock held.
        auto it = table_.find(f->key);
        if (it != table_.end() && it->second == f) table_.erase(it);
        abandon(*f);
        finishedLocked(f);
      }
    }
  }

  // A flow whose stream is open is over: out of the table, its stream
  // ended, and counted as finished.
  void finish(const FlowPtr& f, const std::optional<base::Error>& failed) {
    closeFlow(f);
    // Told once the flow has left the table: the client's next datagram
    // tries again.
    if (failed) warn("udp: open stream failed", {{"peer", f->key}, {"err", *failed}});
    std::lock_guard<std::mutex> lock(mu_);
    finishedLocked(f);
  }

  void finishedLocked(const FlowPtr& f) {
    if (f->task.Joinable()) {
      finished_.push_back(f);
      reapable_.store(true, std::memory_order_relaxed);
    }
    running_--;
    idle_.notify_all();
  }

  // Opens f's stream and writes the datagrams kept meanwhile, in order;
  // false when the flow is over (failed says why when the open failed).
  bool open(const FlowPtr& f, std::optional<base::Error>& failed) {
    bool gone;
    {
      std::lock_guard<std::mutex> l(f->mu);
      gone = f->ended;
    }
    // A flow that ended while it waited (evicted, expired, shut down)
    // opens nothing.
    auto st = gone ? base::Result<mux::StreamPtr>(base::Closed()) : open_();
    if (!st.ok()) {
      if (!gone) failed = st.error();
      return false;
    }
    {
      std::lock_guard<std::mutex> l(f->mu);
      f->stream = std::move(*st);
      if (f->ended) {
        abandon(*f->stream);
        return false;
      }
    }
    for (;;) {
      std::deque<std::vector<uint8_t>> batch;
      {
        std::lock_guard<std::mutex> l(f->mu);
        if (f->ended) return false;
        if (f->pending.empty()) {
          f->ready = true;
          return true;
        }
        batch.swap(f->pending);
        f->pendingBytes = 0;
      }
      for (const auto& frame : batch) {
        if (!f->stream->Write(frame).ok()) return false;
      }
    }
  }

  // The event loop's side of a flow whose stream can be polled.
  void watch(const FlowPtr& f) {
    flows_.emplace(f->id, f);
    loop_->OnNotify(f->id, [this, id = f->id] { pump(id); });
    EventLoop* el = loop_.get();
    f->stream->SetReadyCallback([el, id = f->id] { el->Notify(id); });
    pump(f->id);
  }

  // Reads what the flow's stream has and sends the whole frames in it.
  void pump(uint64_t id) {
    auto it = flows_.find(id);
    if (it == flows_.end()) return;
    FlowPtr f = it->second;
    bool over;
    {
      std::lock_guard<std::mutex> l(f->mu);
      over = f->ended;
    }
    for (int round = 0; !over; round++) {
      if (round == 8) {  // the other flows first
        loop_->Notify(id);
        return;
      }
      auto n = f->stream->TryRead(scratch_);
      if (!n.ok()) {
        over = true;  // its end or an error, inside a frame or not
      } else if (*n == 0) {
        return;
      } else {
        over = !frames(*f, std::span<const uint8_t>(scratch_).first(*n));
      }
    }
    flows_.erase(it);
    loop_->OnNotify(id, {});
    f->stream->SetReadyCallback({});
    finish(f, std::nullopt);
  }

  // Sends the frames that data completes; keeps a frame's start. False
  // when the flow is over.
  bool frames(udpFlow& f, std::span<const uint8_t> data) {
    while (!data.empty()) {
      if (f.partial.empty()) {
        // Whole frames straight from what was read.
        if (data.size() >= 2) {
          const size_t len = size_t{data[0]} << 8 | data[1];
          if (data.size() >= 2 + len) {
            if (!reply(f, data.subspan(2, len))) return false;
            data = data.subspan(2 + len);
            continue;
          }
        }
        f.partial.assign(data.begin(), data.end());
        return true;
      }
      // The length first, then the rest of the frame.
      auto want = [&f] {
        return f.partial.size() < 2 ? size_t{2} : 2 + (size_t{f.partial[0]} << 8 | f.partial[1]);
      };
      const size_t n = std::min(want() - f.partial.size(), data.size());
      f.partial.insert(f.partial.end(), data.begin(),
                       data.begin() + static_cast<std::ptrdiff_t>(n));
      data = data.subspan(n);
      if (f.partial.size() >= 2 && f.partial.size() == want()) {
        const bool ok = reply(f, std::span<const uint8_t>(f.partial).subspan(2));
        std::vector<uint8_t>().swap(f.partial);
        if (!ok) return false;
      }
    }
    return true;
  }

  // Sends one reply to the client within the amplification budget; false
  // when sending failed.
  bool reply(udpFlow& f, std::span<const uint8_t> payload) {
    const uint64_t amp = opts_.AmpFactor >= 1 ? static_cast<uint64_t>(opts_.AmpFactor) : 0;
    if (amp > 0) {
      const uint64_t in = f.bytesIn.load(std::memory_order_relaxed);
      const uint64_t out = f.bytesOut.load(std::memory_order_relaxed);
      // amp × in < out + n, without overflowing.
      const bool over =
          in <= std::numeric_limits<uint64_t>::max() / amp && amp * in < out + payload.size();
      if (over) {
        warn("udp: amplification budget exceeded, dropping datagram",
             {{"peer", f.key}, {"in", in}, {"out", out}, {"drop", payload.size()}});
        return true;
      }
    }
    if (!socket_.WriteTo(payload, f.addr).ok()) return false;
    f.bytesOut.fetch_add(payload.size(), std::memory_order_relaxed);
    return true;
  }

  // Frames from the stream to the client, within the amplification budget
  // (the reply task of a stream that cannot be polled).
  void replies(const FlowPtr& f) {
    frameReader frames(*f->stream);
    for (;;) {
      auto n = frames.Next();
      if (!n.ok() || !reply(*f, *n)) break;
    }
  }

  // Removes f from the table unless a newer flow of the same client has
  // taken its place, and ends its stream.
  void closeFlow(const FlowPtr& f) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = table_.find(f->key);
      if (it != table_.end() && it->second == f) table_.erase(it);
    }
    abandon(*f);
  }

  // The sweeper: every Idle/2, expires the flows whose client has been
  // silent for longer than Idle.
  void sweep(const base::Context& ctx) {
    const base::Duration period = std::max(opts_.Idle / 2, base::Duration(1));
    base::TimePoint next = base::Clock::now() + period;
    while (!ctx.WaitUntil(next)) {
      next += period;
      const base::TimePoint now = base::Clock::now();
      if (next < now) next = now + period;  // fell behind: no burst of sweeps
      std::vector<FlowPtr> expired;
      {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto it = table_.begin(); it != table_.end();) {
          if (now - it->second->last > opts_.Idle) {
            expired.push_back(it->second);
            it = table_.erase(it);
          } else {
            ++it;
          }
        }
      }
      for (const FlowPtr& f : expired) abandon(*f);
      reap();
    }
  }

  // Joins the reply tasks that have finished.
  void reap() {
    std::vector<FlowPtr> done;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (finished_.empty()) return;
      done.swap(finished_);
      reapable_.store(false, std::memory_order_relaxed);
    }
    for (const FlowPtr& f : done) f->task.Join();
  }

  // Ends the flows still open and waits for every reply task.
  void shutdown() {
    std::vector<FlowPtr> open;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& [key, f] : table_) open.push_back(f);
      table_.clear();
      stopping_ = true;
      openCv_.notify_all();
    }
    for (const FlowPtr& f : open) abandon(*f);
    {
      std::unique_lock<std::mutex> lock(mu_);
      idle_.wait(lock, [this] { return running_ == 0; });
    }
    base::Thread op;
    {
      std::lock_guard<std::mutex> lock(mu_);
      op = std::move(opener_);
    }
    op.Join();
    reap();
    if (loop_) loop_->Stop();
  }

  void warn(std::string_view msg, std::initializer_list<base::LogAttr> attrs) {
    if (log_ != nullptr) log_->Warn(msg, attrs);
  }

  const base::Context& ctx_;
  PacketConn& socket_;
  const OpenStreamFunc& open_;
  const UDPServeOpts& opts_;
  base::Logger* const log_;
  const int64_t maxFlows_;

  std::mutex mu_;
  std::unordered_map<std::string, FlowPtr> table_;
  std::vector<FlowPtr> finished_;      // flow tasks that have ended, to be joined
  std::atomic<bool> reapable_{false};  // finished_ is not empty
  size_t running_ = 0;                 // flow tasks not yet in finished_
  std::condition_variable idle_;       // running_ reached 0
  std::deque<FlowPtr> opens_;          // flows whose stream is to be opened, in order
  std::condition_variable openCv_;     // opens_ or stopping_ changed
  bool stopping_ = false;              // no more opens: the opener ends
  uint64_t nextId_ = 1;
  base::Thread opener_;  // set under mu_

  std::unique_ptr<EventLoop> loop_;
  // The loop thread's own.
  std::unordered_map<uint64_t, FlowPtr> flows_;
  std::vector<uint8_t> scratch_ = std::vector<uint8_t>(2 + kMaxDatagram);
};

}  // namespace

void ServeUDP(const base::Context& ctx, PacketConn& socket, const OpenStreamFunc& open,
              const UDPServeOpts& opts, base::Logger* log) {
  udpServer(ctx, socket, open, opts, log).Serve();
}

}  // namespace netutil
