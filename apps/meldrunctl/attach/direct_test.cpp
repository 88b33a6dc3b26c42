// Direct peers against the testbed's workstation agent (quic-go): the
// punch is acted on only with role "dial" and candidates, one at a time per
// peer, a stored session is final, and a peer is kept only when its
// certificate comes from the Console CA and names exactly the peer key.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "attach/direct.h"
#include "base/json/json.h"
#include "mux/peer.h"
#include "testsupport/process.h"

namespace attach {
namespace {

using namespace std::chrono_literals;
using testsupport::TestbedBin;

struct AgentState {
  std::string key;
  std::string udp_addr;
  static constexpr auto JsonFields() {
    using namespace base::json;
    return Fields("AgentState", Field("key", &AgentState::key),
                  Field("udp_addr", &AgentState::udp_addr));
  }
};

struct BedState {
  std::string ca_file;
  std::string client_state;
  std::vector<AgentState> agents;
  static constexpr auto JsonFields() {
    using namespace base::json;
    return Fields("BedState", Field("ca_file", &BedState::ca_file),
                  Field("client_state", &BedState::client_state),
                  Field("agents", &BedState::agents));
  }
};

// A testbed mesh with the agent alice/ws1 and an enrolled client.
class Bed {
 public:
  explicit Bed(std::vector<std::string> extra)
      : proc_(Args(dir_.path().string(), std::move(extra)),
              {.quiet_stderr = true, .stop_signal = SIGTERM}) {
    ok_ = base::json::Decode(proc_.first_line(), state_).ok() && !state_.agents.empty();
  }
  bool ok() const { return ok_; }
  const std::string& agentAddr() const { return state_.agents[0].udp_addr; }
  Config config() const {
    return Config{.ControlAddr = "", .ServerName = "", .CAFile = state_.ca_file,
                  .StateDir = state_.client_state, .Name = "term"};
  }

 private:
  static std::vector<std::string> Args(const std::string& dir, std::vector<std::string> extra) {
    std::vector<std::string> args = {TestbedBin() + "/mesh", "-ca-dir", dir + "/ca",
                                     "-client-state", dir + "/client", "-agent", "alice/ws1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  testsupport::TempDir dir_{"attach-direct"};
  testsupport::ChildProcess proc_;
  BedState state_;
  bool ok_ = false;
};

// A UDP socket that never answers: a candidate that swallows the probes,
// which the test can see arrive.
class Silent {
 public:
  Silent() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~Silent() { ::close(fd_); }
  const std::string& addr() const { return addr_; }
  // Waits up to timeout for a probe carrying nonce.
  bool WaitProbe(const std::string& nonce, int timeout_ms) {
    auto until = base::Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - base::Clock::now());
      if (left.count() < 0) return false;
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      uint8_t buf[256];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      auto got = mux::DecodeProbe(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
      if (got && *got == nonce) return true;
    }
  }

 private:
  int fd_ = -1;
  std::string addr_;
};

proto::Punch Dial(std::string peer, std::string nonce, std::vector<std::string> cands,
                  std::string role = "dial") {
  proto::Punch p;
  p.Peer = std::move(peer);
  p.Role = std::move(role);
  p.Nonce = std::move(nonce);
  p.Candidates = std::move(cands);
  return p;
}

// Short punches: the window is what a test waits for at most.
PunchTimings Short() {
  PunchTimings t;
  t.Window = 1500ms;
  t.ProbeInterval = 50ms;
  t.DialDelay = 20ms;
  t.Stagger = 20ms;
  t.Attempt = 1s;
  return t;
}

class DirectPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (TestbedBin().empty() || !std::filesystem::exists(TestbedBin() + "/mesh")) {
      GTEST_SKIP() << "TESTBED_BIN/mesh not built";
    }
  }
};

TEST_F(DirectPeer, PunchRulesAgainstTheAgent) {
  Bed bed({});
  ASSERT_TRUE(bed.ok());
  auto tr = mux::NewPeerTransport("");
  ASSERT_TRUE(tr.ok());
  auto dp = newDirectPeer(bed.config(), **tr, Short());
  ASSERT_TRUE(dp.ok()) << dp.error().message();
  directPeer& d = **dp;
  Silent silent;
  base::Context ctx;

  // Ignored: another role, or no candidates. Nothing is even probed.
  d.handlePunch(ctx, Dial("alice/ws1", "n-accept", {silent.addr()}, "accept"));
  d.handlePunch(ctx, Dial("alice/ws1", "n-empty", {}));
  EXPECT_FALSE(silent.WaitProbe("n-accept", 0));
  EXPECT_EQ(d.get("alice/ws1"), nullptr);

  // While a punch for the peer runs (its probes reach the silent
  // candidate), another for the same peer is ignored, even one that would
  // succeed.
  std::thread first([&] { d.handlePunch(ctx, Dial("alice/ws1", "n-first", {silent.addr()})); });
  ASSERT_TRUE(silent.WaitProbe("n-first", 5000));
  d.handlePunch(ctx, Dial("alice/ws1", "n-second", {bed.agentAddr()}));
  EXPECT_EQ(d.get("alice/ws1"), nullptr);
  first.join();
  EXPECT_EQ(d.get("alice/ws1"), nullptr);

  // After the failed one, a new punch may try again: the agent answers and
  // its certificate names alice/ws1.
  d.handlePunch(ctx, Dial("alice/ws1", "n-third", {bed.agentAddr()}));
  mux::Session* s = d.get("alice/ws1");
  ASSERT_NE(s, nullptr);

  // A stored session is final: a later punch, whatever its candidates, is
  // ignored.
  d.handlePunch(ctx, Dial("alice/ws1", "n-fourth", {silent.addr()}));
  EXPECT_EQ(d.get("alice/ws1"), s);
  EXPECT_FALSE(silent.WaitProbe("n-fourth", 0));

  // The agent is alice/ws1: a punch expecting another peer at the same
  // address is never stored.
  d.handlePunch(ctx, Dial("alice/ws2", "n-other", {bed.agentAddr()}));
  EXPECT_EQ(d.get("alice/ws2"), nullptr);
  (void)(*tr)->Close();
}

TEST_F(DirectPeer, UnverifiedAgentIsNeverStored) {
  for (const char* cert : {"wrong-name", "self-signed"}) {
    Bed bed({"-peer-cert", cert});
    ASSERT_TRUE(bed.ok());
    auto tr = mux::NewPeerTransport("");
    ASSERT_TRUE(tr.ok());
    auto dp = newDirectPeer(bed.config(), **tr, Short());
    ASSERT_TRUE(dp.ok());
    (*dp)->handlePunch(base::Context(), Dial("alice/ws1", "n", {bed.agentAddr()}));
    EXPECT_EQ((*dp)->get("alice/ws1"), nullptr) << cert;
    (void)(*tr)->Close();
  }
}

TEST(PunchCandidates, NumericOnlyInOrderAndCapped) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"10.0.0.1:4000", "[2001:db8::1]:5", "[::ffff:10.1.2.3]:65535"},
       {"10.0.0.1:4000", "[2001:db8::1]:5", "[::ffff:10.1.2.3]:65535"}},
      // Names, zones, bad ports and malformed texts are left out.
      {{"localhost:4000", "ws.example:1", "[fe80::1%eth0]:4000", "10.0.0.1:0", "10.0.0.1:65536",
        "10.0.0.1:04000", "10.0.0.1:", "10.0.0.1", "10.0.0:1", "[10.0.0.1]:1", "2001:db8::1:1",
        "[]:1", "", "10.0.0.2:+1", "10.0.0.3:1"},
       {"10.0.0.3:1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(punchCandidates(c.in), c.want);

  std::vector<std::string> many;
  for (int i = 0; i < 20000; i++) many.push_back("192.0.2.1:" + std::to_string(1 + i));
  auto got = punchCandidates(many);
  ASSERT_EQ(got.size(), kMaxPunchCandidates);
  EXPECT_EQ(got.front(), "192.0.2.1:1");
  EXPECT_EQ(got.back(), "192.0.2.1:" + std::to_string(kMaxPunchCandidates));
}

std::string ReadProc(const char* path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What /proc says of this process: threads, memory maps and resident KiB.
struct ProcUsage {
  long threads = 0, maps = 0, rss_kib = 0;
  static ProcUsage Now() {
    ProcUsage u;
    std::string status = ReadProc("/proc/self/status");
    auto field = [&](const char* name) {
      auto at = status.find(name);
      return at == std::string::npos ? -1 : std::atol(status.c_str() + at + std::strlen(name));
    };
    u.threads = field("Threads:");
    u.rss_kib = field("VmRSS:");
    std::string maps = ReadProc("/proc/self/maps");
    u.maps = static_cast<long>(std::count(maps.begin(), maps.end(), '\n'));
    return u;
  }
};

TEST_F(DirectPeer, AFloodOfPunchesStartsBoundedTasks) {
  Bed bed({});
  ASSERT_TRUE(bed.ok());
  auto tr = mux::NewPeerTransport("");
  ASSERT_TRUE(tr.ok());
  PunchTimings t = Short();
  t.Window = 30s;  // the running punches outlast the flood
  auto dp = newDirectPeer(bed.config(), **tr, t);
  ASSERT_TRUE(dp.ok()) << dp.error().message();
  directPeer& d = **dp;
  Silent silent;
  base::Context ctx = base::Context::WithCancel(base::Context());

  const ProcUsage before = ProcUsage::Now();
  ProcUsage most = before;
  for (int i = 0; i < 30000; i++) {
    switch (i % 5) {
      case 0:  // another role
        d.startPunch(ctx, Dial("alice/ws1", "n", {silent.addr()}, "accept"));
        break;
      case 1:  // no candidates
        d.startPunch(ctx, Dial("alice/ws1", "n", {}));
        break;
      case 2:  // names only
        d.startPunch(ctx, Dial("alice/ws1", "n", {"localhost:1", "ws.invalid:2"}));
        break;
      default:  // a peer of its own each time: only the first few run
        d.startPunch(ctx, Dial("alice/p" + std::to_string(i), "n" + std::to_string(i),
                               {silent.addr()}));
    }
    EXPECT_LE(d.punchTasks(), kMaxRunningPunches) << "after punch " << i;
    if (i % 1000 == 999) {
      ProcUsage u = ProcUsage::Now();
      most.threads = std::max(most.threads, u.threads);
      most.maps = std::max(most.maps, u.maps);
      most.rss_kib = std::max(most.rss_kib, u.rss_kib);
    }
  }
  // The running punches probe the silent candidate.
  EXPECT_TRUE(silent.WaitProbe("n3", 5000));
  // Each running punch has its own task, a prober, a race and one dial.
  const long per_punch = 8;
  EXPECT_LE(most.threads - before.threads, static_cast<long>(kMaxRunningPunches) * per_punch);
  // A thread's stack is a map or two, and sanitizer allocators add their own:
  // the bound is loose. A thread for every punch would add 60,000.
  EXPECT_LE(most.maps - before.maps, 1000);
  std::printf("30000 punches: threads %ld -> %ld, maps %ld -> %ld, rss %ld KiB -> %ld KiB\n",
              before.threads, most.threads, before.maps, most.maps, before.rss_kib, most.rss_kib);
  ctx.Cancel();
  d.stopPunches();
  EXPECT_EQ(d.punchTasks(), 0u);
  // Once stopped, punches are dropped.
  d.startPunch(ctx, Dial("alice/late", "late", {silent.addr()}));
  EXPECT_EQ(d.punchTasks(), 0u);
  (void)(*tr)->Close();
}

TEST(NewDirectPeer, NeedsCAAndCertificate) {
  testsupport::TempDir dir("attach-direct-cfg");
  auto tr = mux::NewPeerTransport("127.0.0.1:0");
  ASSERT_TRUE(tr.ok());
  Config cfg{.ControlAddr = "", .ServerName = "", .CAFile = dir.File("missing.pem"),
             .StateDir = (dir.path() / "state").string(), .Name = "term"};
  EXPECT_FALSE(newDirectPeer(cfg, **tr).ok());
  cfg.CAFile = dir.File("garbage.pem", "not a certificate\n");
  EXPECT_FALSE(newDirectPeer(cfg, **tr).ok());
}

}  // namespace
}  // namespace attach
