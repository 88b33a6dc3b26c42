#include "view/live.h"

#include <poll.h>

#include <cerrno>
#include <string>

#include "base/termtext.h"
#include "tick.h"
#include "view/render.h"

namespace view {

namespace {

using internal::SteadyClock;

constexpr std::string_view kEnterScreen = "\x1b[?1049h\x1b[?25l";  // alternate screen, no cursor
constexpr std::string_view kLeaveScreen = "\x1b[?25h\x1b[?1049l";  // cursor back, main screen
constexpr std::string_view kClear = "\x1b[H\x1b[2J";
constexpr std::string_view kFooter = "\x1b[2m(ctrl-c to quit)\x1b[0m\n";

bool Write(std::ostream& out, std::string_view s) {
  out.write(s.data(), static_cast<std::streamsize>(s.size()));
  out.flush();
  return static_cast<bool>(out);
}

// Waits until fd is readable (true) or until `until` (false). A stop that
// is already there wins over a tick that is already due.
base::Result<bool> WaitReadable(int fd, SteadyClock::time_point until) {
  for (;;) {
    const auto left = until - SteadyClock::now();
    // Rounded up: a wait that ends a little early would only loop again.
    const auto ms = left <= SteadyClock::duration::zero()
                        ? 0
                        : std::chrono::ceil<std::chrono::milliseconds>(left).count();
    struct pollfd p {
      .fd = fd, .events = POLLIN, .revents = 0
    };
    const int n = poll(&p, 1, ms > 60'000 ? 60'000 : static_cast<int>(ms));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SysError("view: poll", errno);
    }
    if (n > 0) return true;
    if (ms == 0) return false;
  }
}

}  // namespace

namespace internal {

SteadyClock::time_point NextTick(SteadyClock::time_point due, base::Duration interval,
                                 SteadyClock::time_point now) {
  // An interval beyond the clock's range means no further tick.
  if (interval >= SteadyClock::time_point::max() - due) return SteadyClock::time_point::max();
  const auto next = due + interval;
  if (next > now) return next;
  // A tick that came during a long draw is taken at once; any further ones
  // are dropped and the grid goes on from the last of them.
  return due + interval * ((now - due) / interval);
}

}  // namespace internal

std::string Frame(const base::Result<client::Topology>& got, bool color,
                  std::chrono::system_clock::time_point now) {
  std::string s(kClear);
  if (got.ok()) {
    s += RenderAt(*got, color, now);
  } else {
    // The error may carry the Console's own words.
    s += "error: " + base::TerminalSafe(got.error().message()) + "\n";
  }
  s += "\n";
  s += kFooter;
  return s;
}

base::Status Live(std::ostream& out, const Fetch& fetch, const LiveOptions& opt) {
  auto draw = [&] {
    auto got = fetch();
    return Write(out, Frame(got, opt.color, std::chrono::system_clock::now()));
  };

  base::Status result;
  bool ok = Write(out, kEnterScreen) && draw();
  // The ticks fall on a grid that starts after the first draw.
  auto due = SteadyClock::now();
  auto next = internal::NextTick(due, opt.interval, due);
  while (ok) {
    auto stop = WaitReadable(opt.stop_fd, next);
    if (!stop.ok()) {
      result = stop.error();
      break;
    }
    if (*stop) break;
    due = next;
    ok = draw();
    next = internal::NextTick(due, opt.interval, SteadyClock::now());
  }
  if (!Write(out, kLeaveScreen) || !ok) return base::Errorf("write /dev/stdout: failed");
  return result;
}

}  // namespace view
