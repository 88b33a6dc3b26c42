// Reading the Console's replies to a hello and to requests; debug lines.
#include "attach/control.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "internal.h"

namespace attach {
namespace {

// Feeds hand-built envelopes to the functions that judge console replies, with no connection
// involved. Env pairs a type with raw JSON text, and the tables set each envelope beside the exact
// error expected. Replies to a hello, to ordinary requests and to the list request are tested
// apart, because the three word an error envelope differently. The last test covers the choice of
// dial limit.
proto::Envelope Env(std::string type, std::string payload = "") {
  return proto::Envelope{.Type = std::move(type), .Payload = {std::move(payload)}};
}

TEST(RequestReply, Table) {
  struct Case {
    const char* name;
    proto::Envelope env;
    const char* req;
    const char* want;
    bool fill;
    std::string err;
  } cases[] = {
      {"expected without payload, no record", Env("workstation_color_ok"), "set_workstation_color",
       "workstation_color_ok", false, ""},
      {"expected with any payload, no record", Env("revoke_daemon_ok", "[]"), "revoke_daemon",
       "revoke_daemon_ok", false, ""},
      {"expected, decoded", Env("join_token_ok", R"({"token":"t","daemon":"d"})"),
       "mint_join_token", "join_token_ok", true, ""},
      {"expected without payload, record", Env("join_token_ok"), "mint_join_token", "join_token_ok",
       true, "proto: join_token_ok envelope has no payload"},
      {"refused", Env("error", R"({"code":"not_found","message":"no daemon \"x\""})"),
       "mint_join_token", "join_token_ok", true, "console refused: not_found: no daemon \"x\""},
      {"refused without payload", Env("error"), "revoke_daemon", "revoke_daemon_ok", false,
       "console refused: : "},
      {"another type", Env("join_token_ok", "{}"), "set_workstation_color", "workstation_color_ok",
       false, "unexpected reply join_token_ok to set_workstation_color"},
  };
  for (const Case& c : cases) {
    proto::JoinTokenOK ok;
    FillReply fill;
    if (c.fill) fill = [&](const proto::Envelope& env) { return env.Unmarshal(ok); };
    auto st = checkReply(c.env, c.req, c.want, fill);
    if (c.err.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().message(), c.err) << c.name;
    }
  }
}

TEST(ListReply, Table) {
  auto list = checkListReply(Env(
      "workstation_list",
      R"({"workstations":[{"target":"a/w/shell","daemon":"w","app":"shell","online":true,"state":"active"}]})"));
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Target, "a/w/shell");
  EXPECT_TRUE((*list)[0].Online);

  for (const char* payload : {R"({"workstations":null})", "{}"}) {
    auto none = checkListReply(Env("workstation_list", payload));
    ASSERT_TRUE(none.ok()) << payload;
    EXPECT_TRUE(none->empty()) << payload;
  }
  // Unlike the other requests, a refusal is just another reply type.
  auto refused = checkListReply(Env("error", R"({"code":"c","message":"m"})"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "unexpected reply error to list_workstations");

  auto bad = checkListReply(Env("workstation_list", R"({"workstations":5})"));
  ASSERT_FALSE(bad.ok());
  auto empty = checkListReply(Env("workstation_list"));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "proto: workstation_list envelope has no payload");
}

// Config{} leaves the timeout at a value not above zero, so dialTimeout applies and the test pins
// it at 10 s; 300 ms is above zero and comes back unchanged.
TEST(DialLimit, ZeroMeansTenSeconds) {
  EXPECT_EQ(dialLimit(Config{}), std::chrono::seconds(10));
  EXPECT_EQ(dialLimit(Config{.DialTimeout = std::chrono::milliseconds(300)}),
            std::chrono::milliseconds(300));
}

}  // namespace
}  // namespace attach

namespace attach {
namespace {

// Captures what is written to standard error while fn runs.
template <typename Fn>
std::string CaptureStderr(Fn fn) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  int saved = dup(2);
  dup2(p[1], 2);
  close(p[1]);
  fn();
  dup2(saved, 2);
  close(saved);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  return out;
}

TEST(Debugf, OnlyWhenTheVariableIsSet) {
  const char* old = std::getenv("MELDRUN_DEBUG");
  std::string saved = old ? old : "";
  struct Case {
    const char* value;  // nullptr: unset
    const char* want;
  } cases[] = {
      {nullptr, ""},
      {"", ""},
      {"1", "[meldrunctl] punch from 10.0.0.1:5 after 1.5s\n"},
  };
  for (const Case& c : cases) {
    if (c.value) {
      setenv("MELDRUN_DEBUG", c.value, 1);
    } else {
      unsetenv("MELDRUN_DEBUG");
    }
    EXPECT_EQ(CaptureStderr([] { debugf("punch from {} after {}", "10.0.0.1:5", "1.5s"); }), c.want)
        << (c.value ? c.value : "unset");
  }
  if (old) {
    setenv("MELDRUN_DEBUG", saved.c_str(), 1);
  } else {
    unsetenv("MELDRUN_DEBUG");
  }
}

}  // namespace
}  // namespace attach
