// MakePollable: the event-loop calls for a stream that has only blocking
// ones, by a reading and a writing thread per stream.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

#include "netutil/loop.h"

namespace netutil {

namespace {

// The zero time clears a deadline; one tick after it is long past.
const base::TimePoint kPast = base::TimePoint(base::Duration(1));

// A byte queue of bounded size.
class byteQueue {
 public:
  size_t size() const { return b_.size() - off_; }
  void append(std::span<const uint8_t> p) {
    if (off_ > 0 && off_ >= b_.size() / 2) {
      b_.erase(b_.begin(), b_.begin() + static_cast<std::ptrdiff_t>(off_));
      off_ = 0;
    }
    b_.insert(b_.end(), p.begin(), p.end());
  }
  size_t take(std::span<uint8_t> out) {
    const size_t n = std::min(out.size(), size());
    std::memcpy(out.data(), b_.data() + off_, n);
    off_ += n;
    if (off_ == b_.size()) {
      std::vector<uint8_t>().swap(b_);
      off_ = 0;
    }
    return n;
  }

 private:
  std::vector<uint8_t> b_;
  size_t off_ = 0;
};

class threadedStream : public mux::Stream {
 public:
  threadedStream(mux::StreamPtr s, size_t cap) : s_(std::move(s)), cap_(cap) {}

  base::Status Start() {
    auto r = base::Thread::Start([this] { reader(); });
    if (!r.ok()) return r.error();
    reader_ = std::move(*r);
    auto w = base::Thread::Start([this] { writer(); });
    if (!w.ok()) return w.error();
    writer_ = std::move(*w);
    return base::Ok();
  }

  ~threadedStream() override {
    bool force = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!closeReq_) force = true;
      closeReq_ = true;
      cv_.notify_all();
    }
    if (force) {
      (void)s_->Close();
      (void)s_->SetWriteDeadline(kPast);
    }
    writer_.Join();  // what was written before Close goes first
    (void)s_->SetReadDeadline(kPast);
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    reader_.Join();
  }

  base::Status Close() override {
    std::lock_guard<std::mutex> l(mu_);
    closeReq_ = true;
    cv_.notify_all();
    return base::Ok();
  }
  bool CanCloseWrite() const override { return s_->CanCloseWrite(); }
  base::Status CloseWrite() override {
    if (!s_->CanCloseWrite()) return s_->CloseWrite();
    std::lock_guard<std::mutex> l(mu_);
    closeWriteReq_ = true;
    cv_.notify_all();
    return base::Ok();
  }
  mux::Addr LocalAddr() const override { return s_->LocalAddr(); }
  mux::Addr RemoteAddr() const override { return s_->RemoteAddr(); }
  base::Status SetReadDeadline(base::TimePoint t) override { return s_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::TimePoint t) override { return s_->SetWriteDeadline(t); }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return in_.size() > 0 || readErr_; });
    return takeLocked(buf);
  }
  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    size_t off = 0;
    std::unique_lock<std::mutex> l(mu_);
    while (off < data.size()) {
      cv_.wait(l, [&] { return out_.size() < cap_ || writeErr_ || closeReq_ || closeWriteReq_; });
      if (writeErr_) return *writeErr_;
      if (closeReq_ || closeWriteReq_) return base::Closed();
      off += putLocked(data.subspan(off));
    }
    return off;
  }

  bool CanPoll() const override { return true; }
  base::Result<size_t> TryRead(std::span<uint8_t> buf) override {
    std::lock_guard<std::mutex> l(mu_);
    if (in_.size() == 0 && !readErr_) return size_t{0};
    return takeLocked(buf);
  }
  base::Result<size_t> TryWrite(std::span<const uint8_t> data) override {
    std::lock_guard<std::mutex> l(mu_);
    if (writeErr_) return *writeErr_;
    if (closeReq_ || closeWriteReq_) return base::Closed();
    return putLocked(data);
  }
  void SetReadyCallback(std::function<void()> fn) override {
    std::lock_guard<std::mutex> l(cbMu_);
    fn_ = std::move(fn);
    if (fn_) fn_();
  }

 private:
  // At least one byte is there, or the error.
  base::Result<size_t> takeLocked(std::span<uint8_t> buf) {
    if (in_.size() == 0) return *readErr_;
    const bool wasFull = in_.size() >= cap_;
    const size_t n = in_.take(buf);
    if (wasFull) cv_.notify_all();
    return n;
  }
  size_t putLocked(std::span<const uint8_t> data) {
    const size_t n = std::min(data.size(), cap_ - std::min(cap_, out_.size()));
    if (n == 0) return 0;
    out_.append(data.first(n));
    cv_.notify_all();
    return n;
  }
  void ready() {
    std::lock_guard<std::mutex> l(cbMu_);
    if (fn_) fn_();
  }

  void reader() {
    std::vector<uint8_t> buf(std::min<size_t>(cap_, 16 * 1024));
    for (;;) {
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return in_.size() < cap_ || stop_; });
        if (stop_) return;
      }
      auto n = s_->Read(buf);
      {
        std::lock_guard<std::mutex> l(mu_);
        if (!n.ok()) {
          readErr_ = n.error();
        } else {
          in_.append(std::span<const uint8_t>(buf).first(*n));
        }
        cv_.notify_all();
      }
      ready();
      if (!n.ok()) return;
    }
  }

  void writer() {
    std::vector<uint8_t> chunk(std::min<size_t>(cap_, 64 * 1024));
    bool closedWrite = false;
    bool closeWriteOwed = false;
    for (;;) {
      size_t n = 0;
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] {
          return (out_.size() > 0 && !writeErr_) || closeReq_ || (closeWriteReq_ && !closedWrite);
        });
        if (out_.size() > 0 && !writeErr_) {
          n = out_.take(chunk);
        } else if (closeWriteReq_ && !closedWrite && !closeReq_) {
          closedWrite = true;
        } else if (closeReq_) {
          closeWriteOwed = closeWriteReq_ && !closedWrite && !writeErr_;
          break;
        }
      }
      if (n > 0) {
        auto st = s_->WriteAll(std::span<const uint8_t>(chunk).first(n));
        if (!st.ok()) {
          std::lock_guard<std::mutex> l(mu_);
          writeErr_ = st.error();
          cv_.notify_all();
        }
        ready();
      } else if (closedWrite) {
        (void)s_->CloseWrite();
      }
    }
    // Close, after what was written before it.
    if (closeWriteOwed) (void)s_->CloseWrite();
    (void)s_->Close();
    ready();
  }

  mux::StreamPtr s_;
  const size_t cap_;
  std::mutex mu_;
  std::condition_variable cv_;
  byteQueue in_, out_;
  std::optional<base::Error> readErr_, writeErr_;
  bool closeReq_ = false, closeWriteReq_ = false, stop_ = false;
  std::mutex cbMu_;
  std::function<void()> fn_;
  base::Thread reader_, writer_;
};

}  // namespace

base::Result<mux::StreamPtr> MakePollable(mux::StreamPtr s, size_t buffer) {
  if (s->CanPoll()) return s;
  auto t = std::make_unique<threadedStream>(std::move(s), buffer == 0 ? kSpliceBuffer : buffer);
  BASE_RETURN_IF_ERROR(t->Start());
  return mux::StreamPtr(std::move(t));
}

}  // namespace netutil
