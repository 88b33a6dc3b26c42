/*
 * Checks the naming of control sessions, then drives RunOn end to end against a fake session in
 * memory, with real TCP connections on the loopback address as the clients. A Harness runs RunOn
 * on a second thread while the test plays the Console: it reads the hello line, sends a reply, and
 * learns the listening port from the text RunOn prints. That order is fixed, since nothing is
 * printed before the hello is accepted. The two threads meet in the captured log and output, each
 * behind a mutex, and in the final status, which is read only after the thread is joined.
 */
#include "forward/forward.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <regex>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "mesh/testing/fake_session.h"
#include "run_on.h"

namespace forward {
namespace {

// Each byte must give two digits, leading zero included: {0, 0, 1} ends the name in 000001.
TEST(SessionName, HostAndRandomDigits) {
  const struct {
    const char* name;
    std::string host;
    std::array<uint8_t, 3> random;
    std::string want;
  } cases[] = {
      {.name = "short host",
       .host = "buildbox",
       .random = {0x4f, 0x09, 0xc2},
       .want = "ctl-buildbox-4f09c2"},
      {.name = "no host", .host = "", .random = {0, 0, 1}, .want = "ctl-unknown-000001"},
      {.name = "exactly 16 bytes",
       .host = "abcdefghijklmnop",
       .random = {0xff, 0xff, 0xff},
       .want = "ctl-abcdefghijklmnop-ffffff"},
      {.name = "longer host cut to 16 bytes",
       .host = "very-long-host-name.example.com",
       .random = {0xab, 0xcd, 0xef},
       .want = "ctl-very-long-host-n-abcdef"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sessionNameFor(c.host, c.random), c.want) << c.name;
  }
}

TEST(SessionName, ThisMachine) {
  const std::string a = sessionName(), b = sessionName();
  // The host part is 1 to 16 bytes, never empty, because a host name that cannot be read becomes
  // "unknown".
  EXPECT_TRUE(std::regex_match(a, std::regex("ctl-.{1,16}-[0-9a-f]{6}"))) << a;
  // Three random bytes: two names alike once in 16 million.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace forward

// ---- Run on an in-memory session ----

namespace forward {
namespace {

using std::chrono::milliseconds;
// Upper bound for the polling and condition waits below; a passing run returns as soon as its
// condition holds.
constexpr auto kWait = std::chrono::seconds(20);

using mesh::testing::Console;
using mesh::testing::FakeSession;
using mesh::testing::Pipe;

// LineBuf is a stream buffer that keeps what is written and wakes waiters.
class LineBuf : public std::streambuf {
 public:
  // Does not consume the line, so a later call returns the same one. On timeout find gives npos
  // and the result is whatever has been written so far, possibly nothing.
  std::string WaitLine() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, kWait, [&] { return s_.find('\n') != std::string::npos; });
    return s_.substr(0, s_.find('\n'));
  }
  std::string Text() {
    std::lock_guard<std::mutex> l(mu_);
    return s_;
  }

 protected:
  // The buffer sets up no put area, so single characters arrive here; passing them to xsputn keeps
  // the locking and the wake-up in one place.
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      char ch = static_cast<char>(c);
      xsputn(&ch, 1);
    }
    return c;
  }
  std::streamsize xsputn(const char* p, std::streamsize n) override {
    std::lock_guard<std::mutex> l(mu_);
    s_.append(p, static_cast<size_t>(n));
    cv_.notify_all();
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string s_;
};

// Harness runs RunOn over a FakeSession on a thread of its own.
class Harness {
 public:
  // Passing a dial function is also what turns Reconnect on. That test, like session_, must be
  // taken before the lambda moves dial and the session away.
  explicit Harness(base::LogLevel level = base::LogLevel::kInfo, internal::DialFunc dial = nullptr)
      : ctx_(base::Context::WithCancel(base::Context::Background())),
        log_(
            [this](std::string_view l) {
              std::lock_guard<std::mutex> lock(mu_);
              logs_.emplace_back(l);
            },
            level),
        out_(&buf_) {
    auto [client, console] = Pipe();
    console_ = std::make_unique<Console>(std::move(console));
    auto s = std::make_unique<FakeSession>(std::move(client));
    session_ = s.get();
    cfg_.Token = "api-token";
    cfg_.Target = "dev/web/app";
    // Port 0 lets the system choose a free port; Port() reads the real one back.
    cfg_.Listen = "127.0.0.1:0";
    cfg_.Reconnect = dial != nullptr;
    t_ = std::thread([this, s = std::move(s), dial = std::move(dial)]() mutable {
      result_ = internal::RunOn(ctx_, cfg_, log_, out_, std::move(s), std::move(dial));
      done_ = true;
    });
  }
  // Cancelling and closing the console unblock RunOn wherever it waits, so a test that stops early
  // at an ASSERT still gets its thread joined before the members go away. The thread is no longer
  // joinable when Wait() has run.
  ~Harness() {
    ctx_.Cancel();
    console_->Close();
    if (t_.joinable()) t_.join();
  }
  // Call at most once: joining a second time throws. The join is also what makes the plain result_
  // field readable here.
  base::Status Wait() {
    t_.join();
    return result_;
  }
  std::vector<std::string> Logs() {
    std::lock_guard<std::mutex> lock(mu_);
    return logs_;
  }
  // Scans the whole log on each pass, so a record written before the call counts too.
  bool WaitLog(const std::string& part) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const std::string& l : Logs()) {
        if (l.find(part) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(milliseconds(2));
    }
    return false;
  }
  // The bound port from the Forwarding line.
  int Port() {
    std::smatch m;
    std::string line = buf_.WaitLine();
    // 0 marks a missing or different line; a bound port is never 0.
    if (!std::regex_search(line, m,
                           std::regex("^Forwarding 127\\.0\\.0\\.1:(\\d+)/tcp -> dev/web/app"))) {
      return 0;
    }
    return std::stoi(m[1]);
  }

  base::Context ctx_;
  Config cfg_;
  std::mutex mu_;
  std::vector<std::string> logs_;
  base::Logger log_;
  LineBuf buf_;
  std::ostream out_;
  std::unique_ptr<Console> console_;
  // Not owned: RunOn holds the session, so use this only while RunOn is still running.
  FakeSession* session_;
  base::Status result_;
  std::atomic<bool> done_{false};
  // Declared last and started in the constructor's body, when everything the thread uses exists.
  std::thread t_;
};

int Dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  // Longer than the 10 s an accepted connection may wait for a lost session, so that ReadAll sees
  // the close and not this timeout.
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// What the peer sends until it ends ("" when it ends at once).
std::string ReadAll(int fd, size_t want = SIZE_MAX) {
  std::string s;
  char b[4096];
  // want is where reading stops, not a cap: the last read may bring more. The peer's end, an error
  // and the receive timeout all finish the loop alike.
  while (s.size() < want) {
    ssize_t n = read(fd, b, sizeof b);
    if (n <= 0) break;
    s.append(b, static_cast<size_t>(n));
  }
  return s;
}

TEST(RunOn, ControlSession) {
  Harness h(base::LogLevel::kDebug);
  std::string hello = h.console_->Line();
  EXPECT_TRUE(std::regex_match(
      hello,
      std::regex(
          R"(\{"v":0,"type":"hello","payload":\{"token":"api-token","daemon":"ctl-.{1,16}-[0-9a-f]{6}",)"
          R"("kind":"ctl","proto_min":0,"proto_max":0\}\})")))
      << hello;
  h.console_->Send(
      R"({"v":0,"type":"hello_ok","payload":{"daemon_id":"d1","heartbeat_seconds":1}})");
  EXPECT_NE(h.Port(), 0);
  // The client's heartbeat arrives within an interval or so.
  EXPECT_EQ(h.console_->LineOfType("heartbeat"), R"({"v":0,"type":"heartbeat","payload":{}})");
  // A heartbeat from the Console is answered at once.
  h.console_->Send(R"({"v":0,"type":"heartbeat","payload":{}})");
  EXPECT_EQ(h.console_->LineOfType("heartbeat_ok"), R"({"v":0,"type":"heartbeat_ok"})");
  // Other messages are ignored; all but the known replies with a debug record.
  h.console_->Send(R"({"v":0,"type":"snapshot_ok"})");
  h.console_->Send(R"({"v":0,"type":"heartbeat_ok"})");
  // Sent last, which gives the checks below their force: messages are read in order, so once this
  // one is logged the two before it have been handled.
  h.console_->Send(R"({"v":0,"type":"punch","payload":{"peer":"x"}})");
  EXPECT_TRUE(h.WaitLog("level=DEBUG msg=\"ignoring control message\" type=punch\n"));
  for (const std::string& l : h.Logs()) {
    EXPECT_EQ(l.find("snapshot_ok"), std::string::npos) << l;
    EXPECT_EQ(l.find("type=heartbeat_ok"), std::string::npos) << l;
  }
  // The Console ending the control stream ends the forward.
  h.console_->Close();
  base::Status st = h.Wait();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "control stream: EOF");
}

// With a 1 s interval heartbeats go out at about 1 s and 2 s; at 3 s two are unanswered and three
// intervals were silent, which ends the session. The bound is 2900 ms because the clock here
// starts after the reply was sent, perhaps slightly later than the session's own.
TEST(RunOn, SilentConsoleTimesOutAfterThreeIntervals) {
  Harness h;
  h.console_->Line();
  h.console_->Send(
      R"({"v":0,"type":"hello_ok","payload":{"daemon_id":"d1","heartbeat_seconds":1}})");
  auto start = std::chrono::steady_clock::now();
  base::Status st = h.Wait();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "control stream: i/o timeout");
  EXPECT_TRUE(st.error().Is(base::ErrorKind::kTimeout));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
}

// With reconnection, a Console that does not come back: the redial keeps
// trying, and a connection accepted meanwhile is closed with a warning once
// its wait runs out; an interrupt still ends the run with success.
TEST(RunOn, ReconnectWaitRunsOut) {
  // Declared before the Harness so that it outlives the thread that counts in it.
  std::atomic<int> dials{0};
  Harness h(base::LogLevel::kDebug,
            [&dials](const base::Context&) -> base::Result<mux::SessionPtr> {
              dials++;
              return base::Errorf("dial refused");
            });
  h.console_->Line();
  // HeartbeatInterval takes 0 seconds as a request for its fallback, not as an interval of zero.
  h.console_->Send(
      R"({"v":0,"type":"hello_ok","payload":{"daemon_id":"d1","heartbeat_seconds":0}})");
  const int port = h.Port();
  ASSERT_NE(port, 0);
  h.console_->Close();
  // Waiting for this record ensures that the connection below arrives while there is no session.
  EXPECT_TRUE(h.WaitLog("level=WARN msg=\"control session lost\" err=\"control stream: EOF\"\n"));
  int waiting = Dial(port);
  ASSERT_GE(waiting, 0);
  // Blocks for about 10 s, until the forwarder gives the connection up.
  EXPECT_EQ(ReadAll(waiting), "");
  close(waiting);
  EXPECT_TRUE(h.WaitLog(
      "level=WARN msg=\"open stream failed\" err=\"control session not restored within 10s\"\n"));
  // The first redial comes at once and the next after roughly 250 ms, so the 10 s just spent leave
  // ample room for two.
  EXPECT_GE(dials.load(), 2);
  EXPECT_TRUE(h.WaitLog("msg=\"control session redial failed\" err=\"dial refused\""));
  h.ctx_.Cancel();
  EXPECT_TRUE(h.Wait().ok());
  for (const std::string& l : h.Logs())
    EXPECT_EQ(l.find("session restored"), std::string::npos) << l;
}

TEST(RunOn, AFailedStreamOpenDropsOnlyItsConnection) {
  Harness h;
  h.console_->Line();
  h.console_->Send(
      R"({"v":0,"type":"hello_ok","payload":{"daemon_id":"d1","heartbeat_seconds":0}})");
  const int port = h.Port();
  ASSERT_NE(port, 0);
  int kept = Dial(port);
  ASSERT_GE(kept, 0);
  ASSERT_EQ(write(kept, "one", 3), 3);
  // Getting the bytes back proves that this connection's stream is open before opens start to
  // fail; otherwise its own open might be the one refused.
  EXPECT_EQ(ReadAll(kept, 3), "one");

  h.session_->FailOpens(true);
  int refused = Dial(port);
  ASSERT_GE(refused, 0);
  EXPECT_EQ(ReadAll(refused), "");
  close(refused);
  EXPECT_TRUE(h.WaitLog("level=WARN msg=\"open stream failed\" err=\"mux: stream refused\"\n"));

  h.session_->FailOpens(false);
  // The older connection keeps its stream, and the connection after it shows that the listener
  // survived the refusal.
  ASSERT_EQ(write(kept, "two", 3), 3);
  EXPECT_EQ(ReadAll(kept, 3), "two");
  int later = Dial(port);
  ASSERT_EQ(write(later, "three", 5), 5);
  EXPECT_EQ(ReadAll(later, 5), "three");

  // The end of the context: success, and every connection closed.
  h.ctx_.Cancel();
  EXPECT_TRUE(h.Wait().ok());
  EXPECT_EQ(ReadAll(kept), "");
  EXPECT_EQ(ReadAll(later), "");
  close(kept);
  close(later);
}

TEST(RunOn, HelloReplies) {
  const struct {
    const char* reply;
    // A prefix of the error, since the JSON decoder's own wording follows "hello reply: " in the
    // malformed case. A hello_ok without a payload does not decode, so it is reported as an
    // unexpected reply.
    const char* want;
  } cases[] = {
      {R"({"v":0,"type":"error","payload":{"code":"unauthenticated","message":"invalid API token"}})",
       "console rejected session: unauthenticated: invalid API token"},
      {R"({"v":0,"type":"hello_ok"})", "unexpected reply hello_ok to hello"},
      {R"({"v":0,"type":"heartbeat_ok"})", "unexpected reply heartbeat_ok to hello"},
      {R"(}{ not json)", "hello reply: "},
      {"", "hello reply: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Harness h;
    h.console_->Line();
    if (*c.reply) {
      h.console_->Send(c.reply);
    } else {
      h.console_->Close();
    }
    base::Status st = h.Wait();
    ASSERT_FALSE(st.ok());
    // rfind with position 0 tries only the start of the string, which makes it a prefix test.
    EXPECT_EQ(st.error().message().rfind(c.want, 0), 0u) << st.error().message();
    EXPECT_EQ(h.buf_.Text(), "");
  }
}

TEST(RunOn, InterruptDuringTheHello) {
  Harness h;
  // Having the hello in hand means the stream is open, so the cancel strikes the wait for the
  // reply. Unlike an interrupt once forwarding runs, this one is an error.
  h.console_->Line();
  h.ctx_.Cancel();
  base::Status st = h.Wait();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "hello reply: context canceled");
}

}  // namespace
}  // namespace forward
