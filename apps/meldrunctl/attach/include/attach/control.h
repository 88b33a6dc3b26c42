// The client's control session (mesh::ControlSession) authenticated by its
// certificate, and the one-shot requests made over a fresh one each.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "clientstate/config.h"
#include "mesh/control_session.h"
#include "mux/stream.h"
#include "proto/proto.h"

namespace attach {

// connect opens an authenticated control session with the client
// certificate in StateDir (creating the key when there is none), its QUIC
// attempt from the peer transport's socket when one is given. Errors:
// "no client certificate in <dir> — enroll first", those of tlsutil, the
// dialer and the hello (mesh::ControlSession::Hello). Ending ctx
// interrupts every step.
base::Result<std::unique_ptr<mesh::ControlSession>> connect(
    const base::Context& ctx, const Config& cfg, mux::PeerTransport* transport,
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

// debugf writes "[meldrunctl] " and the formatted line to standard error
// when MELDRUN_DEBUG is set and non-empty (read at each call).
bool debugEnabled();
void debugWrite(std::string_view line);
template <typename... Args>
void debugf(fmt::format_string<Args...> f, Args&&... args) {
  if (!debugEnabled()) return;
  debugWrite(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace attach
