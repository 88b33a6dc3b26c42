// Fuzz entry: port-forward's side of the control stream. The input is
// everything the Console sends on it after our hello: the hello reply
// (accepted, refused, malformed; any heartbeat_seconds), then heartbeats,
// their answers and whatever else, read by the forwarder's control reader
// while its heartbeats and listener run, until the stream ends. The first
// byte picks TCP or UDP forwarding and how the stream hands out its bytes.
// Streams the forwarder opens besides the control stream are refused.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>

#include "forward/forward.h"
#include "run_on.h"

namespace {

// The control stream: the Console's bytes, then the end; what we send is
// taken and dropped.
class ControlStream : public mux::Stream {
 public:
  ControlStream(const uint8_t* data, size_t size, size_t piece)
      : data_(data), size_(size), piece_(piece) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return base::Closed();
    if (off_ == size_) return base::EndOfFile();
    size_t n = std::min({buf.size(), size_ - off_, piece_});
    std::memcpy(buf.data(), data_ + off_, n);
    off_ += n;
    return n;
  }
  base::Result<size_t> Write(std::span<const uint8_t> d) override {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return base::Closed();
    return d.size();
  }
  base::Status Close() override {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    return base::Ok();
  }
  base::Status SetReadDeadline(base::TimePoint) override { return base::Ok(); }
  base::Status SetWriteDeadline(base::TimePoint) override { return base::Ok(); }
  mux::Addr LocalAddr() const override { return {"fake", "client"}; }
  mux::Addr RemoteAddr() const override { return {"fake", "console"}; }

 private:
  std::mutex mu_;
  const uint8_t* data_;
  size_t size_, piece_, off_ = 0;
  bool closed_ = false;
};

class FakeSession : public mux::Session {
 public:
  explicit FakeSession(std::unique_ptr<ControlStream> c) : control_(std::move(c)) {}
  base::Result<mux::StreamPtr> AcceptStream(const base::Context& ctx) override {
    ctx.Wait();
    return *ctx.Err();
  }
  base::Status Close() override { return base::Ok(); }
  base::Result<mux::StreamPtr> OpenStream(const base::Context&) override {
    std::lock_guard<std::mutex> l(mu_);
    if (control_) return mux::StreamPtr(std::move(control_));
    return base::Error("mux: stream refused", base::ErrorKind::kRefused);
  }
  std::vector<mux::Bytes> PeerCertificates() const override { return {}; }
  mux::Addr RemoteAddr() const override { return {"fake", "console"}; }

 private:
  std::mutex mu_;
  std::unique_ptr<ControlStream> control_;
};

class NullBuf : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const size_t kPieces[] = {1, 7, 64, SIZE_MAX};
  const uint8_t mode = data[0];
  auto control = std::make_unique<ControlStream>(data + 1, size - 1, kPieces[(mode >> 1) & 3]);
  forward::Config cfg;
  cfg.Token = "api-token";
  cfg.Target = "dev/web/app";
  cfg.Listen = "127.0.0.1:0";
  cfg.UDP = (mode & 1) != 0;
  base::Logger log([](std::string_view) {}, base::LogLevel::kDebug);
  NullBuf nb;
  std::ostream out(&nb);
  (void)forward::internal::RunOn(base::Context::Background(), cfg, log, out,
                                 std::make_unique<FakeSession>(std::move(control)));
  return 0;
}
