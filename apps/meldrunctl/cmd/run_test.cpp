/*
 * Drives the command dispatcher in process and checks the command table against itself and against
 * the help text. Most dispatch tests go through one helper, which builds a Process over string
 * streams and a map of variables, calls run, and hands back both outputs and the error text. Other
 * tests read Commands() and Groups() directly, because run and its helpers rely on properties of
 * those rows that no type enforces. The last tests call newClient and envOr without the
 * dispatcher.
 */
#include "run.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "commands.h"
#include "constants.h"

namespace meldrunctl {
namespace {

struct Env {
  std::map<std::string, std::string> vars;
  // The function captures this, not a copy of the map, so the Env must outlive every Getenv made
  // from it. A missing key gives an empty string, as the Getenv contract asks.
  Getenv Fn() const {
    return [this](std::string_view k) {
      auto it = vars.find(std::string(k));
      return it == vars.end() ? std::string() : it->second;
    };
  }
};

struct Outcome {
  std::string out, err, error;  // error empty: success
};

Outcome Dispatch(const Words& args, const Env& env) {
  std::istringstream in;
  std::ostringstream out, err;
  // Process holds references to these local streams, so they have to be declared first and live
  // until run returns. The input is empty: a handler that reads it meets end of file at once.
  Process p{
      .in = in, .out = out, .err = err, .getenv = env.Fn(), .ctx = base::Context::Background()};
  base::Status st = run(args, p);
  return {out.str(), err.str(), st.ok() ? "" : st.error().message()};
}

const Env kNoToken{};
// The outer braces are the Env, the next pair the map's list, the innermost one key and value.
const Env kToken{{{"QUORVEL_TOKEN", "t0k"}}};

// No token is set on purpose. The two dashed forms are answered before the table lookup, while the
// plain word goes through its row, so success here also shows that the row is local.
TEST(Run, VersionWords) {
  for (const Words& args : {Words{"version"}, Words{"--version"}, Words{"-version"}}) {
    Outcome o = Dispatch(args, kNoToken);
    EXPECT_EQ(o.out, "meldrunctl " + std::string(kVersion) + "\n");
    EXPECT_EQ(o.err + o.error, "");
  }
}

// The flag names of a usage block: "  -NAME ..." lines.
std::set<std::string> UsageFlags(const std::string& usage) {
  std::set<std::string> names;
  std::istringstream lines(usage);
  std::string line;
  while (std::getline(lines, line)) {
    // rfind with position 0 is a prefix test. It drops the heading and the more deeply indented
    // description lines.
    if (line.rfind("  -", 0) != 0) continue;
    // For "  -ttl duration" the blank is found at 6, so 6 - 3 = 3 characters from position 3 give
    // "ttl". With no blank the count becomes huge and substr stops at the end of the line.
    names.insert(line.substr(3, line.find_first_of(" \t", 3) - 3));
  }
  return names;
}

std::set<std::string> TableFlags(const Command& c) {
  std::string all(c.flags);
  // The leading blank keeps the last flag of the row apart from the first client flag.
  if (c.client_flags) all += " " + std::string(kClientFlags);
  std::set<std::string> names;
  std::istringstream words(all);
  // A trailing '=' is table notation and not part of the name: "ttl=" becomes "ttl", which is the
  // form UsageFlags yields.
  for (std::string w; words >> w;) names.insert(w.back() == '=' ? w.substr(0, w.size() - 1) : w);
  return names;
}

// -h on a command with flags prints its usage (standard error) and is no
// failure; the flags it lists are the ones the table gives completion and
// the manual.
TEST(Run, CommandHelpMatchesTheTable) {
  // A token is needed even for help on a remote command, since run builds the client before the
  // handler sees its flags.
  Env env = kToken;
  env.vars["QUORVEL_CONSOLE"] = "http://127.0.0.1:1";
  env.vars["HOME"] = "/nonexistent-home";
  for (const Command& c : Commands()) {
    if (c.flags.empty() && !c.client_flags) continue;
    SCOPED_TRACE(std::string(c.name) + " " + std::string(c.sub));
    Words args{std::string(c.name)};
    if (!c.sub.empty()) args.push_back(std::string(c.sub));
    // Required words stand before the flags.
    for (size_t i = 0; i < c.min_args; i++) args.push_back("x");
    // run counts -h among the remaining words. With min_args at 2, a bare -h would leave one word,
    // and run would return the usage error before the handler saw the flag.
    args.push_back("-h");
    Outcome o = Dispatch(args, env);
    // The handler reports kHelpRequested, which run turns into success; without that step this
    // would hold an error.
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind("Usage of ", 0), 0u) << o.err;
    EXPECT_EQ(UsageFlags(o.err), TableFlags(c)) << o.err;
  }
}

// Help is answered before any token check, and words after it are ignored, as the last case shows.
TEST(Run, HelpWords) {
  for (const Words& args :
       {Words{}, Words{"-h"}, Words{"help"}, Words{"--help"}, Words{"help", "x"}}) {
    Outcome o = Dispatch(args, kNoToken);
    EXPECT_EQ(o.out, HelpText());
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.error, "");
  }
}

TEST(Run, HelpTextShape) {
  std::string_view h = HelpText();
  EXPECT_TRUE(h.starts_with("meldrunctl \u2014 manage Quorvel from the Console\n\n"));
  EXPECT_TRUE(h.ends_with("  QUORVEL_TOKEN     API token (falls back to CONSOLE_TOKEN)\n"));
  // The expected text is built from the constants, so changing one without the help text fails
  // here.
  EXPECT_NE(h.find(std::string("(-console-url ") + std::string(kDefaultConsoleURL) +
                   " [-name term] [-state-dir DIR])\n"),
            std::string_view::npos);
  EXPECT_NE(h.find(std::string("-token ") + std::string(kJoinTokenPrefix) + "\u2026 -name term"),
            std::string_view::npos);
}

TEST(Run, Version) {
  Outcome o = Dispatch({"version"}, kNoToken);
  EXPECT_EQ(o.out, "meldrunctl " + std::string(kVersion) + "\n");
  EXPECT_EQ(o.error, "");
}

struct ErrCase {
  const char* name;
  Words args;
  const Env* env;
  std::string error;
};

// The cases pin the order of checks in run: token, unknown word, sub-word, then argument count. A
// local group such as client gets as far as its sub-word error without a token; a remote one such
// as user does not. A group with a usage line of its own answers with that line for both a missing
// and an unknown sub-word, others with a generated message. An empty sub-word still counts as
// given, so it is reported as unknown, not missing.
TEST(Run, DispatchErrors) {
  const ErrCase cases[] = {
      {"-help is no help word, no token",
       {"-help"},
       &kNoToken,
       "no token: set QUORVEL_TOKEN (or CONSOLE_TOKEN)"},
      {"-help with token", {"-help"}, &kToken, "unknown command \"-help\" (see meldrunctl help)"},
      {"unknown word without token",
       {"bogus"},
       &kNoToken,
       "no token: set QUORVEL_TOKEN (or CONSOLE_TOKEN)"},
      {"case-sensitive", {"Status"}, &kToken, "unknown command \"Status\" (see meldrunctl help)"},
      {"quoted escapes", {"a\tb"}, &kToken, "unknown command \"a\\tb\" (see meldrunctl help)"},
      {"client alone", {"client"}, &kNoToken, "usage: meldrunctl client login|enroll <args>"},
      {"client other",
       {"client", "logout"},
       &kNoToken,
       "usage: meldrunctl client login|enroll <args>"},
      {"token alone",
       {"token"},
       &kToken,
       "usage: meldrunctl token new -user <u> -daemon <d> [-ttl 1h]"},
      {"token other",
       {"token", "old"},
       &kToken,
       "usage: meldrunctl token new -user <u> -daemon <d> [-ttl 1h]"},
      {"daemon alone", {"daemon"}, &kToken, "usage: meldrunctl daemon rm <user/daemon>"},
      {"daemon other", {"daemon", "add"}, &kToken, "usage: meldrunctl daemon rm <user/daemon>"},
      {"user alone", {"user"}, &kToken, "user needs a subcommand: add | list | email | rm"},
      {"user other", {"user", "del"}, &kToken, "unknown user subcommand \"del\""},
      {"proxy-port alone", {"proxy-port"}, &kToken, "proxy-port needs a subcommand: add | rm"},
      {"proxy-port list",
       {"proxy-port", "list"},
       &kToken,
       "unknown proxy-port subcommand \"list\""},
      {"gateway alone", {"gateway"}, &kToken, "gateway needs a subcommand: add | rm | list"},
      {"gateway other", {"gateway", "ls"}, &kToken, "unknown gateway subcommand \"ls\""},
      {"export alone", {"export"}, &kToken, "export needs a subcommand: add | rm | list"},
      {"export other", {"export", ""}, &kToken, "unknown export subcommand \"\""},
      {"share alone", {"share"}, &kToken, "share needs a subcommand: add | rm | list"},
      {"share other", {"share", "x"}, &kToken, "unknown share subcommand \"x\""},
      {"expose alone", {"expose"}, &kToken, "expose needs a subcommand: add | rm | list"},
      {"expose other", {"expose", "x"}, &kToken, "unknown expose subcommand \"x\""},
      {"takedown alone", {"takedown"}, &kToken, "takedown needs a subcommand: add | rm | list"},
      {"takedown other", {"takedown", "x"}, &kToken, "unknown takedown subcommand \"x\""},
      {"workstation alone",
       {"workstation"},
       &kNoToken,
       "workstation needs a subcommand: color | token | rm"},
      {"workstation other",
       {"workstation", "list"},
       &kNoToken,
       "unknown workstation subcommand \"list\""},
      {"update alone",
       {"update"},
       &kToken,
       "update needs a subcommand: status | set | on | off | pin | auto | apply"},
      {"update set without version",
       {"update", "set"},
       &kToken,
       "usage: meldrunctl update set <version|->  (\"-\" stops the rollout)"},
      {"update pin without version",
       {"update", "pin", "a/b"},
       &kToken,
       "usage: meldrunctl update pin <user/daemon> <version|->"},
      {"grouped command needs token first",
       {"user"},
       &kNoToken,
       "no token: set QUORVEL_TOKEN (or CONSOLE_TOKEN)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Dispatch(c.args, *c.env);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.out, "");
  }
}

// The command column of the help text: "  name sub|sub ..." up to the first
// run of two spaces. A second word that is a placeholder or a flag is no
// sub-word.
std::set<std::pair<std::string, std::string>> HelpCommands() {
  std::set<std::pair<std::string, std::string>> got;
  std::istringstream lines{std::string(HelpText())};
  std::string line;
  bool in_commands = false;
  while (std::getline(lines, line)) {
    if (line == "commands:") {
      in_commands = true;
      continue;
    }
    if (!in_commands) continue;
    if (line.empty()) break;
    // Command lines are indented by exactly two blanks; a third blank marks a continuation.
    if (line.rfind("  ", 0) != 0 || line[2] == ' ') continue;  // a continuation line
    // The search starts after the indent so that it cannot match it. In "  gateway add|rm|list
    // text" the gap is at 21, and 21 - 2 = 19 characters give "gateway add|rm|list".
    std::string column = line.substr(2, line.find("  ", 2) - 2);
    std::istringstream words(column);
    std::string name, second;
    words >> name >> second;
    if (second.empty() || second[0] == '<' || second[0] == '[' || second[0] == '-') {
      got.insert({name, ""});
      continue;
    }
    size_t start = 0;
    // For "add|rm|list" the bars at 3 and 6 yield "add" and "rm", leaving start at 7. The insert
    // after the loop adds "list", and also handles a word without a bar.
    for (size_t bar; (bar = second.find('|', start)) != std::string::npos; start = bar + 1) {
      got.insert({name, second.substr(start, bar - start)});
    }
    got.insert({name, second.substr(start)});
  }
  return got;
}

// Comparing sets catches a command missing on either side, but not a difference in order.
TEST(Commands, TableAndHelpNameTheSameCommands) {
  std::set<std::pair<std::string, std::string>> table;
  for (const Command& c : Commands()) table.insert({std::string(c.name), std::string(c.sub)});
  EXPECT_EQ(table, HelpCommands());
}

TEST(Commands, RowsAreWellFormed) {
  std::set<std::string_view> seen;
  std::string_view prev;
  for (const Command& c : Commands()) {
    SCOPED_TRACE(std::string(c.name) + " " + std::string(c.sub));
    // Comparing the two null tests is an exclusive or. run calls local if it is set and remote
    // otherwise, so a row with neither would call a null handler.
    EXPECT_NE(c.local == nullptr, c.remote == nullptr) << "exactly one handler";
    EXPECT_EQ(c.min_args == 0, c.usage.empty()) << "a required word needs its usage line";
    // Choose works on one contiguous span of rows. If a name came back after another, as in A, B,
    // A, the second insert of A would fail.
    if (c.name != prev) {
      EXPECT_TRUE(seen.insert(c.name).second) << "rows of one command stay together";
      prev = c.name;
    }
    auto rows = Find(c.name);
    // Choose looks only at the first row to decide whether a sub-word is expected.
    EXPECT_EQ(rows.front().sub.empty(), c.sub.empty())
        << "a command has sub-words in every row or none";
    // run decides from the first row whether to build the client, then dereferences it for the
    // chosen row. A remote row behind a local first row would find no client there.
    EXPECT_EQ(rows.front().local == nullptr, c.local == nullptr)
        << "a group needs the token in every row or none";
  }
  for (const Group& g : Groups()) {
    auto rows = Find(g.name);
    EXPECT_FALSE(rows.empty()) << g.name;
    // EXPECT_FALSE carries on after a failure, and front() on an empty span is undefined.
    if (!rows.empty()) {
      EXPECT_FALSE(rows.front().sub.empty()) << g.name;
    }
  }
}

TEST(Commands, SignalContextFollowsTheTable) {
  for (const char* w : {"attach", "client", "workstation", "workstations", "port-forward"}) {
    EXPECT_TRUE(UsesSignalContext({w})) << w;
  }
  for (const Words& args :
       {Words{}, Words{"status"}, Words{"view"}, Words{"user", "add"}, Words{"bogus"}}) {
    EXPECT_FALSE(UsesSignalContext(args)) << (args.empty() ? "" : args[0]);
  }
  // Only the first word is looked up, so an unknown sub-word does not change the answer.
  EXPECT_TRUE(UsesSignalContext({"client", "logout"}));
}

TEST(NewClient, Environment) {
  // A token variable that is set but empty falls through to the second one, and trailing slashes
  // on the base are dropped.
  Env e{{{"QUORVEL_CONSOLE", "http://h:1///"}, {"QUORVEL_TOKEN", ""}, {"CONSOLE_TOKEN", "ct"}}};
  auto c = newClient(e.Fn());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->base(), "http://h:1");
  EXPECT_EQ(c->token(), "ct");

  // With both tokens set the first wins, and an empty console variable selects the default.
  Env e2{{{"QUORVEL_CONSOLE", ""}, {"QUORVEL_TOKEN", "qt"}, {"CONSOLE_TOKEN", "ct"}}};
  auto c2 = newClient(e2.Fn());
  ASSERT_TRUE(c2.ok());
  EXPECT_EQ(c2->base(), "http://127.0.0.1:8080");
  EXPECT_EQ(c2->token(), "qt");
}

TEST(NewClient, RefusesTokensWithControlCharacters) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::string error;  // empty: accepted
  };
  // The NUL case passes its length, as a plain literal would end at the NUL. The bytes C2 85 are
  // UTF-8 for the control character U+0085, while C3 A9 is a printable letter and must be
  // accepted. The fallback case checks that the message names the variable actually used.
  const Case cases[] = {
      {"header injection",
       {{"QUORVEL_TOKEN", "abc\r\nX-Injected: 1"}},
       "invalid token in QUORVEL_TOKEN: it contains control characters"},
      {"fallback variable",
       {{"CONSOLE_TOKEN", "abc\n"}},
       "invalid token in CONSOLE_TOKEN: it contains control characters"},
      {"tab",
       {{"QUORVEL_TOKEN", "a\tb"}},
       "invalid token in QUORVEL_TOKEN: it contains control characters"},
      {"NUL",
       {{"QUORVEL_TOKEN", std::string("a\0b", 3)}},
       "invalid token in QUORVEL_TOKEN: it contains control characters"},
      {"C1 control",
       {{"QUORVEL_TOKEN", "a\xc2\x85"}},
       "invalid token in QUORVEL_TOKEN: it contains control characters"},
      {"DEL",
       {{"QUORVEL_TOKEN", "a\x7f"}},
       "invalid token in QUORVEL_TOKEN: it contains control characters"},
      {"printable token with blanks and letters", {{"QUORVEL_TOKEN", "qv_a.b-c d\xc3\xa9"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env e{c.vars};
    auto got = newClient(e.Fn());
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok());
    } else {
      // ASSERT leaves the whole test, so error() is not read from a successful result.
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// A is set but empty and C is absent; both must give the default.
TEST(EnvOr, EmptyCountsAsUnset) {
  Env e{{{"A", ""}, {"B", "b"}}};
  EXPECT_EQ(envOr(e.Fn(), "A", "d"), "d");
  EXPECT_EQ(envOr(e.Fn(), "B", "d"), "b");
  EXPECT_EQ(envOr(e.Fn(), "C", "d"), "d");
}

}  // namespace
}  // namespace meldrunctl
