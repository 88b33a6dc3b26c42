/*
 * Exercises the wire codecs on plain buffers and the blocking frame I/O over socket pairs. The
 * buffer tests compare exact bytes and check that refused calls leave the buffer or cursor as it
 * was. The I/O tests write at one end of a pair and read at the other, closing the writing end
 * wherever the reader must see end of stream. Transfers too large for a socket's buffer run one
 * side on a second thread, since a single thread would block against itself.
 */
#include "msg.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "test_util.h"

namespace {

TEST(MsgWrite, IntegersAreBigEndianAndBoundsChecked) {
  struct Case {
    const char* name;
    size_t width;
    uint64_t value;
    Bytes want;
  };
  const Case cases[] = {
      {.name = "u8", .width = 1, .value = 0xAB, .want = {0xAB}},
      {.name = "u16", .width = 2, .value = 0x1234, .want = {0x12, 0x34}},
      {.name = "u32", .width = 4, .value = 0x400000, .want = {0x00, 0x40, 0x00, 0x00}},
      {.name = "u64", .width = 8, .value = 0x3F3, .want = {0, 0, 0, 0, 0, 0, 0x03, 0xF3}},
      {.name = "u64 max", .width = 8, .value = ~0ull, .want = Bytes(8, 0xFF)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Picks the function by the case's width; each value fits the type it is cast to, so the casts
    // lose nothing.
    auto write = [&](uint8_t* buf, size_t room) -> size_t {
      switch (c.width) {
        case 1:
          return msg_write_u8(buf, room, static_cast<uint8_t>(c.value));
        case 2:
          return msg_write_u16(buf, room, static_cast<uint16_t>(c.value));
        case 4:
          return msg_write_u32(buf, room, static_cast<uint32_t>(c.value));
        default:
          return msg_write_u64(buf, room, c.value);
      }
    };
    // A fresh zeroed buffer for each case lets a byte written by the refused call show up.
    uint8_t buf[8] = {};
    EXPECT_EQ(write(buf, c.width - 1), 0u) << "room one short";
    EXPECT_EQ(buf[0], 0) << "nothing written when short";
    ASSERT_EQ(write(buf, c.width), c.width);
    EXPECT_EQ(Bytes(buf, buf + c.width), c.want);
  }
}

TEST(MsgWrite, Bytes) {
  uint8_t buf[4] = {};
  EXPECT_EQ(msg_write_bytes(buf, 4, "abcd", 4), 4u);
  EXPECT_EQ(std::memcmp(buf, "abcd", 4), 0);
  EXPECT_EQ(msg_write_bytes(buf, 3, "abcd", 4), 0u);
  EXPECT_EQ(msg_write_bytes(buf, 4, nullptr, 1), 0u);
  // With n 0 the result 0 is the number of bytes copied, not a refusal, and a null source is
  // allowed.
  EXPECT_EQ(msg_write_bytes(buf, 4, nullptr, 0), 0u);
  EXPECT_EQ(msg_write_bytes(buf, 0, "x", 0), 0u);
}

TEST(MsgWrite, Header) {
  uint8_t buf[16];
  ASSERT_EQ(msg_write_hdr(buf, sizeof buf, 139, "main", 4), 9u);
  EXPECT_EQ(Bytes(buf, buf + 9), Frame(139, Str("main")));
  // An empty frame is exactly five bytes: the type and four zero bytes.
  ASSERT_EQ(msg_write_hdr(buf, 5, 135, nullptr, 0), 5u);
  EXPECT_EQ(Bytes(buf, buf + 5), (Bytes{135, 0, 0, 0, 0}));

  EXPECT_EQ(msg_write_hdr(buf, 4, 135, nullptr, 0), 0u) << "room below header";
  EXPECT_EQ(msg_write_hdr(buf, 8, 139, "main", 4), 0u) << "payload does not fit";
  EXPECT_EQ(msg_write_hdr(buf, sizeof buf, 139, nullptr, 4), 0u) << "absent payload";
  // MaxFrame + 6 is the header plus a payload one byte over the limit. The room is therefore
  // sufficient, and only the MaxFrame test can refuse the first call below.
  uint8_t* big = static_cast<uint8_t*>(std::calloc(1, MaxFrame + 6));
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(msg_write_hdr(big, MaxFrame + 6, 12, big, MaxFrame + 1), 0u) << "above MaxFrame";
  EXPECT_EQ(msg_write_hdr(big, MaxFrame + 6, 12, big + 5, MaxFrame), MaxFrame + 5)
      << "exactly MaxFrame";
  std::free(big);
}

TEST(MsgRead, IntegersLeaveCursorOnShortInput) {
  const uint8_t data[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  const uint8_t* end = data + sizeof data;

  const uint8_t* cur = data;
  uint8_t v8;
  uint16_t v16;
  uint32_t v32;
  uint64_t v64;
  ASSERT_TRUE(msg_read_u8(&cur, end, &v8));
  EXPECT_EQ(v8, 0x01);
  // Seven bytes remain: a u64 does not fit and the cursor stays.
  EXPECT_FALSE(msg_read_u64(&cur, end, &v64));
  EXPECT_EQ(cur, data + 1);
  // The cursor goes from 1 to 3 here and to 7 after the u32. One byte is then left, so the next
  // u16 must fail and leave the cursor at 7.
  ASSERT_TRUE(msg_read_u16(&cur, end, &v16));
  EXPECT_EQ(v16, 0x0203);
  ASSERT_TRUE(msg_read_u32(&cur, end, &v32));
  EXPECT_EQ(v32, 0x04050607u);
  EXPECT_FALSE(msg_read_u16(&cur, end, &v16));
  EXPECT_EQ(cur, data + 7);

  cur = data;
  ASSERT_TRUE(msg_read_u64(&cur, end, &v64));
  EXPECT_EQ(v64, 0x0102030405060708ull);
  EXPECT_EQ(cur, end);
  EXPECT_FALSE(msg_read_u8(&cur, end, &v8));
}

TEST(MsgRead, BytesPointWithoutCopy) {
  const uint8_t data[] = {'a', 'b', 'c'};
  const uint8_t* cur = data;
  const uint8_t* out = nullptr;
  EXPECT_FALSE(msg_read_bytes(&cur, data + 3, &out, 4));
  EXPECT_EQ(cur, data);
  ASSERT_TRUE(msg_read_bytes(&cur, data + 3, &out, 2));
  EXPECT_EQ(out, data);
  EXPECT_EQ(cur, data + 2);
  // A zero-length read succeeds without moving, which is what an empty field needs.
  ASSERT_TRUE(msg_read_bytes(&cur, data + 3, &out, 0));
  EXPECT_EQ(cur, data + 2);
}

TEST(FrameIO, WriteFrameThenReadControlFrame) {
  SocketPair sp;
  // 0x100 | 139 is 0x18B, whose low byte 0x8B is 139 again.
  ASSERT_TRUE(cindral_write_frame(sp.fd[0], 0x100 | msgAttach, "main", 4))
      << "type is cut to its low byte";
  // The second frame is sent before the first is read, so the reads also prove that
  // read_control_frame stops exactly at a frame's end. Both frames are small enough for the socket
  // to hold without a reader.
  ASSERT_TRUE(cindral_write_frame(sp.fd[0], msgDetach, nullptr, 0));
  control_reply r;
  ASSERT_TRUE(read_control_frame(sp.fd[1], &r));
  EXPECT_EQ(r.type, msgAttach);
  ASSERT_EQ(r.length, 4u);
  EXPECT_EQ(std::memcmp(r.payload, "main", 4), 0);
  std::free(r.payload);
  ASSERT_TRUE(read_control_frame(sp.fd[1], &r));
  EXPECT_EQ(r.type, msgDetach);
  EXPECT_EQ(r.length, 0u);
  EXPECT_EQ(r.payload, nullptr);
}

TEST(FrameIO, WriteFrameRefusesBadArguments) {
  SocketPair sp;
  EXPECT_FALSE(cindral_write_frame(sp.fd[0], msgInput, nullptr, 1));
  // Static storage keeps more than 4 MiB off the stack.
  static uint8_t big[MaxFrame + 1];
  EXPECT_FALSE(cindral_write_frame(sp.fd[0], msgInput, big, MaxFrame + 1));
  // With the writing end closed, ReadAll gets end of stream instead of waiting for data that never
  // comes.
  close(sp.Release(0));
  // Nothing at all was written.
  EXPECT_TRUE(ReadAll(sp.fd[1]).empty());
}

// Writing to a socket whose peer has closed raises SIGPIPE, which by default ends the process;
// EPIPE can be seen here only while that signal is ignored or blocked. The header write already
// fails, so the payload is not attempted.
TEST(FrameIO, WriteToClosedPeerFailsWithoutSignal) {
  SocketPair sp;
  close(sp.Release(1));
  EXPECT_FALSE(cindral_write_frame(sp.fd[0], msgInput, "x", 1));
  EXPECT_EQ(errno, EPIPE);
}

TEST(FrameIO, WriteAllCompletesLargeWrites) {
  SocketPair sp;
  Bytes data(3 * 1024 * 1024);
  // Cut to a byte, i * 7 takes 256 different values before it repeats, so bytes that are lost,
  // doubled or swapped within such a run change the comparison.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7);
  Bytes got;
  // The reader must run alongside the write: 3 MiB normally exceeds what the socket buffers, and
  // cindral_write_all would block with nobody reading.
  std::thread reader([&] { got = ReadAll(sp.fd[1]); });
  EXPECT_TRUE(cindral_write_all(sp.fd[0], data.data(), data.size()));
  // Closing comes before the join, because the reader finishes only at end of stream. The join in
  // turn makes got ready to compare.
  close(sp.Release(0));
  reader.join();
  EXPECT_EQ(got, data);
}

TEST(FrameIO, ReadControlFrameLimits) {
  struct Case {
    const char* name;
    Bytes wire;
    bool ok;
  };
  // The first length, 0x00400001, is 4194305, one above MaxFrame. The short payload case announces
  // four bytes and supplies two.
  const Case cases[] = {
      {.name = "length MaxFrame+1", .wire = {12, 0x00, 0x40, 0x00, 0x01}, .ok = false},
      {.name = "length ~0", .wire = {12, 0xFF, 0xFF, 0xFF, 0xFF}, .ok = false},
      {.name = "short header", .wire = {12, 0x00, 0x00}, .ok = false},
      {.name = "short payload", .wire = {12, 0x00, 0x00, 0x00, 0x04, 'a', 'b'}, .ok = false},
      {.name = "empty stream", .wire = {}, .ok = false},
      {.name = "empty payload", .wire = {10, 0, 0, 0, 0}, .ok = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair sp;
    WriteAllOrFail(sp.fd[0], c.wire);
    // Closing before the read turns missing bytes into end of stream; otherwise the short cases
    // would block.
    close(sp.Release(0));
    // The fields start with junk, so a null payload afterwards proves that the function cleared
    // it. The free at the end of the loop relies on that too.
    control_reply r = {0xEE, reinterpret_cast<uint8_t*>(1), 99};
    EXPECT_EQ(read_control_frame(sp.fd[1], &r), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.payload, nullptr);
    }
    std::free(r.payload);
  }
}

TEST(FrameIO, ReadControlFrameAcceptsMaxFrame) {
  SocketPair sp;
  Bytes payload(MaxFrame, 0x5A);
  // A last byte unlike the rest shows that the payload arrived to its very end.
  payload.back() = 0x01;
  Bytes wire = Frame(12, payload);
  ASSERT_EQ(Bytes(wire.begin() + 1, wire.begin() + 5), (Bytes{0x00, 0x40, 0x00, 0x00}));
  // The frame is larger than a socket normally buffers, so it is written on another thread while
  // this one reads.
  std::thread writer([&] { WriteAllOrFail(sp.fd[0], wire); });
  control_reply r;
  ASSERT_TRUE(read_control_frame(sp.fd[1], &r));
  writer.join();
  EXPECT_EQ(r.length, MaxFrame);
  EXPECT_EQ(r.payload[MaxFrame - 1], 0x01);
  EXPECT_EQ(r.payload[0], 0x5A);
  std::free(r.payload);
}

TEST(FrameIO, ReadExact) {
  SocketPair sp;
  WriteAllOrFail(sp.fd[0], Str("hello"));
  close(sp.Release(0));
  char buf[8];
  ASSERT_TRUE(read_exact(sp.fd[1], buf, 3));
  EXPECT_EQ(std::string(buf, 3), "hel");
  // Only "lo" is left of the five bytes: the call consumes both, then meets end of stream and
  // fails.
  EXPECT_FALSE(read_exact(sp.fd[1], buf, 3)) << "end of stream after two of three bytes";
  // A descriptor of -1 makes read fail with EBADF, which is not retried as EINTR would be.
  EXPECT_FALSE(read_exact(-1, buf, 1));
}

}  // namespace
