// The QUIC engine's UDP socket calls: several packets per send where the
// kernel segments them (Linux UDP_SEGMENT), several datagrams per receive
// (Linux recvmmsg, with UDP_GRO coalescing), and one packet per call
// elsewhere or once the kernel refuses the batched forms. Everything
// system-specific about the endpoint's socket stays in this layer.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace mux::quic {

// The system calls under a UDPBatch. Tests substitute ones that refuse what
// a kernel may refuse, to drive the fallbacks.
class SocketOps {
 public:
  virtual ~SocketOps() = default;
  virtual int SetIntOption(int fd, int level, int name, int value);
  virtual ssize_t SendMsg(int fd, const msghdr* msg, int flags);
  virtual ssize_t RecvMsg(int fd, msghdr* msg, int flags);
  // recvmmsg: several datagrams into msgs; their lengths into lens. Where
  // the system has no such call, fails with ENOSYS.
  virtual int RecvMany(int fd, msghdr* msgs, unsigned* lens, unsigned n, int flags);
};

// One datagram as received: data points into the UDPBatch's buffers and
// stays valid until the next Receive.
struct Received {
  std::span<const uint8_t> data;
  sockaddr_storage from{};
  socklen_t fromlen = 0;
};

class UDPBatch {
 public:
  // Datagrams handed over per Receive at most (several from one GRO buffer
  // count one each).
  static constexpr size_t kMaxReceive = 64;
  // Packets per segmented send at most (the kernel's limit).
  static constexpr size_t kMaxSegments = 64;
  // Bytes per segmented send at most (one UDP datagram's payload).
  static constexpr size_t kMaxSendBytes = 65000;

  // Takes fd's calls through ops (the system's when null) and turns on what
  // the kernel offers. fd stays the caller's.
  UDPBatch(int fd, std::shared_ptr<SocketOps> ops);

  // Receives what is waiting, up to kMaxReceive datagrams, into out
  // (cleared first). false with errno when nothing could be read (EAGAIN
  // when nothing is waiting).
  bool Receive(std::vector<Received>& out);
  // Whether the last Receive filled every buffer it offered: more may be
  // waiting. When it did not, the socket's queue was empty at that moment
  // and another call would most likely fail with EAGAIN.
  bool filled() const { return filled_; }

  // Sends packets of segment bytes each (the last may be shorter) to `to`.
  // Returns the bytes that left (whole packets), or went for good (a
  // destination the kernel says is unreachable, a packet too big); the rest
  // is to be sent again once the socket is writable.
  size_t Send(const sockaddr* to, socklen_t tolen, std::span<const uint8_t> packets,
              size_t segment);

  // Whether the batched forms are (still) in use.
  bool segmenting() const { return gso_; }
  bool coalescing() const { return gro_; }
  bool receiving_many() const { return mmsg_; }

 private:
  // One packet per call: the fallback, and the only way where there is no
  // segmentation.
  size_t SendEach(const sockaddr* to, socklen_t tolen, std::span<const uint8_t> packets,
                  size_t segment);
  // A datagram of len bytes (of GRO segments of seg bytes, 0 for one
  // datagram) into out.
  void Split(const uint8_t* data, size_t len, size_t seg, const sockaddr_storage& from,
             socklen_t fromlen, std::vector<Received>& out);

  int fd_;
  std::shared_ptr<SocketOps> ops_;
  bool gso_ = false;
  bool gro_ = false;
  bool mmsg_ = false;
  bool filled_ = false;
  // Receive buffers, made on first use (the loop thread's). Left
  // uninitialised: the kernel writes what is read. Zeroed, the megabyte
  // would be touched page by page at once, a cost every short-lived
  // connection (a one-shot command) paid in full.
  size_t slots_ = 0;
  std::unique_ptr<uint8_t[]> buf_;
  std::vector<msghdr> hdrs_;
  std::vector<iovec> iovs_;
  std::vector<sockaddr_storage> names_;
  std::vector<std::vector<uint8_t>> ctrl_;
  std::vector<unsigned> lens_;
};

}  // namespace mux::quic
