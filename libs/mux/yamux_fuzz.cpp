// Fuzz entry point: bytes from the peer into a yamux session's read path
// (frame headers, data within and beyond a stream's window, window updates,
// pings, go-away), through the same session code production runs, over an
// in-memory connection. A stream of ours (ID 1) exists before the bytes
// flow, streams the peer opens are accepted, and every stream is read to
// its end, so the window accounting of both directions runs too.
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <poll.h>

#include "base/wakeup.h"
#include "yamux_session.h"

namespace {

using namespace mux;

// Hands out the input once opened, in pieces of varying size, then the end.
class FuzzConn : public internal::Conn {
 public:
  FuzzConn(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
    changed_.Signal();
  }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return open_ || closed_; });
    if (closed_) return base::Closed();
    if (off_ == size_) return base::EndOfFile();
    size_t n = std::min({buf.size(), size_ - off_, size_t{1} + (off_ * 7919) % 97});
    std::memcpy(buf.data(), data_ + off_, n);
    off_ += n;
    return n;
  }
  base::Result<size_t> TryRead(std::span<uint8_t> buf) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!open_ && !closed_) return size_t{0};
    }
    return Read(buf);
  }
  bool CanTryWrite() const override { return true; }
  base::Result<bool> TryWrite(std::span<const uint8_t>) override {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return base::Closed();
    return true;
  }
  base::Status WaitReady(bool, int wake_fd, base::TimePoint) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (open_ || closed_) return base::Ok();
    }
    pollfd pfds[2] = {{changed_.fd(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    (void)poll(pfds, wake_fd >= 0 ? 2 : 1, -1);
    return base::Ok();
  }
  base::Status Write(std::span<const uint8_t>, base::TimePoint) override {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return base::Closed();
    return base::Ok();
  }
  void Close() override {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    cv_.notify_all();
    changed_.Signal();
  }
  Addr LocalAddr() const override { return {"tcp", "127.0.0.1:1"}; }
  Addr RemoteAddr() const override { return {"tcp", "127.0.0.1:2"}; }

 private:
  const uint8_t* data_;
  size_t size_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false, closed_ = false;
  base::Wakeup changed_ = std::move(*base::Wakeup::Open());
  size_t off_ = 0;
};

void Drain(Stream& s) {
  uint8_t buf[4096];
  while (s.Read(buf).ok()) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto owned = std::make_unique<FuzzConn>(data, size);
  FuzzConn* conn = owned.get();
  yamux::Config cfg;
  cfg.enable_keepalive = false;
  auto sess = yamux::NewClient(std::move(owned), cfg);
  auto ours = sess->OpenStream(base::Context());
  conn->Open();
  // The input ends with the end of the connection, which ends the session;
  // until then, take what the peer opens.
  std::vector<StreamPtr> theirs;
  for (;;) {
    auto s = sess->AcceptStream(base::Context());
    if (!s.ok()) break;
    static const uint8_t kHello[] = {'h', 'i'};
    (void)(*s)->Write(kHello);
    theirs.push_back(std::move(*s));
  }
  if (ours.ok()) Drain(**ours);
  for (auto& s : theirs) Drain(*s);
  (void)sess->Close();
  return 0;
}
