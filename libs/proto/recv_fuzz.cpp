// Fuzz entry point: arbitrary bytes from the stream into Codec::Recv, in
// read pieces whose sizes the input chooses; every envelope read is
// unmarshalled into the records and sent back out, and what is sent must
// read back as the same envelope.
//
// An input that starts with 0xFF is stretched before it is read, so that
// small inputs reach the envelope size cap: 0xFF, a 3-byte big-endian
// length N, a prefix length P and a suffix length S, then the body. The
// stream is the body's first P bytes, its middle repeated until the stream
// is N bytes long (a middle of nothing: nothing), then its last S bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>

#include "proto/proto.h"

namespace {

class FuzzConn : public proto::ReadWriter {
 public:
  FuzzConn(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (pos_ >= size_) return base::EndOfFile();
    // Each read takes 1 to 16 bytes, or everything, as the next byte says.
    std::size_t want = size_ - pos_;
    std::uint8_t sel = data_[(pos_ * 7 + 3) % size_];
    if (sel & 0x80) want = std::min<std::size_t>(want, (sel & 0x0F) + 1);
    std::size_t n = std::min(want, buf.size());
    std::copy_n(data_ + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  base::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    written.append(reinterpret_cast<const char*>(data.data()), data.size());
    return data.size();
  }

  std::string written;

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

class BufConn : public proto::ReadWriter {
 public:
  explicit BufConn(std::string in) : in_(std::move(in)) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (in_.empty()) return base::EndOfFile();
    std::size_t n = std::min(buf.size(), in_.size());
    std::copy_n(in_.data(), n, buf.data());
    in_.erase(0, n);
    return n;
  }
  base::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    return data.size();
  }

 private:
  std::string in_;
};

template <typename T>
void TryUnmarshal(const proto::Envelope& env) {
  T rec;
  (void)env.Unmarshal(rec);
}

}  // namespace

// The stream an input stands for (see the comment at the top).
static std::string Stretch(const std::uint8_t* data, std::size_t size) {
  std::size_t total = (std::size_t{data[1]} << 16) | (std::size_t{data[2]} << 8) | data[3];
  std::string_view body(reinterpret_cast<const char*>(data + 6), size - 6);
  std::size_t p = std::min<std::size_t>(data[4], body.size());
  std::size_t sfx = std::min<std::size_t>(data[5], body.size() - p);
  std::string_view mid = body.substr(p, body.size() - p - sfx);
  std::string out(body.substr(0, p));
  out.reserve(total + body.size());
  while (!mid.empty() && out.size() + sfx < total) out.append(mid);
  out.append(body.substr(body.size() - sfx));
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string stretched;
  if (size >= 6 && data[0] == 0xFF) {
    stretched = Stretch(data, size);
    data = reinterpret_cast<const std::uint8_t*>(stretched.data());
    size = stretched.size();
  }
  FuzzConn conn(data, size);
  proto::Codec codec(conn);
  for (int i = 0; i < 10000; i++) {
    auto env = codec.Recv();
    if (!env.ok()) break;
    TryUnmarshal<proto::Hello>(*env);
    TryUnmarshal<proto::HelloOK>(*env);
    TryUnmarshal<proto::Punch>(*env);
    TryUnmarshal<proto::WorkstationList>(*env);
    TryUnmarshal<proto::MintJoinToken>(*env);
    TryUnmarshal<proto::Error>(*env);

    // Send it back out and read it again: same type and payload (compacted).
    conn.written.clear();
    const base::json::RawMessage* payload = env->Payload.empty() ? nullptr : &env->Payload;
    if (!codec.SendRaw(env->Type, payload).ok()) std::abort();
    BufConn again(conn.written);
    proto::Codec codec2(again);
    auto back = codec2.Recv();
    if (!back.ok() || back->Type != env->Type) std::abort();
    if (payload != nullptr) {
      auto compact = base::json::Compact(env->Payload.text);
      if (!compact.ok() || back->Payload.text != *compact) std::abort();
    }
  }
  return 0;
}
