// Stream buffers (see quic_buffers.h): no thread of their own; callers hold
// the connection's lock.
#include "quic_buffers.h"

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cstring>

namespace mux::quic {

namespace {

// A block for appending: the spare one when there is one (blocks are
// overwritten before they are read, so a new one is not cleared either).
std::unique_ptr<uint8_t[]> NewBlock(std::unique_ptr<uint8_t[]>& spare, size_t size) {
  if (spare) return std::move(spare);
  return std::unique_ptr<uint8_t[]>(new uint8_t[size]);
}

}  // namespace

void ByteQueue::Append(std::span<const uint8_t> data) {
  while (!data.empty()) {
    if (blocks_.empty() || tail_ == kBlock) {
      blocks_.push_back(NewBlock(spare_, kBlock));
      tail_ = 0;
    }
    size_t n = std::min(data.size(), kBlock - tail_);
    std::memcpy(blocks_.back().get() + tail_, data.data(), n);
    tail_ += n;
    size_ += n;
    data = data.subspan(n);
  }
}

size_t ByteQueue::Read(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size() && size_ > 0) {
    size_t avail = (blocks_.size() == 1 ? tail_ : kBlock) - head_;
    size_t n = std::min(avail, out.size() - done);
    std::memcpy(out.data() + done, blocks_.front().get() + head_, n);
    head_ += n;
    done += n;
    size_ -= n;
    if (head_ == (blocks_.size() == 1 ? tail_ : kBlock)) {
      if (blocks_.size() == 1) {
        head_ = tail_ = 0;  // keep the one block for reuse
      } else {
        spare_ = std::move(blocks_.front());
        blocks_.pop_front();
        head_ = 0;
      }
    }
  }
  return done;
}

void ByteQueue::Clear() {
  blocks_.clear();
  spare_.reset();
  head_ = tail_ = size_ = 0;
}

void SendBuffer::Append(std::span<const uint8_t> data) {
  while (!data.empty()) {
    size_t used = static_cast<size_t>((end_ - base_) % kBlock);
    if (blocks_.empty() || (used == 0 && end_ - base_ == blocks_.size() * kBlock)) {
      blocks_.push_back(NewBlock(spare_, kBlock));
      used = 0;
    }
    size_t n = std::min(data.size(), kBlock - used);
    std::memcpy(blocks_.back().get() + used, data.data(), n);
    end_ += n;
    data = data.subspan(n);
  }
}

size_t SendBuffer::Unsent(ngtcp2_vec* out, size_t max) const {
  size_t cnt = 0;
  uint64_t off = sent_;
  while (off < end_ && cnt < max) {
    uint64_t rel = off - base_;
    size_t bi = static_cast<size_t>(rel / kBlock);
    size_t in = static_cast<size_t>(rel % kBlock);
    size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock - in, end_ - off));
    out[cnt].base = blocks_[bi].get() + in;
    out[cnt].len = n;
    cnt++;
    off += n;
  }
  return cnt;
}

void SendBuffer::Ack(uint64_t offset) {
  offset = std::min(offset, end_);
  while (!blocks_.empty() && offset >= base_ + kBlock) {
    spare_ = std::move(blocks_.front());
    blocks_.pop_front();
    base_ += kBlock;
  }
  // A fully acknowledged tail block is kept: later writes continue in it.
}

void SendBuffer::Clear() {
  blocks_.clear();
  spare_.reset();
  base_ = end_;
  sent_ = end_;
}

}  // namespace mux::quic
