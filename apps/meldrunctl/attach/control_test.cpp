// Reading the Console's replies to a hello and to requests.
#include <gtest/gtest.h>

#include "attach/control.h"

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

// In the control character row the escape byte and the newline each become "?", while the
// printable "[2J" stays, giving "x?[2J: a?b".
TEST(HelloReply, Table) {
  struct Case {
    const char* name;
    proto::Envelope env;
    std::string err;  // empty: accepted
  } cases[] = {
      {"hello_ok", Env("hello_ok", R"({"identity":"alice/term","daemon_id":"d1","heartbeat_seconds":7})"), ""},
      {"hello_ok with empty object", Env("hello_ok", "{}"), ""},
      {"error with code and message", Env("error", R"({"code":"revoked","message":"client alice/term was revoked"})"),
       "console rejected session: revoked: client alice/term was revoked"},
      {"error without payload", Env("error"), "console rejected session: : "},
      {"error with bad payload", Env("error", "[1]"), "console rejected session: : "},
      {"error with control characters", Env("error", R"({"code":"x\u001b[2J","message":"a\nb"})"),
       "console rejected session: x?[2J: a?b"},
      {"hello_ok without payload", Env("hello_ok"), "unexpected reply hello_ok to hello"},
      {"hello_ok that does not decode", Env("hello_ok", R"({"heartbeat_seconds":"x"})"),
       "unexpected reply hello_ok to hello"},
      {"another type", Env("heartbeat_ok"), "unexpected reply heartbeat_ok to hello"},
  };
  for (const Case& c : cases) {
    auto got = checkHelloReply(c.env);
    if (c.err.empty()) {
      // gtest evaluates the streamed part only when the check fails, so error() is not called on
      // an accepted reply.
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.err) << c.name;
    }
  }
  // The table looks only at acceptance, so one full payload is decoded here to see each field land
  // in its member.
  auto ok = checkHelloReply(Env("hello_ok", R"({"identity":"alice/term","daemon_id":"d1","heartbeat_seconds":7,"cert_pem":"C","ca_pem":"A"})"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Identity, "alice/term");
  EXPECT_EQ(ok->DaemonID, "d1");
  EXPECT_EQ(ok->HeartbeatSeconds, 7);
  EXPECT_EQ(ok->CertPEM, "C");
  EXPECT_EQ(ok->CAPEM, "A");
}

// The first two rows, with a missing payload and with "[]", show that the type alone decides when
// no record is wanted; join_token_ok without a payload fails because a record is.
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
      {"expected, decoded", Env("join_token_ok", R"({"token":"t","daemon":"d"})"), "mint_join_token",
       "join_token_ok", true, ""},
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
    // Left empty for rows without a record, which is what makes checkReply skip decoding.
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
  auto list = checkListReply(Env("workstation_list",
                                 R"({"workstations":[{"target":"a/w/shell","daemon":"w","app":"shell","online":true,"state":"active"}]})"));
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Target, "a/w/shell");
  EXPECT_TRUE((*list)[0].Online);

  // Null and absent both decode to an empty list, so a console without workstations is no error; a
  // missing payload or a wrong type is, as checked below.
  for (const char* payload : {R"({"workstations":null})", "{}"}) {
    auto none = checkListReply(Env("workstation_list", payload));
    ASSERT_TRUE(none.ok()) << payload;
    EXPECT_TRUE(none->empty()) << payload;
  }
  // Unlike the other requests, a refusal is just another reply type.
  auto refused = checkListReply(Env("error", R"({"code":"c","message":"m"})"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "unexpected reply error to list_workstations");

  // Only the failure is checked here, not the decoder's wording.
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
