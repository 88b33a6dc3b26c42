// The QUIC stream buffers on their own: received bytes come out of a
// ByteQueue in order whatever the read and append sizes, and a SendBuffer
// hands ngtcp2 the right bytes at the right stream offsets across its
// blocks, keeps them where they are until acknowledged, and forgets them on
// Clear.
#include "quic_buffers.h"

#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <vector>

namespace mux::quic {
namespace {

// The buffers' block size: the interesting offsets lie around its multiples.
constexpr size_t kBlock = 64 * 1024;

// The byte at a stream offset, so that a byte out of place shows.
uint8_t At(uint64_t off) {
  return static_cast<uint8_t>(off * 7 + (off >> 16));
}

std::vector<uint8_t> Pattern(uint64_t from, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = At(from + i);
  return v;
}

struct QueueStep {
  size_t append;  // bytes appended, then
  size_t read;    // bytes asked for
};

struct QueueCase {
  const char* name;
  std::vector<QueueStep> steps;
};

TEST(QuicByteQueue, ReadsWhatWasAppendedInOrder) {
  const QueueCase cases[] = {
      {"small pieces", {{5, 3}, {5, 100}, {0, 1}}},
      {"exactly one block", {{kBlock, kBlock}, {1, 1}}},
      {"read across a block boundary", {{kBlock - 1, 0}, {2, 0}, {0, kBlock + 1}}},
      {"reads smaller than the blocks", {{3 * kBlock + 5, 1000}, {0, kBlock}, {0, 2 * kBlock}}},
      {"one read larger than everything", {{2 * kBlock + 17, 10 * kBlock}}},
      {"appends into a drained block", {{100, 100}, {kBlock, 50}, {kBlock, 3 * kBlock}}},
      {"interleaved at the boundary", {{kBlock, kBlock - 1}, {1, 1}, {kBlock, 1}, {0, kBlock}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ByteQueue q;
    std::deque<uint8_t> model;
    uint64_t written = 0;
    for (const auto& st : tc.steps) {
      auto in = Pattern(written, st.append);
      written += st.append;
      q.Append(in);
      model.insert(model.end(), in.begin(), in.end());
      std::vector<uint8_t> out(st.read);
      size_t n = q.Read(out);
      ASSERT_EQ(n, std::min(st.read, model.size()));
      ASSERT_TRUE(
          std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), model.begin()));
      model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(n));
      ASSERT_EQ(q.Size(), model.size());
    }
  }
}

TEST(QuicByteQueue, EmptyAndCleared) {
  ByteQueue q;
  std::vector<uint8_t> out(10);
  EXPECT_EQ(q.Read(out), 0u);
  q.Append({});
  EXPECT_EQ(q.Size(), 0u);

  auto in = Pattern(0, kBlock + 10);
  q.Append(in);
  q.Clear();
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_EQ(q.Read(out), 0u);
  // Usable again, from the start.
  q.Append(Pattern(0, 3));
  ASSERT_EQ(q.Read(out), 3u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 3), Pattern(0, 3));
}

// The unsent bytes as the vectors describe them.
std::vector<uint8_t> Gather(const ngtcp2_vec* v, size_t n) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < n; i++) out.insert(out.end(), v[i].base, v[i].base + v[i].len);
  return out;
}

TEST(QuicSendBuffer, UnsentCoversTheStreamAcrossBlocks) {
  struct Case {
    const char* name;
    std::vector<size_t> appends;
    uint64_t sent;             // MarkSent before asking
    size_t max;                // vectors asked for
    std::vector<size_t> lens;  // the vectors' lengths
  };
  const Case cases[] = {
      {"nothing written", {}, 0, 16, {}},
      {"within one block", {10, 20}, 0, 16, {30}},
      {"split at the block boundary", {kBlock + 5}, 0, 16, {kBlock, 5}},
      {"from inside the first block", {2 * kBlock + 1}, 100, 16, {kBlock - 100, kBlock, 1}},
      {"starting on a boundary", {2 * kBlock}, kBlock, 16, {kBlock}},
      {"limited by max", {3 * kBlock}, 0, 2, {kBlock, kBlock}},
      {"all sent", {kBlock + 1}, kBlock + 1, 16, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SendBuffer b;
    uint64_t end = 0;
    for (size_t n : tc.appends) {
      b.Append(Pattern(end, n));
      end += n;
    }
    b.MarkSent(tc.sent);
    EXPECT_EQ(b.UnsentBytes(), end - tc.sent);
    ngtcp2_vec v[16];
    size_t cnt = b.Unsent(v, tc.max);
    ASSERT_EQ(cnt, tc.lens.size());
    size_t total = 0;
    for (size_t i = 0; i < cnt; i++) {
      EXPECT_EQ(v[i].len, tc.lens[i]) << "vector " << i;
      total += v[i].len;
    }
    EXPECT_EQ(Gather(v, cnt), Pattern(tc.sent, total));
  }
}

TEST(QuicSendBuffer, BytesStayPutUntilAcknowledged) {
  SendBuffer b;
  b.Append(Pattern(0, kBlock + 100));
  ngtcp2_vec first[16];
  ASSERT_EQ(b.Unsent(first, 16), 2u);
  const uint8_t* tail = first[1].base;
  b.MarkSent(kBlock + 100);

  // More writes, and acknowledgements short of a whole block, move nothing
  // ngtcp2 may still retransmit from.
  b.Append(Pattern(kBlock + 100, 3 * kBlock));
  b.Ack(kBlock - 1);
  EXPECT_EQ(b.Buffered(), 4 * kBlock + 100);
  EXPECT_EQ(first[0].base[0], At(0));
  EXPECT_EQ(tail[99], At(kBlock + 99));
  ngtcp2_vec v[16];
  ASSERT_GE(b.Unsent(v, 16), 1u);
  EXPECT_EQ(v[0].base, tail + 100);  // continues in the same block

  // An acknowledgement past a block releases it; the rest keeps its offsets.
  b.Ack(kBlock + 1);
  EXPECT_EQ(b.Buffered(), 3 * kBlock + 100);
  EXPECT_EQ(tail[99], At(kBlock + 99));
  size_t cnt = b.Unsent(v, 16);
  EXPECT_EQ(Gather(v, cnt), Pattern(kBlock + 100, 3 * kBlock));

  // Acknowledgements beyond what was written count as everything.
  b.MarkSent(3 * kBlock);
  b.Ack(100 * kBlock);
  EXPECT_EQ(b.UnsentBytes(), 0u);
  EXPECT_LT(b.Buffered(), kBlock);  // at most the tail block, kept for reuse
  b.Append(Pattern(4 * kBlock + 100, 10));
  cnt = b.Unsent(v, 16);
  EXPECT_EQ(Gather(v, cnt), Pattern(4 * kBlock + 100, 10));
}

TEST(QuicSendBuffer, WholeBlocksAcknowledgedExactly) {
  SendBuffer b;
  b.Append(Pattern(0, 2 * kBlock));
  b.MarkSent(2 * kBlock);
  b.Ack(2 * kBlock);
  EXPECT_EQ(b.Buffered(), 0u);
  // The next write starts a block of its own at the stream's offset.
  b.Append(Pattern(2 * kBlock, kBlock + 1));
  ngtcp2_vec v[16];
  size_t cnt = b.Unsent(v, 16);
  ASSERT_EQ(cnt, 2u);
  EXPECT_EQ(Gather(v, cnt), Pattern(2 * kBlock, kBlock + 1));
}

TEST(QuicSendBuffer, ClearDropsEverythingButTheOffset) {
  SendBuffer b;
  b.Append(Pattern(0, kBlock + 7));
  b.MarkSent(10);
  b.Clear();
  EXPECT_EQ(b.Buffered(), 0u);
  EXPECT_EQ(b.UnsentBytes(), 0u);
  ngtcp2_vec v[16];
  EXPECT_EQ(b.Unsent(v, 16), 0u);
  b.Ack(kBlock + 7);  // a late acknowledgement of cleared bytes
  b.Append(Pattern(kBlock + 7, 5));
  EXPECT_EQ(b.UnsentBytes(), 5u);
  size_t cnt = b.Unsent(v, 16);
  EXPECT_EQ(Gather(v, cnt), Pattern(kBlock + 7, 5));
}

}  // namespace
}  // namespace mux::quic
