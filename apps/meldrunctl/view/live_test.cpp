#include "view/live.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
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

// Fetches that answer from a script, one entry per draw; the fetch after
// the last one writes the pipe, so the view ends after exactly that many
// draws (that fetch is abandoned).
// The abandoned fetch runs on after the view has returned: Finished()
// waits until it no longer touches the script (or the pipe).
struct Script {
  std::vector<Got> answers;
  const Pipe& stop;
  size_t calls = 0;
  std::mutex mu{};
  std::condition_variable cv{};
  bool finished = false;
  Got operator()() {
    const size_t i = calls++;
    if (i < answers.size()) return answers[i];
    Got last = answers.back();
    stop.Signal();
    // Notified under the lock: once the test sees finished, the script
    // may go away.
    std::lock_guard<std::mutex> l(mu);
    finished = true;
    cv.notify_all();
    return last;
  }
  void Finished() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return finished; });
  }
};

std::string Screen(const std::string& body) {
  return "\x1b[H\x1b[2J" + body + kFooter;
}

TEST(LiveTest, DrawsEveryTickAndRecoversFromErrors) {
  Pipe stop;
  Script script{
      .answers = {Snapshot("1.0"), base::Errorf("console at http://x: connection refused"),
                  Snapshot("1.1")},
      .stop = stop,
      .calls = 0};
  std::ostringstream out;
  base::Status st =
      Live(out, [&] { return script(); }, {.interval = 1ms, .color = false, .stop_fd = stop.r});
  ASSERT_TRUE(st.ok()) << st.error().message();
  script.Finished();
  EXPECT_EQ(script.calls, 4u);
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(out.str(), std::string(kEnter) + Screen(RenderAt(Snapshot("1.0"), false, now)) +
                           Screen("error: console at http://x: connection refused\n") +
                           Screen(RenderAt(Snapshot("1.1"), false, now)) + kLeave);
}

// A fetch that hangs until released; shared with its thread, which the view
// may leave behind.
struct Hang {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false, ended = false;
};

TEST(LiveTest, StopDuringAHungFetchEndsTheViewAtOnce) {
  for (bool color : {false, true}) {
    Pipe stop;
    auto hang = std::make_shared<Hang>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    const int stop_w = stop.w;
    std::ostringstream out;
    base::Status st = Live(out,
                           [hang, calls, stop_w]() -> Got {
                             if ((*calls)++ == 0) return Snapshot("1.0");
                             // The second fetch hangs; the user stops the view meanwhile.
                             EXPECT_EQ(write(stop_w, "x", 1), 1);
                             std::unique_lock<std::mutex> l(hang->mu);
                             hang->cv.wait(l, [&] { return hang->released; });
                             hang->ended = true;
                             hang->cv.notify_all();
                             return Snapshot("never drawn");
                           },
                           {.interval = 1ms, .color = color, .stop_fd = stop.r});
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(*calls, 2);
    // The screen control and the footer are written with colour off too;
    // only the drawing changes.
    EXPECT_EQ(out.str(),
              kEnter + Screen(RenderAt(Snapshot("1.0"), color, std::chrono::system_clock::now())) +
                  kLeave);
    // The abandoned fetch ends on its own once it returns.
    std::unique_lock<std::mutex> l(hang->mu);
    hang->released = true;
    hang->cv.notify_all();
    hang->cv.wait(l, [&] { return hang->ended; });
  }
}

TEST(LiveTest, ResizeDrawsTheLastFrameAgainAtTheNewSize) {
  Pipe stop, resize;
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto asked = std::make_shared<std::atomic<int>>(0);
  const int resize_w = resize.w, stop_w = stop.w;
  const client::Topology t = Snapshot("1.0");
  std::ostringstream out;
  base::Status st =
      Live(out,
           [=]() -> Got {
             (*calls)++;
             return t;
           },
           {.interval = 1h, .color = false, .stop_fd = stop.r, .resize_fd = resize.r, .size = [=] {
              // The first drawing is 80 columns wide and the terminal is then
              // resized to 10; after drawing that, the user stops the view.
              const bool first = (*asked)++ == 0;
              EXPECT_EQ(write(first ? resize_w : stop_w, "x", 1), 1);
              return ScreenSize{.rows = 0, .cols = first ? 80 : 10};
            }});
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(*calls, 1);  // redrawn from the last answer, not fetched again
  const std::string frame = Frame(t, false, std::chrono::system_clock::now());
  EXPECT_NE(Fit(frame, {.rows = 0, .cols = 10}, false), frame);
  EXPECT_EQ(out.str(), kEnter + Fit(frame, {.rows = 0, .cols = 80}, false) +
                           Fit(frame, {.rows = 0, .cols = 10}, false) + kLeave);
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
  base::Status st = Live(out,
                         [&] {
                           calls++;
                           return Got(Snapshot("1.0"));
                         },
                         {.interval = 1ms, .color = false, .stop_fd = stop.r});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "write /dev/stdout: failed");
  EXPECT_EQ(calls, 1);
}

// Frames cut to the screen: a table of sizes over one drawing of
// several lines, with and without colour.
TEST(LiveTest, FitCutsToTheScreen) {
  const std::string clear = "\x1b[H\x1b[2J";
  const std::string foot = "\x1b[2m(ctrl-c to quit)\x1b[0m";
  std::string body;
  for (int i = 1; i <= 20; i++) body += fmt::format("line {:02d} \xe2\x94\x80\xe2\x94\x80\n", i);
  const std::string frame = clear + body + "\n" + foot + "\n";
  struct Case {
    const char* name;
    ScreenSize size;
    bool color;
    std::string want;
  };
  // Lines from..to, whole or cut to nine columns.
  auto lines = [](int from, int to, bool whole) {
    std::string s;
    for (int i = from; i <= to; i++)
      s += fmt::format("line {:02d} \xe2\x94\x80", i) + (whole ? "\xe2\x94\x80\n" : "\n");
    return s;
  };
  const std::vector<Case> cases = {
      {"unknown size: unchanged", {0, 0}, true, frame},
      {"tall enough (rows - 1 lines)", {23, 0}, true, frame},
      {"one row short: cut",
       {22, 0},
       false,
       clear + lines(1, 19, true) + "(1 more lines hidden)\n" + foot + "\n"},
      {"60x15",
       {15, 60},
       false,
       clear + lines(1, 12, true) + "(8 more lines hidden)\n" + foot + "\n"},
      {"note dim with colour",
       {15, 60},
       true,
       clear + lines(1, 12, true) + "\x1b[2m(8 more lines hidden)\x1b[0m\n" + foot + "\n"},
      {"narrow: lines cut, the footer's style closed",
       {0, 9},
       false,
       clear + lines(1, 20, false) + "\n" + "\x1b[2m(ctrl-c t\x1b[0m\n"},
      {"exactly as wide as the footer: unchanged", {0, 16}, true, frame},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Fit(frame, c.size, c.color), c.want) << c.name;
  }
  // A coloured piece cut in its middle is closed; width counts characters.
  EXPECT_EQ(Fit("\x1b[1mab\xe2\x97\x8f\x1b[0mcd\n", {0, 2}, true), "\x1b[1mab\x1b[0m\n");
  EXPECT_EQ(Fit("\xe4\xb8\xad\xe6\x96\x87x\n", {0, 3}, false), "\xe4\xb8\xad\n");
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
  // A resize goes to its own descriptor, not to the stopping one.
  ASSERT_EQ(raise(SIGWINCH), 0);
  unsigned char w = 0;
  ASSERT_EQ(read(q->resize_fd(), &w, 1), 1);
  EXPECT_EQ(w, SIGWINCH);
  EXPECT_EQ(read(q->fd(), &w, 1), -1);  // nothing there (non-blocking)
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
