/*
 * Pins the header's wire layout to literal bytes and checks that decoding restores each field.
 * Valid headers pass through EncodeHeader and then DecodeHeader in one buffer; invalid ones are
 * given to DecodeHeader as raw bytes, because the encoder offers no way to set a version.
 */
#include "yamux_frame.h"

#include <gtest/gtest.h>

namespace mux::yamux {
namespace {

TEST(YamuxFrame, EncodeDecodeRoundTrip) {
  struct {
    const char* name;
    Header h;
    uint8_t want[kHeaderSize];
  } cases[] = {
      {"data", {Type::kData, 0, 1, 5}, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 5}},
      {"window update syn",
       {Type::kWindowUpdate, kSYN, 3, 0},
       {0, 1, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0}},
      {"ping ack",
       {Type::kPing, kACK, 0, 0xdeadbeef},
       {0, 2, 0, 2, 0, 0, 0, 0, 0xde, 0xad, 0xbe, 0xef}},
      {"go away protocol error",
       {Type::kGoAway, 0, 0, kGoAwayProtocolError},
       {0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"fin rst big id",
       {Type::kData, kFIN | kRST, 0x7fffffff, 0x40000},
       {0, 0, 0, 0x0c, 0x7f, 0xff, 0xff, 0xff, 0, 4, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t b[kHeaderSize];
    EncodeHeader(c.h, b);
    // The byte comparison is needed besides the round trip, which would also pass if both
    // directions shared the same wrong byte order.
    EXPECT_EQ(0, memcmp(b, c.want, kHeaderSize));
    auto d = DecodeHeader(std::span<const uint8_t, kHeaderSize>(b, kHeaderSize));
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->type, c.h.type);
    EXPECT_EQ(d->flags, c.h.flags);
    EXPECT_EQ(d->stream_id, c.h.stream_id);
    EXPECT_EQ(d->length, c.h.length);
  }
}

TEST(YamuxFrame, BadVersionOrTypeIsAProtocolError) {
  uint8_t bad_version[kHeaderSize] = {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  // Type 4 is the first value past kGoAway, the last known type.
  uint8_t bad_type[kHeaderSize] = {0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  auto a = DecodeHeader(std::span<const uint8_t, kHeaderSize>(bad_version, kHeaderSize));
  auto b = DecodeHeader(std::span<const uint8_t, kHeaderSize>(bad_type, kHeaderSize));
  ASSERT_FALSE(a.ok());
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(a.error().Is(base::ErrorKind::kInvalid));
  EXPECT_EQ(b.error().message(), "yamux: invalid message type 4");
}

}  // namespace
}  // namespace mux::yamux
