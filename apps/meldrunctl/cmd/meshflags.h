// What the mesh-client commands share: the common client flags, the
// configuration they lead to, and reading a typed line.
#pragma once

#include <string>

#include "clientstate/config.h"
#include "base/cli/flags.h"
#include "base/error.h"
#include "process.h"

namespace meldrunctl {

// The common client flags, declared on a command's flag set.
struct ClientAttachFlags {
  std::string console;
  std::string ca;
  std::string state_dir;
  std::string server_name;
  std::string name;
};
void clientAttachFlags(base::cli::FlagSet& fs, ClientAttachFlags* f);

// positionalArgs adds the common client flags to fs and parses args whose
// positional words may stand before or after the flags: the leading words
// that are non-empty and do not begin with "-", then what the flag parser
// leaves over.
base::Result<Words> positionalArgs(base::cli::FlagSet& fs, ClientAttachFlags* f,
                                   const Words& args);

// meshConfig is attachConfig over the flag values, with the dial and QUIC
// limits of p.limits.
base::Result<attach::Config> meshConfig(const Process& p, const ClientAttachFlags& f);

// applyLimits copies p.limits' dial and QUIC limits into cfg.
void applyLimits(const Process& p, attach::Config& cfg);

// readLine reads one line from p.in_fd, up to and without its newline,
// one byte at a time so nothing after it is consumed. The input ending
// before a newline fails with "EOF"; ending p.ctx fails with its error.
base::Result<std::string> readLine(const Process& p);


}  // namespace meldrunctl
