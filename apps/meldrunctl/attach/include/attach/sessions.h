// The live session lists of many workstations, fetched in parallel over one
// control session: every query is a relayed stream to the workstation's
// session daemon, at most liveFanOutLimit at once, each bounded to
// liveListTimeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "clientstate/config.h"
#include "mux/stream.h"
#include "proto/proto.h"

namespace attach {

// A daemon that has not answered within this time is reported as such; the
// other rows do not wait for it.
inline constexpr base::Duration liveListTimeout = std::chrono::seconds(5);
// Queries running at once over the one control session.
inline constexpr int liveFanOutLimit = 8;

// LiveSession is one session as the workstation's daemon reports it.
struct LiveSession {
  std::string Name;
  std::int64_t PID = 0;
  std::int64_t Clients = 0;
  std::int64_t Cols = 0;
  std::int64_t Rows = 0;
  std::int64_t Created = 0;
  std::optional<std::string> Title;  // present when the daemon sent titles

  static constexpr auto JsonFields() {
    using namespace base::json;
    return Fields("LiveSession", Field("name", &LiveSession::Name), Field("pid", &LiveSession::PID),
                  Field("clients", &LiveSession::Clients), Field("cols", &LiveSession::Cols),
                  Field("rows", &LiveSession::Rows), Field("created", &LiveSession::Created),
                  Field("title", &LiveSession::Title, kOmitEmpty));
  }
};

// WorkstationSessions is one output row: the workstation as the Console
// lists it (its keys at the top level) and the result of its live query.
struct WorkstationSessions : proto::WorkstationRef {
  // Present exactly when the live query succeeded (then written even when
  // empty).
  std::optional<std::vector<LiveSession>> Live;
  std::string LiveErr;  // why the live query failed

  static constexpr auto JsonFields() {
    using namespace base::json;
    return std::apply(
        [](auto... ref) {
          return Fields("WorkstationSessions", ref...,
                        Field("live", &WorkstationSessions::Live, kOmitEmpty),
                        Field("live_error", &WorkstationSessions::LiveErr, kOmitEmpty));
        },
        proto::WorkstationRef::JsonFields().fields);
  }
};

// The live selection: nullopt means every online workstation, an empty
// list none, otherwise the listed targets.
using LiveSelection = std::optional<std::vector<std::string>>;

// ListWorkstationSessions opens one control session (no direct path), asks
// for the workstation list within the dial limit and runs the live queries
// over that same session. Errors: connect's, "workstation list: <cause>",
// "unexpected reply <type> to list_workstations" and decoding errors.
base::Result<std::vector<WorkstationSessions>> ListWorkstationSessions(
    const base::Context& ctx, const Config& cfg, const LiveSelection& selection);

}  // namespace attach
