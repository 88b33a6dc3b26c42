#include "view/live.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/termtext.h"
#include "base/utf8.h"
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

// One fetch on its own thread. The thread holds the only other reference:
// when the view has stopped waiting, the answer is dropped with it.
struct PendingFetch {
  int r = -1, w = -1;  // written once the answer is in
  std::mutex mu;
  std::optional<base::Result<client::Topology>> got;
  ~PendingFetch() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
};

std::shared_ptr<PendingFetch> StartFetch(const Fetch& fetch) {
  auto p = std::make_shared<PendingFetch>();
  int fds[2];
  if (pipe(fds) == 0) {
    p->r = fds[0];
    p->w = fds[1];
    fcntl(p->r, F_SETFD, FD_CLOEXEC);
    fcntl(p->w, F_SETFD, FD_CLOEXEC);
    try {
      std::thread([p, fetch] {
        auto got = fetch();
        std::lock_guard<std::mutex> l(p->mu);
        p->got = std::move(got);
        [[maybe_unused]] ssize_t n = write(p->w, "x", 1);
      }).detach();
      return p;
    } catch (const std::system_error&) {
      // No thread to be had: fetched here, as a plain call.
    }
  }
  p->got = fetch();
  return p;
}

enum class Woken { kStop, kResize, kFetched, kTick };

// Waits for the first of: a stop, a resize, the pending fetch (fetch_fd,
// -1 for none) or `until`. A stop that is already there wins over all
// else.
base::Result<Woken> WaitFor(int stop_fd, int resize_fd, int fetch_fd,
                            SteadyClock::time_point until) {
  for (;;) {
    int ms = -1;
    if (until != SteadyClock::time_point::max()) {
      const auto left = until - SteadyClock::now();
      // Rounded up: a wait that ends a little early would only loop again.
      const auto c = left <= SteadyClock::duration::zero()
                         ? 0
                         : std::chrono::ceil<std::chrono::milliseconds>(left).count();
      ms = c > 60'000 ? 60'000 : static_cast<int>(c);
    }
    struct pollfd p[3] = {{.fd = stop_fd, .events = POLLIN, .revents = 0},
                          {.fd = resize_fd, .events = POLLIN, .revents = 0},
                          {.fd = fetch_fd, .events = POLLIN, .revents = 0}};
    const int n = poll(p, 3, ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SysError("view: poll", errno);
    }
    if (p[0].revents) return Woken::kStop;
    if (p[1].revents) {
      // One read takes what is there (several resizes are one redraw)
      // and cannot block, whatever the descriptor's mode.
      char buf[64];
      [[maybe_unused]] ssize_t got = read(resize_fd, buf, sizeof buf);
      return Woken::kResize;
    }
    if (p[2].revents) return Woken::kFetched;
    if (n == 0 && ms == 0) return Woken::kTick;
    if (n == 0 && until != SteadyClock::time_point::max() && SteadyClock::now() >= until)
      return Woken::kTick;
  }
}

// Display columns of one character: two for the wide East Asian ranges
// and the pictographs, one for the rest.
int Columns(char32_t r) {
  if ((r >= 0x1100 && r <= 0x115F) || (r >= 0x2E80 && r <= 0xA4CF) ||
      (r >= 0xAC00 && r <= 0xD7A3) || (r >= 0xF900 && r <= 0xFAFF) ||
      (r >= 0xFE30 && r <= 0xFE4F) || (r >= 0xFF00 && r <= 0xFF60) ||
      (r >= 0xFFE0 && r <= 0xFFE6) || (r >= 0x1F300 && r <= 0x1F64F) ||
      (r >= 0x1F900 && r <= 0x1F9FF) || (r >= 0x20000 && r <= 0x3FFFD))
    return 2;
  return 1;
}

// One line (without its newline) cut to cols columns.
std::string CutLine(std::string_view line, int cols) {
  std::string out;
  int used = 0;
  bool styled = false;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == '\x1b') {
      // CSI: ESC "[" parameters, one final byte in 0x40-0x7E.
      size_t j = i + 1;
      if (j < line.size() && line[j] == '[') {
        j++;
        while (j < line.size() && !(line[j] >= 0x40 && line[j] <= 0x7E)) j++;
        if (j < line.size()) j++;
      }
      out.append(line.substr(i, j - i));
      styled = true;
      i = j;
      continue;
    }
    const base::DecodedRune d = base::DecodeRune(line.substr(i));
    const int w = Columns(d.rune);
    if (used + w > cols) {
      if (styled) out += "\x1b[0m";
      return out;
    }
    used += w;
    out.append(line.substr(i, d.size));
    i += d.size;
  }
  return out;
}

}  // namespace

std::string Fit(std::string_view frame, ScreenSize size, bool color) {
  std::string_view body = frame;
  std::string out;
  if (body.substr(0, kClear.size()) == kClear) {
    out = kClear;
    body.remove_prefix(kClear.size());
  }
  std::vector<std::string> lines;
  while (!body.empty()) {
    const size_t nl = body.find('\n');
    lines.emplace_back(body.substr(0, nl));
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
  if (size.rows > 0 && static_cast<int>(lines.size()) > size.rows - 1 && !lines.empty()) {
    // The drawing, the blank line and the footer; the blank line goes
    // first, then the drawing's tail.
    std::string footer = lines.back();
    lines.pop_back();
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    const size_t keep = size.rows > 3 ? static_cast<size_t>(size.rows - 3) : 0;
    const size_t hidden = lines.size() > keep ? lines.size() - keep : 0;
    lines.resize(std::min(keep, lines.size()));
    const std::string note = fmt::format("({} more lines hidden)", hidden);
    lines.push_back(color ? "\x1b[2m" + note + "\x1b[0m" : note);
    lines.push_back(footer);
  }
  for (const std::string& l : lines) {
    out += size.cols > 0 ? CutLine(l, size.cols) : l;
    out += '\n';
  }
  return out;
}

ScreenSize TerminalSize(int fd) {
  struct winsize ws {};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return {};
  return {.rows = ws.ws_row, .cols = ws.ws_col};
}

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
  std::optional<base::Result<client::Topology>> last;
  auto draw = [&] {
    std::string frame = Frame(*last, opt.color, std::chrono::system_clock::now());
    if (opt.size) frame = Fit(frame, opt.size(), opt.color);
    return Write(out, frame);
  };

  base::Status result;
  bool ok = Write(out, kEnterScreen);
  std::shared_ptr<PendingFetch> pending = StartFetch(fetch);
  bool first = true;
  SteadyClock::time_point due{}, next = SteadyClock::time_point::max();
  while (ok) {
    // An answer that came without a thread is taken at once.
    int fetch_fd = -1;
    if (pending) {
      std::unique_lock<std::mutex> l(pending->mu);
      fetch_fd = pending->got ? -2 : pending->r;
    }
    Woken w = Woken::kFetched;
    if (fetch_fd == -2) {
      // The answer is there, but a stop that came with it still wins.
      struct pollfd p = {.fd = opt.stop_fd, .events = POLLIN, .revents = 0};
      if (opt.stop_fd >= 0 && poll(&p, 1, 0) > 0 && p.revents != 0) break;
    } else {
      auto got = WaitFor(opt.stop_fd, opt.resize_fd, fetch_fd,
                         pending ? SteadyClock::time_point::max() : next);
      if (!got.ok()) {
        result = got.error();
        break;
      }
      w = *got;
    }
    if (w == Woken::kStop) break;  // a fetch still running is abandoned
    if (w == Woken::kResize) {
      if (last) ok = draw();
      continue;
    }
    if (w == Woken::kTick) {
      due = next;
      pending = StartFetch(fetch);
      continue;
    }
    {
      std::lock_guard<std::mutex> l(pending->mu);
      last = std::move(pending->got);
    }
    pending.reset();
    ok = draw();
    // The ticks fall on a grid that starts after the first draw.
    const auto now = SteadyClock::now();
    if (first) {
      due = now;
      first = false;
    }
    next = internal::NextTick(due, opt.interval, now);
  }
  if (!Write(out, kLeaveScreen) || !ok) return base::Errorf("write /dev/stdout: failed");
  return result;
}

}  // namespace view
