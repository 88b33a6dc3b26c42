#include "mesh/control_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "addr_watch.h"
#include "internal.h"
#include "mesh/testing/fake_session.h"

namespace mesh {
namespace {

TEST(AddrWatch, HostOfTheLocalAddress) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"10.0.0.2:4433", "10.0.0.2"},
      {"[fe80::1%eth0]:4433", "fe80::1"},
      {"[::1]:1", "::1"},
      {"0.0.0.0:0", "0.0.0.0"},
      {"", ""},
      {"pipe", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AddrOfHostPort(c.in), c.want) << c.in;
}

// A watch on an address that is never removed starts and stops without
// calling back (where the platform has one).
TEST(AddrWatch, StopsWithoutCallingBack) {
  std::atomic<int> calls{0};
  auto w = AddrWatch::Start("192.0.2.77", [&] { calls++; });
  w.reset();
  EXPECT_EQ(calls.load(), 0);
}

using testing::Console;
using testing::FakeSession;
using testing::Pipe;

proto::Envelope Env(std::string type, std::string payload = "") {
  return proto::Envelope{.Type = std::move(type), .Payload = {std::move(payload)}};
}

TEST(HelloReply, Table) {
  struct Case {
    const char* name;
    proto::Envelope env;
    std::string err;  // empty: accepted
  } cases[] = {
      {"hello_ok",
       Env("hello_ok", R"({"identity":"alice/term","daemon_id":"d1","heartbeat_seconds":7})"), ""},
      {"hello_ok with empty object", Env("hello_ok", "{}"), ""},
      {"error with code and message",
       Env("error", R"({"code":"revoked","message":"client alice/term was revoked"})"),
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
    auto got = CheckHelloReply(c.env);
    if (c.err.empty()) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.err) << c.name;
    }
  }
  auto ok = CheckHelloReply(Env(
      "hello_ok",
      R"({"identity":"alice/term","daemon_id":"d1","heartbeat_seconds":7,"cert_pem":"C","ca_pem":"A"})"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Identity, "alice/term");
  EXPECT_EQ(ok->DaemonID, "d1");
  EXPECT_EQ(ok->HeartbeatSeconds, 7);
  EXPECT_EQ(ok->CertPEM, "C");
  EXPECT_EQ(ok->CAPEM, "A");
}

TEST(HeartbeatInterval, DefaultAndClamp) {
  using std::chrono::seconds;
  EXPECT_EQ(HeartbeatInterval(0), seconds(15));
  EXPECT_EQ(HeartbeatInterval(-3), seconds(15));
  EXPECT_EQ(HeartbeatInterval(0, std::chrono::milliseconds(40)), std::chrono::milliseconds(40));
  EXPECT_EQ(HeartbeatInterval(1), seconds(1));
  EXPECT_EQ(HeartbeatInterval(5), seconds(5));
  EXPECT_EQ(HeartbeatInterval(INT64_MAX), seconds(365 * 24 * 3600));
  // From about 3.07e9 seconds on, three intervals in nanoseconds would no
  // longer fit the clock: every such value is a year.
  EXPECT_EQ(HeartbeatInterval(3'074'457'346), seconds(365 * 24 * 3600));
}

// A control session over the in-memory pipe, the Console side driven by
// the test.
struct Opened {
  std::unique_ptr<Console> console;
  std::unique_ptr<ControlSession> cs;
};

Opened OpenWith(const base::Context& ctx, const std::string& hello_ok) {
  auto [client, far] = Pipe();
  Opened o;
  o.console = std::make_unique<Console>(std::move(far));
  auto session = std::make_unique<FakeSession>(std::move(client));
  std::thread console([&] {
    o.console->Line();
    o.console->Send(hello_ok);
  });
  proto::Hello hello;
  hello.Daemon = "t";
  hello.Kind = "client";
  auto cs = ControlSession::Hello(ctx, std::move(session), hello, kDialTimeout);
  console.join();
  if (cs.ok()) o.cs = std::move(*cs);
  return o;
}

// heartbeat_seconds as large as the field goes: the interval is clamped,
// the reader's deadline stays in range, and the session works (a heartbeat
// from the Console is answered, other messages reach the callback).
TEST(ControlSession, HugeHeartbeatSecondsStillWorks) {
  for (int64_t secs : {int64_t{INT64_MAX}, int64_t{3'074'457'346}, int64_t{1}}) {
    SCOPED_TRACE(secs);
    Opened o =
        OpenWith(base::Context::Background(),
                 R"({"v":0,"type":"hello_ok","payload":{"daemon_id":"d1","heartbeat_seconds":)" +
                     std::to_string(secs) + "}}");
    ASSERT_NE(o.cs, nullptr);
    EXPECT_EQ(o.cs->HelloOK().HeartbeatSeconds, secs);
    base::Guarded<std::vector<std::string>> got;
    ASSERT_TRUE(o.cs->Start(HeartbeatInterval(o.cs->HelloOK().HeartbeatSeconds),
                            [&](const proto::Envelope& env) {
                              got.Update([&](auto& v) { v.push_back(env.Type); });
                            })
                    .ok());
    o.console->Send(R"({"v":0,"type":"heartbeat","payload":{}})");
    EXPECT_EQ(o.console->LineOfType("heartbeat_ok"), R"({"v":0,"type":"heartbeat_ok"})");
    o.console->Send(R"({"v":0,"type":"punch","payload":{"peer":"x"}})");
    EXPECT_TRUE(got.WaitFor(testing::kWait, [](const auto& v) { return v.size() == 1; }));
    EXPECT_EQ(got.With([](auto& v) { return v; }), std::vector<std::string>{"punch"});
    EXPECT_FALSE(o.cs->Err().has_value());
    // The Console ending the stream is the session's first error.
    o.console->Close();
    o.cs->Ended().Wait();
    ASSERT_TRUE(o.cs->Err().has_value());
    EXPECT_EQ(o.cs->Err()->message(), "control stream: EOF");
  }
}

// Requests before Start: the reply, and the read error wrapped by what was
// asked for.
TEST(ControlSession, Request) {
  Opened o = OpenWith(base::Context::Background(),
                      R"({"v":0,"type":"hello_ok","payload":{"daemon_id":"d1"}})");
  ASSERT_NE(o.cs, nullptr);
  std::thread console([&] {
    o.console->Line();
    o.console->Send(R"({"v":0,"type":"workstation_list","payload":{"workstations":[]}})");
    o.console->Line();
    o.console->Close();
  });
  auto env = o.cs->Request("list_workstations", nullptr, "workstation list");
  ASSERT_TRUE(env.ok()) << env.error().message();
  EXPECT_EQ(env->Type, "workstation_list");
  auto failed = o.cs->Request("list_workstations", nullptr, "workstation list");
  console.join();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "workstation list: EOF");
}

// Stop ends Ended() with no error; the end of the opening context ends it
// too, and the reader's failure under it is still recorded.
TEST(ControlSession, StopAndContextEnd) {
  {
    Opened o = OpenWith(base::Context::Background(),
                        R"({"v":0,"type":"hello_ok","payload":{"daemon_id":"d1"}})");
    ASSERT_NE(o.cs, nullptr);
    ASSERT_TRUE(o.cs->Start(HeartbeatInterval(0), nullptr).ok());
    o.cs->Stop();
    EXPECT_TRUE(o.cs->Ended().Done());
    EXPECT_FALSE(o.cs->Err().has_value());
    o.cs->Close();
    o.cs->Close();  // idempotent
  }
  {
    base::Context ctx = base::Context::WithCancel(base::Context::Background());
    Opened o = OpenWith(ctx, R"({"v":0,"type":"hello_ok","payload":{"daemon_id":"d1"}})");
    ASSERT_NE(o.cs, nullptr);
    ASSERT_TRUE(o.cs->Start(HeartbeatInterval(0), nullptr).ok());
    ctx.Cancel();
    o.cs->Ended().Wait();
    // The watch closed the session under the reader.
    o.cs->Close();
    ASSERT_TRUE(o.cs->Err().has_value());
    EXPECT_EQ(o.cs->Err()->message().rfind("control stream: ", 0), 0u) << o.cs->Err()->message();
  }
}

}  // namespace
}  // namespace mesh

namespace mesh {
namespace {

// Liveness is judged by the heartbeats the Console leaves unanswered: a
// session whose heartbeats are answered lives on past three intervals of
// nothing else; once they go unanswered it ends with the reader's timeout.
TEST(ControlSession, UnansweredHeartbeatsEndIt) {
  Opened o = OpenWith(base::Context::Background(),
                      R"({"v":0,"type":"hello_ok","payload":{"daemon_id":"d1"}})");
  ASSERT_NE(o.cs, nullptr);
  ASSERT_TRUE(o.cs->Start(std::chrono::milliseconds(20), nullptr).ok());
  // Twenty answered heartbeats: far more than three intervals.
  for (int i = 0; i < 20; i++) {
    ASSERT_EQ(o.console->LineOfType("heartbeat"), R"({"v":0,"type":"heartbeat","payload":{}})")
        << i;
    o.console->Send(R"({"v":0,"type":"heartbeat_ok"})");
  }
  EXPECT_FALSE(o.cs->Err().has_value());
  // Now none is answered.
  o.cs->Ended().Wait();
  ASSERT_TRUE(o.cs->Err().has_value());
  EXPECT_EQ(o.cs->Err()->message(), "control stream: i/o timeout");
  EXPECT_TRUE(o.cs->Err()->Is(base::ErrorKind::kTimeout));
}

}  // namespace
}  // namespace mesh
