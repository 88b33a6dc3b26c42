// The loop's wake-ups of stream readers and writers at the end of a round
// (ConnCore::TakeWakes), with a given clock: a reader is woken once for a
// round's data, later while more datagrams wait, and, in a bulk transfer,
// once enough has come, the stream ends, or the hold has passed; a writer
// at its limit once real room has opened.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "quic_conn_loop.h"

namespace mux::quic {
namespace {

constexpr uint64_t kT0 = 1'000'000'000;

struct Round {
  bool drained;       // the socket was read empty
  uint64_t at;        // the round's time
  size_t new_bytes;   // data that came in the round (queued as a reader wake)
  bool fin;           // the stream ended in the round
  bool want_woken;    // the reader is woken at the end of it
  bool want_more;     // TakeWakes says wake-ups wait for the next round
  uint64_t want_due;  // wake_due after it
};

TEST(QuicWakes, ReaderWakeUpsPerRound) {
  constexpr uint64_t kNone = UINT64_MAX;
  struct Case {
    const char* name;
    size_t last_wake_bytes;  // what the reader was last woken for
    std::vector<Round> rounds;
  };
  const Case cases[] = {
      {"a keystroke wakes at once", 1, {{true, kT0, 1, false, true, false, kNone}}},
      {"small data waits while datagrams wait, then wakes when drained",
       1,
       {{false, kT0, 1200, false, false, true, kNone},
        {true, kT0 + 10, 1200, false, true, false, kNone}}},
      {"a bulk reader's wake-up is held for the hold, then wakes",
       kBulkWakeBytes,
       {{true, kT0, 1400, false, false, false, kT0 + kReaderHold},
        {true, kT0 + kReaderHold - 1, 1400, false, false, false, kT0 + kReaderHold},
        {true, kT0 + kReaderHold, 0, false, true, false, kNone}}},
      {"a bulk reader wakes once enough has come",
       kBulkWakeBytes,
       {{true, kT0, 1400, false, false, false, kT0 + kReaderHold},
        {true, kT0 + 5, kReaderWakeBytes, false, true, false, kNone}}},
      {"a bulk reader wakes at the stream's end",
       kBulkWakeBytes,
       {{true, kT0, 1400, false, false, false, kT0 + kReaderHold},
        {true, kT0 + 5, 10, true, true, false, kNone}}},
      {"while datagrams wait the hold does not start",
       kBulkWakeBytes,
       {{false, kT0, 1400, false, false, true, kNone},
        {true, kT0 + 5, 1400, false, false, false, kT0 + 5 + kReaderHold}}},
      {"a reader woken for little is not held next time",
       kBulkWakeBytes,
       {{true, kT0, 100, false, false, false, kT0 + kReaderHold},
        {true, kT0 + kReaderHold, 0, false, true, false, kNone},
        {true, kT0 + kReaderHold + 1, 100, false, true, false, kNone}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnCore k;
    auto s = std::make_shared<StreamState>();
    s->last_wake_bytes = c.last_wake_bytes;
    int step = 0;
    for (const Round& r : c.rounds) {
      SCOPED_TRACE(step++);
      if (r.new_bytes > 0) {
        std::vector<uint8_t> data(r.new_bytes, 'x');
        s->recv.Append(data);
      }
      if (r.fin) s->fin_received = true;
      if (r.new_bytes > 0 || r.fin) k.WakeLater(s, true, false);
      std::vector<StreamWake> due;
      bool more = k.TakeWakes(r.drained, r.at, due);
      bool woken = false;
      for (auto& w : due) woken = woken || (w.s == s && w.reader);
      EXPECT_EQ(woken, r.want_woken);
      EXPECT_EQ(more, r.want_more);
      EXPECT_EQ(k.wake_due, r.want_due);
      if (woken) {
        // The reader takes everything.
        std::vector<uint8_t> buf(s->recv.Size());
        s->recv.Read(buf);
      }
    }
  }
}

TEST(QuicWakes, WriterWakeUpsAreNeverHeld) {
  ConnCore k;
  auto s = std::make_shared<StreamState>();
  s->last_wake_bytes = kBulkWakeBytes;
  k.WakeLater(s, false, true);
  std::vector<StreamWake> due;
  EXPECT_FALSE(k.TakeWakes(false, kT0, due));
  ASSERT_EQ(due.size(), 1u);
  EXPECT_TRUE(due[0].writer);
  EXPECT_FALSE(due[0].reader);
  EXPECT_EQ(k.wake_due, UINT64_MAX);
  EXPECT_TRUE(k.to_wake.empty());
}

TEST(QuicWakes, AWriterAtItsLimitWakesForRealRoom) {
  struct Case {
    const char* name;
    uint64_t written;  // bytes the writer buffered (none acknowledged yet)
    uint64_t acked;    // how far acknowledgements reach
    uint64_t peer_max;
    bool stopped;  // the peer stopped our sending side
    bool want_woken;
  };
  const uint64_t full = kMaxBuffered;
  const Case cases[] = {
      {"an acknowledgement that frees little does not wake", full, 1200, 64 << 20, false, false},
      {"one that frees the wake-up room does", full, kWriterWakeRoom, 64 << 20, false, true},
      {"all acknowledged wakes whatever the room", 4096, 4096, 0, false, true},
      {"a window held by the peer: a small grant does not wake", 1 << 20, 0,
       (1 << 20) - kBeyondWindow + 1000, false, false},
      {"a grant of the wake-up room does", 1 << 20, 0, (1 << 20) - kBeyondWindow + kWriterWakeRoom,
       false, true},
      {"a stop wakes at once", full, 1200, 64 << 20, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnCore k;
    auto s = std::make_shared<StreamState>();
    std::vector<uint8_t> data(c.written, 'x');
    s->send.Append(data);
    s->send.Ack(c.acked);
    s->peer_max = c.peer_max;
    if (c.stopped) s->write_err = base::Error("stopped");
    k.WakeLater(s, false, true);
    std::vector<StreamWake> due;
    k.TakeWakes(true, kT0, due);
    bool woken = false;
    for (auto& w : due) woken = woken || (w.s == s && w.writer);
    EXPECT_EQ(woken, c.want_woken);
    // A writer not woken is not kept queued: the next acknowledgement or
    // window update queues it again.
    EXPECT_TRUE(k.to_wake.empty());
  }
}

}  // namespace
}  // namespace mux::quic
