#include "view/render.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <mutex>
#include <vector>

#include "base/termtext.h"
#include "base/utf8.h"
#include "text.h"

namespace view {

namespace internal {

namespace {
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
}  // namespace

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
  if (__builtin_sub_overflow(now_sec, since.unix, &s))
    s = since.unix < 0 ? INT64_MAX - 1 : INT64_MIN + 1;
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

// Writer appends the pieces of the drawing to one text. The live screen
// draws the whole installation every tick, so pieces go straight into the
// text without temporaries.
class Writer {
 public:
  explicit Writer(bool color) : color_(color) {}

  void Reserve(size_t n) { out_.reserve(n); }
  // Lit appends our own text.
  void Lit(std::string_view s) { out_ += s; }
  // Text appends text from the Console, made safe for the terminal.
  void Text(std::string_view s) {
    if (base::HasControl(s)) {
      out_ += base::TerminalSafe(s);
    } else {
      out_ += s;
    }
  }
  // Padded appends Console text padded with spaces to width code points.
  void Padded(std::string_view s, size_t width) {
    const size_t n = base::RuneCount(s);  // a control character becomes one '?'
    Text(s);
    if (n < width) out_.append(width - n, ' ');
  }
  void Int(std::int64_t n) { fmt::format_to(std::back_inserter(out_), "{}", n); }
  // Open and Close put a style around the pieces between them when colour
  // is on.
  void Open(std::string_view style) {
    if (color_) out_ += style;
  }
  void Close() {
    if (color_) out_ += kReset;
  }
  void Styled(std::string_view style, std::string_view lit) {
    Open(style);
    Lit(lit);
    Close();
  }
  void StyledText(std::string_view style, std::string_view s) {
    Open(style);
    Text(s);
    Close();
  }

  std::string Take() { return std::move(out_); }

 private:
  bool color_;
  std::string out_;
};

// Clock is generated_at's time of day in the local time zone, "15:04:05".
std::string Clock(const client::Time& t) {
  static std::once_flag tz_once;
  std::call_once(tz_once, [] { tzset(); });
  const auto secs = static_cast<std::time_t>(t.unix);
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return "??:??:??";
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// "   port LISTEN → TARGET  ", the start of a proxy port's line.
void PortStart(Writer& w, const client::ProxyPort& pp, std::string_view target_style) {
  w.Lit("   port ");
  w.Padded(pp.Listen, 12);
  w.Lit(" → ");
  if (target_style.empty()) {
    w.Text(pp.Target);
  } else {
    w.StyledText(target_style, pp.Target);
  }
  w.Lit("  ");
}

void DrawDaemon(Writer& w, const client::Daemon& d, std::chrono::system_clock::time_point now) {
  if (d.Online()) {
    w.Styled(kGreen, "●");
    w.Lit(" ");
    w.StyledText(kBold, d.Name);
    w.Lit("  ");
    w.Open(kDim);
    w.Text(d.RemoteAddr);
    w.Lit(" · up ");
    w.Lit(Since(d.ConnectedAt, now));
    w.Lit(" · seen ");
    w.Lit(Since(d.LastSeen, now));
    w.Lit(" ago");
    w.Close();
  } else {
    w.Styled(kRed, "○");
    w.Lit(" ");
    w.StyledText(kBold, d.Name);
    w.Lit("  ");
    w.Styled(kDim, "offline");
  }
  w.Lit("\n");

  for (const client::App& a : d.Apps) {
    w.Lit("   app  ");
    w.Padded(a.Name, 12);
    w.Lit(" ");
    w.Padded(a.Protocol, 5);
    w.Lit(" ");
    w.Text(a.LocalHost);
    w.Lit(":");
    w.Int(a.LocalPort);
    if (!a.PublicHost.empty()) {
      w.Lit("  ⇒ public ");
      w.StyledText(kCyan, a.PublicHost);
    }
    w.Lit("\n");
  }

  // A copy is sorted: the record stays in the Console's order.
  std::vector<const client::ProxyPort*> ports;
  ports.reserve(d.ProxyPorts.size());
  for (const client::ProxyPort& pp : d.ProxyPorts) ports.push_back(&pp);
  std::sort(ports.begin(), ports.end(), [](const client::ProxyPort* a, const client::ProxyPort* b) {
    return a->Listen < b->Listen;  // char_traits<char> compares as unsigned bytes
  });
  for (const client::ProxyPort* pp : ports) {
    PortStart(w, *pp, kCyan);
    // The origin and, once it has carried flows, their counts.
    w.Open(kDim);
    w.Lit("[");
    if (pp->Source.empty()) {
      w.Lit("config");
    } else {
      w.Text(pp->Source);
    }
    if (pp->Stats && (pp->Stats->DirectFlows >= 1 || pp->Stats->RelayFlows >= 1)) {
      w.Lit(" · ");
      w.Int(pp->Stats->DirectFlows);
      w.Lit(" direct / ");
      w.Int(pp->Stats->RelayFlows);
      w.Lit(" relay");
    }
    w.Lit("]");
    w.Close();
    w.Lit("\n");
  }

  for (const client::DirectPeer& link : d.Direct) {
    w.Lit("   link ");
    w.Open(kGreen);
    w.Lit("⇄ ");
    w.Text(link.Peer);
    w.Close();
    w.Lit(" ");
    w.Open(kDim);
    w.Lit("direct · ");
    w.Text(link.Addr);
    w.Close();
    w.Lit("\n");
  }

  for (const client::ProxyPort& pp : d.PendingAssigned) {
    PortStart(w, pp, {});
    w.Styled(kYellow, "[assigned, not bound]");
    w.Lit("\n");
  }

  if (d.Apps.empty() && d.ProxyPorts.empty() && d.PendingAssigned.empty()) {
    w.Styled(kDim, "   (nothing exported or proxied)\n");
  }
}

}  // namespace

std::string RenderAt(const client::Topology& t, bool color,
                     std::chrono::system_clock::time_point now) {
  Writer w(color);
  // About what a busy daemon takes, so the text grows once or twice at most.
  w.Reserve(512 + 1024 * t.Daemons.size() + 128 * (t.Routes.size() + t.Exposures.size()));
  const auto online = std::count_if(t.Daemons.begin(), t.Daemons.end(),
                                    [](const client::Daemon& d) { return d.Online(); });
  w.Styled(kBold, kTitle);
  w.Lit("  version ");
  w.Text(t.Version);
  w.Lit("   daemons ");
  w.Int(online);
  w.Lit("/");
  w.Int(static_cast<std::int64_t>(t.Daemons.size()));
  w.Lit(" online   routes ");
  w.Int(static_cast<std::int64_t>(t.Routes.size()));
  w.Lit("   ");
  w.Styled(kDim, Clock(t.GeneratedAt));
  w.Lit("\n");
  for (int i = 0; i < kRuleWidth; i++) w.Lit("─");
  w.Lit("\n");

  if (t.Daemons.empty()) w.Styled(kDim, "  no daemons\n");
  for (const client::Daemon& d : t.Daemons) DrawDaemon(w, d, now);

  if (!t.Routes.empty()) {
    w.Lit("\n");
    w.Styled(kBold, "public routes");
    w.Lit("\n");
    for (const client::Route& r : t.Routes) {
      w.Lit("   ");
      w.StyledText(kCyan, r.Host);
      w.Lit(" → ");
      w.Text(r.Daemon);
      w.Lit("/");
      w.Text(r.App);
      w.Lit("\n");
    }
  }
  if (!t.Exposures.empty()) {
    w.Lit("\n");
    w.Styled(kBold, "edge tcp ports");
    w.Lit("\n");
    for (const client::Exposure& e : t.Exposures) {
      w.Lit("   :");
      w.Int(e.Port);
      w.Lit(" → ");
      w.StyledText(kCyan, e.Target);
      w.Lit("\n");
    }
  }
  return w.Take();
}

std::string Render(const client::Topology& t, bool color) {
  return RenderAt(t, color, std::chrono::system_clock::now());
}

}  // namespace view
