// The command tables. Each command is one constant record; dispatch, the
// choice of a signal context and the errors for missing or unknown
// sub-words all derive from these tables. Adding a command is one row
// here plus its handler.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "handlers.h"

namespace meldrunctl {

struct Command {
  std::string_view name;      // the command word
  std::string_view sub = {};  // the sub-word; empty for a command without one
  // Exactly one of the two is set: a local command reads no API token.
  LocalHandler local = nullptr;
  ClientHandler remote = nullptr;
  // Runs until interrupted: SIGINT and SIGTERM end its context instead of
  // the process.
  bool until_interrupted = false;
  // Fewer words than this after the command (and sub-word) fail with usage.
  std::size_t min_args = 0;
  std::string_view usage = {};
  // The flags its handler declares, for completion and the manual: names
  // without dashes, separated by spaces; a name ending in "=" takes a value.
  std::string_view flags = {};
  // The handler also declares the common client flags (-console -ca
  // -state-dir -server-name -name).
  bool client_flags = false;
  // Its positional words are workstation targets (user/daemon/app).
  bool target_args = false;
};

// The common client flags, in the form of Command::flags.
inline constexpr std::string_view kClientFlags = "console= ca= state-dir= server-name= name=";

// A command word with sub-words. With a usage line, a missing or unknown
// sub-word fails with it; without one, with "<name> needs a subcommand: a |
// b" (the sub-words in table order) or "unknown <name> subcommand %q".
struct Group {
  std::string_view name;
  std::string_view usage = {};
};

std::span<const Command> Commands();
std::span<const Group> Groups();

// The rows of one command word, in table order; empty when it is unknown.
std::span<const Command> Find(std::string_view name);

}  // namespace meldrunctl
