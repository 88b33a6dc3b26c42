// What a command handler may touch outside itself: one record per run.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace meldrunctl {

using Words = std::vector<std::string>;

// Reads one environment variable; the empty string when it is unset.
using Getenv = std::function<std::string(std::string_view)>;

// The limits of the mesh commands; zero means the normal value. The
// program leaves them so; a test build of it may set them, and tests fill
// them in their own Process.
struct Limits {
  base::Duration Dial{0};     // a whole dial, hello and request (10 s)
  base::Duration QUIC{0};     // the QUIC attempt inside a dial (5 s)
  base::Duration UDPIdle{0};  // port-forward -udp: a flow's idle time (60 s)
  int64_t UDPMaxFlows = 0;    // port-forward -udp: the flow cap (4096)
};

// The process as a handler sees it. Handlers never reach for std::cin,
// std::cout, getenv or signals themselves, so tests can drive them with
// string streams, a map of variables and a context they cancel.
struct Process {
  // Standard input for line-oriented reads (a typed code, a picker choice).
  std::istream& in;
  // Results for people or programs.
  std::ostream& out;
  // Errors, prompts, progress, flag usage.
  std::ostream& err;
  Getenv getenv;
  // Ends on SIGINT or SIGTERM for the commands that run until interrupted;
  // the background context otherwise.
  base::Context ctx;
  // The descriptors behind in and out, for commands that carry standard
  // input and output as one byte stream (attach). Such a command must not
  // also use the streams above.
  int in_fd = 0;
  int out_fd = 1;
  Limits limits{};
};

}  // namespace meldrunctl
