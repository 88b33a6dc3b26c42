// Fuzz entry point: the UDP flow server (ServeUDP) between a fake socket
// and fake streams, both fed by the input. The replies of each flow come
// through the server's own frame reader (reading ahead over several frames
// per stream read, frames split across reads, lengths up to the largest
// datagram), then the amplification budget and the socket; datagrams from
// up to eight clients make, evict and refresh flows.
//
// Input: an options byte (flow cap, amplification factor, which clients
// are refused, whether stream opens fail), then records, op byte first:
//   0 datagram  client len:u16          waits until the server took it
//   1 bytes     stream chunk len:u16 b  bytes on a flow's stream, read at
//                                       most chunk+1 bytes at a time
//   2 frame     stream len:u16          a whole frame of len zero bytes
//   3 end       stream how              the stream ends: EOF / an error
//   4 writes    n                       the socket's next n sends fail
// A stream is named by its place among the streams opened so far (so the
// script does not depend on when, or on which thread, the server opens
// them).
// Each op waits until the server is idle again (the datagram taken, the
// stream's bytes read or the stream abandoned).
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "netutil/udpserver.h"

namespace {

class Input {
 public:
  Input(const uint8_t* d, size_t n) : p_(d), end_(d + n) {}
  bool More() const { return p_ < end_; }
  uint32_t Take(int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; i++) v = (v << 8) | (p_ < end_ ? *p_++ : 0);
    return v;
  }
  std::string Bytes(size_t n) {
    n = std::min<size_t>(n, static_cast<size_t>(end_ - p_));
    std::string out(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return out;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// A flow's stream: what the script feeds is read by the reply task.
class FlowStream : public mux::Stream {
 public:
  void Feed(const std::string& b, size_t chunk) {
    std::lock_guard<std::mutex> l(mu_);
    in_.insert(in_.end(), b.begin(), b.end());
    chunk_ = chunk;
    cv_.notify_all();
  }
  void End(std::optional<base::Error> err) {
    std::lock_guard<std::mutex> l(mu_);
    end_ = err ? *err : base::EndOfFile();
    cv_.notify_all();
  }
  // Waits until the reader took every byte and waits again, or the stream
  // is over for it.
  void Settle() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return gone_ || (in_.empty() && waiting_); });
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (closed_ || deadline_passed_) {
        gone_ = true;
        cv_.notify_all();
        return closed_ ? base::Closed() : base::Error("i/o timeout", base::ErrorKind::kTimeout);
      }
      if (!in_.empty()) break;
      if (end_) {
        gone_ = true;
        cv_.notify_all();
        return *end_;
      }
      waiting_ = true;
      cv_.notify_all();
      cv_.wait(l);
      waiting_ = false;
    }
    size_t n = std::min({buf.size(), in_.size(), chunk_});
    std::copy_n(in_.begin(), n, buf.begin());
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return base::Closed();
    return data.size();
  }
  // Once closed or past its deadline, the stream is over for its reader
  // (which may have gone already).
  base::Status Close() override {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = gone_ = true;
    cv_.notify_all();
    return base::Ok();
  }
  base::Status SetReadDeadline(base::TimePoint t) override {
    std::lock_guard<std::mutex> l(mu_);
    if (t != base::TimePoint{} && t <= base::Clock::now()) deadline_passed_ = gone_ = true;
    cv_.notify_all();
    return base::Ok();
  }
  base::Status SetWriteDeadline(base::TimePoint) override { return base::Ok(); }
  mux::Addr LocalAddr() const override { return {"fake", "l"}; }
  mux::Addr RemoteAddr() const override { return {"fake", "r"}; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<uint8_t> in_;
  size_t chunk_ = SIZE_MAX;
  std::optional<base::Error> end_;
  bool closed_ = false, deadline_passed_ = false, waiting_ = false, gone_ = false;
};

// The socket: datagrams handed over one at a time by the script.
class FuzzSocket : public netutil::PacketConn {
 public:
  void Push(size_t client, std::string payload) {
    std::unique_lock<std::mutex> l(mu_);
    pending_ = {client, std::move(payload)};
    cv_.notify_all();
    cv_.wait(l, [&] { return closed_ || (!pending_ && reading_); });
  }
  void FailWrites(int n) {
    std::lock_guard<std::mutex> l(mu_);
    fail_writes_ = n;
  }
  base::Result<size_t> ReadFrom(std::span<uint8_t> buf, netutil::UDPAddr& from) override {
    std::unique_lock<std::mutex> l(mu_);
    reading_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return closed_ || pending_; });
    reading_ = false;
    if (closed_) return base::Closed();
    from = netutil::UDPAddr{};
    from.String = "192.0.2." + std::to_string(pending_->first + 1) + ":5000";
    size_t n = std::min(buf.size(), pending_->second.size());
    std::copy_n(pending_->second.begin(), n, buf.begin());
    pending_.reset();
    return n;
  }
  base::Status WriteTo(std::span<const uint8_t>, const netutil::UDPAddr&) override {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return base::Closed();
    if (fail_writes_ > 0) {
      fail_writes_--;
      return base::Error("sendto: no buffer space");
    }
    return base::Ok();
  }
  void Close() override {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  std::string LocalAddr() const override { return "127.0.0.1:1"; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::pair<size_t, std::string>> pending_;
  bool reading_ = false, closed_ = false;
  int fail_writes_ = 0;
};

constexpr size_t kClients = 8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  uint32_t o = in.Take(1);
  static const int64_t kCaps[] = {0, 1, 2, -1};
  static const int64_t kAmp[] = {0, 1, 3, 10};
  netutil::UDPServeOpts opts;
  opts.MaxFlows = kCaps[o & 3];
  opts.AmpFactor = kAmp[(o >> 2) & 3];
  const bool refuse_odd = o & 0x10, fail_opens = o & 0x20;
  if (refuse_odd) {
    opts.AllowNewFlow = [](const std::string& c) { return c.find(".2:") == std::string::npos; };
  }

  std::mutex mu;  // guards all and opens
  std::vector<std::shared_ptr<FlowStream>> all;  // every stream opened, in order
  size_t opens = 0;
  netutil::OpenStreamFunc open = [&]() -> base::Result<mux::StreamPtr> {
    std::lock_guard<std::mutex> l(mu);
    if (fail_opens && ++opens % 3 == 0) return base::Error("open stream: refused");
    auto s = std::make_shared<FlowStream>();
    all.push_back(s);
    // The server owns a proxy; the script keeps the stream to feed it.
    struct Proxy : mux::Stream {
      std::shared_ptr<FlowStream> s;
      base::Status Close() override { return s->Close(); }
      mux::Addr LocalAddr() const override { return s->LocalAddr(); }
      mux::Addr RemoteAddr() const override { return s->RemoteAddr(); }
      base::Result<size_t> Read(std::span<uint8_t> b) override { return s->Read(b); }
      base::Result<size_t> Write(std::span<const uint8_t> b) override { return s->Write(b); }
      base::Status SetReadDeadline(base::TimePoint t) override { return s->SetReadDeadline(t); }
      base::Status SetWriteDeadline(base::TimePoint t) override { return s->SetWriteDeadline(t); }
    };
    auto p = std::make_unique<Proxy>();
    p->s = s;
    return mux::StreamPtr(std::move(p));
  };

  FuzzSocket sock;
  base::Context ctx = base::Context::WithCancel(base::Context());
  std::thread server([&] { netutil::ServeUDP(ctx, sock, open, opts, nullptr); });

  auto stream_of = [&](size_t idx) -> std::shared_ptr<FlowStream> {
    std::lock_guard<std::mutex> l(mu);
    if (all.empty()) return nullptr;
    return all[idx % all.size()];
  };
  for (int op = 0; op < 300 && in.More(); op++) {
    uint32_t kind = in.Take(1) % 5;
    size_t client = in.Take(1) % kClients;
    switch (kind) {
      case 0: {
        size_t len = in.Take(2);
        sock.Push(client, std::string(std::min<size_t>(len, 70000), 'd'));
        break;
      }
      case 1: {
        size_t chunk = in.Take(1) + 1;
        std::string b = in.Bytes(in.Take(2));
        if (auto s = stream_of(client)) {
          s->Feed(b, chunk);
          s->Settle();
        }
        break;
      }
      case 2: {
        size_t len = in.Take(2);
        std::string frame(2 + len, '\0');
        frame[0] = static_cast<char>(len >> 8);
        frame[1] = static_cast<char>(len);
        if (auto s = stream_of(client)) {
          s->Feed(frame, SIZE_MAX);
          s->Settle();
        }
        break;
      }
      case 3: {
        uint32_t how = in.Take(1);
        if (auto s = stream_of(client)) {
          s->End(how & 1 ? std::optional(base::Error("stream reset")) : std::nullopt);
          s->Settle();
        }
        break;
      }
      case 4:
        sock.FailWrites(static_cast<int>(client));
        break;
    }
  }
  ctx.Cancel();
  server.join();
  return 0;
}
