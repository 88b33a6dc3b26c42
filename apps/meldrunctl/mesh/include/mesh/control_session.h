// The control session: one connection to the Console's control listener
// whose first stream carries the envelope exchange, and whose further
// streams are data streams relayed to workstation apps.
//
// Its life, the same for every command that keeps one open:
//
//   1. Open (dial, then Hello) or Hello over a session dialled already: the
//      control stream is opened and the hello is said and answered.
//   2. Before Start the owner may make requests (Request): one envelope
//      out, the one after it back.
//   3. Start begins the two tasks: the heartbeat, which sends a heartbeat
//      every interval, and the reader, which answers the Console's
//      heartbeats and hands every other envelope to the owner's callback.
//      The reader gives up when nothing arrives within three intervals.
//   4. The first failure of either task is the session's error (Err), and
//      Ended() ends with it. Ended() also ends with the context the session
//      was opened under, and with Stop.
//   5. Destroying the session (or Close) stops both tasks, closes the
//      connection and every stream on it, and joins the tasks.
//
// Send may be called from any thread at any time after the hello: one send
// lock keeps envelopes whole. OpenStream opens relay streams; it too may be
// called from any thread.
//
// The end of the context closes the connection under every blocked read
// and write; the errors that this causes are replaced by the context's own
// (base::CauseOf), so "context canceled" is what an interrupt says.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/guarded.h"
#include "base/json/json.h"
#include "base/thread.h"
#include "mux/stream.h"
#include "proto/proto.h"
#include "tlsutil/tlsutil.h"

namespace mux {
class PeerTransport;
}

namespace mesh {

class AddrWatch;

// kDialTimeout bounds, unless the endpoint names another limit, the dial of
// the control connection, the hello exchange, and one request and its
// reply. Opening a data stream is always bounded by it.
inline constexpr base::Duration kDialTimeout = std::chrono::seconds(10);

// The heartbeat interval when the Console names none.
inline constexpr base::Duration kDefaultHeartbeat = std::chrono::seconds(15);

// HeartbeatInterval is the interval for the Console's heartbeat_seconds:
// that many seconds, at most a year (so that three intervals from now stay
// within the clock's range), or fallback when it is 0 or negative.
base::Duration HeartbeatInterval(int64_t seconds, base::Duration fallback = kDefaultHeartbeat);

// Endpoint is where and how to dial.
struct Endpoint {
  std::string Addr{};  // the control listener, "host:port"
  tlsutil::Config TLS{};
  // The QUIC attempt uses this transport's socket when given (so that its
  // address is the one direct peers learn).
  mux::PeerTransport* Transport = nullptr;
  // The dial, the hello and a request (zero: kDialTimeout); the QUIC
  // attempt inside the dial (zero: the dialer's own).
  base::Duration DialTimeout{0};
  base::Duration QUICTimeout{0};

  base::Duration DialLimit() const {
    return DialTimeout > base::Duration::zero() ? DialTimeout : kDialTimeout;
  }
};

// Dial connects to ep.Addr within its dial limit: QUIC first, TLS over TCP
// with yamux when QUIC fails. Errors are the dialer's.
base::Result<mux::SessionPtr> Dial(const base::Context& ctx, const Endpoint& ep);

// OpenRelayStream opens a data stream for the "user/daemon/app" target on
// session within kDialTimeout and ctx, and writes its open_stream header.
// The next bytes both ways are the app's. The caller owns the stream.
base::Result<mux::StreamPtr> OpenRelayStream(const base::Context& ctx, mux::Session& session,
                                             const std::string& target);

class ControlSession {
 public:
  // Open dials ep and says hello (Hello below). Errors: Dial's and Hello's.
  static base::Result<std::unique_ptr<ControlSession>> Open(const base::Context& ctx,
                                                            const Endpoint& ep,
                                                            const proto::Hello& hello);

  // Hello takes session over, opens its control stream and says hello,
  // waiting for the reply at most limit. Errors: "open control stream:
  // <cause>", the send error, "hello reply: <cause>" (the context's error
  // when ctx ends meanwhile) and CheckHelloReply's. On failure the session
  // is closed.
  static base::Result<std::unique_ptr<ControlSession>> Hello(const base::Context& ctx,
                                                             mux::SessionPtr session,
                                                             const proto::Hello& hello,
                                                             base::Duration limit);

  ~ControlSession();
  ControlSession(const ControlSession&) = delete;
  ControlSession& operator=(const ControlSession&) = delete;

  // The accepted hello_ok.
  const proto::HelloOK& HelloOK() const { return hello_ok_; }
  // The connection, for callers that open streams of their own.
  mux::Session& Session() { return *session_; }

  // Request sends one envelope (payload null: none) and reads the next,
  // both within the dial limit. Only before Start. A failed send is
  // returned as it is (or the context's error); a failed read as "<what>:
  // <cause>", the cause being the context's error once that has ended.
  base::Result<proto::Envelope> Request(std::string_view type,
                                        const base::json::RawMessage* payload,
                                        std::string_view what);

  // The per-message callback: every envelope but the Console's heartbeat
  // (which the reader answers itself). It runs on the reader's thread, so
  // it must not block for long.
  using OnMessage = std::function<void(const proto::Envelope&)>;

  // Start begins the heartbeat, every interval, and the reader, whose
  // reads give up after three intervals of silence ("control stream:
  // <cause>"). A failed heartbeat ends the session with its send error.
  // When the connection's local address is removed from the machine, a
  // heartbeat goes out at once and must be answered within 3 s.
  base::Status Start(base::Duration interval, OnMessage on_message);

  // Send writes one envelope on the control stream under the send lock;
  // payload null: none.
  base::Status Send(std::string_view type, const base::json::RawMessage* payload);

  // OpenStream is OpenRelayStream on this session (pass Ended() to give up
  // with the session).
  base::Result<mux::StreamPtr> OpenStream(const base::Context& ctx, const std::string& target);

  // Ended ends at the first error, when the opening context ends, or at
  // Stop. Every task of the owner may wait on it.
  const base::Context& Ended() const { return ended_; }
  // Err is the session's first error, if one came.
  std::optional<base::Error> Err() const;
  // Stop ends Ended() and the heartbeat; the connection stays open.
  void Stop();
  // Close stops, closes the connection (ending every stream on it) and
  // joins the tasks. Idempotent; the destructor runs it.
  void Close();

 private:
  ControlSession(const base::Context& ctx, mux::SessionPtr session, base::Duration limit);
  base::Status hello(const proto::Hello& hello);
  void fail(base::Error e);
  void heartbeatTask(base::Duration interval);
  void readerTask(base::Duration interval);

  const base::Context ctx_;
  const base::Duration limit_;
  base::Context ended_;  // a child of ctx_
  mux::SessionPtr session_;
  base::Context::Registration watch_;  // closes session_ when ctx_ ends
  mux::StreamPtr stream_;
  std::unique_ptr<proto::Codec> codec_;  // reads and writes *stream_; goes first
  proto::HelloOK hello_ok_;
  OnMessage on_message_;
  std::mutex send_mu_;
  base::Guarded<std::optional<base::Error>> first_;
  // When the reader last received an envelope (steady clock, since its
  // epoch); the heartbeat task judges the peer's liveness by it.
  std::atomic<base::TimePoint::rep> last_rx_{0};
  // What the heartbeat task waits for besides its timer: the removal of
  // the local address (a check is due) or the end of the session.
  struct wake_state {
    bool addr_gone = false;
    bool ended = false;
  };
  base::Guarded<wake_state> wake_;
  base::Context::Registration wake_on_end_;
  base::Thread heartbeat_, reader_;
  std::unique_ptr<AddrWatch> addr_watch_;  // stopped before the tasks are joined
};

}  // namespace mesh
