// attach: the process's standard input and output joined to one app on a
// workstation, over a punched direct path when one comes up in time,
// otherwise through the Console relay.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "attach/direct.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "clientstate/config.h"
#include "mux/stream.h"
#include "proto/proto.h"

namespace attach {

// The durations of the attach flow. DirectWait is how
// long a direct session may take before the relay is used; "punch_req" is
// repeated every PunchReqResend meanwhile (the Console may have been busy
// or the first punch may have lost its race); PollPeriod is the longest
// wait between two looks for a direct session. Heartbeats go out every
// HeartbeatSeconds of the hello_ok, else DefaultHeartbeat.
struct AttachTimings {
  base::Duration DirectWait = std::chrono::milliseconds(3500);
  base::Duration PunchReqResend = std::chrono::milliseconds(1200);
  base::Duration PollPeriod = std::chrono::milliseconds(100);
  base::Duration DefaultHeartbeat = std::chrono::seconds(15);
  PunchTimings Punch{};
};

// Attach joins local to the app named by target ("user/daemon/app") until
// the splice ends (success), ctx ends (success) or the control session
// fails ("control stream: <cause>", or the heartbeat's send error). Other
// errors: "invalid target <q>: <cause>", connect's, and "open data stream:
// no path to <target>". local is closed when Attach returns after the data
// stream was opened.
base::Status Attach(const base::Context& ctx, const Config& cfg, const std::string& target,
                    mux::Stream& local, const AttachTimings& timings = {});

// pickWorkstation lists ws on err and reads a choice from in_fd: empty is
// the first, else a number from 1 to the count. Errors: "no workstations
// available for this client", "invalid selection <q>", "<target> is
// offline", and the read error when nothing was read.
base::Result<std::string> pickWorkstation(const base::Context& ctx,
                                          const std::vector<proto::WorkstationRef>& ws, int in_fd,
                                          std::ostream& err);

// stdio is the process's standard input (in_fd) and output (out_fd) as one
// byte stream. Reads and writes wait in poll(), so Close and the deadlines
// interrupt them. Close ends standard input only: in_fd is pointed at
// /dev/null, out_fd stays open; later reads and writes fail. No CloseWrite.
mux::StreamPtr stdio(int in_fd, int out_fd);

}  // namespace attach
