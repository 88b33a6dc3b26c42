// Fuzz entry point: a yamux session driven from both ends while its
// connection is open. The input is a script: the peer's bytes (raw, or
// frames built from a few fields so that large data frames and window
// updates cost little input), interleaved with what the local side does at
// the same time: open, accept, read, write, half-close and close streams,
// with the connection taking writes at once (the direct-send path) or only
// partly (the writer thread finishes them). Reads give windows back while
// data still arrives; writes beyond the peer's window block until its
// updates come. Readers and writers run on their own threads, one each per
// stream, so they block as an application's do.
//
// Script: records, each an op byte then its fields (missing bytes read
// as zero):
//   0 raw     len:u16, bytes             peer bytes as they are
//   1 frame   type flags:u16 sid length:u32 payload:u16
//             a frame header (version 0); sid < 0x80 names our stream
//             sid % 8 (ids 1, 3, ...), >= 0x80 the peer's id 2*(sid&0x3f);
//             then payload zero bytes
//   2 open    one stream of ours
//   3 write   stream len:u24            a write on the stream's writer
//   4 read    stream len:u16            reads until len bytes came
//   5 close   stream how                Close / CloseWrite / past deadline
//   6 accept  takes a stream the peer opened, if one waits
//   7 settle  waits until the session has read the peer's bytes so far
//   8 mode    m                         bit 0: TryWrite leaves a rest
//   9 end     the peer's side ends (end of file)
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "yamux_session.h"

namespace {

using namespace mux;

// The connection: peer bytes queued by the script, writes taken whole or
// in part as the script's mode says.
class FuzzConn : public internal::Conn {
 public:
  void Push(const uint8_t* p, size_t n) {
    std::lock_guard<std::mutex> l(mu_);
    in_.insert(in_.end(), p, p + n);
    cv_.notify_all();
  }
  void End() {
    std::lock_guard<std::mutex> l(mu_);
    eof_ = true;
    cv_.notify_all();
  }
  void SetPartial(bool p) {
    std::lock_guard<std::mutex> l(mu_);
    partial_ = p;
  }
  // Waits until the session has taken every queued byte and waits for more
  // (or the connection ended).
  void Settle() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return closed_ || (in_.empty() && (reading_ || eof_)); });
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock<std::mutex> l(mu_);
    reading_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return closed_ || eof_ || !in_.empty(); });
    reading_ = false;
    if (closed_) return base::Closed();
    if (in_.empty()) return base::EndOfFile();
    return TakeLocked(buf);
  }
  base::Result<size_t> TryRead(std::span<uint8_t> buf) override {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return base::Closed();
    if (in_.empty()) return size_t{0};
    return TakeLocked(buf);
  }
  bool HasBuffered() const override {
    std::lock_guard<std::mutex> l(mu_);
    return !in_.empty();
  }
  base::Status Write(std::span<const uint8_t>, base::TimePoint) override {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return base::Closed();
    return base::Ok();
  }
  bool CanTryWrite() const override { return true; }
  base::Result<bool> TryWrite(std::span<const uint8_t> data) override {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return base::Closed();
    return !partial_ || data.size() < 64;
  }
  void Close() override {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  Addr LocalAddr() const override { return {"tcp", "127.0.0.1:1"}; }
  Addr RemoteAddr() const override { return {"tcp", "127.0.0.1:2"}; }

 private:
  size_t TakeLocked(std::span<uint8_t> buf) {
    // Pieces of varying size, as a network hands them out.
    size_t n = std::min({buf.size(), in_.size(), size_t{1} + (taken_ * 7919) % 1500});
    std::copy_n(in_.begin(), n, buf.begin());
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(n));
    taken_ += n;
    return n;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<uint8_t> in_;
  bool eof_ = false, closed_ = false, partial_ = false, reading_ = false;
  size_t taken_ = 0;
};

// A thread that runs the jobs given to it in order.
class Worker {
 public:
  Worker() : t_([this] { Run(); }) {}
  ~Worker() {
    {
      std::lock_guard<std::mutex> l(mu_);
      done_ = true;
      cv_.notify_all();
    }
    t_.join();
  }
  void Post(std::function<void()> job) {
    std::lock_guard<std::mutex> l(mu_);
    jobs_.push_back(std::move(job));
    cv_.notify_all();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return done_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      l.unlock();
      job();
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool done_ = false;
  std::thread t_;
};

struct FuzzStream {
  StreamPtr s;
  std::unique_ptr<Worker> reader, writer;
};

class Script {
 public:
  Script(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool More() const { return p_ < end_; }
  uint32_t Take(int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; i++) v = (v << 8) | (p_ < end_ ? *p_++ : 0);
    return v;
  }
  std::span<const uint8_t> Bytes(size_t n) {
    n = std::min<size_t>(n, static_cast<size_t>(end_ - p_));
    std::span<const uint8_t> out(p_, n);
    p_ += n;
    return out;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

constexpr int kMaxStreams = 8;
constexpr int kMaxOps = 200;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto owned = std::make_unique<FuzzConn>();
  FuzzConn* conn = owned.get();
  yamux::Config cfg;
  cfg.enable_keepalive = false;
  cfg.max_stream_window = 64 * 1024;  // updates after 32 KiB read
  auto sess = yamux::NewClient(std::move(owned), cfg);

  std::vector<FuzzStream> ours, theirs;
  auto pick = [&](uint32_t sel) -> FuzzStream* {
    auto& v = (sel & 0x80) ? theirs : ours;
    if (v.empty()) return nullptr;
    return &v[(sel & 0x7f) % v.size()];
  };
  static const std::vector<uint8_t> zeros(1 << 20);

  Script in(data, size);
  for (int op = 0; op < kMaxOps && in.More(); op++) {
    switch (in.Take(1) % 10) {
      case 0: {
        auto b = in.Bytes(in.Take(2));
        conn->Push(b.data(), b.size());
        break;
      }
      case 1: {
        uint8_t h[12];
        h[0] = 0;
        h[1] = static_cast<uint8_t>(in.Take(1));
        uint32_t flags = in.Take(2), sid = in.Take(1), length = in.Take(4);
        uint32_t payload = in.Take(2);
        uint32_t id = sid < 0x80 ? 1 + 2 * (sid % kMaxStreams) : 2 * (sid & 0x3f);
        h[2] = static_cast<uint8_t>(flags >> 8);
        h[3] = static_cast<uint8_t>(flags);
        for (int i = 0; i < 4; i++) {
          h[4 + i] = static_cast<uint8_t>(id >> (24 - 8 * i));
          h[8 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
        }
        conn->Push(h, sizeof h);
        conn->Push(zeros.data(), payload);
        break;
      }
      case 2: {
        if (ours.size() >= kMaxStreams) break;
        auto s = sess->OpenStream(base::Context::WithTimeout(base::Context(),
                                                             std::chrono::milliseconds(100)));
        if (s.ok()) ours.push_back({std::move(*s), nullptr, nullptr});
        break;
      }
      case 3: {
        FuzzStream* fs = pick(in.Take(1));
        size_t len = std::min<size_t>(in.Take(3), zeros.size());
        if (fs == nullptr) break;
        if (!fs->writer) fs->writer = std::make_unique<Worker>();
        Stream* s = fs->s.get();
        fs->writer->Post([s, len] { (void)s->Write(std::span(zeros.data(), len)); });
        break;
      }
      case 4: {
        FuzzStream* fs = pick(in.Take(1));
        size_t len = in.Take(2);
        if (fs == nullptr) break;
        if (!fs->reader) fs->reader = std::make_unique<Worker>();
        Stream* s = fs->s.get();
        fs->reader->Post([s, len] {
          std::vector<uint8_t> buf(4096 + len % 4096);
          for (size_t got = 0; got < len;) {
            auto r = s->Read(std::span(buf).first(std::min(buf.size(), len - got)));
            if (!r.ok()) return;
            got += *r;
          }
        });
        break;
      }
      case 5: {
        FuzzStream* fs = pick(in.Take(1));
        uint32_t how = in.Take(1);
        if (fs == nullptr) break;
        if (how % 3 == 0) (void)fs->s->Close();
        if (how % 3 == 1) (void)fs->s->CloseWrite();
        if (how % 3 == 2) (void)fs->s->SetDeadline(base::TimePoint::clock::now());
        break;
      }
      case 6: {
        if (theirs.size() >= kMaxStreams) break;
        auto done = base::Context::WithCancel(base::Context());
        done.Cancel();
        auto s = sess->AcceptStream(done);
        if (s.ok()) theirs.push_back({std::move(*s), nullptr, nullptr});
        break;
      }
      case 7:
        conn->Settle();
        break;
      case 8:
        conn->SetPartial(in.Take(1) & 1);
        break;
      case 9:
        conn->End();
        break;
    }
  }
  // Closing the session wakes every blocked reader and writer.
  (void)sess->Close();
  ours.clear();
  theirs.clear();
  return 0;
}
