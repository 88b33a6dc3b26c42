// Test helpers for streams served by an event loop: a readiness callback
// that counts its calls, and a one-thread loop that drives streams only
// through their callbacks and the calls that never wait.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "mux/stream.h"

namespace mux::testing {

// Counts the calls of a readiness callback.
class ReadyCount {
 public:
  std::function<void()> Fn() {
    return [this] {
      std::lock_guard<std::mutex> l(mu_);
      calls_++;
      cv_.notify_all();
    };
  }
  int Calls() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  // Waits until there have been more than seen calls; false when none came
  // within stuck (a fault: the events tests wait for are already on their
  // way).
  bool AwaitMoreThan(int seen, base::Duration stuck) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, stuck, [&] { return calls_ > seen; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
};

// Serves streams from the calling thread, woken only by their readiness
// callbacks: each stream sends out[i] through TryWrite, ends its sending
// side with CloseWrite and reads through TryRead until its end. Returns what
// each stream read; a failure (an error other than the end, or no callback
// within stuck) is reported through gtest and ends the loop. The callbacks
// are removed before it returns.
inline std::vector<std::string> PollEcho(const std::vector<Stream*>& streams,
                                         const std::vector<std::string>& out,
                                         base::Duration stuck) {
  const size_t n = streams.size();
  std::mutex mu;
  std::condition_variable cv;
  std::deque<size_t> ready;
  std::vector<bool> queued(n, false);
  struct State {
    size_t sent = 0;
    bool closed_write = false, ended = false;
    std::string got;
  };
  std::vector<State> st(n);
  for (size_t i = 0; i < n; i++) {
    EXPECT_TRUE(streams[i]->CanPoll());
    // A fresh stream is writable: setting the callback runs it once, which
    // starts the loop.
    streams[i]->SetReadyCallback([&, i] {
      std::lock_guard<std::mutex> l(mu);
      if (!queued[i]) {
        queued[i] = true;
        ready.push_back(i);
      }
      cv.notify_one();
    });
  }
  std::vector<uint8_t> buf(64 * 1024);
  size_t ended = 0;
  bool failed = false;
  while (ended < n && !failed) {
    size_t i;
    {
      std::unique_lock<std::mutex> l(mu);
      if (!cv.wait_for(l, stuck, [&] { return !ready.empty(); })) {
        ADD_FAILURE() << "no stream became ready; " << ended << " of " << n << " ended";
        break;
      }
      i = ready.front();
      ready.pop_front();
      queued[i] = false;  // a callback from here on queues it again
    }
    State& s = st[i];
    Stream& stream = *streams[i];
    while (s.sent < out[i].size()) {
      auto w = stream.TryWrite(std::span<const uint8_t>(
          reinterpret_cast<const uint8_t*>(out[i].data()) + s.sent, out[i].size() - s.sent));
      if (!w.ok()) {
        ADD_FAILURE() << "stream " << i << ": write: " << w.error().message();
        failed = true;
        break;
      }
      if (*w == 0) break;
      s.sent += *w;
    }
    if (!failed && s.sent == out[i].size() && !s.closed_write) {
      s.closed_write = true;
      EXPECT_TRUE(stream.CloseWrite().ok());
    }
    while (!failed && !s.ended) {
      auto r = stream.TryRead(buf);
      if (!r.ok()) {
        if (!r.error().Is(base::ErrorKind::kEndOfFile)) {
          ADD_FAILURE() << "stream " << i << ": read: " << r.error().message();
          failed = true;
        }
        s.ended = true;
        ended++;
        break;
      }
      if (*r == 0) break;
      s.got.append(reinterpret_cast<const char*>(buf.data()), *r);
    }
  }
  for (Stream* s : streams) s->SetReadyCallback({});
  std::vector<std::string> got;
  for (State& s : st) got.push_back(std::move(s.got));
  return got;
}

}  // namespace mux::testing
