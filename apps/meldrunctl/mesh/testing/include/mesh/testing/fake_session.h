// An in-memory control session for tests: a pipe of two byte streams, the
// Console's end of the control stream, and a session whose further streams
// echo what follows their header line.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mux/stream.h"

namespace mesh::testing {

// How long the Console end waits for a line before giving up.
inline constexpr auto kWait = std::chrono::seconds(20);

// chan is one direction of an in-memory pipe.
struct chan {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<uint8_t> q;
  bool ended = false;
};

// PipeEnd is one end of a bidirectional in-memory pipe.
class PipeEnd : public mux::Stream {
 public:
  PipeEnd(std::shared_ptr<chan> in, std::shared_ptr<chan> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  ~PipeEnd() override { (void)Close(); }
  base::Status Close() override {
    closed_ = true;
    {
      std::lock_guard<std::mutex> l(out_->mu);
      out_->ended = true;
      out_->cv.notify_all();
    }
    std::lock_guard<std::mutex> l(in_->mu);
    in_->cv.notify_all();
    return base::Ok();
  }
  mux::Addr LocalAddr() const override { return {"pipe", "a"}; }
  mux::Addr RemoteAddr() const override { return {"pipe", "b"}; }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock<std::mutex> l(in_->mu);
    for (;;) {
      if (closed_) return base::Closed();
      if (!in_->q.empty()) break;
      if (in_->ended) return base::EndOfFile();
      if (deadline_ != base::TimePoint{} && base::Clock::now() >= deadline_) {
        return base::Error("i/o timeout", base::ErrorKind::kTimeout);
      }
      if (deadline_ == base::TimePoint{}) {
        in_->cv.wait(l);
      } else {
        in_->cv.wait_until(l, deadline_);
      }
    }
    size_t n = std::min(buf.size(), in_->q.size());
    std::copy_n(in_->q.begin(), n, buf.begin());
    in_->q.erase(in_->q.begin(), in_->q.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  base::Result<size_t> Write(std::span<const uint8_t> d) override {
    std::lock_guard<std::mutex> l(out_->mu);
    if (closed_ || out_->ended) return base::Closed();
    out_->q.insert(out_->q.end(), d.begin(), d.end());
    out_->cv.notify_all();
    return d.size();
  }
  base::Status SetReadDeadline(base::TimePoint t) override {
    std::lock_guard<std::mutex> l(in_->mu);
    deadline_ = t;
    in_->cv.notify_all();
    return base::Ok();
  }
  base::Status SetWriteDeadline(base::TimePoint) override { return base::Ok(); }
  // What this end reads.
  const std::shared_ptr<chan>& In() const { return in_; }

 private:
  std::shared_ptr<chan> in_, out_;
  std::atomic<bool> closed_{false};
  base::TimePoint deadline_{};  // guarded by in_->mu
};

inline std::pair<std::unique_ptr<PipeEnd>, std::unique_ptr<PipeEnd>> Pipe() {
  auto a = std::make_shared<chan>(), b = std::make_shared<chan>();
  return {std::make_unique<PipeEnd>(a, b), std::make_unique<PipeEnd>(b, a)};
}

// Console is the far side of the control stream.
class Console {
 public:
  explicit Console(std::unique_ptr<PipeEnd> end) : end_(std::move(end)) {
    (void)end_->SetReadDeadline(base::Clock::now() + kWait);
  }
  // The next line the client sent ("" when none came).
  std::string Line() {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      uint8_t b[4096];
      auto n = end_->Read(b);
      if (!n.ok()) return "";
      buf_.append(reinterpret_cast<char*>(b), *n);
    }
  }
  // The next line of this type, skipping others.
  std::string LineOfType(const std::string& type) {
    for (;;) {
      std::string l = Line();
      if (l.empty() || l.find("\"type\":\"" + type + "\"") != std::string::npos) return l;
    }
  }
  void Send(const std::string& line) {
    std::string s = line + "\n";
    (void)end_->Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  }
  void Close() { (void)end_->Close(); }

 private:
  std::unique_ptr<PipeEnd> end_;
  std::string buf_;
};

// FakeSession's first stream is the control stream; every further one is
// answered by an echo of what follows its header line, unless opens are
// set to fail.
class FakeSession : public mux::Session {
 public:
  explicit FakeSession(std::unique_ptr<PipeEnd> control)
      : control_(std::move(control)), control_in_(control_->In()) {}
  ~FakeSession() override {
    (void)Close();
    for (auto& t : echoes_) t.join();
  }
  void FailOpens(bool f) { fail_ = f; }

  base::Result<mux::StreamPtr> AcceptStream(const base::Context& ctx) override {
    ctx.Wait();
    return *ctx.Err();
  }
  base::Status Close() override {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    for (auto& e : far_) (void)e->Close();
    // Closing a session ends its streams: the control stream reads the end.
    std::lock_guard<std::mutex> cl(control_in_->mu);
    control_in_->ended = true;
    control_in_->cv.notify_all();
    return base::Ok();
  }
  base::Result<mux::StreamPtr> OpenStream(const base::Context&) override {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return base::Closed("session closed");
    if (control_) return mux::StreamPtr(std::move(control_));
    if (fail_) return base::Error("mux: stream refused", base::ErrorKind::kRefused);
    auto [near, far] = Pipe();
    PipeEnd* f = far.get();
    far_.push_back(std::move(far));
    echoes_.emplace_back([f] {
      bool header = true;
      uint8_t b[4096];
      for (;;) {
        auto n = f->Read(b);
        if (!n.ok()) break;
        std::span<const uint8_t> d(b, *n);
        if (header) {
          auto nl = std::find(d.begin(), d.end(), '\n');
          if (nl == d.end()) continue;
          d = d.subspan(static_cast<size_t>(nl - d.begin()) + 1);
          header = false;
        }
        if (!d.empty() && !f->Write(d).ok()) break;
      }
      (void)f->Close();
    });
    return mux::StreamPtr(std::move(near));
  }
  std::vector<mux::Bytes> PeerCertificates() const override { return {}; }
  mux::Addr RemoteAddr() const override { return {"fake", "console"}; }

 private:
  std::mutex mu_;
  std::unique_ptr<PipeEnd> control_;
  std::shared_ptr<chan> control_in_;
  std::vector<std::unique_ptr<PipeEnd>> far_;
  std::vector<std::thread> echoes_;
  std::atomic<bool> fail_{false};
  bool closed_ = false;
};

}  // namespace mesh::testing
