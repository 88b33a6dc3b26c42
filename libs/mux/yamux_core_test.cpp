// The yamux core as plain calls with a clock the test holds: frames in,
// frames, events and deadlines out. No threads and no waiting.
#include "yamux_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace mux::yamux {
namespace {

using namespace std::chrono_literals;
using base::ErrorKind;
using base::TimePoint;

// Not equal to a default-constructed TimePoint, so a zero time stands apart from the moment a core
// starts.
const TimePoint kT0 = TimePoint{} + 24h;

// len goes into the header as given and is not tied to the payload's size: window updates, pings
// and go-aways carry a plain value there, and a data header can announce bytes that do not follow
// it.
std::vector<uint8_t> Frame(Type t, uint16_t flags, uint32_t id, uint32_t len,
                           const std::string& payload = {}) {
  std::vector<uint8_t> b(kHeaderSize);
  EncodeHeader({t, flags, id, len}, b.data());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// A core, its clock and what it has sent so far.
struct Fixture {
  // The core gets its own settings at construction, so a test that changes cfg afterwards must
  // also build a new core from it.
  CoreConfig cfg;
  TimePoint now = kT0;
  std::unique_ptr<Core> core;
  std::vector<Header> sent;
  std::vector<std::vector<uint8_t>> payloads;  // of the data frames in sent

  explicit Fixture(CoreConfig c = {}) : cfg(c), core(std::make_unique<Core>(c, kT0)) {}

  // The bytes need not form a whole frame; they arrive at the fixture's current time.
  base::Status Feed(const std::vector<uint8_t>& b) { return core->Receive(b, now); }
  base::Status Feed(Type t, uint16_t flags, uint32_t id, uint32_t len,
                    const std::string& payload = {}) {
    return Feed(Frame(t, flags, id, len, payload));
  }
  // The time is an offset from kT0, not from now, so repeated calls do not add up. Moving now by
  // hand does not run the timers; that takes a Tick.
  void At(base::Duration since_start) {
    now = kT0 + since_start;
    core->Tick(now);
  }
  // Moves the core's output into sent; returns the new frames.
  std::vector<Header> Drain() {
    std::vector<uint8_t> out;
    core->TakeOutput(out);
    std::vector<Header> fresh;
    for (size_t off = 0; off + kHeaderSize <= out.size();) {
      auto h = DecodeHeader(std::span<const uint8_t, kHeaderSize>(out.data() + off, kHeaderSize));
      EXPECT_TRUE(h.ok());
      if (!h.ok()) break;
      off += kHeaderSize;
      // Only data frames have payload bytes behind the header. Skipping by length for a ping or
      // window update would lose the start of the next header. The output must hold whole frames,
      // as the copy runs to off + length.
      if (h->type == Type::kData) {
        payloads.emplace_back(out.begin() + static_cast<std::ptrdiff_t>(off),
                              out.begin() + static_cast<std::ptrdiff_t>(off + h->length));
        off += h->length;
      }
      fresh.push_back(*h);
      sent.push_back(*h);
    }
    return fresh;
  }
  // An open the peer acknowledged after rtt.
  uint32_t OpenAcked(base::Duration rtt) {
    // The clock moves between the open and its ACK, so the core sees a round trip of exactly rtt,
    // which the window tests build on. The clock stays at the later time, and the SYN is drained
    // here so that a caller's next Drain starts with newer frames.
    auto id = core->Open(now);
    EXPECT_TRUE(id.ok());
    now += rtt;
    EXPECT_TRUE(Feed(Type::kWindowUpdate, kACK, *id, 0).ok());
    Drain();
    return *id;
  }
  // Reads until the core hands out nothing more. Reading can queue window updates, so a test that
  // counts them drains afterwards.
  std::string ReadAll(uint32_t id) {
    std::string s;
    uint8_t buf[4096];
    while (size_t n = core->Read(id, buf, now)) s.append(reinterpret_cast<char*>(buf), n);
    return s;
  }
};

// Flags must match exactly: a frame with FIN and RST is not found by asking for FIN. The length is
// not compared. The default id of 0 is for session-level frames such as pings.
bool Has(const std::vector<Header>& hs, Type t, uint16_t flags, uint32_t id = 0) {
  for (const Header& h : hs) {
    if (h.type == t && h.flags == flags && h.stream_id == id) return true;
  }
  return false;
}

TEST(YamuxCoreTimers, KeepAliveOpenAndCloseTimeouts) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> run;
  };
  Case cases[] = {
      {"a ping goes out after the interval and its absent answer ends the session",
       [](Fixture& f) {
         // The first ping is due one full interval after the start, not at once.
         EXPECT_EQ(f.core->NextDeadline(), kT0 + 15s);
         f.At(15s - 1ms);
         EXPECT_TRUE(f.Drain().empty());
         f.At(15s);
         auto out = f.Drain();
         ASSERT_EQ(out.size(), 1u);
         EXPECT_EQ(out[0].type, Type::kPing);
         EXPECT_EQ(out[0].flags, kSYN);
         // With the ping out, the next deadline is that of its answer: 15 s + 10 s = 25 s, before
         // a second ping could be due at 30 s.
         EXPECT_EQ(f.core->NextDeadline(), kT0 + 25s);
         f.At(25s - 1ms);
         EXPECT_FALSE(f.core->Ended());
         f.At(25s);
         ASSERT_TRUE(f.core->Ended());
         EXPECT_TRUE(f.core->Ended()->Is(ErrorKind::kTimeout));
         EXPECT_EQ(f.core->Ended()->message(), "yamux: keepalive failed: i/o timeout");
         // TimePoint::max() stands for no deadline; an ended session has no timers left.
         EXPECT_EQ(f.core->NextDeadline(), TimePoint::max());
       }},
      {"answered pings keep the session and come every interval",
       [](Fixture& f) {
         for (int i = 1; i <= 4; i++) {
           f.At(i * 15s);
           auto out = f.Drain();
           ASSERT_EQ(out.size(), 1u) << i;
           // The length field carries the ping's value, which counts up from 1; the answer must
           // return the same value.
           EXPECT_EQ(out[0].length, static_cast<uint32_t>(i));
           f.now += 40ms;
           ASSERT_TRUE(f.Feed(Type::kPing, kACK, 0, out[0].length).ok());
           // The interval runs from when the ping was due, not from its answer: the first goes out
           // at 15 s, is answered at 15.04 s, and the next is due at 30 s. A late answer thus does
           // not shift the schedule.
           EXPECT_EQ(f.core->NextDeadline(), kT0 + (i + 1) * 15s);
         }
         EXPECT_FALSE(f.core->Ended());
         EXPECT_EQ(f.core->Rtt(), 40ms);
       }},
      {"an answer with the wrong value does not count",
       [](Fixture& f) {
         f.At(15s);
         f.Drain();
         // The outstanding ping has the value 1. An answer of 99 is accepted as a frame but leaves
         // the 25 s deadline standing.
         ASSERT_TRUE(f.Feed(Type::kPing, kACK, 0, 99).ok());
         f.At(25s);
         EXPECT_TRUE(f.core->Ended());
       }},
      {"an open the peer never acknowledges ends the session after 75 s",
       [](Fixture& f) {
         // With pings on, the deadline at 15 s would come first and the unanswered ping would end
         // the session long before the open times out.
         f.cfg.enable_keepalive = false;
         f.core = std::make_unique<Core>(f.cfg, kT0);
         f.At(5s);
         ASSERT_TRUE(f.core->Open(f.now).ok());
         // The 75 s count from the open at 5 s, not from the start of the session.
         EXPECT_EQ(f.core->NextDeadline(), kT0 + 80s);
         f.At(80s - 1ms);
         EXPECT_FALSE(f.core->Ended());
         f.At(80s);
         ASSERT_TRUE(f.core->Ended());
         EXPECT_EQ(f.core->Ended()->message(), "yamux: stream open timeout");
       }},
      {"an acknowledged open has no deadline",
       [](Fixture& f) {
         f.cfg.enable_keepalive = false;
         f.core = std::make_unique<Core>(f.cfg, kT0);
         f.OpenAcked(10ms);
         // The ACK removed the open's deadline and keepalive is off, so nothing is left to wait
         // for.
         EXPECT_EQ(f.core->NextDeadline(), TimePoint::max());
         f.At(1h);
         EXPECT_FALSE(f.core->Ended());
       }},
      {"a stream the peer never closes is reset 300 s after ours",
       [](Fixture& f) {
         f.cfg.enable_keepalive = false;
         f.core = std::make_unique<Core>(f.cfg, kT0);
         uint32_t id = f.OpenAcked(10ms);
         f.core->CloseStream(id, f.now);
         EXPECT_TRUE(Has(f.Drain(), Type::kWindowUpdate, kFIN, id));
         TimePoint closed = f.now;
         EXPECT_EQ(f.core->NextDeadline(), closed + 300s);
         // Set directly because closed already includes the 10 ms round trip, while At counts from
         // kT0; the boundary is checked to the millisecond.
         f.now = closed + 300s - 1ms;
         f.core->Tick(f.now);
         EXPECT_TRUE(f.Drain().empty());
         f.now = closed + 300s;
         f.core->Tick(f.now);
         EXPECT_TRUE(Has(f.Drain(), Type::kWindowUpdate, kRST, id));
         // The timeout also shows on our side: a reader learns of the reset, while the session
         // itself goes on.
         EXPECT_EQ(f.core->ReadBlocked(id)->message(), "yamux: stream reset");
         EXPECT_FALSE(f.core->Ended());
       }},
      {"a stream the peer closes in time is not reset",
       [](Fixture& f) {
         f.cfg.enable_keepalive = false;
         f.core = std::make_unique<Core>(f.cfg, kT0);
         uint32_t id = f.OpenAcked(10ms);
         f.core->CloseStream(id, f.now);
         f.now += 299s;
         ASSERT_TRUE(f.Feed(Type::kWindowUpdate, kFIN, id, 0).ok());
         // The peer's FIN, one second before the limit, takes the close deadline away.
         EXPECT_EQ(f.core->NextDeadline(), TimePoint::max());
         f.At(1h);
         f.Drain();
         // Looks in sent rather than in the last Drain, so a reset at any time since the fixture
         // was made would be found.
         EXPECT_FALSE(Has(f.sent, Type::kWindowUpdate, kRST, id));
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.run(f);
  }
}

TEST(YamuxCoreFrames, PeerFramesAndTheirAnswers) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> feed;
    const char* ended;  // the session's end, or null
    bool go_away_sent;  // a protocol-error go-away went out
    Type answer_type;   // with answer_flags != 0: a frame that must have been sent
    uint16_t answer_flags;
  };
  std::vector<uint8_t> bad_version = Frame(Type::kData, 0, 1, 0);
  // Byte 0 is the version. It is patched here because EncodeHeader takes no version from its
  // caller.
  bad_version[0] = 1;
  // The window case needs no payload: a header announcing 262145 bytes against a window of 262144
  // is enough to end the session. In the unknown-stream case the ping behind "abc" shows that
  // exactly three bytes were skipped; otherwise they would be read as the start of the next
  // header. A peer that reports an error itself gets no go-away back.
  Case cases[] = {
      {"bad version", {bad_version}, "yamux: invalid protocol version 1", true, Type::kData, 0},
      {"duplicate stream",
       {Frame(Type::kWindowUpdate, kSYN, 2, 0), Frame(Type::kWindowUpdate, kSYN, 2, 0)},
       "yamux: duplicate stream declared",
       true,
       Type::kData,
       0},
      {"window exceeded",
       {Frame(Type::kWindowUpdate, kSYN, 2, 0), Frame(Type::kData, 0, 2, kInitialWindow + 1)},
       "yamux: receive window exceeded",
       true,
       Type::kData,
       0},
      {"peer stream with a client stream ID",
       {Frame(Type::kWindowUpdate, kSYN, 1, 0)},
       "yamux: peer opened a stream with a client stream ID",
       true,
       Type::kData,
       0},
      {"unknown go away code",
       {Frame(Type::kGoAway, 0, 0, 7)},
       "yamux: unexpected go away received",
       true,
       Type::kData,
       0},
      {"peer reports a protocol error",
       {Frame(Type::kGoAway, 0, 0, kGoAwayProtocolError)},
       "yamux: protocol error reported by the peer",
       false,
       Type::kData,
       0},
      {"peer reports an internal error",
       {Frame(Type::kGoAway, 0, 0, kGoAwayInternalError)},
       "yamux: internal error reported by the peer",
       false,
       Type::kData,
       0},
      {"ping is answered", {Frame(Type::kPing, kSYN, 0, 1234)}, nullptr, false, Type::kPing, kACK},
      {"data for an unknown stream is drained",
       {Frame(Type::kData, 0, 9, 3, "abc"), Frame(Type::kPing, kSYN, 0, 1)},
       nullptr,
       false,
       Type::kPing,
       kACK},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    base::Status last;
    for (auto& b : c.feed) {
      last = f.Feed(b);
      // Stops at the first failure so that last keeps the status that ended the session.
      if (!last.ok()) break;
    }
    // Output can still be taken after the session has ended, which is how the final go-away gets
    // out.
    auto out = f.Drain();
    if (c.ended) {
      ASSERT_TRUE(f.core->Ended());
      EXPECT_EQ(f.core->Ended()->message(), c.ended);
      EXPECT_FALSE(last.ok());
      auto ev = f.core->TakeEvents();
      EXPECT_NE(std::find(ev.begin(), ev.end(), Event{EventKind::kEnded, 0}), ev.end());
    } else {
      EXPECT_TRUE(last.ok());
      EXPECT_FALSE(f.core->Ended());
    }
    EXPECT_EQ(Has(out, Type::kGoAway, 0, 0), c.go_away_sent);
    if (c.answer_flags != 0) {
      EXPECT_TRUE(Has(out, c.answer_type, c.answer_flags, 0));
    }
  }
}

TEST(YamuxCoreFrames, InputSplitAnywhereReadsTheSame) {
  std::vector<uint8_t> wire;
  for (auto& b : {Frame(Type::kWindowUpdate, kSYN, 2, 0), Frame(Type::kData, 0, 2, 5, "hello"),
                  Frame(Type::kData, 0, 2, 1, " "), Frame(Type::kData, kFIN, 2, 5, "world")}) {
    wire.insert(wire.end(), b.begin(), b.end());
  }
  // The wire is 59 bytes. Pieces of 1 and 5 cut headers apart, 12 ends the first piece exactly at
  // a header's end, 13 carries one byte of the next header along, and the last size feeds all
  // frames at once.
  for (size_t piece : {size_t{1}, size_t{5}, size_t{12}, size_t{13}, wire.size()}) {
    SCOPED_TRACE(piece);
    Fixture f;
    for (size_t off = 0; off < wire.size(); off += piece) {
      // The last piece may be short: in steps of 5 it has 4 bytes.
      size_t k = std::min(piece, wire.size() - off);
      ASSERT_TRUE(f.core->Receive(std::span<const uint8_t>(wire.data() + off, k), f.now).ok());
    }
    auto id = f.core->Accept();
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, 2u);
    EXPECT_TRUE(Has(f.Drain(), Type::kWindowUpdate, kACK, 2));
    EXPECT_EQ(f.ReadAll(2), "hello world");
    // The FIN came on the frame that carries "world", so its payload still counts and end of file
    // shows once that has been read.
    ASSERT_TRUE(f.core->ReadBlocked(2));
    EXPECT_TRUE(f.core->ReadBlocked(2)->Is(ErrorKind::kEndOfFile));
  }
}

TEST(YamuxCoreFrames, ReadableOnceAFrameIsInOr64KiBOfIt) {
  // A frame's payload in pieces: the reader hears of it when the frame is
  // complete, or once 64 KiB of it wait; its end at once.
  auto readable = [](Fixture& f) {
    auto ev = f.core->TakeEvents();
    // Counts instead of searching, so an event raised twice fails too. TakeEvents empties the
    // queue, so each call sees just what came since the last one.
    return std::count(ev.begin(), ev.end(), Event{EventKind::kReadable, 2});
  };
  struct Case {
    const char* name;
    uint32_t frame;              // payload length
    std::vector<size_t> pieces;  // of the payload, fed one by one
    std::vector<long> expect;    // kReadable events after each piece
  };
  // In the large case 40 KiB is too little, 80 KiB raises the first event and the count starts
  // again. At 120 KiB only 40 KiB are new; at 160 KiB the frame is complete and the second event
  // comes.
  const std::vector<Case> cases = {
      {"whole", 100, {100}, {1}},
      {"in three pieces", 100, {40, 40, 20}, {0, 0, 1}},
      {"large, announced every 64 KiB",
       160 * 1024,
       {40 << 10, 40 << 10, 40 << 10, 40 << 10},
       {0, 1, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(f.Feed(Type::kWindowUpdate, kSYN, 2, 0).ok());
    // Drops the events of the stream's opening so that the counts below start from nothing.
    f.core->TakeEvents();
    std::vector<uint8_t> head(kHeaderSize);
    EncodeHeader({Type::kData, 0, 2, c.frame}, head.data());
    ASSERT_TRUE(f.Feed(head).ok());
    EXPECT_EQ(readable(f), 0);
    for (size_t i = 0; i < c.pieces.size(); i++) {
      ASSERT_TRUE(f.Feed(std::vector<uint8_t>(c.pieces[i], 'x')).ok());
      EXPECT_EQ(readable(f), c.expect[i]) << "after piece " << i;
    }
    EXPECT_EQ(f.core->Buffered(2), c.frame);
    ASSERT_TRUE(f.Feed(Type::kWindowUpdate, kFIN, 2, 0).ok());
    EXPECT_EQ(readable(f), 1);
    // True although nothing has been read: it reports that the peer has finished, not that the
    // buffer is empty.
    EXPECT_TRUE(f.core->ReadEnded(2));
  }
}

TEST(YamuxCoreStreams, OpensAcceptsAndRefusals) {
  CoreConfig cfg;
  // The one limit works in both directions: on our opens without an ACK and on the peer's streams
  // that wait for Accept.
  cfg.accept_backlog = 2;
  Fixture f(cfg);
  // Our opens: 1, 3; a third waits until one is acknowledged.
  auto a = f.core->Open(f.now);
  auto b = f.core->Open(f.now);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, 1u);
  EXPECT_EQ(*b, 3u);
  EXPECT_FALSE(f.core->CanOpen());
  auto out = f.Drain();
  EXPECT_TRUE(Has(out, Type::kWindowUpdate, kSYN, 1));
  EXPECT_TRUE(Has(out, Type::kWindowUpdate, kSYN, 3));
  // Clears older events, so the kOpen found below must come from the ACK.
  f.core->TakeEvents();
  ASSERT_TRUE(f.Feed(Type::kWindowUpdate, kACK, 1, 0).ok());
  EXPECT_TRUE(f.core->CanOpen());
  auto ev = f.core->TakeEvents();
  // The event names stream 0 because it concerns the session: there is room to open again.
  EXPECT_NE(std::find(ev.begin(), ev.end(), Event{EventKind::kOpen, 0}), ev.end());
  // The peer's opens beyond the backlog are refused.
  for (uint32_t id : {2u, 4u, 6u}) ASSERT_TRUE(f.Feed(Type::kWindowUpdate, kSYN, id, 0).ok());
  // Streams 2 and 4 fill both places as nobody has accepted yet, so 6 is reset, and Accept later
  // hands out the first two in order of arrival.
  out = f.Drain();
  EXPECT_TRUE(Has(out, Type::kWindowUpdate, kRST, 6));
  EXPECT_FALSE(Has(out, Type::kWindowUpdate, kRST, 2));
  EXPECT_EQ(f.core->Accept(), 2u);
  EXPECT_EQ(f.core->Accept(), 4u);
  EXPECT_EQ(f.core->Accept(), std::nullopt);
  // A normal go-away: no more opens.
  ASSERT_TRUE(f.Feed(Type::kGoAway, 0, 0, kGoAwayNormal).ok());
  // Only stream 3 still lacks its ACK, so the backlog has room and the refusal comes from the
  // go-away alone.
  auto c = f.core->Open(f.now);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "yamux: remote end is not accepting connections");
}

TEST(YamuxCoreStreams, APeerThatFloodsPingsWhileNotReadingEndsTheSession) {
  CoreConfig cfg;
  cfg.max_queued_answers = 8;
  Fixture f(cfg);
  for (int i = 0; i < 8; i++) ASSERT_TRUE(f.Feed(Type::kPing, kSYN, 0, i).ok());
  f.Drain();  // taken: the count starts again
  // These pass only because Drain reset the count; without that, the first of them would already
  // be the ninth answer.
  for (int i = 0; i < 8; i++) ASSERT_TRUE(f.Feed(Type::kPing, kSYN, 0, i).ok());
  auto s = f.Feed(Type::kPing, kSYN, 0, 9);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(ErrorKind::kRefused));
  EXPECT_TRUE(f.core->Ended());
}

TEST(YamuxCoreStreams, WritesStayWithinThePeersWindow) {
  Fixture f;
  uint32_t id = f.OpenAcked(1ms);
  std::string big(kInitialWindow + 1000, 'x');
  auto n = f.core->Write(id, std::span(reinterpret_cast<const uint8_t*>(big.data()), big.size()));
  ASSERT_TRUE(n.ok());
  // A write takes what fits and reports it; the 1000 bytes beyond the window remain with the
  // caller.
  EXPECT_EQ(*n, kInitialWindow);
  EXPECT_EQ(f.core->SendWindow(id), 0u);
  auto out = f.Drain();
  size_t data = 0;
  for (auto& h : out) {
    if (h.type == Type::kData) {
      // One write is cut into data frames of at most 64 KiB, so this one needs at least four.
      EXPECT_LE(h.length, 64u * 1024);
      data += h.length;
    }
  }
  EXPECT_EQ(data, kInitialWindow);
  n = f.core->Write(id, std::span(reinterpret_cast<const uint8_t*>(big.data()), 10));
  ASSERT_TRUE(n.ok());
  // A closed window is not an error: the write succeeds with zero bytes, and the caller has to try
  // again after an update.
  EXPECT_EQ(*n, 0u);
  // A window update far beyond 4 GiB in total does not wrap around.
  ASSERT_TRUE(f.Feed(Type::kWindowUpdate, 0, id, 0xFFFFFFF0u).ok());
  ASSERT_TRUE(f.Feed(Type::kWindowUpdate, 0, id, 0xFFFFFFF0u).ok());
  // The window was 0, and two updates of 0xFFFFFFF0 add up to 0x1FFFFFFE0. In 32 bits that would
  // wrap to 0xFFFFFFE0; the reported window stops at the maximum instead.
  EXPECT_EQ(f.core->SendWindow(id), UINT32_MAX);
  // After our FIN and after a reset, writes fail.
  f.core->CloseStream(id, f.now);
  // The window is wide open here, so the failure can only come from the FIN.
  n = f.core->Write(id, std::span(reinterpret_cast<const uint8_t*>(big.data()), 10));
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "yamux: stream closed");
  uint32_t id2 = f.OpenAcked(1ms);
  ASSERT_TRUE(f.Feed(Type::kWindowUpdate, kRST, id2, 0).ok());
  n = f.core->Write(id2, std::span(reinterpret_cast<const uint8_t*>(big.data()), 10));
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "yamux: stream reset");
}

// The peer sends a window's worth at a time, the reader takes it all
// `read_after` later; what the window updates grant comes out.
TEST(YamuxCoreWindow, GrowsWithTheRoundTripUpToItsBounds) {
  struct Case {
    const char* name;
    base::Duration rtt;         // 0: no sample
    base::Duration read_after;  // how long each window takes to arrive and be read
    uint32_t max_grown = 16u << 20;
    uint64_t budget = 64u << 20;
    int rounds = 12;
    uint32_t want_final;  // the stream's window at the end
  };
  // Growth goes by doubling, so 16 MiB takes six steps from 256 KiB and 12 rounds leave room to
  // see it stop. The budget counts only what lies above the initial window: 256 KiB for the step
  // to 512 KiB plus 512 KiB for the step to 1 MiB use up 768 KiB.
  Case cases[] = {
      {"a fast path grows the window to 16 MiB", 50ms, 60ms, 16u << 20, 64u << 20, 12, 16u << 20},
      {"a reader slower than the path keeps 256 KiB", 10ms, 100ms, 16u << 20, 64u << 20, 12,
       kInitialWindow},
      {"no round-trip sample: no growth", 0ms, 1ms, 16u << 20, 64u << 20, 12, kInitialWindow},
      {"the per-stream bound", 50ms, 60ms, 1u << 20, 64u << 20, 12, 1u << 20},
      {"the session budget", 50ms, 60ms, 16u << 20, 768u << 10, 12, 1u << 20},
      {"growth off", 50ms, 60ms, kInitialWindow, 64u << 20, 12, kInitialWindow},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreConfig cfg;
    cfg.enable_keepalive = false;
    cfg.max_grown_window = c.max_grown;
    cfg.grown_window_budget = c.budget;
    Fixture f(cfg);
    uint32_t id;
    if (c.rtt > 0ms) {
      id = f.OpenAcked(c.rtt);
    } else {
      // A stream the peer opened involves no ACK to wait for, and with pings off the core gets no
      // round-trip sample.
      ASSERT_TRUE(f.Feed(Type::kWindowUpdate, kSYN, 2, 0).ok());
      id = *f.core->Accept();
      f.Drain();
    }
    uint64_t peer_window = kInitialWindow;  // what the peer may still send
    for (int r = 0; r < c.rounds; r++) {
      std::string chunk(std::min<uint64_t>(peer_window, 64 * 1024), 'd');
      uint64_t sent = 0;
      while (sent < peer_window) {
        size_t k = std::min<uint64_t>(chunk.size(), peer_window - sent);
        ASSERT_TRUE(f.Feed(Type::kData, 0, id, static_cast<uint32_t>(k), chunk.substr(0, k)).ok());
        sent += k;
      }
      // The peer has used its whole allowance, so the updates drained below are all it may send in
      // the next round.
      peer_window = 0;
      // The clock moves after the data is in and before it is read, so the core sees each window
      // take read_after.
      f.now += c.read_after;
      EXPECT_EQ(f.ReadAll(id).size(), sent);
      for (auto& h : f.Drain()) {
        if (h.type == Type::kWindowUpdate && h.stream_id == id) peer_window += h.length;
      }
      // What the peer is granted never exceeds the stream's window.
      EXPECT_LE(peer_window, f.core->RecvWindowTarget(id));
      // Without a new grant the next round would send nothing and the loop would check nothing.
      ASSERT_GT(peer_window, 0u);
    }
    EXPECT_EQ(f.core->RecvWindowTarget(id), c.want_final);
    EXPECT_EQ(peer_window, c.want_final);
  }
}

TEST(YamuxCoreWindow, AStreamsGrowthReturnsToTheBudgetWhenItEnds) {
  CoreConfig cfg;
  cfg.enable_keepalive = false;
  cfg.grown_window_budget = 256 * 1024;  // one doubling
  Fixture f(cfg);
  auto grow = [&](uint32_t id) {
    std::string d(64 * 1024, 'd');
    // Four frames of 64 KiB fill the initial window exactly. Reading them 1 ms later, against a
    // round trip of 50 ms, is fast enough to ask for growth.
    for (int i = 0; i < 4; i++) ASSERT_TRUE(f.Feed(Type::kData, 0, id, 64 * 1024, d).ok());
    f.now += 1ms;
    f.ReadAll(id);
    f.Drain();
  };
  uint32_t a = f.OpenAcked(50ms);
  uint32_t b = f.OpenAcked(50ms);
  // The order matters: a grows first and takes the whole budget, leaving none for b.
  grow(a);
  grow(b);
  EXPECT_EQ(f.core->RecvWindowTarget(a), 512u * 1024);
  EXPECT_EQ(f.core->RecvWindowTarget(b), kInitialWindow);  // the budget is used up
  ASSERT_TRUE(f.Feed(Type::kWindowUpdate, kRST, a, 0).ok());
  f.core->Release(a, f.now);
  // With a reset by the peer and released, its 256 KiB are free again, and c can double where b
  // could not.
  uint32_t c = f.OpenAcked(50ms);
  grow(c);
  EXPECT_EQ(f.core->RecvWindowTarget(c), 512u * 1024);
}

TEST(YamuxCoreStreams, ReleasedStreamsAreForgottenOnceBothSidesClosed) {
  Fixture f;
  uint32_t id = f.OpenAcked(1ms);
  ASSERT_TRUE(f.Feed(Type::kData, 0, id, 3, "abc").ok());
  f.core->Release(id, f.now);
  // Releasing with "abc" unread still closes our side with a FIN.
  EXPECT_TRUE(Has(f.Drain(), Type::kWindowUpdate, kFIN, id));
  EXPECT_EQ(f.core->StreamCount(), 1u);  // the peer may still send
  // A FIN on a data frame closes the peer's side even though nobody will read the payload, and the
  // stream's entry goes.
  ASSERT_TRUE(f.Feed(Type::kData, kFIN, id, 2, "de").ok());
  EXPECT_EQ(f.core->StreamCount(), 0u);
  // Its late frames are dropped.
  ASSERT_TRUE(f.Feed(Type::kData, 0, id, 2, "fg").ok());
  EXPECT_FALSE(f.core->Ended());
}

}  // namespace
}  // namespace mux::yamux
