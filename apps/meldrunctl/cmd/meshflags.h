// What the mesh-client commands share: the common client flags, the
// configuration they lead to, and reading a typed line.
#pragma once

#include <string>

#include "base/cli/flags.h"
#include "base/error.h"
#include "clientstate/config.h"
#include "process.h"

namespace meldrunctl {

// The common client flags, declared on a command's flag set.
struct ClientAttachFlags {
  std::string console;
  std::string ca;
  std::string state_dir;
  std::string server_name;
  std::string name;
  // The set the flags were declared on: tells a -state-dir given from the
  // default.
  const base::cli::FlagSet* flags = nullptr;
};
void clientAttachFlags(base::cli::FlagSet& fs, ClientAttachFlags* f);

// clientStateDir is the client state directory: given when -state-dir is
// on the command line, else $CINDRAL_STATE_DIR when set, else
// ./cindral-client-state when it exists, else the directory cindral uses
// ($HOME/.config/cindral, or $HOME/.config/cindral/client when only that
// one holds a login), so both programs share one identity.
std::string clientStateDir(const Process& p, const base::cli::FlagSet& fs,
                           const std::string& given);

// positionalArgs adds the common client flags to fs and parses args whose
// positional words may stand before or after the flags: the leading words
// that are non-empty and do not begin with "-", then what the flag parser
// leaves over.
base::Result<Words> positionalArgs(base::cli::FlagSet& fs, ClientAttachFlags* f, const Words& args);

// meshConfig is attachConfig over the flag values, with the dial and QUIC
// limits of p.limits, after checkStateDir.
base::Result<attach::Config> meshConfig(const Process& p, const ClientAttachFlags& f);

// applyLimits copies p.limits' dial and QUIC limits into cfg.
void applyLimits(const Process& p, attach::Config& cfg);

// checkStateDir refuses a state directory whose permissions let group or
// others change it (CheckStatePermissions) and writes its warnings to
// p.err, each as "meldrunctl: warning: <text>".
base::Status checkStateDir(const Process& p, const std::string& state_dir);

// readTokenFile returns the join token held in file ("-": standard input,
// read to its end), white space around it removed. Fails with
// "-token-file: <cause>" when it cannot be read, "-token-file <file> holds
// no token" when nothing is left.
base::Result<std::string> readTokenFile(const Process& p, const std::string& file);

// readLine reads one line from p.in_fd, up to and without its newline,
// one byte at a time so nothing after it is consumed. The input ending
// before a newline fails with "EOF"; ending p.ctx fails with its error.
base::Result<std::string> readLine(const Process& p);

}  // namespace meldrunctl
