#include "run.h"

#include <algorithm>
#include <cstdlib>

#include "base/quote.h"
#include "base/termtext.h"
#include "commands.h"
#include "constants.h"

namespace meldrunctl {

using base::Errorf;
using base::Quote;

std::string ProcessGetenv(std::string_view key) {
  const char* v = std::getenv(std::string(key).c_str());
  return v ? std::string(v) : std::string();
}

std::string envOr(const Getenv& getenv, std::string_view key, std::string_view def) {
  std::string v = getenv(key);
  return v.empty() ? std::string(def) : v;
}

base::Result<client::Client> newClient(const Getenv& getenv) {
  std::string base = envOr(getenv, "QUORVEL_CONSOLE", kDefaultConsoleAPI);
  std::string_view source = "QUORVEL_TOKEN";
  std::string token = getenv(source);
  if (token.empty()) token = getenv(source = "CONSOLE_TOKEN");
  if (token.empty()) return Errorf("no token: set QUORVEL_TOKEN (or CONSOLE_TOKEN)");
  // The token becomes a header line: a line break in it would add headers
  // of its own. The token itself is a secret and is not shown.
  if (base::HasControl(token)) {
    return Errorf(base::ErrorKind::kInvalid, "invalid token in {}: it contains control characters",
                  source);
  }
  return client::New(std::move(base), std::move(token));
}

bool UsesSignalContext(const Words& args) {
  if (args.empty()) return false;
  auto rows = Find(args[0]);
  return std::any_of(rows.begin(), rows.end(),
                     [](const Command& c) { return c.until_interrupted; });
}

namespace {

bool IsHelpWord(const std::string& w) {
  return w == "-h" || w == "help" || w == "--help";
}

Words After(const Words& args, size_t n) {
  return n < args.size() ? Words(args.begin() + static_cast<std::ptrdiff_t>(n), args.end())
                         : Words();
}

const Group* FindGroup(std::string_view name) {
  auto groups = Groups();
  auto it =
      std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.name == name; });
  return it == groups.end() ? nullptr : &*it;
}

std::string SubChoices(std::span<const Command> rows) {
  std::string s;
  for (const Command& c : rows) {
    if (!s.empty()) s += " | ";
    s += c.sub;
  }
  return s;
}

// Picks the row for the words, or the error for a missing or unknown
// sub-word. *consumed gets the number of words the choice took.
base::Result<const Command*> Choose(std::span<const Command> rows, const Words& args,
                                    size_t* consumed) {
  if (rows.front().sub.empty()) {
    *consumed = 1;
    return &rows.front();
  }
  const Group* g = FindGroup(rows.front().name);
  const std::string& name = args[0];
  if (args.size() < 2) {
    if (g && !g->usage.empty()) return Errorf("{}", g->usage);
    return Errorf("{} needs a subcommand: {}", name, SubChoices(rows));
  }
  auto it =
      std::find_if(rows.begin(), rows.end(), [&](const Command& c) { return c.sub == args[1]; });
  if (it == rows.end()) {
    if (g && !g->usage.empty()) return Errorf("{}", g->usage);
    return Errorf("unknown {} subcommand {}", name, Quote(args[1]));
  }
  *consumed = 2;
  return &*it;
}

}  // namespace

base::Status run(const Words& args, Process& p) {
  if (args.empty() || IsHelpWord(args[0])) {
    p.out << HelpText();
    return base::Ok();
  }
  if (args[0] == "--version" || args[0] == "-version") return cmdVersion(p, {});
  auto rows = Find(args[0]);
  // Every command but the local ones needs the token first, unknown words
  // included: without a token that is the error to fix.
  std::optional<client::Client> c;
  if (rows.empty() || rows.front().remote) {
    auto made = newClient(p.getenv);
    if (!made.ok()) return made.error();
    c.emplace(std::move(*made));
    // A command that runs until interrupted can be interrupted while it
    // waits for the Console too; the others' context never ends.
    c->SetContext(p.ctx);
  }
  if (rows.empty()) return Errorf("unknown command {} (see meldrunctl help)", Quote(args[0]));

  size_t consumed = 0;
  auto row = Choose(rows, args, &consumed);
  if (!row.ok()) return row.error();
  const Command& cmd = **row;
  const Words rest = After(args, consumed);
  if (rest.size() < cmd.min_args) return Errorf("{}", cmd.usage);
  base::Status st = cmd.local ? cmd.local(p, rest) : cmd.remote(p, *c, rest);
  // -h on a command's flags has printed its usage: asked for, not a failure.
  if (!st.ok() && st.error().kind() == base::ErrorKind::kHelpRequested) return base::Ok();
  return st;
}

}  // namespace meldrunctl
