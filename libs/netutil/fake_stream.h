// FakeStream: an in-memory Stream for tests and the fuzz target. Reads
// return what was fed (at most max_read bytes per call), blocking until
// more is fed or the input is ended; writes are recorded call by call.
// With Options::pollable it offers the event-loop calls too: TryWrite
// takes at most what write_capacity leaves (Consume frees it again, as a
// peer reading would) and every change runs the readiness callback.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mux/stream.h"

namespace netutil::testing {

// A shared, ordered record of the close calls of several fakes.
class EventLog {
 public:
  void Add(std::string e) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::vector<std::string> Events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  void WaitFor(const std::string& e) const {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return std::find(events_.begin(), events_.end(), e) != events_.end(); });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> events_;
};

// What Options::pollable starts as: a test binary may run its cases once
// more with pollable fakes.
inline bool& DefaultPollable() {
  static bool pollable = false;
  return pollable;
}

class FakeStream : public mux::Stream {
 public:
  struct Options {
    std::string name = "s";
    bool close_write = false;  // offers the CloseWrite capability
    size_t max_read = SIZE_MAX;
    // Write call number fail_write (counting from 0) and all later ones
    // fail with write_error.
    size_t fail_write = SIZE_MAX;
    base::Error write_error = base::Error("write failed");
    EventLog* log = nullptr;
    bool pollable = DefaultPollable();
    // Bytes written and not yet Consumed that TryWrite allows.
    size_t write_capacity = SIZE_MAX;
  };
  FakeStream() : FakeStream(Options{}) {}
  explicit FakeStream(Options o) : o_(std::move(o)) {}

  // Input side.
  void Feed(std::string_view bytes) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      in_.insert(in_.end(), bytes.begin(), bytes.end());
      cv_.notify_all();
    }
    ready();
  }
  // After the fed bytes, reads return err (EOF by default).
  void End(base::Error err = base::EndOfFile()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      end_ = std::move(err);
      cv_.notify_all();
    }
    ready();
  }
  // The peer reset the stream: reads (after the fed bytes) and writes fail.
  void Reset() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      end_ = base::Error("stream reset");
      reset_ = true;
      cv_.notify_all();
    }
    ready();
  }
  // The peer read n bytes of what was written: TryWrite has room again.
  void Consume(size_t n) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      consumed_ += n;
    }
    ready();
  }
  // Bytes fed and not yet read.
  size_t Pending() const {
    std::lock_guard<std::mutex> lock(mu_);
    return in_.size();
  }
  size_t WrittenBytes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return written_;
  }
  bool WriteClosed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return write_closed_;
  }
  std::string Unread() const {
    std::lock_guard<std::mutex> lock(mu_);
    return std::string(in_.begin(), in_.end());
  }

  // Output side.
  std::string Written() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::string all;
    for (auto& w : writes_) all += w;
    return all;
  }
  std::vector<std::string> Writes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }
  void WaitWritten(size_t n) const {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return written_ >= n || closed_; });
  }
  // Waits until the fed bytes not yet read are at most n.
  void WaitPending(size_t n) const {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return in_.size() <= n || closed_; });
  }
  bool Closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

  base::Status Close() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    if (o_.log) o_.log->Add(o_.name + ".Close");
    ready();
    return base::Ok();
  }
  bool CanCloseWrite() const override { return o_.close_write; }
  base::Status CloseWrite() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      write_closed_ = true;
      cv_.notify_all();
    }
    if (o_.log) o_.log->Add(o_.name + ".CloseWrite");
    return base::Ok();
  }
  mux::Addr LocalAddr() const override { return {"fake", o_.name}; }
  mux::Addr RemoteAddr() const override { return {"fake", o_.name}; }
  base::Status SetReadDeadline(base::TimePoint) override { return base::Ok(); }
  base::Status SetWriteDeadline(base::TimePoint) override { return base::Ok(); }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !in_.empty() || end_ || closed_; });
    if (closed_) return base::Closed();
    if (in_.empty()) return *end_;
    size_t n = std::min({buf.size(), in_.size(), o_.max_read});
    std::copy_n(in_.begin(), n, buf.begin());
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || write_closed_) return base::Closed();
    if (write_calls_++ >= o_.fail_write) return o_.write_error;
    writes_.emplace_back(data.begin(), data.end());
    written_ += data.size();
    cv_.notify_all();
    return data.size();
  }

  bool CanPoll() const override { return o_.pollable; }
  base::Result<size_t> TryRead(std::span<uint8_t> buf) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return base::Closed();
    if (in_.empty()) {
      if (end_) return *end_;
      return size_t{0};
    }
    size_t n = std::min({buf.size(), in_.size(), o_.max_read});
    std::copy_n(in_.begin(), n, buf.begin());
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(n));
    cv_.notify_all();
    return n;
  }
  base::Result<size_t> TryWrite(std::span<const uint8_t> data) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || write_closed_) return base::Closed();
    if (reset_) return base::Error("stream reset");
    if (write_calls_ >= o_.fail_write) return o_.write_error;
    const size_t held = written_ - std::min(written_, consumed_);
    const size_t room = o_.write_capacity - std::min(o_.write_capacity, held);
    const size_t n = std::min(room, data.size());
    if (n == 0) return size_t{0};
    write_calls_++;
    writes_.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    written_ += n;
    cv_.notify_all();
    return n;
  }
  void SetReadyCallback(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(cb_mu_);
    fn_ = std::move(fn);
    if (fn_) fn_();
  }

 private:
  void ready() {
    std::lock_guard<std::mutex> lock(cb_mu_);
    if (fn_) fn_();
  }

  Options o_;
  std::mutex cb_mu_;
  std::function<void()> fn_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<uint8_t> in_;
  std::optional<base::Error> end_;
  std::vector<std::string> writes_;
  size_t written_ = 0;
  size_t consumed_ = 0;
  size_t write_calls_ = 0;
  bool reset_ = false;
  bool closed_ = false;
  bool write_closed_ = false;
};

}  // namespace netutil::testing
