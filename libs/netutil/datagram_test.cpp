/*
 * Exercises WriteDatagram and ReadDatagram over an in-memory FakeStream, where a frame is a
 * two-byte length, high byte first, followed by the payload. One table pins down the exact write
 * calls and errors, another the result of successive reads from one input, including ends and
 * failures at different points of a frame. The last test feeds the writer's own output back to the
 * reader, so both sides must agree on the format.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_stream.h"
#include "netutil/netutil.h"

namespace netutil {
namespace {

using base::ErrorKind;
using testing::FakeStream;

// Views the string's bytes without copying, so s must outlive the span. A temporary argument lasts
// until the end of the full expression, which covers a call such as WriteDatagram(w, Span("abc")).
std::span<const uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The bytes repeat every 251 positions, not 256, so data displaced by 256 bytes does not compare
// equal: byte 256 is 5 while byte 0 is 0.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i % 251);
  return s;
}

TEST(WriteDatagram, Frames) {
  struct Case {
    const char* name = "";
    std::string payload{};
    // Counted from 0: 0 fails the header write, 1 the payload write, and SIZE_MAX is never
    // reached.
    size_t fail_write = SIZE_MAX;
    std::vector<std::string> writes{};  // each write call, in order
    std::string err{};                  // expected error text, empty for success
  };
  // 65535 is 0xffff, the largest length two bytes can hold; 65536 would be cut to 00 00.
  const std::string max = Pattern(65535);
  // Strings containing a zero byte are given an explicit length, because conversion from a plain
  // literal stops at the first zero.
  const Case cases[] = {
      {.name = "abc", .payload = "abc", .writes = {{"\x00\x03", 2}, "abc"}},
      {.name = "empty payload is still a second write",
       .payload = "",
       .writes = {{"\x00\x00", 2}, ""}},
      {.name = "256 bytes",
       .payload = std::string(256, 'x'),
       .writes = {{"\x01\x00", 2}, std::string(256, 'x')}},
      {.name = "largest", .payload = max, .writes = {"\xff\xff", max}},
      {.name = "one too large",
       .payload = std::string(65536, 'x'),
       .writes = {},
       .err = "netutil: datagram too large (65536)"},
      {.name = "far too large",
       .payload = std::string(100000, 'x'),
       .writes = {},
       .err = "netutil: datagram too large (100000)"},
      {.name = "header write fails",
       .payload = "abc",
       .fail_write = 0,
       .writes = {},
       .err = "write failed"},
      {.name = "payload write fails",
       .payload = "abc",
       .fail_write = 1,
       .writes = {{"\x00\x03", 2}},
       .err = "write failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStream w({.fail_write = c.fail_write});
    auto st = WriteDatagram(w, Span(c.payload));
    if (c.err.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.err);
    }
    // Compared for failures too: a datagram that is too large must write nothing, while a failed
    // payload write leaves the header already sent.
    EXPECT_EQ(w.Writes(), c.writes);
  }
}

// Call 1 is the payload write, so the header has gone out before the error; its kind must survive
// as well as its text.
TEST(WriteDatagram, WriteErrorIsReturnedUnchanged) {
  FakeStream w({.fail_write = 1, .write_error = base::Error("i/o timeout", ErrorKind::kTimeout)});
  auto st = WriteDatagram(w, Span("abc"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "i/o timeout");
  EXPECT_TRUE(st.error().Is(ErrorKind::kTimeout));
}

TEST(ReadDatagram, Frames) {
  // A read result: a payload, or an error (kind and text).
  struct Want {
    std::string payload{};
    // Empty means the read succeeds and payload is compared; otherwise kind and err are, and
    // payload is ignored.
    std::optional<ErrorKind> kind{};
    std::string err{};
  };
  struct Case {
    const char* name = "";
    std::string input{};
    size_t buf = 65535;
    // With 1, even the two-byte length takes two Read calls, so readExactly has to loop.
    size_t max_read = SIZE_MAX;        // bytes per Read call of the stream
    std::optional<base::Error> end{};  // how the input ends; EOF by default
    std::vector<Want> want{};
    std::string unread{};  // input left unread afterwards
  };
  const Want kEOF{.kind = ErrorKind::kEndOfFile, .err = "EOF"};
  // Expected once any byte of a frame has been read, even when the input stops right after the
  // length.
  const Want kUnexpected{.kind = ErrorKind::kUnexpectedEndOfFile, .err = "unexpected EOF"};
  const std::string max = Pattern(65535);
  // Literals are split where a payload starts with a hex digit, since "\x03abc" would be read as
  // one long escape.
  const Case cases[] = {
      {.name = "abc then end",
       .input = {"\x00\x03"
                 "abc",
                 5},
       .want = {{.payload = "abc"}, kEOF}},
      {.name = "already at the end", .input = "", .want = {kEOF, kEOF}},
      {.name = "empty datagram", .input = {"\x00\x00", 2}, .want = {{.payload = ""}, kEOF}},
      {.name = "frames back to back",
       .input = {"\x00\x00\x00\x02xy\x00\x01z", 9},
       .want = {{.payload = ""}, {.payload = "xy"}, {.payload = "z"}, kEOF}},
      {.name = "one byte at a time",
       .input = {"\x00\x03"
                 "abc\x00\x01q",
                 8},
       .max_read = 1,
       .want = {{.payload = "abc"}, {.payload = "q"}, kEOF}},
      {.name = "largest frame in small reads",
       .input = "\xff\xff" + max,
       .max_read = 1000,
       .want = {{.payload = max}, kEOF}},
      {.name = "fits the buffer exactly",
       .input = {"\x00\x04"
                 "abcd",
                 6},
       .buf = 4,
       .want = {{.payload = "abcd"}, kEOF}},
      {.name = "end inside the length", .input = {"\x00", 1}, .want = {kUnexpected}},
      {.name = "end right after the length", .input = {"\x00\x03", 2}, .want = {kUnexpected}},
      {.name = "end inside the payload",
       .input = {"\x00\x03"
                 "ab",
                 4},
       .want = {kUnexpected}},
      {.name = "end inside the second frame",
       .input = {"\x00\x01"
                 "a\x00\x05"
                 "bc",
                 7},
       .want = {{.payload = "a"}, kUnexpected}},
      {.name = "larger than the buffer: payload left unread",
       .input = {"\x00\x05"
                 "abcde\x00\x01z",
                 10},
       .buf = 4,
       .want = {{.kind = ErrorKind::kInvalid, .err = "netutil: datagram 5 exceeds buffer 4"}},
       .unread = {"abcde\x00\x01z", 8}},
      {.name = "largest frame against a smaller buffer",
       .input = "\xff\xff" + max,
       .buf = 65534,
       .want = {{.kind = ErrorKind::kInvalid,
                 .err = "netutil: datagram 65535 exceeds buffer 65534"}},
       .unread = max},
      {.name = "any non-empty frame against an empty buffer",
       .input = {"\x00\x01z", 3},
       .buf = 0,
       .want = {{.kind = ErrorKind::kInvalid, .err = "netutil: datagram 1 exceeds buffer 0"}},
       .unread = "z"},
      {.name = "read error before a frame is unchanged",
       .input = "",
       .end = base::Error("i/o timeout", ErrorKind::kTimeout),
       .want = {{.kind = ErrorKind::kTimeout, .err = "i/o timeout"}}},
      {.name = "read error inside the length is unchanged",
       .input = {"\x00", 1},
       .end = base::Error("connection reset", ErrorKind::kRefused),
       .want = {{.kind = ErrorKind::kRefused, .err = "connection reset"}}},
      {.name = "read error inside the payload is unchanged",
       .input = {"\x00\x03"
                 "a",
                 3},
       .end = base::Error("stream reset", ErrorKind::kRefused),
       .want = {{.kind = ErrorKind::kRefused, .err = "stream reset"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStream r({.max_read = c.max_read});
    r.Feed(c.input);
    // The end must be set before reading, as FakeStream's Read blocks when no input is left and no
    // end is known.
    r.End(c.end.value_or(base::EndOfFile()));
    std::vector<uint8_t> buf(c.buf);
    for (size_t i = 0; i < c.want.size(); i++) {
      SCOPED_TRACE(i);
      const Want& w = c.want[i];
      auto n = ReadDatagram(r, buf);
      if (!w.kind) {
        ASSERT_TRUE(n.ok()) << n.error().message();
        // Only the first *n bytes belong to this frame; the rest of buf may hold bytes of earlier
        // ones.
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)),
                  w.payload);
      } else {
        ASSERT_FALSE(n.ok()) << "got a frame of " << *n;
        EXPECT_EQ(n.error().kind(), *w.kind);
        EXPECT_EQ(n.error().message(), w.err);
      }
    }
    // A frame larger than the buffer loses only its length: of 10 bytes fed, 8 remain, the payload
    // and the next frame.
    EXPECT_EQ(r.Unread(), c.unread);
  }
}

TEST(Datagram, RoundTripOfEverySizeClass) {
  FakeStream pipe;
  // 255 and 256 straddle the point where the high length byte becomes non-zero.
  const std::vector<size_t> sizes = {0, 1, 2, 255, 256, 1500, 65534, 65535};
  for (size_t n : sizes) ASSERT_TRUE(WriteDatagram(pipe, Span(Pattern(n))).ok());
  // Writes are recorded apart from the input, so they must be fed back before the same stream can
  // read them.
  pipe.Feed(pipe.Written());
  pipe.End();
  std::vector<uint8_t> buf(kMaxDatagram);
  for (size_t n : sizes) {
    auto got = ReadDatagram(pipe, buf);
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(*got, n);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), Pattern(n));
  }
  // All frames have been taken, so the stream ends between frames and gives plain EOF.
  auto end = ReadDatagram(pipe, buf);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().Is(ErrorKind::kEndOfFile));
}

}  // namespace
}  // namespace netutil
