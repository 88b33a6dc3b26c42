// The control session against the testbed's Console (quic-go and
// hashicorp yamux): connect, data streams, and an interrupted hello.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "attach/control.h"
#include "base/json/json.h"
#include "internal.h"
#include "testsupport/process.h"

namespace attach {
namespace {

using namespace std::chrono_literals;

using testsupport::TestbedBin;

// Runs the client end to end against a console started as a child process. Mesh launches the
// testbed's mesh binary on a temporary directory, learns from its first output line where the
// console listens and where the client's files lie, and turns that into a Config. The
// parameterized tests then go through connect, openOn and the one-shot requests, once per
// transport row. They skip when the binary is absent, and each starts its own Mesh, so no console
// state carries over.
struct MeshState {
  std::string control_addr;
  std::string ca_file;
  std::string client_state;
  static constexpr auto JsonFields() {
    using namespace base::json;
    return Fields("MeshState", Field("control_addr", &MeshState::control_addr),
                  Field("ca_file", &MeshState::ca_file),
                  Field("client_state", &MeshState::client_state));
  }
};

// A testbed mesh with one workstation alice/ws1 serving echo, and an
// enrolled client state directory for alice/term.
class Mesh {
 public:
  explicit Mesh(std::vector<std::string> extra)
      : proc_(Args(dir_.path().string(), std::move(extra)),
              {.quiet_stderr = true, .stop_signal = SIGTERM}) {
    // An undecodable line or an empty address is only recorded here, so a test must assert ok()
    // before it uses config().
    ok_ = base::json::Decode(proc_.first_line(), state_).ok() && !state_.control_addr.empty();
  }
  bool ok() const { return ok_; }
  // Waits until the event log holds a line containing text.
  bool WaitEvent(const std::string& text, base::Duration timeout = 20s) const {
    auto until = base::Clock::now() + timeout;
    while (base::Clock::now() < until) {
      // The whole log is read again each round, and a file that does not exist yet reads as empty,
      // so waiting may begin before the first event.
      std::ifstream f(dir_.path() / "events.jsonl");
      std::stringstream ss;
      ss << f.rdbuf();
      if (ss.str().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  Config config() const {
    return Config{.ControlAddr = state_.control_addr,
                  .ServerName = "",
                  .CAFile = state_.ca_file,
                  .StateDir = state_.client_state,
                  .Name = "term"};
  }

 private:
  static std::vector<std::string> Args(const std::string& dir, std::vector<std::string> extra) {
    std::vector<std::string> args = {TestbedBin() + "/mesh", "-ca-dir",       dir + "/ca",
                                     "-client-state",        dir + "/client", "-events",
                                     dir + "/events.jsonl",  "-agent",        "alice/ws1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Must stay ahead of proc_, which is given paths below it; members are destroyed in reverse, so
  // the child goes before its directory.
  testsupport::TempDir dir_{"attach-mesh"};
  testsupport::ChildProcess proc_;
  MeshState state_;
  bool ok_ = false;
};

std::span<const uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One row: mesh flags, the client's QUIC timeout, and the network name that the session's remote
// address must then report.
struct Transport {
  const char* name;
  std::vector<std::string> flags;
  base::Duration quic_timeout;
  const char* network;
};

class ControlOverTransport : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    if (TestbedBin().empty() || !std::filesystem::exists(TestbedBin() + "/mesh")) {
      GTEST_SKIP() << "TESTBED_BIN/mesh not built";
    }
  }
};

TEST_P(ControlOverTransport, ConnectAndConcurrentDataStreams) {
  Mesh mesh(GetParam().flags);
  ASSERT_TRUE(mesh.ok());
  Config cfg = mesh.config();
  cfg.QUICTimeout = GetParam().quic_timeout;
  auto c = connect(base::Context(), cfg, nullptr, {});
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ((*c)->HelloOK().Identity, "alice/term");
  EXPECT_EQ((*c)->Session().RemoteAddr().Network, GetParam().network);

  // Several streams opened at once on the one session, each relayed to the
  // echo app.
  constexpr int kStreams = 8;
  std::vector<std::string> got(kStreams);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStreams; i++) {
    threads.emplace_back([&, i] {
      auto s = (*c)->OpenStream(base::Context(), "alice/ws1/echo");
      if (!s.ok()) {
        got[i] = "open: " + s.error().message();
        return;
      }
      std::string msg = "stream " + std::to_string(i);
      (void)(*s)->SetDeadline(base::Clock::now() + 10s);
      if (!(*s)->WriteAll(Span(msg)).ok()) return;
      std::string back(msg.size(), '\0');
      auto r = (*s)->ReadFull({reinterpret_cast<uint8_t*>(back.data()), back.size()});
      got[i] = r.ok() ? back : "read: " + r.error().message();
      (void)(*s)->Close();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kStreams; i++) EXPECT_EQ(got[i], "stream " + std::to_string(i));

  // The control stream carries requests after the hello.
  auto env = (*c)->Request(proto::kTypeListWorkstations, nullptr, "workstation list");
  ASSERT_TRUE(env.ok()) << env.error().message();
  auto list = checkListReply(*env);
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Target, "alice/ws1/echo");
}

TEST_P(ControlOverTransport, InterruptedHello) {
  std::vector<std::string> flags = GetParam().flags;
  flags.push_back("-hello");
  flags.push_back("silent");
  Mesh mesh(flags);
  ASSERT_TRUE(mesh.ok());
  Config cfg = mesh.config();
  cfg.QUICTimeout = GetParam().quic_timeout;
  base::Context ctx = base::Context::WithCancel(base::Context());
  // Cancelled once the Console has the hello: the reply is what the client
  // waits for then, and only the cancellation can end that wait early.
  std::thread stopper([&] {
    EXPECT_TRUE(mesh.WaitEvent(R"("result":"silent")"));
    ctx.Cancel();
  });
  auto c = connect(ctx, cfg, nullptr, {});
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  stopper.join();
  ASSERT_FALSE(c.ok());
  // The prefix is the one connect adds when ctx has ended by the time recvHelloOK fails, which
  // ties the cancellation to the wait for the reply.
  EXPECT_EQ(c.error().message(), "hello reply: context canceled");
  EXPECT_TRUE(c.error().Is(base::ErrorKind::kCanceled));
}

// Each call makes its own session, so the color read back by ListWorkstations proves that the
// change outlived the session that made it. The last call checks that a refusal keeps the
// console's code and message.
TEST_P(ControlOverTransport, RequestsOnFreshSessions) {
  Mesh mesh(GetParam().flags);
  ASSERT_TRUE(mesh.ok());
  Config cfg = mesh.config();
  cfg.QUICTimeout = GetParam().quic_timeout;
  auto tok = MintJoinToken(base::Context(), cfg, "box", 90min);
  ASSERT_TRUE(tok.ok()) << tok.error().message();
  EXPECT_EQ(tok->Daemon, "alice-box");
  EXPECT_TRUE(SetWorkstationColor(base::Context(), cfg, "ws1", "#abcdef").ok());
  auto list = ListWorkstations(base::Context(), cfg);
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Color, "#abcdef");
  auto refused = RevokeDaemon(base::Context(), cfg, "nosuch");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "console refused: not_found: no daemon \"nosuch\"");
}

INSTANTIATE_TEST_SUITE_P(Transports, ControlOverTransport,
                         ::testing::Values(Transport{"QUIC", {}, base::Duration(0), "udp"},
                                           Transport{"TCP", {"-drop-udp"}, 300ms, "tcp"}),
                         [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
}  // namespace attach
