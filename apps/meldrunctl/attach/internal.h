// What the attach library shares between its files and with its tests,
// and nobody else: the data path choice, reading replies, the dial limit,
// the live-query fan-out.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "attach/attach.h"
#include "attach/control.h"
#include "attach/direct.h"
#include "attach/sessions.h"
#include "base/json/json.h"

namespace attach {

// Send writes one envelope on the control stream under its send lock.
// payload null: none.
using SendFunc =
    std::function<base::Status(std::string_view type, const base::json::RawMessage* payload)>;

// openBestStream opens the data stream for target: on a direct session to
// peer_key when dp is given and one comes up within DirectWait (asking the
// Console for punches meanwhile), else on the relay session. Null when
// neither opens or ctx ends during the wait.
mux::StreamPtr openBestStream(const base::Context& ctx, mux::Session& relay, directPeer* dp,
                              const SendFunc& send, const std::string& target,
                              const std::string& peer_key, const AttachTimings& timings = {});

// The limit Config asks for (DialTimeout, else mesh::kDialTimeout).
base::Duration dialLimit(const Config& cfg);

// checkReply interprets roundTrip's reply to the request req_type
// expecting reply_type; checkListReply reads a workstation list
// (ListWorkstations, the sessions fan-out).
base::Status checkReply(const proto::Envelope& env, std::string_view req_type,
                        std::string_view reply_type, const FillReply& fill);
base::Result<std::vector<proto::WorkstationRef>> checkListReply(const proto::Envelope& env);

// sessionFanOut runs the live queries.
struct sessionFanOut {
  // open opens a stream to the target's app; it must give up when ctx ends.
  std::function<base::Result<mux::StreamPtr>(const base::Context& ctx, const std::string& target)>
      open;
  base::Duration timeout = liveListTimeout;
  int limit = liveFanOutLimit;

  // run gives one row per ref, in order. Only online refs in the selection
  // are queried; a failed query leaves its text in the row's LiveErr.
  std::vector<WorkstationSessions> run(const base::Context& ctx,
                                       const std::vector<proto::WorkstationRef>& refs,
                                       const LiveSelection& selection) const;

  // fetchLive asks one workstation's daemon for its sessions, with titles.
  // The bound of `timeout` starts with this call; when it passes (or ctx
  // ends) the stream is closed under the query and the error is the
  // context's, wrapped by the step it interrupted. Errors of open and of
  // the query client are returned as they are.
  base::Result<std::vector<LiveSession>> fetchLive(const base::Context& ctx,
                                                   const std::string& target) const;
};

}  // namespace attach
