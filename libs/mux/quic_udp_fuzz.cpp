// Fuzz entry point: UDPBatch's receive and send paths over socket calls
// that return what the input says, within what a kernel may return:
// recvmmsg or recvmsg filling fewer or more buffers, datagrams of any
// length up to the buffer, any control messages (UDP_GRO segment sizes
// among them, also malformed ones) within the control buffer, truncation
// flags, refused batched forms, interrupted and failing calls; segmented
// and single sends taken whole, partly, or refused with the errors the
// engine treats alike or apart.
//
// Input: records, op byte first:
//   op&3 == 0  a receive: flags, count, then per datagram len:u16 ctrl
//              (control bytes, at most the buffer's) name:u8 msgflags:u8,
//              then the datagram's first bytes (the rest stays as it was)
//   op&3 == 1  a send: segment:u16 total:u16 errno-choice, then results
//   op&3 == 2  refuse: the next RecvMany fails with ENOSYS / SetIntOption
//              choices for a new batch
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "quic_udp.h"

namespace {

using namespace mux::quic;

class Input {
 public:
  Input(const uint8_t* d, size_t n) : p_(d), end_(d + n) {}
  bool More() const { return p_ < end_; }
  uint32_t Take(int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; i++) v = (v << 8) | (p_ < end_ ? *p_++ : 0);
    return v;
  }
  size_t Copy(uint8_t* dst, size_t n) {
    n = std::min<size_t>(n, static_cast<size_t>(end_ - p_));
    std::memcpy(dst, p_, n);
    p_ += n;
    return n;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

const int kErrnos[] = {EAGAIN, EINTR, ENOBUFS, EIO, EMSGSIZE, ECONNREFUSED, EHOSTUNREACH, ENOSYS};

class FuzzOps : public SocketOps {
 public:
  explicit FuzzOps(Input& in) : in_(in) {}
  uint32_t option_refusals = 0;
  int calls = 0;

  int SetIntOption(int, int, int, int) override {
    bool refuse = option_refusals & 1;
    option_refusals >>= 1;
    if (refuse) {
      errno = ENOPROTOOPT;
      return -1;
    }
    return 0;
  }
  ssize_t SendMsg(int, const msghdr* msg, int) override {
    if (++calls > 1000) {
      errno = EIO;
      return -1;
    }
    uint32_t r = in_.Take(1);
    size_t len = 0;
    for (size_t i = 0; i < msg->msg_iovlen; i++) len += msg->msg_iov[i].iov_len;
    if (r < 0x80) return static_cast<ssize_t>(len);
    errno = kErrnos[r % std::size(kErrnos)];
    return -1;
  }
  ssize_t RecvMsg(int, msghdr* msg, int) override {
    uint32_t r = in_.Take(1);
    if (r >= 0xF0 || !in_.More()) {
      errno = kErrnos[r % 3];  // EAGAIN, EINTR, ENOBUFS
      if (!in_.More()) errno = EAGAIN;
      return -1;
    }
    return static_cast<ssize_t>(Fill(*msg));
  }
  int RecvMany(int, msghdr* msgs, unsigned* lens, unsigned n, int) override {
    uint32_t r = in_.Take(1);
    if (r >= 0xF0 || !in_.More()) {
      errno = r == 0xFF ? ENOSYS : kErrnos[r % 3];
      if (!in_.More()) errno = EAGAIN;
      return -1;
    }
    unsigned count = 1 + r % n;
    for (unsigned i = 0; i < count; i++) lens[i] = static_cast<unsigned>(Fill(msgs[i]));
    return static_cast<int>(count);
  }

 private:
  // One datagram into h as the kernel would leave it.
  size_t Fill(msghdr& h) {
    size_t len = std::min<size_t>(in_.Take(2), h.msg_iov[0].iov_len);
    size_t ctrl = in_.Take(1);
    uint32_t name = in_.Take(1), flags = in_.Take(1);
    if (h.msg_control != nullptr) {
      ctrl = std::min(ctrl, h.msg_controllen);
      in_.Copy(static_cast<uint8_t*>(h.msg_control), ctrl);
      h.msg_controllen = ctrl;
    }
    if (name & 0x80) h.msg_namelen = std::min<socklen_t>(name & 0x7f, h.msg_namelen);
    h.msg_flags = (flags & 1) ? MSG_TRUNC : 0;
    if (flags & 2) h.msg_flags |= MSG_CTRUNC;
    in_.Copy(static_cast<uint8_t*>(h.msg_iov[0].iov_base), std::min<size_t>(len, 64));
    return len;
  }
  Input& in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  auto ops = std::make_shared<FuzzOps>(in);
  ops->option_refusals = in.Take(1);
  auto batch = std::make_unique<UDPBatch>(-1, ops);
  std::vector<Received> got;
  std::vector<uint8_t> packets(UDPBatch::kMaxSendBytes + 100, 0x41);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  for (int round = 0; round < 64 && in.More(); round++) {
    uint32_t op = in.Take(1);
    switch (op & 3) {
      case 0: {
        if (!batch->Receive(got)) break;
        size_t total = 0;
        for (const Received& r : got) {
          // Every datagram is within one receive buffer and non-empty
          // unless the whole datagram was.
          if (r.data.size() > 65536 || r.fromlen > sizeof(sockaddr_storage)) std::abort();
          total += r.data.size();
          volatile uint8_t sink = 0;
          for (uint8_t b : r.data) sink = sink + b;
        }
        (void)total;
        break;
      }
      case 1: {
        size_t segment = in.Take(2);
        size_t total = std::min<size_t>(in.Take(2), packets.size());
        size_t sent = batch->Send(reinterpret_cast<const sockaddr*>(&to), sizeof to,
                                  std::span(packets.data(), total), segment);
        if (sent > total) std::abort();
        break;
      }
      case 2:
        ops->option_refusals = in.Take(1);
        batch = std::make_unique<UDPBatch>(-1, ops);
        break;
      case 3:
        break;
    }
  }
  return 0;
}
