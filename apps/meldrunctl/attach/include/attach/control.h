// The control session: one mutually authenticated connection to the
// Console's control listener whose first stream carries the envelope
// exchange (hello, then requests), and whose further streams are data
// streams relayed to workstation apps.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "clientstate/config.h"
#include "base/context.h"
#include "base/error.h"
#include "mux/stream.h"
#include "proto/proto.h"
#include "tlsutil/tlsutil.h"

namespace mux {
class PeerTransport;
}

namespace attach {

// dialTimeout bounds the whole dial of the control connection, the hello
// exchange, one request and its reply, and opening a data stream.
inline constexpr base::Duration dialTimeout = std::chrono::seconds(10);

// The limit Config asks for (DialTimeout, else dialTimeout).
base::Duration dialLimit(const Config& cfg);

// ControlStream is the first stream of a session with its codec. The codec
// reads and writes *Stream; destroy it first (members go in reverse).
struct ControlStream {
  mux::StreamPtr Stream;
  std::unique_ptr<proto::Codec> Codec;
};

// Control is an accepted control session. Destroying it closes the session
// and with it the control stream.
struct Control {
  mux::SessionPtr Session;
  mux::StreamPtr Stream;
  std::unique_ptr<proto::Codec> Codec;
  proto::HelloOK Hello;  // the fields of the accepted hello_ok
};

// dial connects to ControlAddr within dialLimit: QUIC first (from the peer
// transport's socket when one is given), TLS over TCP with yamux when QUIC
// fails. Errors are the dialer's.
base::Result<mux::SessionPtr> dial(const base::Context& ctx, const Config& cfg,
                                   const tlsutil::Config& tls, mux::PeerTransport* transport);

// openControl opens the control stream. Error: "open control stream: <cause>".
base::Result<ControlStream> openControl(const base::Context& ctx, mux::Session& session);

// recvHelloOK reads the reply to a hello. Errors: "hello reply: <cause>",
// "console rejected session: <code>: <message>", "unexpected reply <type>
// to hello".
base::Result<proto::HelloOK> recvHelloOK(proto::Codec& codec);

// connect opens an authenticated control session with the client
// certificate in StateDir (creating the key when there is none). Errors:
// "no client certificate in <dir> — enroll first", those of tlsutil, the
// dialer, openControl and recvHelloOK. The control stream's deadline is
// cleared on success. Ending ctx interrupts every step.
base::Result<Control> connect(const base::Context& ctx, const Config& cfg,
                              mux::PeerTransport* transport,
                              const std::vector<std::string>& candidates);

// FillReply decodes an accepted reply; none: any payload is accepted.
using FillReply = std::function<base::Status(const proto::Envelope&)>;

// roundTrip sends one request on a fresh control session and reads one
// reply within dialLimit. payload null: none. Errors: connect's, the send
// error, "<type>: <cause>" when the reply cannot be read, "console refused:
// <code>: <message>", "unexpected reply <type> to <type>", and fill's.
base::Status roundTrip(const base::Context& ctx, const Config& cfg, std::string_view req_type,
                       const base::json::RawMessage* payload, std::string_view reply_type,
                       const FillReply& fill);

// The four one-shot requests.
base::Result<std::vector<proto::WorkstationRef>> ListWorkstations(const base::Context& ctx,
                                                                  const Config& cfg);
struct JoinToken {
  std::string Token{};
  std::string Daemon{};
};
// The lifetime goes out as whole seconds, the fraction dropped; under one
// second it is left out (the Console's default applies).
base::Result<JoinToken> MintJoinToken(const base::Context& ctx, const Config& cfg,
                                      const std::string& workstation, base::Duration lifetime);
base::Status SetWorkstationColor(const base::Context& ctx, const Config& cfg,
                                 const std::string& daemon, const std::string& color);
base::Status RevokeDaemon(const base::Context& ctx, const Config& cfg, const std::string& daemon);

// openOn opens a data stream for the "user/daemon/app" target on session
// within dialTimeout and ctx, and writes its open_stream header. The next
// bytes both ways are the app's. The caller owns the stream.
base::Result<mux::StreamPtr> openOn(const base::Context& ctx, mux::Session& session,
                                    const std::string& target);

// debugf writes "[meldrunctl] " and the formatted line to standard error
// when MELDRUN_DEBUG is set and non-empty (read at each call).
bool debugEnabled();
void debugWrite(std::string_view line);
template <typename... Args>
void debugf(fmt::format_string<Args...> f, Args&&... args) {
  if (!debugEnabled()) return;
  debugWrite(fmt::format(f, std::forward<Args>(args)...));
}

// checkHelloReply and checkReply interpret one received envelope (the
// second, roundTrip's, for the request req_type expecting reply_type);
// checkListReply reads a workstation list (ListWorkstations, the sessions
// fan-out).
base::Result<proto::HelloOK> checkHelloReply(const proto::Envelope& env);
base::Status checkReply(const proto::Envelope& env, std::string_view req_type,
                        std::string_view reply_type, const FillReply& fill);
base::Result<std::vector<proto::WorkstationRef>> checkListReply(const proto::Envelope& env);

}  // namespace attach
