// Stream buffers of the QUIC engine: ByteQueue holds received bytes until a
// reader takes them, SendBuffer holds sent bytes until the peer acknowledges
// them. Neither is thread-safe: both live in a StreamState, guarded by its
// connection's lock, and are used from the loop thread and from readers and
// writers on any thread under that lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>

struct ngtcp2_vec;

namespace mux::quic {

// A byte queue of fixed-size blocks: appends copy in, reads copy out.
class ByteQueue {
 public:
  void Append(std::span<const uint8_t> data);
  size_t Read(std::span<uint8_t> out);
  size_t Size() const { return size_; }
  void Clear();

 private:
  static constexpr size_t kBlock = 64 * 1024;
  std::deque<std::unique_ptr<uint8_t[]>> blocks_;
  std::unique_ptr<uint8_t[]> spare_;  // a block read empty, for the next append
  size_t head_ = 0;  // read position in blocks_.front()
  size_t tail_ = 0;  // write position in blocks_.back()
  size_t size_ = 0;
};

// The send side of a stream: bytes stay where they were written until the
// peer acknowledges them, because ngtcp2 keeps pointers to them for
// retransmission.
class SendBuffer {
 public:
  void Append(std::span<const uint8_t> data);
  // Up to max vectors covering [sent, end); pointers stay valid until Ack
  // passes them.
  size_t Unsent(::ngtcp2_vec* out, size_t max) const;
  void MarkSent(uint64_t n) { sent_ += n; }
  // Everything below offset has been acknowledged.
  void Ack(uint64_t offset);
  uint64_t Buffered() const { return end_ - base_; }
  // The stream offset after the last byte written.
  uint64_t End() const { return end_; }
  uint64_t UnsentBytes() const { return end_ - sent_; }
  void Clear();

 private:
  static constexpr size_t kBlock = 64 * 1024;
  std::deque<std::unique_ptr<uint8_t[]>> blocks_;
  std::unique_ptr<uint8_t[]> spare_;  // an acknowledged block, for the next append
  uint64_t base_ = 0;  // stream offset of blocks_.front()[0]
  uint64_t end_ = 0;   // stream offset after the last byte written
  uint64_t sent_ = 0;  // stream offset up to which ngtcp2 has taken bytes
};

}  // namespace mux::quic
