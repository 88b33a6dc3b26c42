#include "view/render.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <mutex>
#include <vector>

#include "base/termtext.h"
#include "text.h"

namespace view {

namespace internal {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one.
size_t SequenceAt(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // range of the second byte
  if (b >= 0xc2 && b <= 0xdf) {
    n = 2;
  } else if (b >= 0xe0 && b <= 0xef) {
    n = 3;
    if (b == 0xe0) lo = 0xa0;  // no overlong forms
    if (b == 0xed) hi = 0x9f;  // no surrogates
  } else if (b >= 0xf0 && b <= 0xf4) {
    n = 4;
    if (b == 0xf0) lo = 0x90;
    if (b == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xbf)) return 0;
  }
  return n;
}

size_t CodePoints(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); count++) i += std::max<size_t>(SequenceAt(s, i), 1);
  return count;
}

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

std::string PadRight(std::string_view s, std::size_t width) {
  std::string out(s);
  const size_t n = CodePoints(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string Since(const client::Time& since, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const std::int64_t now_ns = duration_cast<nanoseconds>(now.time_since_epoch()).count();
  std::int64_t now_sec = now_ns / kNanosPerSecond;
  std::int64_t now_frac = now_ns % kNanosPerSecond;
  if (now_frac < 0) {
    now_frac += kNanosPerSecond;
    now_sec -= 1;
  }
  // The span as whole seconds s plus a fraction f in [0, 1 s). A time from
  // the Console is bounded by its four-digit year, so s cannot overflow;
  // the check keeps a broken record from reaching undefined behaviour.
  std::int64_t s = 0;
  if (__builtin_sub_overflow(now_sec, since.unix, &s)) s = since.unix < 0 ? INT64_MAX - 1 : INT64_MIN + 1;
  std::int64_t f = now_frac - since.nanos;
  if (f < 0) {
    f += kNanosPerSecond;
    s -= 1;
  }
  // Halves away from zero: s + f rounds up when f >= 0.5 for a value at or
  // above zero, and when f > 0.5 for a negative one (-1 + 0.5 is -0.5).
  if (s >= 0 ? f >= kNanosPerSecond / 2 : f > kNanosPerSecond / 2) s += 1;
  const char* sign = s < 0 ? "-" : "";
  const std::uint64_t a =
      s < 0 ? static_cast<std::uint64_t>(-(s + 1)) + 1 : static_cast<std::uint64_t>(s);
  const std::uint64_t h = a / 3600, m = a / 60 % 60, sec = a % 60;
  if (h > 0) return fmt::format("{}{}h{}m{}s", sign, h, m, sec);
  if (m > 0) return fmt::format("{}{}m{}s", sign, m, sec);
  return fmt::format("{}{}s", sign, sec);
}

}  // namespace internal

namespace {

using internal::PadRight;
using internal::Since;

// The styles and their SGR sequences.
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kReset = "\x1b[0m";

constexpr std::string_view kTitle = "Quorvel Console";
constexpr int kRuleWidth = 72;

// Writer appends pieces to one text, styled or bare.
class Writer {
 public:
  explicit Writer(bool color) : color_(color) {}

  void Plain(std::string_view s) { out_ += s; }
  // Styled appends s in the style (and the reset after it) when colour is on.
  void Styled(std::string_view style, std::string_view s) {
    if (color_) out_ += style;
    out_ += s;
    if (color_) out_ += kReset;
  }
  template <typename... Args>
  void Print(fmt::format_string<Args...> f, Args&&... args) {
    fmt::format_to(std::back_inserter(out_), f, std::forward<Args>(args)...);
  }
  // Style gives the piece as it is written, for use inside Print.
  std::string Style(std::string_view style, std::string_view s) const {
    if (!color_) return std::string(s);
    std::string piece;
    piece.reserve(style.size() + s.size() + kReset.size());
    piece += style;
    piece += s;
    piece += kReset;
    return piece;
  }

  std::string Take() { return std::move(out_); }

 private:
  bool color_;
  std::string out_;
};

// Safe is outside text made fit for the terminal.
std::string Safe(std::string_view s) {
  return base::TerminalSafe(s);
}

// Clock is generated_at's time of day in the local time zone, "15:04:05".
std::string Clock(const client::Time& t) {
  static std::once_flag tz_once;
  std::call_once(tz_once, [] { tzset(); });
  const auto secs = static_cast<std::time_t>(t.unix);
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return "??:??:??";
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Tag is a proxy port's origin and, once it has carried flows, their counts.
std::string Tag(const client::ProxyPort& pp) {
  std::string tag = "[";
  tag += pp.Source.empty() ? std::string("config") : Safe(pp.Source);
  if (pp.Stats && (pp.Stats->DirectFlows >= 1 || pp.Stats->RelayFlows >= 1)) {
    tag += fmt::format(" · {} direct / {} relay", pp.Stats->DirectFlows, pp.Stats->RelayFlows);
  }
  tag += "]";
  return tag;
}

void DrawDaemon(Writer& w, const client::Daemon& d, std::chrono::system_clock::time_point now) {
  const std::string name = w.Style(kBold, Safe(d.Name));
  if (d.Online()) {
    const std::string detail = fmt::format("{} · up {} · seen {} ago", Safe(d.RemoteAddr),
                                           Since(d.ConnectedAt, now), Since(d.LastSeen, now));
    w.Print("{} {}  {}\n", w.Style(kGreen, "●"), name, w.Style(kDim, detail));
  } else {
    w.Print("{} {}  {}\n", w.Style(kRed, "○"), name, w.Style(kDim, "offline"));
  }

  for (const client::App& a : d.Apps) {
    std::string public_host;
    if (!a.PublicHost.empty()) public_host = "  ⇒ public " + w.Style(kCyan, Safe(a.PublicHost));
    w.Print("   app  {} {} {}:{}{}\n", PadRight(Safe(a.Name), 12), PadRight(Safe(a.Protocol), 5),
            Safe(a.LocalHost), a.LocalPort, public_host);
  }

  // A copy is sorted: the record stays in the Console's order.
  std::vector<const client::ProxyPort*> ports;
  ports.reserve(d.ProxyPorts.size());
  for (const client::ProxyPort& pp : d.ProxyPorts) ports.push_back(&pp);
  std::sort(ports.begin(), ports.end(), [](const client::ProxyPort* a, const client::ProxyPort* b) {
    return a->Listen < b->Listen;  // char_traits<char> compares as unsigned bytes
  });
  for (const client::ProxyPort* pp : ports) {
    w.Print("   port {} → {}  {}\n", PadRight(Safe(pp->Listen), 12), w.Style(kCyan, Safe(pp->Target)),
            w.Style(kDim, Tag(*pp)));
  }

  for (const client::DirectPeer& link : d.Direct) {
    w.Print("   link {} {}\n", w.Style(kGreen, "⇄ " + Safe(link.Peer)),
            w.Style(kDim, "direct · " + Safe(link.Addr)));
  }

  for (const client::ProxyPort& pp : d.PendingAssigned) {
    w.Print("   port {} → {}  {}\n", PadRight(Safe(pp.Listen), 12), Safe(pp.Target),
            w.Style(kYellow, "[assigned, not bound]"));
  }

  if (d.Apps.empty() && d.ProxyPorts.empty() && d.PendingAssigned.empty()) {
    w.Styled(kDim, "   (nothing exported or proxied)\n");
  }
}

}  // namespace

std::string RenderAt(const client::Topology& t, bool color,
                     std::chrono::system_clock::time_point now) {
  Writer w(color);
  const auto online = std::count_if(t.Daemons.begin(), t.Daemons.end(),
                                    [](const client::Daemon& d) { return d.Online(); });
  w.Print("{}  version {}   daemons {}/{} online   routes {}   {}\n", w.Style(kBold, kTitle),
          Safe(t.Version), online, t.Daemons.size(), t.Routes.size(),
          w.Style(kDim, Clock(t.GeneratedAt)));
  for (int i = 0; i < kRuleWidth; i++) w.Plain("─");
  w.Plain("\n");

  if (t.Daemons.empty()) w.Styled(kDim, "  no daemons\n");
  for (const client::Daemon& d : t.Daemons) DrawDaemon(w, d, now);

  if (!t.Routes.empty()) {
    w.Plain("\n");
    w.Styled(kBold, "public routes");
    w.Plain("\n");
    for (const client::Route& r : t.Routes) {
      w.Print("   {} → {}/{}\n", w.Style(kCyan, Safe(r.Host)), Safe(r.Daemon), Safe(r.App));
    }
  }
  if (!t.Exposures.empty()) {
    w.Plain("\n");
    w.Styled(kBold, "edge tcp ports");
    w.Plain("\n");
    for (const client::Exposure& e : t.Exposures) {
      w.Print("   :{} → {}\n", e.Port, w.Style(kCyan, Safe(e.Target)));
    }
  }
  return w.Take();
}

std::string Render(const client::Topology& t, bool color) {
  return RenderAt(t, color, std::chrono::system_clock::now());
}

}  // namespace view
