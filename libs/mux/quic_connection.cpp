// Connection: the face of a QUIC connection that every thread uses. Its
// methods run on the caller's thread: they change plain state under the
// connection's lock and wake the endpoint's loop, which does the rest. None
// of them touches ngtcp2 or TLS objects.
#include <algorithm>
#include <chrono>
#include <utility>

#include "quic_conn_loop.h"
#include "socket.h"

namespace mux::quic {

namespace {

// Consumed bytes that wake the loop to return their flow-control credit:
// far below the receive windows (16 MiB per stream, 40 MiB per connection),
// so the peer never waits for credit held back here.
constexpr uint64_t kCreditBatch = 256 << 10;

base::Error StreamReset(uint64_t code) {
  return base::Error(fmt::format("quic: stream reset by peer (code {})", code),
                     base::ErrorKind::kRefused);
}

}  // namespace

Connection::Connection(Endpoint* ep, SockAddr remote) : ep_(ep), remote_(remote) {}
Connection::~Connection() = default;

void Connection::FailLocked(const base::Error& err) {
  if (!err_) err_ = err;
  cv_.notify_all();
  for (auto& [id, s] : streams_) {
    s->NotifyAll();
    s->Fire();
  }
}

std::optional<base::Error> Connection::Err() const {
  std::lock_guard<std::mutex> l(mu_);
  return err_;
}

std::vector<Bytes> Connection::PeerCertificates() const {
  std::lock_guard<std::mutex> l(mu_);
  return peer_certs_;
}

Addr Connection::LocalAddr() const {
  return ep_->LocalAddr();
}

base::Status Connection::WaitHandshake(const base::Context& ctx) {
  auto reg = ctx.OnDone([this] {
    std::lock_guard<std::mutex> l(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return handshake_done_ || err_ || ctx.Done(); });
  if (err_) return *err_;
  if (handshake_done_) return base::Ok();
  // Given up: tell the peer, without waiting for it.
  if (!close_code_) close_code_ = 0;
  l.unlock();
  ep_->Wake();
  return *ctx.Err();
}

base::Result<std::shared_ptr<StreamState>> Connection::OpenStream(const base::Context& ctx) {
  auto req = std::make_shared<OpenRequest>();
  auto reg = ctx.OnDone([this] {
    std::lock_guard<std::mutex> l(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> l(mu_);
  if (err_) return *err_;
  if (ctx.Done()) return *ctx.Err();
  opens_.push_back(req);
  l.unlock();
  ep_->Wake();
  l.lock();
  cv_.wait(l, [&] { return req->done || err_ || ctx.Done(); });
  if (req->done) return req->stream;
  req->canceled = true;
  if (err_) return *err_;
  return *ctx.Err();
}

base::Result<std::shared_ptr<StreamState>> Connection::AcceptStream(const base::Context& ctx) {
  auto reg = ctx.OnDone([this] {
    std::lock_guard<std::mutex> l(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return !accepted_.empty() || err_ || ctx.Done(); });
  if (!accepted_.empty()) {
    auto s = accepted_.front();
    accepted_.pop_front();
    return s;
  }
  if (err_) return *err_;
  return *ctx.Err();
}

void Connection::Close(uint64_t app_code) {
  std::unique_lock<std::mutex> l(mu_);
  if (err_ || close_code_) return;
  close_code_ = app_code;
  l.unlock();
  ep_->Wake();
  l.lock();
  // The loop answers within one round; the bound only guards against a
  // stopped endpoint that has not failed us yet.
  cv_.wait_for(l, std::chrono::seconds(2), [&] { return close_sent_ || err_.has_value(); });
}

void Connection::CloseBeforeEndpoint(uint64_t app_code) {
  std::lock_guard<std::mutex> l(mu_);
  if (!err_ && !close_code_) close_code_ = app_code;
}

void Connection::Abort(const base::Error& why) {
  {
    std::lock_guard<std::mutex> l(mu_);
    FailLocked(why);
  }
  ep_->Wake();
}

std::optional<base::Result<size_t>> Connection::ReadNow(StreamState& s, std::span<uint8_t> buf,
                                                        std::unique_lock<std::mutex>& l) {
  if (s.read_closed) return base::Closed("quic: read on closed stream");
  if (s.recv.Size() > 0) {
    size_t n = s.recv.Read(buf);
    s.unread_credit += n;
    conn_credit_ += n;
    // The loop hands the credit back whenever it runs; it is woken for
    // it only once enough has gathered to matter to the peer's windows.
    bool wake = s.unread_credit >= kCreditBatch || conn_credit_ >= kCreditBatch;
    l.unlock();
    if (wake) ep_->Wake();
    return n;
  }
  if (s.reset_code) return StreamReset(*s.reset_code);
  if (s.fin_received) return base::EndOfFile();
  if (err_) return *err_;
  if (s.closed) return StreamReset(0);
  return std::nullopt;
}

base::Result<size_t> Connection::Read(StreamState& s, std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (auto r = ReadNow(s, buf, l)) return std::move(*r);
    base::TimePoint dl = s.read_deadline;
    if (dl != base::TimePoint{}) {
      if (base::Clock::now() >= dl) return internal::TimeoutError();
      s.readable.wait_until(l, dl);
    } else {
      s.readable.wait(l);
    }
  }
}

base::Result<size_t> Connection::Write(StreamState& s, std::span<const uint8_t> data) {
  std::unique_lock<std::mutex> l(mu_);
  if (s.write_deadline != base::TimePoint{} && base::Clock::now() >= s.write_deadline &&
      !data.empty()) {
    return internal::TimeoutError();  // already past: nothing is taken
  }
  size_t off = 0;
  bool added = false;
  while (off < data.size()) {
    if (s.fin_requested) return base::Closed("quic: write on closed stream");
    if (s.write_err) return *s.write_err;
    if (err_) return *err_;
    if (s.closed) return base::Closed("quic: write on closed stream");
    const uint64_t end = s.send.End();
    const uint64_t limit = s.SendLimit();
    if (end < limit) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(limit - end, data.size() - off));
      s.send.Append(data.subspan(off, n));
      off += n;
      added = true;
      continue;
    }
    if (added) {
      l.unlock();
      ep_->Wake();
      l.lock();
      added = false;
      continue;  // state may have moved while unlocked
    }
    base::TimePoint dl = s.write_deadline;
    if (dl != base::TimePoint{}) {
      if (base::Clock::now() >= dl) {
        // What was taken will be sent: say how much. The deadline has
        // passed, so the caller's next write reports it.
        if (off > 0) return off;
        return internal::TimeoutError();
      }
      s.writable.wait_until(l, dl);
    } else {
      s.writable.wait(l);
    }
  }
  l.unlock();
  if (added) ep_->Wake();
  return data.size();
}

base::Result<size_t> Connection::TryRead(StreamState& s, std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  std::unique_lock<std::mutex> l(mu_);
  if (auto r = ReadNow(s, buf, l)) return std::move(*r);
  return size_t{0};
}

base::Result<size_t> Connection::TryWrite(StreamState& s, std::span<const uint8_t> data) {
  std::unique_lock<std::mutex> l(mu_);
  if (s.fin_requested) return base::Closed("quic: write on closed stream");
  if (s.write_err) return *s.write_err;
  if (err_) return *err_;
  if (s.closed) return base::Closed("quic: write on closed stream");
  // The bounds Write waits at.
  const uint64_t end = s.send.End();
  const uint64_t limit = s.SendLimit();
  size_t n = end < limit ? static_cast<size_t>(std::min<uint64_t>(limit - end, data.size())) : 0;
  if (n == 0) return size_t{0};
  s.send.Append(data.first(n));
  l.unlock();
  ep_->Wake();
  return n;
}

void Connection::SetReadyCallback(const std::shared_ptr<StreamState>& s, std::function<void()> fn) {
  const bool on = static_cast<bool>(fn);
  std::function<void()> old;
  {
    std::lock_guard<std::mutex> cl(s->cb_mu);
    old = std::exchange(s->cb, std::move(fn));
    s->polled.store(on, std::memory_order_release);
  }
  old = nullptr;  // its captures go outside the callback lock
  if (!on) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    const bool room = s->SendRoom() > 0;
    const bool ready = s->read_closed || s->recv.Size() > 0 || s->reset_code || s->fin_received ||
                       err_ || s->closed || s->fin_requested || s->write_err || room;
    if (!ready) return;
  }
  if (!ep_->PostUnlessClosed([s] { s->Fire(); })) s->Fire();
}

void Connection::CloseStream(StreamState& s, uint64_t code) {
  std::unique_lock<std::mutex> l(mu_);
  if (s.read_closed) return;
  s.read_closed = true;
  if (!s.fin_received && !s.reset_code && !s.closed) {
    s.stop_pending = true;
    s.stop_code = code;
  }
  conn_credit_ += s.recv.Size();
  s.recv.Clear();
  s.fin_requested = true;
  cv_.notify_all();
  s.NotifyAll();
  l.unlock();
  ep_->Wake();
}

void Connection::CloseWrite(StreamState& s) {
  std::unique_lock<std::mutex> l(mu_);
  if (s.fin_requested) return;
  s.fin_requested = true;
  cv_.notify_all();
  s.writable.notify_all();  // a writer blocked for buffer space fails now
  l.unlock();
  ep_->Wake();
}

void Connection::SetReadDeadline(StreamState& s, base::TimePoint t) {
  std::lock_guard<std::mutex> l(mu_);
  s.read_deadline = t;
  s.readable.notify_all();
}

void Connection::SetWriteDeadline(StreamState& s, base::TimePoint t) {
  std::lock_guard<std::mutex> l(mu_);
  s.write_deadline = t;
  s.writable.notify_all();
}

}  // namespace mux::quic
