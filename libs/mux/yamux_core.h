// The yamux protocol without threads: a state machine that takes the bytes
// received from the connection and the time, and gives back the frames to
// send, the stream events that follow and the time it next wants to be
// called. A driver owns the connection, the locks and the waiting; the
// core does no I/O, reads no clock and never blocks.
//
// Receive windows: every stream starts at the configured window (256 KiB),
// and grows while the reader keeps up with a fast path: when a window
// update is due and half a window or more arrived and was read within
// about two round trips since the last update, the stream's window doubles, up to max_grown_window
// per stream and grown_window_budget beyond the initial windows for the whole session. Round trips
// are measured from stream opens (SYN to ACK) and pings. What this side sends stays bounded by the
// peer's window.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "yamux_frame.h"

namespace mux::yamux {

// The growth rule: the window a stream's target becomes at a window update,
// given the time since the last update (elapsed), the bytes that arrived
// since (recv) and the round trip. Doubles the window, up to max, when at
// least half a window arrived within about two round trips (elapsed < 4 *
// recv / target * rtt): the path could carry more than the window lets
// through. Bytes read out of the buffer in a burst say nothing about the
// path, so arrivals count, not reads. No round-trip sample: no growth.
uint32_t GrownWindow(uint32_t target, base::Duration elapsed, uint64_t recv, base::Duration rtt,
                     uint32_t max);

struct CoreConfig {
  int accept_backlog = 256;
  bool enable_keepalive = true;
  base::Duration keepalive_interval = std::chrono::seconds(15);
  // How long a ping may wait for its answer.
  base::Duration ping_timeout = std::chrono::seconds(10);
  // The window every stream starts with.
  uint32_t initial_window = kInitialWindow;
  // Growth bounds; max_grown_window == initial_window turns growth off.
  uint32_t max_grown_window = 16u << 20;
  uint64_t grown_window_budget = 64u << 20;
  base::Duration stream_open_timeout = std::chrono::seconds(75);
  base::Duration stream_close_timeout = std::chrono::seconds(300);
  // Answers the peer's frames call for (ping answers, refusals) that may
  // wait unsent; a peer that keeps asking while reading nothing ends the
  // session past this.
  size_t max_queued_answers = 1024;
};

// What changed, for the driver to wake whoever waits on it.
enum class EventKind : uint8_t {
  kReadable,  // stream: a data frame's payload (or 64 KiB of it), its end or a reset arrived
  kWritable,  // stream: the send window grew, or the stream was reset
  kAccept,    // the peer opened a stream: Accept has one
  kOpen,      // an open slot came free, or the peer is going away
  kEnded,     // the session ended (Ended() says why)
};

struct Event {
  EventKind kind;
  uint32_t stream_id = 0;
  friend bool operator==(const Event&, const Event&) = default;
};

// Received bytes handed out by ReadPieces: size bytes at data, kept alive
// by buf. The core only ever appends behind bytes it has handed out, so the
// piece may be copied without the core's owner's lock.
struct Piece {
  std::shared_ptr<const std::vector<uint8_t>> buf;
  const uint8_t* data = nullptr;
  size_t size = 0;
};

class Core {
 public:
  explicit Core(const CoreConfig& cfg, base::TimePoint now);

  // Bytes from the connection, in pieces of any size. A protocol fault ends
  // the session (after queueing a go-away that tells the peer) and is
  // returned; so is a go-away with an error from the peer.
  base::Status Receive(std::span<const uint8_t> in, base::TimePoint now);
  // Runs the timers that are due: keep-alive pings and their answers, the
  // stream open and close time-outs.
  void Tick(base::TimePoint now);
  // When Tick should run next; TimePoint::max() when nothing is pending.
  base::TimePoint NextDeadline() const;

  // Frames to send, back to back, moved out; out is cleared first.
  void TakeOutput(std::vector<uint8_t>& out);
  bool HasOutput() const { return !out_.empty(); }
  size_t OutputSize() const { return out_.size(); }
  // Counts every frame queued; FramesQueued() after a TakeOutput is the
  // number of the last frame taken.
  uint64_t FramesQueued() const { return frames_queued_; }
  std::vector<Event> TakeEvents();

  // Ends the session (the owner's Close, or a connection that failed).
  // Output and buffers are dropped; later calls fail with why.
  void End(const base::Error& why);
  const std::optional<base::Error>& Ended() const { return ended_; }

  // ---- streams ----

  // Whether Open would succeed now rather than wait (fewer than
  // accept_backlog of our opens are unacknowledged), or fail.
  bool CanOpen() const;
  // Opens a stream: queues its SYN. Fails when the session has ended, the
  // peer is going away or the stream IDs are used up; call CanOpen first.
  base::Result<uint32_t> Open(base::TimePoint now);
  // The next stream the peer opened, its ACK queued; none when there is
  // none (or the session ended).
  std::optional<uint32_t> Accept();

  // Copies buffered bytes of the stream into out; 0 when none is buffered.
  // May queue a window update.
  size_t Read(uint32_t id, std::span<uint8_t> out, base::TimePoint now);
  // Like Read, but hands out up to max bytes as pieces (appended to out)
  // for the caller to copy: the bytes count as read at once.
  size_t ReadPieces(uint32_t id, size_t max, std::vector<Piece>& out, base::TimePoint now);
  // Bytes received and not yet read.
  size_t Buffered(uint32_t id) const;
  // Whether the stream's input has ended: end of stream, reset, the
  // session's end, or a stream the core does not know.
  bool ReadEnded(uint32_t id) const;
  // Why a read that found nothing buffered cannot wait: end of stream,
  // reset, or the session's end; none: it may wait.
  std::optional<base::Error> ReadBlocked(uint32_t id) const;

  // Takes as much of data as the peer's window allows (0 when it is shut)
  // and queues it as data frames. Fails when the stream cannot send.
  base::Result<size_t> Write(uint32_t id, std::span<const uint8_t> data);
  uint32_t SendWindow(uint32_t id) const;

  // Ends this side's sending (FIN). Harmless twice.
  void CloseStream(uint32_t id, base::TimePoint now);
  // The owner dropped the stream: closes it as CloseStream does, and the
  // core forgets it once the peer has closed too (or it is reset).
  void Release(uint32_t id, base::TimePoint now);

  // Window bookkeeping, for tests and measurement.
  uint32_t RecvWindowTarget(uint32_t id) const;
  base::Duration Rtt() const { return rtt_; }
  size_t StreamCount() const { return streams_.size(); }

 private:
  struct Chunk {
    std::shared_ptr<std::vector<uint8_t>> data;
    size_t off = 0;
  };
  struct Stream {
    uint32_t id = 0;
    bool syn_pending = false, ack_pending = false;
    bool established = false;
    bool local_closed = false, remote_closed = false, reset = false;
    bool released = false;  // the owner let go
    bool finished = false;  // no frame for it is taken any more
    bool counts_as_syn = false;
    std::deque<Chunk> chunks;
    size_t buffered = 0;
    size_t unannounced = 0;    // bytes of the frame coming in, no kReadable yet
    uint32_t recv_window = 0;  // granted and not yet received
    uint32_t target = 0;       // the window the grants aim at
    uint32_t send_window = 0;
    base::TimePoint opened_at{}, open_deadline{}, close_deadline{};
    // Window growth: when the current epoch started and the bytes that
    // arrived in it.
    base::TimePoint epoch_start{};
    uint64_t epoch_recv = 0;
  };

  Stream* Find(uint32_t id);
  const Stream* Find(uint32_t id) const;
  base::Status HandleHeader(const Header& h, base::TimePoint now);
  base::Status HandleFlags(Stream& st, uint16_t flags, base::TimePoint now);
  void Deliver(Stream& st, std::span<const uint8_t> bytes);
  base::Status Fail(const base::Error& e);  // protocol fault: go-away, then end
  uint16_t TakeFlags(Stream& st);
  void Append(Type t, uint16_t flags, uint32_t id, uint32_t len,
              std::span<const uint8_t> payload = {});
  base::Status AppendAnswer(Type t, uint16_t flags, uint32_t id, uint32_t len);
  void MaybeGrow(Stream& st, base::TimePoint now);
  void Finish(Stream& st);  // no more frames for it; forget when released
  void ReleaseSyn(Stream& st);
  void ClearOpenDeadline(Stream& st);
  void ClearCloseDeadline(Stream& st);
  void Emit(EventKind k, uint32_t id = 0) { events_.push_back({k, id}); }
  void RttSample(base::Duration d);

  const CoreConfig cfg_;
  std::optional<base::Error> ended_;
  bool remote_goaway_ = false;
  uint32_t next_id_ = 1;
  int syn_outstanding_ = 0;
  std::unordered_map<uint32_t, Stream> streams_;
  std::deque<uint32_t> accept_queue_;
  std::set<std::pair<base::TimePoint, uint32_t>> open_deadlines_, close_deadlines_;
  uint64_t grown_total_ = 0;  // window beyond the initial one, all streams
  base::Duration rtt_{0};

  // Parser state: a header being collected, or a payload being taken.
  uint8_t hbuf_[kHeaderSize];
  size_t hlen_ = 0;
  uint32_t payload_left_ = 0;
  uint32_t payload_stream_ = 0;  // 0: drained
  uint16_t payload_flags_ = 0;

  std::vector<uint8_t> out_;
  uint64_t frames_queued_ = 0;
  size_t answers_queued_ = 0;
  std::vector<Event> events_;

  base::TimePoint next_ping_{};
  bool ping_outstanding_ = false;
  uint32_t ping_id_ = 0;
  base::TimePoint ping_sent_{}, ping_deadline_{};
};

}  // namespace mux::yamux
