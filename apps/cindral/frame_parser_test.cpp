/*
 * Feeds encoded frames to the incremental decoder and compares what a recording callback received
 * with what was sent. Feed passes bytes to the fixture's parser, which calls Record with the
 * fixture's Recorder; the tests then check the gathered frames, the result codes and the parser's
 * own fields. Parser and Recorder keep their state between calls within a test, so split input
 * builds on earlier pieces. Tests that run several cases in a loop must therefore reset both
 * before each case.
 */
#include "frame_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "test_util.h"

namespace {

// One delivered frame, with the payload copied out. Equality leaves out null_payload, so a test
// that cares whether the pointer was null has to check that field itself.
struct Got {
  uint8_t type;
  Bytes payload;
  bool null_payload;
  bool operator==(const Got& o) const { return type == o.type && payload == o.payload; }
};

// Recorder collects delivered frames; it refuses the frame whose index
// equals refuse_at.
struct Recorder {
  std::vector<Got> frames;
  // No frame has index -1, so by default nothing is refused.
  int refuse_at = -1;
};

bool Record(void* user, uint8_t type, const uint8_t* payload, uint32_t length) {
  Recorder* r = static_cast<Recorder*>(user);
  // The bytes are copied because the parser frees its buffer as soon as the callback returns.
  Got g{type, payload ? Bytes(payload, payload + length) : Bytes{}, payload == nullptr};
  r->frames.push_back(g);
  // The frame is stored before the decision, so a refused frame is counted too. With refuse_at 1,
  // the second push makes the size 2, and 2 - 1 equals 1, so the result is false.
  return static_cast<int>(r->frames.size()) - 1 != r->refuse_at;
}

// p_ is indeterminate until SetUp zeroes it. TearDown frees the buffer of a frame that a test left
// unfinished.
class FrameParserTest : public ::testing::Test {
 protected:
  void SetUp() override { frame_parser_init(&p_); }
  void TearDown() override { frame_parser_reset(&p_); }
  int Feed(const Bytes& b) { return frame_parser_feed(&p_, b.data(), b.size(), Record, &rec_); }
  frame_parser p_;
  Recorder rec_;
};

// With 5 header bytes per frame the stream is 10 + 5 + 10 = 25 bytes. The empty middle frame
// exercises delivery without a payload between two ordinary frames.
const Bytes kThree = Cat({Frame(12, Str("hello")), Frame(135, {}), Frame(4, Str("title"))});
const std::vector<Got> kThreeWant = {
    {12, Str("hello"), false}, {135, {}, true}, {4, Str("title"), false}};

TEST_F(FrameParserTest, ManyFramesInOneCall) {
  EXPECT_EQ(Feed(kThree), FRAME_PARSER_OK);
  EXPECT_EQ(rec_.frames, kThreeWant);
  EXPECT_TRUE(rec_.frames[1].null_payload) << "an empty frame has no buffer";
  EXPECT_FALSE(frame_parser_finish(&p_));
}

TEST_F(FrameParserTest, OneByteAtATime) {
  for (size_t i = 0; i < kThree.size(); i++) {
    ASSERT_EQ(Feed(Bytes{kThree[i]}), FRAME_PARSER_OK);
    // The first frame arrives with its last byte, not before.
    if (i + 1 < 10) {
      EXPECT_TRUE(rec_.frames.empty()) << "at byte " << i;
    }
    // Byte 10 completes the frame: 5 header bytes plus the 5 of "hello".
    if (i + 1 == 10) {
      EXPECT_EQ(rec_.frames.size(), 1u);
    }
  }
  EXPECT_EQ(rec_.frames, kThreeWant);
}

TEST_F(FrameParserTest, EverySplitPoint) {
  for (size_t a = 0; a <= kThree.size(); a++) {
    // Starting b at a, and letting both reach the end, includes empty pieces, which must be
    // accepted without changing the state.
    for (size_t b = a; b <= kThree.size(); b++) {
      frame_parser_reset(&p_);
      rec_ = Recorder{};
      ASSERT_EQ(Feed(Bytes(kThree.begin(), kThree.begin() + a)), FRAME_PARSER_OK);
      ASSERT_EQ(Feed(Bytes(kThree.begin() + a, kThree.begin() + b)), FRAME_PARSER_OK);
      ASSERT_EQ(Feed(Bytes(kThree.begin() + b, kThree.end())), FRAME_PARSER_OK);
      ASSERT_EQ(rec_.frames, kThreeWant) << "split at " << a << " and " << b;
    }
  }
}

TEST_F(FrameParserTest, FinishReportsPartialHeader) {
  EXPECT_FALSE(frame_parser_finish(&p_));
  // Two of the five header bytes; the next feed completes the length 00 00 00 01, so a single
  // payload byte ends the frame.
  EXPECT_EQ(Feed(Bytes{12, 0}), FRAME_PARSER_OK);
  EXPECT_TRUE(frame_parser_finish(&p_));
  EXPECT_EQ(Feed(Bytes{0, 0, 1}), FRAME_PARSER_OK);
  EXPECT_TRUE(frame_parser_finish(&p_)) << "header complete, payload pending";
  EXPECT_EQ(Feed(Bytes{'x'}), FRAME_PARSER_OK);
  EXPECT_FALSE(frame_parser_finish(&p_));
  EXPECT_EQ(rec_.frames.size(), 1u);
}

TEST_F(FrameParserTest, SizeLimit) {
  // A header announcing MaxFrame is accepted; nothing is allocated before
  // the payload comes.
  EXPECT_EQ(Feed(Bytes{12, 0x00, 0x40, 0x00, 0x00}), FRAME_PARSER_OK);
  // The header bytes 00 40 00 00 are exactly the limit, which must pass because only larger sizes
  // are rejected.
  EXPECT_EQ(p_.size, MaxFrame);
  EXPECT_EQ(p_.payload, nullptr);
  EXPECT_EQ(p_.capacity, 0u);
  Bytes body(MaxFrame, 'z');
  EXPECT_EQ(Feed(body), FRAME_PARSER_OK);
  ASSERT_EQ(rec_.frames.size(), 1u);
  EXPECT_EQ(rec_.frames[0].payload.size(), MaxFrame);

  // One more byte is rejected; the parser is empty and the rest is dropped.
  Bytes over = Cat({{12, 0x00, 0x40, 0x00, 0x01}, Frame(12, Str("after"))});
  EXPECT_EQ(Feed(over), FRAME_PARSER_TOO_LARGE);
  EXPECT_EQ(rec_.frames.size(), 1u);
  EXPECT_FALSE(frame_parser_finish(&p_));
  EXPECT_EQ(p_.payload, nullptr);
  // It parses again from a fresh header.
  EXPECT_EQ(Feed(Frame(12, Str("next"))), FRAME_PARSER_OK);
  ASSERT_EQ(rec_.frames.size(), 2u);
  EXPECT_EQ(rec_.frames[1].payload, Str("next"));
}

// The buffer follows the bytes received, not the announced length: a peer
// announcing MaxFrame and sending a few bytes costs a few bytes, and a
// frame arriving in pieces is still delivered whole and intact.
TEST_F(FrameParserTest, BufferGrowsWithTheBytesReceived) {
  ASSERT_EQ(Feed(Cat({{12, 0x00, 0x40, 0x00, 0x00}, Str("abc")})), FRAME_PARSER_OK);
  EXPECT_EQ(p_.received, 3u);
  EXPECT_GE(p_.capacity, 3u);
  EXPECT_LE(p_.capacity, 4096u) << "the announced 4 MiB must not be allocated up front";

  Bytes body(MaxFrame, 0);
  // The i / 251 term shifts the pattern as it goes, so it does not simply repeat every 256 bytes
  // and a misplaced piece shows up.
  for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<uint8_t>(i * 7 + i / 251);
  // These three bytes were already fed above, so the expected payload has to begin with them and
  // the loop starts at offset 3.
  std::memcpy(body.data(), "abc", 3);
  // This size does not divide the remaining 4194301 bytes evenly: 1024 full pieces are followed by
  // one of 3069, so the last feed is a short one.
  const size_t kPiece = 4093;
  for (size_t off = 3; off < body.size(); off += kPiece) {
    size_t take = std::min(kPiece, body.size() - off);
    ASSERT_EQ(frame_parser_feed(&p_, body.data() + off, take, Record, &rec_), FRAME_PARSER_OK);
    // Delivery resets the parser, so the bounds only mean something while the frame is pending.
    if (rec_.frames.empty()) {
      ASSERT_LE(p_.capacity, p_.size);
      // The buffer grows only when the old capacity is below the bytes needed, so doubling stays
      // under twice received, and 256 covers the minimum. After the first piece, received and
      // capacity are both 4096; after the second they are 8189 and 8192.
      ASSERT_LE(p_.capacity, 2 * p_.received + 256) << "at " << off;
    }
  }
  ASSERT_EQ(rec_.frames.size(), 1u);
  EXPECT_TRUE(rec_.frames[0].payload == body) << "payload differs";
  EXPECT_EQ(p_.payload, nullptr);
  EXPECT_EQ(p_.capacity, 0u);

  // A small frame after it gets a small buffer again.
  ASSERT_EQ(Feed(Cat({{12, 0x00, 0x40, 0x00, 0x00}, Str("x")})), FRAME_PARSER_OK);
  EXPECT_LE(p_.capacity, 4096u);
}

TEST_F(FrameParserTest, RefusingHandlerStopsTheCall) {
  struct Case {
    const char* name;
    Bytes input;
    int refuse_at;
    // Includes the refused frame, so it is refuse_at + 1.
    size_t delivered;
  };
  const Case cases[] = {
      {.name = "first of two",
       .input = Cat({Frame(12, Str("a")), Frame(12, Str("b"))}),
       .refuse_at = 0,
       .delivered = 1},
      {.name = "empty frame",
       .input = Cat({Frame(135, {}), Frame(12, Str("b"))}),
       .refuse_at = 0,
       .delivered = 1},
      {.name = "second of three", .input = kThree, .refuse_at = 1, .delivered = 2},
  };
  // The cases reach both places where the parser delivers: after a full payload, and straight
  // after the header of an empty frame.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    frame_parser_reset(&p_);
    rec_ = Recorder{};
    rec_.refuse_at = c.refuse_at;
    EXPECT_EQ(Feed(c.input), FRAME_PARSER_REFUSED);
    EXPECT_EQ(rec_.frames.size(), c.delivered);
    EXPECT_FALSE(frame_parser_finish(&p_));
    EXPECT_EQ(p_.payload, nullptr);
  }
}

TEST_F(FrameParserTest, BadArgumentsLeaveStateAlone) {
  EXPECT_EQ(Feed(Bytes{12, 0, 0}), FRAME_PARSER_OK);
  EXPECT_EQ(frame_parser_feed(&p_, nullptr, 3, Record, &rec_), FRAME_PARSER_BAD_ARGS);
  // Completes the pending header 12 0 0 with 0 1, a length of 1, and then supplies the payload
  // "q". It parses correctly only if the rejected calls left the three gathered bytes alone.
  const uint8_t more[] = {0, 1, 'q'};
  EXPECT_EQ(frame_parser_feed(&p_, more, 3, nullptr, &rec_), FRAME_PARSER_BAD_ARGS);
  EXPECT_EQ(p_.header_count, 3);
  // A null pointer is valid when n is 0.
  EXPECT_EQ(frame_parser_feed(&p_, nullptr, 0, Record, &rec_), FRAME_PARSER_OK);
  EXPECT_EQ(frame_parser_feed(&p_, more, 3, Record, &rec_), FRAME_PARSER_OK);
  ASSERT_EQ(rec_.frames.size(), 1u);
  EXPECT_EQ(rec_.frames[0].payload, Str("q"));
}

TEST_F(FrameParserTest, ZeroedRecordIsEmptyState) {
  frame_parser z;
  std::memset(&z, 0, sizeof z);
  EXPECT_EQ(frame_parser_feed(&z, kThree.data(), kThree.size(), Record, &rec_), FRAME_PARSER_OK);
  EXPECT_EQ(rec_.frames, kThreeWant);
  // TearDown resets only p_, so this local parser has to be released by hand.
  frame_parser_reset(&z);
}

}  // namespace
