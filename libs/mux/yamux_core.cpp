#include "yamux_core.h"

#include <algorithm>
#include <cstring>

namespace mux::yamux {

namespace {

using base::Error;
using base::ErrorKind;
using base::TimePoint;

constexpr size_t kMaxFrame = 64 * 1024;  // data frames we send
constexpr size_t kMinChunk = 16 * 1024;  // small payloads share buffers of this size
constexpr size_t kAnnounce = 64 * 1024;  // bytes of an unfinished frame that wake a reader

Error SessionShutdown() {
  return Error("yamux: session shutdown", ErrorKind::kClosed);
}
Error StreamReset() {
  return Error("yamux: stream reset", ErrorKind::kRefused);
}
Error StreamClosed() {
  return Error("yamux: stream closed", ErrorKind::kClosed);
}
Error RemoteGoAway() {
  return Error("yamux: remote end is not accepting connections", ErrorKind::kRefused);
}

}  // namespace

Core::Core(const CoreConfig& cfg, TimePoint now) : cfg_(cfg) {
  next_ping_ = now + cfg_.keepalive_interval;
}

Core::Stream* Core::Find(uint32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

const Core::Stream* Core::Find(uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

// ---- input ----

base::Status Core::Receive(std::span<const uint8_t> in, TimePoint now) {
  while (!in.empty()) {
    if (ended_) return *ended_;
    if (payload_left_ > 0) {
      size_t k = std::min<size_t>(payload_left_, in.size());
      Stream* st = payload_stream_ != 0 ? Find(payload_stream_) : nullptr;
      if (st && !st->finished) Deliver(*st, in.first(k));
      payload_left_ -= static_cast<uint32_t>(k);
      in = in.subspan(k);
      if (payload_left_ == 0) {
        hlen_ = 0;
        if (st && !st->finished) BASE_RETURN_IF_ERROR(HandleFlags(*st, payload_flags_, now));
      }
      continue;
    }
    size_t k = std::min(kHeaderSize - hlen_, in.size());
    std::memcpy(hbuf_ + hlen_, in.data(), k);
    hlen_ += k;
    in = in.subspan(k);
    if (hlen_ < kHeaderSize) break;
    auto h = DecodeHeader(std::span<const uint8_t, kHeaderSize>(hbuf_, kHeaderSize));
    if (!h.ok()) return Fail(h.error());
    BASE_RETURN_IF_ERROR(HandleHeader(*h, now));
  }
  return ended_ ? base::Status(*ended_) : base::Ok();
}

base::Status Core::HandleHeader(const Header& h, TimePoint now) {
  switch (h.type) {
    case Type::kPing:
      hlen_ = 0;
      if (h.flags & kSYN) {
        auto s = AppendAnswer(Type::kPing, kACK, 0, h.length);
        if (!s.ok()) End(s.error());
        return s;
      }
      if ((h.flags & kACK) && ping_outstanding_ && h.length == ping_id_) {
        ping_outstanding_ = false;
        RttSample(now - ping_sent_);
      }
      return base::Ok();
    case Type::kGoAway:
      hlen_ = 0;
      switch (h.length) {
        case kGoAwayNormal:
          remote_goaway_ = true;
          Emit(EventKind::kOpen);
          return base::Ok();
        case kGoAwayProtocolError:
          End(Error("yamux: protocol error reported by the peer", ErrorKind::kRefused));
          return *ended_;
        case kGoAwayInternalError:
          End(Error("yamux: internal error reported by the peer", ErrorKind::kRefused));
          return *ended_;
        default:
          return Fail(Error("yamux: unexpected go away received", ErrorKind::kInvalid));
      }
    case Type::kData:
    case Type::kWindowUpdate:
      break;
  }
  if (h.flags & kSYN) {
    // The client numbers its streams odd: a peer's stream of that parity
    // would share an ID with one of ours.
    if (h.stream_id % 2 == 1) {
      return Fail(
          Error("yamux: peer opened a stream with a client stream ID", ErrorKind::kInvalid));
    }
    if (Find(h.stream_id)) {
      return Fail(Error("yamux: duplicate stream declared", ErrorKind::kInvalid));
    }
    if (accept_queue_.size() >= static_cast<size_t>(cfg_.accept_backlog)) {
      auto s = AppendAnswer(Type::kWindowUpdate, kRST, h.stream_id, 0);
      if (!s.ok()) {
        End(s.error());
        return s;
      }
    } else {
      Stream& st = streams_[h.stream_id];
      st.id = h.stream_id;
      st.ack_pending = true;
      st.recv_window = kInitialWindow;
      st.target = cfg_.initial_window;
      st.send_window = kInitialWindow;
      st.epoch_start = now;
      accept_queue_.push_back(h.stream_id);
      Emit(EventKind::kAccept, h.stream_id);
    }
  }
  Stream* st = Find(h.stream_id);
  if (st && st->finished) st = nullptr;  // frames for it are dropped
  if (h.type == Type::kData && h.length > 0) {
    if (st) {
      if (h.length > st->recv_window) {
        return Fail(Error("yamux: receive window exceeded", ErrorKind::kInvalid));
      }
      st->recv_window -= h.length;
    }
    // The flags apply once the payload is in.
    payload_left_ = h.length;
    payload_flags_ = h.flags;
    payload_stream_ = st ? st->id : 0;
    return base::Ok();
  }
  hlen_ = 0;
  if (!st) return base::Ok();
  if (h.type == Type::kWindowUpdate && h.length > 0) {
    // No peer grants more than 4 GiB; one that tries must not wrap the
    // window around to a small number.
    st->send_window =
        static_cast<uint32_t>(std::min<uint64_t>(uint64_t{st->send_window} + h.length, UINT32_MAX));
    Emit(EventKind::kWritable, st->id);
  }
  return HandleFlags(*st, h.flags, now);
}

void Core::Deliver(Stream& st, std::span<const uint8_t> bytes) {
  // A buffer is only ever appended to within its capacity: the bytes a
  // reader was handed out of it never move.
  if (st.chunks.empty() ||
      st.chunks.back().data->capacity() - st.chunks.back().data->size() < bytes.size()) {
    Chunk c;
    c.data = std::make_shared<std::vector<uint8_t>>();
    // The rest of this payload goes into the same buffer.
    c.data->reserve(std::max<size_t>(payload_left_, kMinChunk));
    st.chunks.push_back(std::move(c));
  }
  auto& d = *st.chunks.back().data;
  d.insert(d.end(), bytes.begin(), bytes.end());
  st.buffered += bytes.size();
  st.epoch_recv += bytes.size();
  // A reader hears of a frame's bytes once the frame is in (its rest is on
  // its way already), or once kAnnounce bytes wait: no wake-up per TLS
  // record of a large frame.
  st.unannounced += bytes.size();
  if (payload_left_ > bytes.size() && st.unannounced < kAnnounce) return;
  st.unannounced = 0;
  if (events_.empty() || events_.back() != Event{EventKind::kReadable, st.id}) {
    Emit(EventKind::kReadable, st.id);
  }
}

base::Status Core::HandleFlags(Stream& st, uint16_t flags, TimePoint now) {
  if (flags & kACK) {
    if (!st.established && st.counts_as_syn) RttSample(now - st.opened_at);
    st.established = true;
    ClearOpenDeadline(st);
    ReleaseSyn(st);
  }
  bool finish = false;
  if (flags & kFIN) {
    st.remote_closed = true;
    ClearCloseDeadline(st);
    Emit(EventKind::kReadable, st.id);
    finish = st.local_closed;
  }
  if (flags & kRST) {
    st.reset = true;
    Emit(EventKind::kReadable, st.id);
    Emit(EventKind::kWritable, st.id);
    finish = true;
  }
  if (finish) Finish(st);  // may forget st
  return base::Ok();
}

base::Status Core::Fail(const Error& e) {
  if (ended_) return *ended_;
  // The go-away stays queued for the driver to pass on before it closes.
  Append(Type::kGoAway, 0, 0, kGoAwayProtocolError);
  ended_ = e;
  accept_queue_.clear();
  Emit(EventKind::kEnded);
  return e;
}

void Core::RttSample(base::Duration d) {
  if (d <= base::Duration{0}) d = std::chrono::microseconds(1);
  rtt_ = rtt_ == base::Duration{0} ? d : (rtt_ * 7 + d) / 8;
}

// ---- timers ----

void Core::Tick(TimePoint now) {
  if (ended_) return;
  if (cfg_.enable_keepalive) {
    if (ping_outstanding_ && now >= ping_deadline_) {
      End(Error("yamux: keepalive failed: i/o timeout", ErrorKind::kTimeout));
      return;
    }
    if (!ping_outstanding_ && now >= next_ping_) {
      ping_outstanding_ = true;
      ping_id_++;
      ping_sent_ = now;
      ping_deadline_ = now + cfg_.ping_timeout;
      next_ping_ = now + cfg_.keepalive_interval;
      Append(Type::kPing, kSYN, 0, ping_id_);
    }
  }
  if (!open_deadlines_.empty() && open_deadlines_.begin()->first <= now) {
    End(Error("yamux: stream open timeout", ErrorKind::kTimeout));  // the peer never acknowledged
    return;
  }
  while (!close_deadlines_.empty() && close_deadlines_.begin()->first <= now) {
    uint32_t id = close_deadlines_.begin()->second;
    close_deadlines_.erase(close_deadlines_.begin());
    Stream* st = Find(id);
    if (!st) continue;
    st->close_deadline = TimePoint{};
    st->reset = true;
    Emit(EventKind::kReadable, id);
    Emit(EventKind::kWritable, id);
    Append(Type::kWindowUpdate, kRST, id, 0);
    Finish(*st);
  }
}

TimePoint Core::NextDeadline() const {
  if (ended_) return TimePoint::max();
  TimePoint t = TimePoint::max();
  if (cfg_.enable_keepalive) t = ping_outstanding_ ? ping_deadline_ : next_ping_;
  if (!open_deadlines_.empty()) t = std::min(t, open_deadlines_.begin()->first);
  if (!close_deadlines_.empty()) t = std::min(t, close_deadlines_.begin()->first);
  return t;
}

// ---- output ----

void Core::Append(Type t, uint16_t flags, uint32_t id, uint32_t len,
                  std::span<const uint8_t> payload) {
  if (ended_) return;
  uint8_t h[kHeaderSize];
  EncodeHeader({t, flags, id, len}, h);
  out_.insert(out_.end(), h, h + kHeaderSize);
  out_.insert(out_.end(), payload.begin(), payload.end());
  frames_queued_++;
}

base::Status Core::AppendAnswer(Type t, uint16_t flags, uint32_t id, uint32_t len) {
  if (answers_queued_ >= cfg_.max_queued_answers) {
    return Error("yamux: the peer keeps asking for answers while not reading them",
                 ErrorKind::kRefused);
  }
  answers_queued_++;
  Append(t, flags, id, len);
  return base::Ok();
}

void Core::TakeOutput(std::vector<uint8_t>& out) {
  out.clear();
  out.swap(out_);
  answers_queued_ = 0;
}

std::vector<Event> Core::TakeEvents() {
  std::vector<Event> e;
  e.swap(events_);
  return e;
}

void Core::End(const Error& why) {
  if (ended_) return;
  ended_ = why;
  out_.clear();
  accept_queue_.clear();
  Emit(EventKind::kEnded);
}

// ---- streams ----

bool Core::CanOpen() const {
  return ended_ || remote_goaway_ || syn_outstanding_ < cfg_.accept_backlog;
}

base::Result<uint32_t> Core::Open(TimePoint now) {
  if (ended_) return Error::Wrap(*ended_, ended_->message());
  if (remote_goaway_) return RemoteGoAway();
  if (next_id_ > 0xFFFFFFFDu) return Error("yamux: streams exhausted");
  uint32_t id = next_id_;
  next_id_ += 2;
  Stream& st = streams_[id];
  st.id = id;
  st.syn_pending = true;
  st.counts_as_syn = true;
  st.recv_window = kInitialWindow;
  st.target = cfg_.initial_window;
  st.send_window = kInitialWindow;
  st.opened_at = now;
  st.epoch_start = now;
  st.open_deadline = now + cfg_.stream_open_timeout;
  open_deadlines_.insert({st.open_deadline, id});
  syn_outstanding_++;
  // Announce the stream: a window update carrying SYN.
  uint32_t delta = st.target - st.recv_window;
  st.recv_window += delta;
  Append(Type::kWindowUpdate, TakeFlags(st), id, delta);
  return id;
}

std::optional<uint32_t> Core::Accept() {
  if (ended_ || accept_queue_.empty()) return std::nullopt;
  uint32_t id = accept_queue_.front();
  accept_queue_.pop_front();
  Stream* st = Find(id);
  if (!st) return std::nullopt;
  if (!st->finished) {
    uint32_t delta = static_cast<uint32_t>(uint64_t{st->target} - st->buffered - st->recv_window);
    st->recv_window += delta;
    Append(Type::kWindowUpdate, TakeFlags(*st), id, delta);
  }
  return id;
}

uint16_t Core::TakeFlags(Stream& st) {
  uint16_t f = 0;
  if (st.syn_pending) {
    f |= kSYN;
    st.syn_pending = false;
  }
  if (st.ack_pending) {
    f |= kACK;
    st.ack_pending = false;
    st.established = true;
  }
  return f;
}

size_t Core::Read(uint32_t id, std::span<uint8_t> out, TimePoint now) {
  std::vector<Piece> pieces;
  size_t n = ReadPieces(id, out.size(), pieces, now);
  size_t off = 0;
  for (const Piece& p : pieces) {
    std::memcpy(out.data() + off, p.data, p.size);
    off += p.size;
  }
  return n;
}

size_t Core::ReadPieces(uint32_t id, size_t max, std::vector<Piece>& out, TimePoint now) {
  Stream* st = Find(id);
  if (!st || max == 0) return 0;
  size_t n = 0;
  while (n < max && !st->chunks.empty()) {
    Chunk& c = st->chunks.front();
    size_t k = std::min(max - n, c.data->size() - c.off);
    out.push_back(Piece{c.data, c.data->data() + c.off, k});
    n += k;
    c.off += k;
    if (c.off == c.data->size()) st->chunks.pop_front();
  }
  st->buffered -= n;
  if (n == 0 || st->finished || ended_) return n;
  // Give the window back once half of it has been consumed.
  uint64_t held = uint64_t{st->buffered} + st->recv_window;
  if (held >= st->target || st->target - held < st->target / 2) return n;
  MaybeGrow(*st, now);
  uint32_t delta = static_cast<uint32_t>(st->target - held);
  st->recv_window += delta;
  Append(Type::kWindowUpdate, TakeFlags(*st), id, delta);
  return n;
}

uint32_t GrownWindow(uint32_t target, base::Duration elapsed, uint64_t recv, base::Duration rtt,
                     uint32_t max) {
  if (rtt <= base::Duration{0} || target >= max || recv < target / 2) return target;
  // elapsed < 4 * (recv / target) * rtt
  if (static_cast<double>(elapsed.count()) * target >=
      static_cast<double>(rtt.count()) * 4.0 * static_cast<double>(recv)) {
    return target;
  }
  return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{target} * 2, max));
}

void Core::MaybeGrow(Stream& st, TimePoint now) {
  uint32_t grown =
      GrownWindow(st.target, now - st.epoch_start, st.epoch_recv, rtt_, cfg_.max_grown_window);
  st.epoch_start = now;
  st.epoch_recv = 0;
  uint64_t extra = grown - st.target;
  if (extra == 0 || grown_total_ + extra > cfg_.grown_window_budget) return;
  grown_total_ += extra;
  st.target = grown;
}

size_t Core::Buffered(uint32_t id) const {
  const Stream* st = Find(id);
  return st ? st->buffered : 0;
}

bool Core::ReadEnded(uint32_t id) const {
  const Stream* st = Find(id);
  return !st || st->reset || st->remote_closed || ended_;
}

std::optional<Error> Core::ReadBlocked(uint32_t id) const {
  const Stream* st = Find(id);
  if (!st) return StreamClosed();
  if (st->buffered > 0) return std::nullopt;
  if (st->reset) return StreamReset();
  if (st->remote_closed) return base::EndOfFile();
  if (ended_) return SessionShutdown();
  return std::nullopt;
}

base::Result<size_t> Core::Write(uint32_t id, std::span<const uint8_t> data) {
  Stream* st = Find(id);
  if (!st) return StreamClosed();
  if (st->reset) return StreamReset();
  if (st->local_closed) return StreamClosed();
  if (ended_) return SessionShutdown();
  size_t n = std::min<size_t>(data.size(), st->send_window);
  for (size_t off = 0; off < n;) {
    size_t k = std::min(n - off, kMaxFrame);
    Append(Type::kData, TakeFlags(*st), id, static_cast<uint32_t>(k), data.subspan(off, k));
    off += k;
  }
  st->send_window -= static_cast<uint32_t>(n);
  return n;
}

uint32_t Core::SendWindow(uint32_t id) const {
  const Stream* st = Find(id);
  return st ? st->send_window : 0;
}

uint32_t Core::RecvWindowTarget(uint32_t id) const {
  const Stream* st = Find(id);
  return st ? st->target : 0;
}

void Core::CloseStream(uint32_t id, TimePoint now) {
  Stream* st = Find(id);
  if (!st || st->local_closed || st->reset || st->finished) return;
  st->local_closed = true;
  Emit(EventKind::kWritable, id);
  if (ended_) return;
  Append(Type::kWindowUpdate, static_cast<uint16_t>(TakeFlags(*st) | kFIN), id, 0);
  if (st->remote_closed) {
    Finish(*st);
  } else {
    st->close_deadline = now + cfg_.stream_close_timeout;
    close_deadlines_.insert({st->close_deadline, id});
  }
}

void Core::Release(uint32_t id, TimePoint now) {
  CloseStream(id, now);
  Stream* st = Find(id);
  if (!st) return;
  st->released = true;
  st->chunks.clear();  // nobody reads them any more
  st->buffered = 0;
  if (st->finished || ended_) {
    Finish(*st);
    streams_.erase(id);
  }
}

void Core::Finish(Stream& st) {
  if (!st.finished) {
    st.finished = true;
    ReleaseSyn(st);
    ClearOpenDeadline(st);
    ClearCloseDeadline(st);
    grown_total_ -= st.target - cfg_.initial_window;
    st.target = cfg_.initial_window;
  }
  if (st.released) streams_.erase(st.id);  // st is gone after this
}

void Core::ReleaseSyn(Stream& st) {
  if (st.counts_as_syn) {
    st.counts_as_syn = false;
    syn_outstanding_--;
    Emit(EventKind::kOpen);
  }
}

void Core::ClearOpenDeadline(Stream& st) {
  if (st.open_deadline != TimePoint{}) {
    open_deadlines_.erase({st.open_deadline, st.id});
    st.open_deadline = TimePoint{};
  }
}

void Core::ClearCloseDeadline(Stream& st) {
  if (st.close_deadline != TimePoint{}) {
    close_deadlines_.erase({st.close_deadline, st.id});
    st.close_deadline = TimePoint{};
  }
}

}  // namespace mux::yamux
