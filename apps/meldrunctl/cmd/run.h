// The meldrunctl dispatcher.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "client/client.h"
#include "process.h"

namespace meldrunctl {

// The process environment.
std::string ProcessGetenv(std::string_view key);

// envOr returns the variable's value, or def when it is unset or empty.
std::string envOr(const Getenv& getenv, std::string_view key, std::string_view def);

// newClient builds the Console client from QUORVEL_CONSOLE and
// QUORVEL_TOKEN (falling back to CONSOLE_TOKEN).
base::Result<client::Client> newClient(const Getenv& getenv);

// True for the commands that run until interrupted: they take SIGINT and
// SIGTERM through a cancellation context. Every other command keeps the
// default action, so Ctrl-C ends it at once.
bool UsesSignalContext(const Words& args);

// run dispatches the command words (without the program name).
base::Status run(const Words& args, Process& p);

// Main is the program: it runs the command named by argv with these limits
// and returns the exit status.
int Main(int argc, char** argv, const Limits& limits);

}  // namespace meldrunctl
