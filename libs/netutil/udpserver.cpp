// ServeUDP: the flow table, the receive loop, the sweeper and one task per
// flow, which opens the flow's stream and then carries its replies.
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
#include "netutil/netutil.h"
#include "netutil/udpserver.h"

namespace netutil {

namespace {

// The datagrams a new flow keeps while its stream opens; later ones are
// dropped until it is open.
constexpr size_t kMaxPending = 64;
constexpr size_t kMaxPendingBytes = 256 << 10;

// udpFlow is one client's flow. key and addr are fixed once the flow is
// made; last is guarded by the server's mu_; the counters are read by the
// flow's task without it. The flow's task opens the stream, so that no
// other flow waits for that: until it is open (ready), the receive loop
// leaves the client's datagrams in pending, guarded by mu with stream,
// ready and ended. Once ready, stream is fixed and used without mu.
struct udpFlow {
  std::string key;
  UDPAddr addr;
  base::TimePoint last;
  std::atomic<uint64_t> bytesIn{0};
  std::atomic<uint64_t> bytesOut{0};
  base::Thread task;
  // Guarded by the server's mu_: the flow is first in the queue of opens.
  bool turn = false;
  std::condition_variable turnCv;

  std::mutex mu;
  mux::StreamPtr stream;
  bool ready = false;
  bool ended = false;
  std::deque<std::vector<uint8_t>> pending;
  size_t pendingBytes = 0;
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
  {
    std::lock_guard<std::mutex> l(f.mu);
    f.ended = true;
    f.pending.clear();
    f.pendingBytes = 0;
    s = f.stream.get();
  }
  if (s != nullptr) abandon(*s);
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
    if (maxFlows_ > 0 && table_.size() >= static_cast<size_t>(maxFlows_)) evictOldestLocked();
    auto f = std::make_shared<udpFlow>();
    f->key = key;
    f->addr = from;
    f->last = base::Clock::now();
    // The task cannot finish before it is stored: it needs mu_, held here.
    auto t = base::Thread::Start([this, f] { flowTask(f); });
    if (!t.ok()) {
      warn("udp: open stream failed", {{"peer", key}, {"err", t.error()}});
      return nullptr;
    }
    f->task = std::move(*t);
    opens_.push_back(f);
    f->turn = opens_.size() == 1;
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

  // The flow's task: opens its stream, hands it what the client sent
  // meanwhile, then carries the replies until the flow ends.
  void flowTask(const FlowPtr& f) {
    std::optional<base::Error> failed;
    if (open(f, failed)) replies(f);
    closeFlow(f);
    // Told once the flow has left the table: the client's next datagram
    // tries again.
    if (failed) warn("udp: open stream failed", {{"peer", f->key}, {"err", *failed}});
    std::lock_guard<std::mutex> lock(mu_);
    finished_.push_back(f);
    reapable_.store(true, std::memory_order_relaxed);
    running_--;
    idle_.notify_all();
  }

  // Opens f's stream and writes the datagrams kept meanwhile, in order;
  // false when the flow is over (failed says why when the open failed).
  bool open(const FlowPtr& f, std::optional<base::Error>& failed) {
    // Streams are opened one at a time, in the order the clients came:
    // the other flows' tasks wait their turn, the receive loop never.
    {
      std::unique_lock<std::mutex> lock(mu_);
      f->turnCv.wait(lock, [&] { return f->turn; });
    }
    bool gone;
    {
      std::lock_guard<std::mutex> l(f->mu);
      gone = f->ended;
    }
    // A flow that ended while it waited (evicted, expired, shut down)
    // opens nothing.
    auto st = gone ? base::Result<mux::StreamPtr>(base::Closed()) : open_();
    {
      std::lock_guard<std::mutex> lock(mu_);
      opens_.pop_front();  // f
      if (!opens_.empty()) {
        opens_.front()->turn = true;
        opens_.front()->turnCv.notify_one();
      }
    }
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

  // Frames from the stream to the client, within the amplification budget.
  void replies(const FlowPtr& f) {
    frameReader frames(*f->stream);
    const uint64_t amp = opts_.AmpFactor >= 1 ? static_cast<uint64_t>(opts_.AmpFactor) : 0;
    for (;;) {
      auto n = frames.Next();
      if (!n.ok()) break;
      const std::span<const uint8_t> payload = *n;
      if (amp > 0) {
        const uint64_t in = f->bytesIn.load(std::memory_order_relaxed);
        const uint64_t out = f->bytesOut.load(std::memory_order_relaxed);
        // amp × in < out + n, without overflowing.
        const bool over =
            in <= std::numeric_limits<uint64_t>::max() / amp && amp * in < out + payload.size();
        if (over) {
          warn("udp: amplification budget exceeded, dropping datagram",
               {{"peer", f->key}, {"in", in}, {"out", out}, {"drop", payload.size()}});
          continue;
        }
      }
      if (!socket_.WriteTo(payload, f->addr).ok()) break;
      f->bytesOut.fetch_add(payload.size(), std::memory_order_relaxed);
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
    }
    for (const FlowPtr& f : open) abandon(*f);
    {
      std::unique_lock<std::mutex> lock(mu_);
      idle_.wait(lock, [this] { return running_ == 0; });
    }
    reap();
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
  std::vector<FlowPtr> finished_;  // flow tasks that have ended, to be joined
  std::atomic<bool> reapable_{false};  // finished_ is not empty
  size_t running_ = 0;             // flow tasks not yet in finished_
  std::condition_variable idle_;   // running_ reached 0
  std::deque<FlowPtr> opens_;      // flows whose stream is to be opened, in order
};

}  // namespace

void ServeUDP(const base::Context& ctx, PacketConn& socket, const OpenStreamFunc& open,
              const UDPServeOpts& opts, base::Logger* log) {
  udpServer(ctx, socket, open, opts, log).Serve();
}

}  // namespace netutil
