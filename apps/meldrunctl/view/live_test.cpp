#include "view/live.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "tick.h"
#include "view/render.h"
#include "view/signals.h"

namespace view {
namespace {

using namespace std::chrono_literals;
using Got = base::Result<client::Topology>;

const char kEnter[] = "\x1b[?1049h\x1b[?25l";
const char kLeave[] = "\x1b[?25h\x1b[?1049l";
const char kFooter[] = "\n\x1b[2m(ctrl-c to quit)\x1b[0m\n";

// A topology whose drawing does not depend on the clock.
client::Topology Snapshot(const std::string& version) {
  client::Topology t;
  t.Version = version;
  t.GeneratedAt.unix = 0;
  return t;
}

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (pipe(fds) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~Pipe() {
    close(r);
    close(w);
  }
  void Signal() const { ASSERT_EQ(write(w, "x", 1), 1); }
};

// Fetches that answer from a script, one entry per draw; the pipe is
// written once the script runs out, so the view ends after exactly that
// many draws.
struct Script {
  std::vector<Got> answers;
  const Pipe& stop;
  size_t calls = 0;
  Got operator()() {
    const size_t i = calls++;
    if (i + 1 >= answers.size()) stop.Signal();
    return i < answers.size() ? answers[i] : answers.back();
  }
};

std::string Screen(const std::string& body) {
  return "\x1b[H\x1b[2J" + body + kFooter;
}

TEST(LiveTest, DrawsEveryTickAndRecoversFromErrors) {
  Pipe stop;
  Script script{.answers = {Snapshot("1.0"), base::Errorf("console at http://x: connection refused"),
                            Snapshot("1.1")},
                .stop = stop,
                .calls = 0};
  std::ostringstream out;
  base::Status st = Live(
      out, [&] { return script(); }, {.interval = 1ms, .color = false, .stop_fd = stop.r});
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(script.calls, 3u);
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(out.str(), std::string(kEnter) + Screen(RenderAt(Snapshot("1.0"), false, now)) +
                           Screen("error: console at http://x: connection refused\n") +
                           Screen(RenderAt(Snapshot("1.1"), false, now)) + kLeave);
}

TEST(LiveTest, StopDuringADrawLetsItFinish) {
  for (bool color : {false, true}) {
    Pipe stop;
    Script script{.answers = {Snapshot("1.0")}, .stop = stop, .calls = 0};
    std::ostringstream out;
    base::Status st = Live(
        out, [&] { return script(); }, {.interval = 1h, .color = color, .stop_fd = stop.r});
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(script.calls, 1u);
    // The screen control and the footer are written with colour off too;
    // only the drawing changes.
    EXPECT_EQ(out.str(),
              kEnter + Screen(RenderAt(Snapshot("1.0"), color, std::chrono::system_clock::now())) +
                  kLeave);
  }
}

TEST(LiveTest, ErrorTextIsMadeSafe) {
  const std::string frame =
      Frame(base::Errorf("console: 500 Internal Server Error: \x1b[2Jboom\x1b]0;t\x07"), true,
            std::chrono::system_clock::now());
  EXPECT_EQ(frame, Screen("error: console: 500 Internal Server Error: ?[2Jboom?]0;t?\n"));
}

// A stream that fails once it has taken `room` bytes, as a closed terminal
// does.
class FailingBuf : public std::streambuf {
 public:
  explicit FailingBuf(size_t room) : room_(room) {}
  std::string taken;

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (taken.size() >= room_) return traits_type::eof();
    taken += traits_type::to_char_type(c);
    return c;
  }

 private:
  size_t room_;
};

TEST(LiveTest, ClosedOutputEndsTheView) {
  Pipe stop;  // never written
  int calls = 0;
  FailingBuf buf(sizeof kEnter + 10);
  std::ostream out(&buf);
  base::Status st = Live(
      out,
      [&] {
        calls++;
        return Got(Snapshot("1.0"));
      },
      {.interval = 1ms, .color = false, .stop_fd = stop.r});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "write /dev/stdout: failed");
  EXPECT_EQ(calls, 1);
}

TEST(LiveTest, NextTick) {
  using internal::NextTick;
  using T = internal::SteadyClock::time_point;
  const T due = T(100s);
  struct Case {
    const char* name;
    base::Duration interval;
    T now;
    T want;
  };
  const Case cases[] = {
      {.name = "quick draw", .interval = 1s, .now = due + 300ms, .want = due + 1s},
      {.name = "draw of exactly one interval", .interval = 1s, .now = due + 1s, .want = due + 1s},
      // Ticks at +1 s and +2 s came during the draw: the one at +2 s is
      // still pending, the one at +1 s is dropped.
      {.name = "draw of 2.5 intervals", .interval = 1s, .now = due + 2500ms, .want = due + 2s},
      {.name = "longest interval", .interval = base::Duration::max(), .now = due, .want = T::max()},
      {.name = "interval past the clock's end",
       .interval = T::max() - due,
       .now = due,
       .want = T::max()},
  };
  for (const Case& c : cases) EXPECT_EQ(NextTick(due, c.interval, c.now), c.want) << c.name;
}

TEST(SignalQueueTest, SignalsArriveAsBytes) {
  auto q = SignalQueue::Install();
  ASSERT_TRUE(q.ok()) << q.error().message();
  // Only one at a time: a second would steal the first one's signals.
  auto second = SignalQueue::Install();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "signal queue already installed");

  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    ASSERT_EQ(raise(sig), 0);
    unsigned char b = 0;
    ASSERT_EQ(read(q->fd(), &b, 1), 1);
    EXPECT_EQ(b, sig);
  }
  // A write to a closed pipe is a failed write, not the end of the process.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  EXPECT_EQ(write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);

  // Moving keeps one owner; the old handlers come back with the last one.
  {
    SignalQueue moved(std::move(*q));
    ASSERT_EQ(raise(SIGHUP), 0);
    unsigned char b = 0;
    ASSERT_EQ(read(moved.fd(), &b, 1), 1);
  }
  struct sigaction now {};
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  auto again = SignalQueue::Install();
  EXPECT_TRUE(again.ok());
}

}  // namespace
}  // namespace view
