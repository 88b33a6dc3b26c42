// AutoDialer: QUIC first, TLS/TCP with yamux when QUIC gets no answer.
#include <gtest/gtest.h>

#include "mux/auto.h"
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

TEST(AutoDialer, FallsBackToTCPWithinTheQUICBudget) {
  if (!testing::HaveTestbed("muxpeer")) GTEST_SKIP() << "TESTBED_BIN/muxpeer not built";
  // muxpeer listens on TCP only: nothing answers on UDP at that port.
  PeerProcess peer("muxpeer", {});
  auto cfg = tlsutil::ClientConfig(peer.ca(), "127.0.0.1");
  ASSERT_TRUE(cfg.ok());
  auto t0 = base::Clock::now();
  auto s = AutoDialer{.TLS = *cfg, .QUICTimeout = 300ms}.Dial(Context::WithTimeout(Context(), 10s),
                                                              peer.addr());
  auto took = base::Clock::now() - t0;
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ((*s)->RemoteAddr().Network, "tcp");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  ExpectEcho(**s);
}

TEST(AutoDialer, DefaultBudgetIsFiveSeconds) {
  if (!testing::HaveTestbed("muxpeer")) GTEST_SKIP() << "TESTBED_BIN/muxpeer not built";
  PeerProcess peer("muxpeer", {});
  auto cfg = tlsutil::ClientConfig(peer.ca(), "127.0.0.1");
  ASSERT_TRUE(cfg.ok());
  auto t0 = base::Clock::now();
  auto s = AutoDialer{.TLS = *cfg, .QUICTimeout = 0s}.Dial(Context::WithTimeout(Context(), 20s),
                                                           peer.addr());
  auto took = base::Clock::now() - t0;
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ((*s)->RemoteAddr().Network, "tcp");
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 7s);
  // A negative budget is the default too, not "no time for QUIC": a caller
  // that allows less than 5 s gets its own context's error, no TCP session.
  auto n = AutoDialer{.TLS = *cfg, .QUICTimeout = -1s}.Dial(Context::WithTimeout(Context(), 500ms),
                                                            peer.addr());
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "context deadline exceeded");
}

TEST(AutoDialer, CallersEndedContextMeansNoTCPAttempt) {
  // A TCP listener that would accept the fallback, if there were one.
  auto ln = TCPListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  tlsutil::Config cfg;
  cfg.ServerName = "127.0.0.1";
  Context ctx = Context::WithTimeout(Context(), 200ms);
  auto s = AutoDialer{.TLS = cfg, .QUICTimeout = 5s}.Dial(ctx, (*ln)->LocalAddr().String);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "context deadline exceeded");  // unwrapped
  EXPECT_TRUE(s.error().Is(base::ErrorKind::kDeadlineExceeded));
  auto conn = (*ln)->Accept(Context::WithTimeout(Context(), 200ms));
  EXPECT_FALSE(conn.ok());  // nobody connected

  Context canceled = Context::WithCancel(Context());
  canceled.Cancel();
  auto c = AutoDialer{.TLS = cfg}.Dial(canceled, (*ln)->LocalAddr().String);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "context canceled");
}

TEST(AutoDialer, BothFail) {
  tlsutil::Config cfg;
  cfg.ServerName = "127.0.0.1";
  // Port 9 (discard) is closed on loopback for TCP and silent for UDP.
  auto s = AutoDialer{.TLS = cfg, .QUICTimeout = 200ms}.Dial(Context::WithTimeout(Context(), 5s),
                                                             "127.0.0.1:9");
  ASSERT_FALSE(s.ok());
  const std::string want =
      "mux: quic: mux: quic dial 127.0.0.1:9: context deadline exceeded; tcp fallback: mux: dial "
      "127.0.0.1:9: ";
  EXPECT_EQ(s.error().message().rfind(want, 0), 0u) << s.error().message();
  EXPECT_TRUE(s.error().Is(base::ErrorKind::kRefused));  // the TCP error is the wrapped one

  auto none = AutoDialer{}.Dial(Context(), "127.0.0.1:9");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(),
            "mux: quic: mux: QUICDialer requires a TLS config; tcp fallback: mux: TCPDialer "
            "requires a TLS config");
}

}  // namespace
}  // namespace mux
