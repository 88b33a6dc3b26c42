// AutoDialer: QUIC first, TLS/TCP with yamux alongside after a head start.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "mux/auto.h"
#include "mux/quic.h"
#include "mux/tcp.h"
#include "quic_testpeer.h"

namespace mux {
namespace {

using namespace std::chrono_literals;
using base::Context;
using testing::PeerProcess;

std::span<const uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The session carries an echo stream (both testbed peers speak "echo").
void ExpectEcho(Session& s) {
  auto st = s.OpenStream(Context());
  ASSERT_TRUE(st.ok()) << st.error().message();
  ASSERT_TRUE((*st)->WriteAll(Span("echo\nauto")).ok());
  uint8_t buf[8];
  ASSERT_TRUE((*st)->ReadFull(std::span<uint8_t>(buf, 4)).ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "auto");
  (void)(*st)->Close();
}

TEST(AutoDialer, QUICWhenItAnswers) {
  if (!testing::HaveTestbed("quicpeer")) GTEST_SKIP() << "TESTBED_BIN/quicpeer not built";
  PeerProcess peer("quicpeer", {});
  auto cfg = tlsutil::ClientConfig(peer.ca(), "127.0.0.1");
  ASSERT_TRUE(cfg.ok());
  auto s = AutoDialer{*cfg}.Dial(Context(), peer.addr());
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ((*s)->RemoteAddr().Network, "udp");
  ExpectEcho(**s);
}

// A UDP socket bound to a port and never read: datagrams to it vanish
// without an answer, as on a network that drops UDP.
struct SilentUDP {
  int fd = -1;
  explicit SilentUDP(const std::string& port) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~SilentUDP() {
    if (fd >= 0) close(fd);
  }
};

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(AutoDialer, EverySessionIsQUICWhenUDPWorks) {
  if (!testing::HaveTestbed("quicpeer") || !testing::HaveTestbed("muxpeer"))
    GTEST_SKIP() << "TESTBED_BIN/quicpeer or muxpeer not built";
  // QUIC and TLS/TCP on one port, as the Console's listener has them. The
  // UDP port the system gave quicpeer may be in use on TCP by another
  // program of the machine: then another pair.
  std::unique_ptr<PeerProcess> quic_peer, tcp_peer;
  for (int i = 0; i < 10 && !tcp_peer; i++) {
    quic_peer = std::make_unique<PeerProcess>("quicpeer", std::vector<std::string>{});
    tcp_peer = std::make_unique<PeerProcess>(
        "muxpeer", std::vector<std::string>{"-listen", "127.0.0.1:" + quic_peer->port()});
    if (tcp_peer->port() != quic_peer->port()) tcp_peer.reset();
  }
  ASSERT_NE(tcp_peer, nullptr) << "no port free on both UDP and TCP";
  PeerProcess& quic = *quic_peer;
  PeerProcess& tcp = *tcp_peer;
  testsupport::TempDir dir("auto-both");
  const std::string ca = dir.File("both.pem");
  std::ofstream(ca) << Slurp(quic.ca()) << Slurp(tcp.ca());
  auto cfg = tlsutil::ClientConfig(ca, "127.0.0.1");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  // Several at once too, as on a loaded machine.
  std::vector<std::thread> dials;
  std::atomic<int> quic_sessions{0};
  for (int i = 0; i < 8; i++) {
    dials.emplace_back([&] {
      for (int j = 0; j < 4; j++) {
        auto s = AutoDialer{*cfg}.Dial(Context::WithTimeout(Context(), 30s), quic.addr());
        ASSERT_TRUE(s.ok()) << s.error().message();
        EXPECT_EQ((*s)->RemoteAddr().Network, "udp");
        if ((*s)->RemoteAddr().Network == "udp") quic_sessions++;
        ExpectEcho(**s);
      }
    });
  }
  for (auto& t : dials) t.join();
  EXPECT_EQ(quic_sessions, 32);
}

TEST(AutoDialer, TCPWithoutWaitingForQUICWhenUDPIsDropped) {
  if (!testing::HaveTestbed("muxpeer")) GTEST_SKIP() << "TESTBED_BIN/muxpeer not built";
  PeerProcess peer("muxpeer", {});
  SilentUDP udp(peer.port());
  ASSERT_GE(udp.fd, 0) << "UDP port taken";
  auto cfg = tlsutil::ClientConfig(peer.ca(), "127.0.0.1");
  ASSERT_TRUE(cfg.ok());
  // QUIC would get an hour: only a TCP attempt alongside it ends the dial.
  auto s = AutoDialer{.TLS = *cfg, .QUICTimeout = 1h}.Dial(Context(), peer.addr());
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ((*s)->RemoteAddr().Network, "tcp");
  ExpectEcho(**s);
}

TEST(AutoDialer, ICMPUnreachableEndsQUICAtOnce) {
  if (!testing::HaveTestbed("muxpeer")) GTEST_SKIP() << "TESTBED_BIN/muxpeer not built";
  // muxpeer listens on TCP only: the closed UDP port answers with ICMP.
  PeerProcess peer("muxpeer", {});
  auto cfg = tlsutil::ClientConfig(peer.ca(), "127.0.0.1");
  ASSERT_TRUE(cfg.ok());
  // QUIC alone, with all the time in the world: the ICMP answer ends it.
  auto q = QUICDialer{*cfg}.Dial(Context(), peer.addr());
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().message(),
            "mux: quic dial " + peer.addr() + ": quic: port unreachable (icmp)");
  EXPECT_TRUE(q.error().Is(base::ErrorKind::kRefused));
  // And the auto dialer goes on with TCP.
  auto s = AutoDialer{.TLS = *cfg, .QUICTimeout = 1h}.Dial(Context(), peer.addr());
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ((*s)->RemoteAddr().Network, "tcp");
  ExpectEcho(**s);
}

TEST(AutoDialer, DefaultBudgetIsFiveSeconds) {
  // Nothing on TCP, silence on UDP: QUIC runs out its budget.
  auto ln = TCPListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  const std::string addr = (*ln)->LocalAddr().String;
  const std::string port = addr.substr(addr.rfind(':') + 1);
  SilentUDP udp(port);
  ASSERT_GE(udp.fd, 0) << "UDP port taken";
  (void)(*ln)->Close();
  tlsutil::Config cfg;
  cfg.ServerName = "127.0.0.1";
  for (base::Duration budget : {base::Duration(0s), base::Duration(-1s)}) {
    auto s = AutoDialer{.TLS = cfg, .QUICTimeout = budget}.Dial(
        Context::WithTimeout(Context(), 60s), addr);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(
        s.error().message().rfind("mux: dial " + addr + ": quic: no answer within 5s; tcp: ", 0),
        0u)
        << s.error().message();
  }
  // A caller that allows less than 5 s gets its own context's error.
  auto n =
      AutoDialer{.TLS = cfg, .QUICTimeout = -1s}.Dial(Context::WithTimeout(Context(), 500ms), addr);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "context deadline exceeded");
}

TEST(AutoDialer, CallersEndedContextMeansNoTCPAttempt) {
  // A TCP listener that would accept the fallback, if there were one, and
  // silence on UDP.
  auto ln = TCPListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  const std::string addr = (*ln)->LocalAddr().String;
  SilentUDP udp(addr.substr(addr.rfind(':') + 1));
  ASSERT_GE(udp.fd, 0) << "UDP port taken";
  tlsutil::Config cfg;
  cfg.ServerName = "127.0.0.1";
  // The context ends within QUIC's head start.
  static_assert(kTCPHeadStart > 200ms);
  Context ctx = Context::WithTimeout(Context(), 200ms);
  auto s = AutoDialer{.TLS = cfg, .QUICTimeout = 5s}.Dial(ctx, addr);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "context deadline exceeded");  // unwrapped
  EXPECT_TRUE(s.error().Is(base::ErrorKind::kDeadlineExceeded));
  auto conn = (*ln)->Accept(Context::WithTimeout(Context(), 200ms));
  EXPECT_FALSE(conn.ok());  // nobody connected

  Context canceled = Context::WithCancel(Context());
  canceled.Cancel();
  auto c = AutoDialer{.TLS = cfg}.Dial(canceled, addr);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "context canceled");
}

TEST(AutoDialer, BothFail) {
  tlsutil::Config cfg;
  cfg.ServerName = "127.0.0.1";
  // Port 9 (discard) is closed on loopback for TCP and UDP alike: each
  // attempt is named once, with its cause.
  auto s = AutoDialer{.TLS = cfg, .QUICTimeout = 5s}.Dial(Context::WithTimeout(Context(), 30s),
                                                          "127.0.0.1:9");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(
      s.error().message(),
      "mux: dial 127.0.0.1:9: quic: port unreachable (icmp); tcp: connect: Connection refused")
      << s.error().message();
  EXPECT_TRUE(s.error().Is(base::ErrorKind::kRefused));  // the TCP error is the wrapped one

  auto none = AutoDialer{}.Dial(Context(), "127.0.0.1:9");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(),
            "mux: dial 127.0.0.1:9: quic: QUICDialer requires a TLS config; tcp: TCPDialer "
            "requires a TLS config");
}

}  // namespace
}  // namespace mux
