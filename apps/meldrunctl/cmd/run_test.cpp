#include "run.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "constants.h"

namespace meldrunctl {
namespace {

struct Env {
  std::map<std::string, std::string> vars;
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
  std::ostringstream out, err;
  Io io{out, err};
  base::Status st = run(args, io, env.Fn());
  return {out.str(), err.str(), st.ok() ? "" : st.error().message()};
}

const Env kNoToken{};
const Env kToken{{{"QUORVEL_TOKEN", "t0k"}}};

TEST(Run, HelpWords) {
  for (const Words& args : {Words{}, Words{"-h"}, Words{"help"}, Words{"--help"}, Words{"help", "x"}}) {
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

TEST(Run, DispatchErrors) {
  const ErrCase cases[] = {
      {"-help is no help word, no token", {"-help"}, &kNoToken,
       "no token: set QUORVEL_TOKEN (or CONSOLE_TOKEN)"},
      {"-help with token", {"-help"}, &kToken, "unknown command \"-help\" (see meldrunctl help)"},
      {"unknown word without token", {"bogus"}, &kNoToken,
       "no token: set QUORVEL_TOKEN (or CONSOLE_TOKEN)"},
      {"case-sensitive", {"Status"}, &kToken, "unknown command \"Status\" (see meldrunctl help)"},
      {"quoted escapes", {"a\tb"}, &kToken, "unknown command \"a\\tb\" (see meldrunctl help)"},
      {"client alone", {"client"}, &kNoToken, "usage: meldrunctl client login|enroll <args>"},
      {"client other", {"client", "logout"}, &kNoToken,
       "usage: meldrunctl client login|enroll <args>"},
      {"token alone", {"token"}, &kToken, "usage: meldrunctl token new -user <u> -daemon <d> [-ttl 1h]"},
      {"token other", {"token", "old"}, &kToken,
       "usage: meldrunctl token new -user <u> -daemon <d> [-ttl 1h]"},
      {"daemon alone", {"daemon"}, &kToken, "usage: meldrunctl daemon rm <user/daemon>"},
      {"daemon other", {"daemon", "add"}, &kToken, "usage: meldrunctl daemon rm <user/daemon>"},
      {"user alone", {"user"}, &kToken, "user needs a subcommand: add | list | email | rm"},
      {"user other", {"user", "del"}, &kToken, "unknown user subcommand \"del\""},
      {"proxy-port alone", {"proxy-port"}, &kToken, "proxy-port needs a subcommand: add | rm"},
      {"proxy-port list", {"proxy-port", "list"}, &kToken, "unknown proxy-port subcommand \"list\""},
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
      {"grouped command needs token first", {"user"}, &kNoToken,
       "no token: set QUORVEL_TOKEN (or CONSOLE_TOKEN)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Dispatch(c.args, *c.env);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.out, "");
  }
}

TEST(NewClient, Environment) {
  Env e{{{"QUORVEL_CONSOLE", "http://h:1///"}, {"QUORVEL_TOKEN", ""}, {"CONSOLE_TOKEN", "ct"}}};
  auto c = newClient(e.Fn());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->base(), "http://h:1");
  EXPECT_EQ(c->token(), "ct");

  Env e2{{{"QUORVEL_CONSOLE", ""}, {"QUORVEL_TOKEN", "qt"}, {"CONSOLE_TOKEN", "ct"}}};
  auto c2 = newClient(e2.Fn());
  ASSERT_TRUE(c2.ok());
  EXPECT_EQ(c2->base(), "http://127.0.0.1:8080");
  EXPECT_EQ(c2->token(), "qt");
}

TEST(EnvOr, EmptyCountsAsUnset) {
  Env e{{{"A", ""}, {"B", "b"}}};
  EXPECT_EQ(envOr(e.Fn(), "A", "d"), "d");
  EXPECT_EQ(envOr(e.Fn(), "B", "d"), "b");
  EXPECT_EQ(envOr(e.Fn(), "C", "d"), "d");
}

}  // namespace
}  // namespace meldrunctl
