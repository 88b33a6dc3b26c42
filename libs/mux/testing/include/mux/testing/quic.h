// Ways into the QUIC engine for tests and fuzz targets: a sender wrap that
// refuses packets on demand, socket calls that refuse the batched forms,
// and an endpoint driven by the caller's thread instead of a loop. Users build with libs/mux on their include path (the
// engine's header is internal to the library).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "quic_engine.h"
#include "quic_udp.h"

namespace mux::quic {

// Refuses the next sends of an endpoint's connections (each one packet or
// a run of them sent at once) as a full socket would (EAGAIN), making the
// engine park them. Pass Wrap() to
// Endpoint::Bind/BindAny; Refuse may be called from any thread, and the
// refuser may go away before the endpoint.
class SendRefuser {
 public:
  // The next n sends are refused (replacing what is left of an earlier n).
  void Refuse(int n) { left_->store(n); }
  // How many sends have been refused so far.
  int Refused() const { return refused_->load(); }
  SenderWrap Wrap() const;

 private:
  std::shared_ptr<std::atomic<int>> left_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> refused_ = std::make_shared<std::atomic<int>>(0);
};

// The system's socket calls, refusing the batched forms on request (as a
// kernel without them would) and counting what went through. Pass it to
// Endpoint::Bind/BindAny or to a UDPBatch.
class RefusingSocketOps : public SocketOps {
 public:
  bool refuse_options = false;   // setsockopt of UDP-level options fails
  bool refuse_segments = false;  // segmented sends fail with EIO
  bool refuse_many = false;      // recvmmsg does not exist (ENOSYS)
  // Options set, segmented and single sends, refused segmented sends,
  // recvmmsg calls (refused ones included) and refused recvmmsg calls.
  std::atomic<int> option_ok{0}, segmented{0}, singles{0}, segmented_refused{0}, many{0},
      many_refused{0};

  int SetIntOption(int fd, int level, int name, int value) override;
  ssize_t SendMsg(int fd, const msghdr* msg, int flags) override;
  int RecvMany(int fd, msghdr* msgs, unsigned* lens, unsigned n, int flags) override;
};

// An endpoint without a loop thread or socket, at 127.0.0.1:40000: the
// caller feeds it datagrams, and it runs the receive path, the connections'
// timers and their writes on the calling thread, as the loop would. Packets
// the connections send go to the sink (one call per packet), or are
// dropped without one.
class DetachedEndpoint {
 public:
  using Sink = std::function<void(std::span<const uint8_t> packet)>;
  explicit DetachedEndpoint(Sink sink = nullptr);
  ~DetachedEndpoint();
  DetachedEndpoint(const DetachedEndpoint&) = delete;
  DetachedEndpoint& operator=(const DetachedEndpoint&) = delete;

  // Starts a client connection at once (its first packets are written).
  // Aborts when the TLS configuration is unusable.
  std::shared_ptr<Connection> Connect(const SockAddr& remote, const tlsutil::Config& tls);
  // One datagram through the receive path, then the timers and writes.
  void Receive(std::span<const uint8_t> data, const SockAddr& from);
  // What the loop does between datagrams: the connections' requests (stream
  // opens among them), timers and writes.
  void Service();
  // The connection IDs datagrams must carry to reach a connection.
  std::vector<Bytes> ConnectionIDs() const;
  // How many datagrams wait for ReadProbe.
  size_t Probes() const;

 private:
  std::shared_ptr<Endpoint> ep_;
};

}  // namespace mux::quic
