/*
 * Checks what RenderAt draws for hand-built topologies, and the span texts of internal::Since.
 * Fixtures fills the records with times given as offsets from one fixed instant, so with
 * UseTestZone called first a drawing depends on neither the real clock nor the machine's zone. The
 * same fixtures are then examined in several ways: against golden files, coloured against plain,
 * for stray control bytes, and against lines written out here.
 */
#include "view/render.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "text.h"

namespace view {
namespace {

using namespace std::chrono_literals;
using client::Daemon;
using client::Time;
using client::Topology;
using Instant = std::chrono::system_clock::time_point;

// Every drawing here is made at 2026-12-15T09:00:00Z, in a zone five and a
// half hours east of UTC, so the header's clock shows the conversion.
constexpr std::int64_t kNowUnix = 1797325200;
const Instant kNow = Instant(std::chrono::seconds(kNowUnix));

// POSIX TZ strings count hours west of UTC as positive, so -5:30 lies east. The setting is
// process-wide, and each test that draws calls this before RenderAt.
void UseTestZone() {
  setenv("TZ", "IST-5:30", 1);
  tzset();
}

// At is a time relative to kNow, in milliseconds.
Time At(std::int64_t ms) {
  std::int64_t unix = kNowUnix + ms / 1000;
  std::int64_t frac = ms % 1000;
  // Division truncates toward zero, but nanos must count forward from unix. At(-2500) first gives
  // -2 s and -500 ms, which becomes -3 s and 500 ms.
  if (frac < 0) {
    frac += 1000;
    unix -= 1;
  }
  Time t;
  t.unix = unix;
  t.nanos = static_cast<std::int32_t>(frac * 1'000'000);
  return t;
}

// The topology fixtures, each drawn with and without colour.
struct Fixture {
  const char* name;
  Topology topology;
};

client::App App(std::string name, std::string protocol, std::string host, std::int64_t port,
                std::string public_host = "") {
  client::App a;
  a.Name = std::move(name);
  a.Protocol = std::move(protocol);
  a.LocalHost = std::move(host);
  a.LocalPort = port;
  a.PublicHost = std::move(public_host);
  return a;
}

client::ProxyPort Port(std::string listen, std::string target, std::string source = "",
                       std::optional<std::pair<std::int64_t, std::int64_t>> flows = {}) {
  client::ProxyPort p;
  p.Listen = std::move(listen);
  p.Target = std::move(target);
  p.Source = std::move(source);
  if (flows) {
    p.Stats.emplace();
    p.Stats->DirectFlows = flows->first;
    p.Stats->RelayFlows = flows->second;
    p.Stats->DirectBytes = 1000;  // bytes are not shown
  }
  return p;
}

client::DirectPeer Link(std::string peer, std::string addr) {
  client::DirectPeer l;
  l.Peer = std::move(peer);
  l.Addr = std::move(addr);
  return l;
}

// An online daemon when addr is not empty.
Daemon MakeDaemon(std::string name, std::string addr = "", Time connected = Time{},
                  Time seen = Time{}) {
  Daemon d;
  d.Name = std::move(name);
  d.RemoteAddr = std::move(addr);
  d.ConnectedAt = connected;
  d.LastSeen = seen;
  return d;
}

Topology MakeTopology(std::string version, Time generated) {
  Topology t;
  t.Version = std::move(version);
  t.Domain = "quorvel.test";  // never shown
  t.GeneratedAt = generated;
  return t;
}

client::Route MakeRoute(std::string host, std::string daemon, std::string app) {
  client::Route r;
  r.Host = std::move(host);
  r.Daemon = std::move(daemon);
  r.App = std::move(app);
  return r;
}

client::Exposure Expose(std::int64_t port, std::string target, std::string proto = "") {
  client::Exposure e;
  e.Port = port;
  e.Target = std::move(target);
  e.Proto = std::move(proto);
  return e;
}

// Tests pick fixtures by position: SpelledOutLines takes 0 and 1, HostileTextIsDefused takes the
// last. A new fixture belongs between mixed and hostile, and its name is also the stem of its two
// golden files.
std::vector<Fixture> Fixtures() {
  std::vector<Fixture> f;
  f.push_back({"empty", MakeTopology("1.4.2", At(-400))});

  Topology mixed = MakeTopology("1.4.2", At(-2500));
  // 1h2m3.2s up, seen 0.6 s ago (rounds to 1s).
  Daemon ws = MakeDaemon("alice/ws1", "203.0.113.7:51820", At(-3'723'200), At(-600));
  ws.Apps = {App("shell", "tcp", "127.0.0.1", 7681),
             App("web", "http", "127.0.0.1", 3000, "web-alice.quorvel.net")};
  ws.ProxyPorts = {Port(":9000", "alice/db/pg", "console", {{3, 0}}),
                   Port(":10000", "bob/laptop/ssh", "", {{0, 0}}), Port(":8080", "alice/ws1/web"),
                   Port("127.0.0.1:5432", "alice/db/pg", "console", {{0, 12}})};
  ws.ProxyPorts[3].Proto = "tcp";
  ws.PendingAssigned = {Port(":7000", "alice/ws1/shell", "console")};
  ws.Direct = {Link("bob/laptop", "198.51.100.4:4433")};
  mixed.Daemons.push_back(ws);
  // Online with nothing but a direct link.
  Daemon laptop = MakeDaemon("bob/laptop", "[2001:db8::5]:40000", At(-45'000), At(0));
  // A link alone does not count as content: the line "(nothing exported or proxied)" is still
  // expected for this daemon.
  laptop.Direct = {Link("alice/ws1", "203.0.113.7:51821")};
  mixed.Daemons.push_back(laptop);
  // Offline whatever else the record says.
  Daemon nas = MakeDaemon("carol/nas", "", At(-10'000), At(-5'000));
  nas.Apps = {App("files", "http", "10.0.0.2", 80, "files.quorvel.test")};
  nas.Direct = {Link("alice/ws1", "10.0.0.1:4433")};
  mixed.Daemons.push_back(nas);
  mixed.Daemons.push_back(MakeDaemon("dave/old"));
  // Only a pending assignment.
  Daemon pi = MakeDaemon("erin/pi", "192.0.2.9:1000", At(-125'000), At(-2'500));
  // A pending port, unlike a link, is enough to keep "(nothing exported or proxied)" away.
  pi.PendingAssigned = {Port(":9100", "erin/pi/metrics")};
  mixed.Daemons.push_back(pi);
  // Expected in the order given, with web-alice ahead of files: routes are not sorted the way
  // ports are.
  mixed.Routes = {MakeRoute("web-alice.quorvel.net", "alice/ws1", "web"),
                  MakeRoute("files.quorvel.test", "carol/nas", "files")};
  mixed.Exposures = {Expose(20001, "alice/ws1/shell"), Expose(20002, "erin/pi/dns", "udp")};
  f.push_back({"mixed", mixed});

  // Only routes, only exposures: each section stands on its own.
  Topology routes = MakeTopology("1.4.2", At(0));
  routes.Routes = {MakeRoute("a.quorvel.test", "x/y", "z")};
  f.push_back({"routes_only", routes});
  Topology exposures = MakeTopology("1.4.2", At(0));
  exposures.Exposures = {Expose(443, "x/y/z")};
  f.push_back({"exposures_only", exposures});

  Topology wide = MakeTopology("2.0.0-rc.1", At(-86'400'000));
  // 26h3m4s up, and a clock ahead of ours.
  Daemon uni = MakeDaemon("alice/laptop-ünïcødé-名前", "198.51.100.20:1",
                          At(-(26 * 3600 + 3 * 60 + 4) * 1000), At(90'000));
  // Bytes, code points and terminal cells all differ here: 名 is three bytes, one code point and
  // two cells. Padding by the wrong count changes the golden drawing.
  uni.Apps = {
      App("abcdefghijklmno", "tcp", "::1", 22), App("café-ü", "ü", "localhost", 1),
      App("名前名前名前名前名前名前名前", "https", "127.0.0.1", 65535, "名前.quorvel.test")};
  uni.ProxyPorts = {Port("ünï:1", "a/b/c"), Port("127.0.0.1:10000", "a/b/ü")};
  uni.PendingAssigned = {Port("[::1]:123456789", "a/b/c")};
  wide.Daemons.push_back(uni);
  f.push_back({"wide", wide});

  // Names that try to take over the terminal.
  Topology hostile = MakeTopology("1.0\x1b]0;owned\x07", At(0));
  Daemon evil = MakeDaemon("evil\x1b[2J\x1b[H", "1.2.3.4:5\r\n", At(0), At(0));
  // The literal is split after \x9b because a hex escape takes in every hex digit that follows,
  // and c is one. The bytes c2 9b encode U+009B, the single-character form of ESC [.
  evil.Apps = {
      App("a\tb\xc2\x9b"
          "c",
          "t\x7f", "h\x1b[31m", 1, "p\x1b[0m")};
  evil.ProxyPorts = {Port(":1\x08", "t\x1b[1A", "s\x1b", {{1, 0}})};
  evil.PendingAssigned = {Port(":2\x1b", "\x07")};
  evil.Direct = {Link("\x1b[?1049l", "\x1b[?25h")};
  hostile.Daemons.push_back(evil);
  // Split before c for the same reason. The app name needs an explicit length because its first
  // byte is NUL, which would otherwise end the string at once.
  hostile.Routes = {
      MakeRoute("\x1b"
                "c",
                "\x1b[K", std::string("\x00x", 2))};
  hostile.Exposures = {Expose(-1, "\x1b[5n")};
  f.push_back({"hostile", hostile});
  return f;
}

// A file that cannot be opened gives an empty string, so a missing golden file shows up as a
// failed comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// StripStyles removes the drawing's own SGR sequences.
std::string StripStyles(std::string s) {
  // Has to cover the styles the renderer uses: one missing here leaves an escape byte that
  // ColourIsOnlyStyling reports.
  for (const char* seq :
       {"\x1b[1m", "\x1b[2m", "\x1b[31m", "\x1b[32m", "\x1b[33m", "\x1b[36m", "\x1b[0m"}) {
    const std::string q(seq);
    for (size_t at; (at = s.find(q)) != std::string::npos;) s.erase(at, q.size());
  }
  return s;
}

// The expected drawings are in testdata/NAME.txt and NAME.color.txt. With
// MELDRUN_UPDATE_GOLDEN=1 the test writes them instead (read them over
// before committing).
TEST(RenderTest, Golden) {
  UseTestZone();
  // Only the variable's presence counts: any value, even an empty one, turns on update mode, and
  // then nothing is compared.
  const bool update = std::getenv("MELDRUN_UPDATE_GOLDEN") != nullptr;
  for (const Fixture& f : Fixtures()) {
    for (bool color : {false, true}) {
      const std::string file =
          std::string(VIEW_TESTDATA) + "/" + f.name + (color ? ".color.txt" : ".txt");
      SCOPED_TRACE(file);
      const std::string got = RenderAt(f.topology, color, kNow);
      if (update) {
        std::ofstream(file, std::ios::binary) << got;
        continue;
      }
      EXPECT_EQ(got, ReadFile(file));
    }
  }
}

TEST(RenderTest, ColourIsOnlyStyling) {
  UseTestZone();
  for (const Fixture& f : Fixtures()) {
    SCOPED_TRACE(f.name);
    const std::string plain = RenderAt(f.topology, false, kNow);
    const std::string color = RenderAt(f.topology, true, kNow);
    // Without colour not one escape byte, whatever the Console sent.
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    // With colour, the only escapes are the drawing's own styles.
    EXPECT_EQ(StripStyles(color).find('\x1b'), std::string::npos);
    // A record's text that imitates a style, such as the \x1b[31m in hostile, would be stripped
    // along with the real ones. Comparing with plain can still reveal it, through the characters
    // plain shows in its place.
    EXPECT_EQ(StripStyles(color), plain);
    // Asked of plain only: the coloured drawing of the empty fixture ends with a reset after its
    // last newline.
    EXPECT_EQ(plain.back(), '\n');
  }
}

TEST(RenderTest, HostileTextIsDefused) {
  UseTestZone();
  const std::string plain = RenderAt(Fixtures().back().topology, false, kNow);
  for (char c : plain) {
    // char may be signed, which would make the UTF-8 bytes of ● or → negative and fail the range
    // check.
    const auto b = static_cast<unsigned char>(c);
    EXPECT_TRUE(b >= 0x20 || b == '\n') << "control byte " << int(b);
    EXPECT_NE(b, 0x7f);
  }
  // The byte checks let U+009B through, since c2 and 9b are both above 0x7f. The pair is searched
  // for because 9b alone can belong to an ordinary character.
  EXPECT_EQ(plain.find("\xc2\x9b"), std::string::npos);
}

// Lines the description of the view spells out, checked apart from the
// golden files.
TEST(RenderTest, SpelledOutLines) {
  UseTestZone();
  const std::string plain = RenderAt(Fixtures()[1].topology, false, kNow);
  const char* want[] = {
      "Quorvel Console  version 1.4.2   daemons 3/5 online   routes 2   14:29:57\n",
      "● alice/ws1  203.0.113.7:51820 · up 1h2m3s · seen 1s ago\n",
      "   app  shell        tcp   127.0.0.1:7681\n",
      "   app  web          http  127.0.0.1:3000  ⇒ public web-alice.quorvel.net\n",
      // Text order of listen, not numeric order.
      "   port 127.0.0.1:5432 → alice/db/pg  [console · 0 direct / 12 relay]\n"
      "   port :10000       → bob/laptop/ssh  [config]\n"
      "   port :8080        → alice/ws1/web  [config]\n"
      "   port :9000        → alice/db/pg  [console · 3 direct / 0 relay]\n"
      "   link ⇄ bob/laptop direct · 198.51.100.4:4433\n"
      "   port :7000        → alice/ws1/shell  [assigned, not bound]\n"
      "● bob/laptop",
      "   link ⇄ alice/ws1 direct · 203.0.113.7:51821\n"
      "   (nothing exported or proxied)\n"
      "○ carol/nas  offline\n"
      "   app  files        http  10.0.0.2:80  ⇒ public files.quorvel.test\n"
      "   link ⇄ alice/ws1 direct · 10.0.0.1:4433\n"
      "○ dave/old  offline\n"
      "   (nothing exported or proxied)\n"
      "● erin/pi  192.0.2.9:1000 · up 2m5s · seen 3s ago\n"
      "   port :9100        → erin/pi/metrics  [assigned, not bound]\n"
      "\npublic routes\n"
      "   web-alice.quorvel.net → alice/ws1/web\n"
      "   files.quorvel.test → carol/nas/files\n"
      "\nedge tcp ports\n"
      "   :20001 → alice/ws1/shell\n"
      "   :20002 → erin/pi/dns\n",
  };
  for (const char* line : want) EXPECT_NE(plain.find(line), std::string::npos) << line << plain;

  const std::string empty = RenderAt(Fixtures()[0].topology, true, kNow);
  EXPECT_EQ(
      empty,
      "\x1b[1mQuorvel Console\x1b[0m  version 1.4.2   daemons 0/0 online   routes 0   "
      "\x1b[2m14:29:59\x1b[0m\n" +
          [] {
            std::string rule;
            for (int i = 0; i < 72; i++) rule += "\u2500";
            return rule;
          }() +
          "\n\x1b[2m  no daemons\n\x1b[0m");
}

TEST(RenderTest, Since) {
  struct Case {
    const char* name;
    Time since;
    const char* want;
  };
  // Rounding comes before the split into units, so 59.6 s becomes 60 s and carries to 1m0s. A span
  // that rounds to zero has no sign. Time{} is not the Unix epoch: 17759145 h is 63,932,922,000 s,
  // and subtracting kNowUnix leaves 62,135,596,800 s before 1970, the start of year 1.
  const Case cases[] = {
      {.name = "same instant", .since = At(0), .want = "0s"},
      {.name = "just under half", .since = At(-499), .want = "0s"},
      {.name = "half rounds away from zero", .since = At(-500), .want = "1s"},
      {.name = "45s", .since = At(-45'000), .want = "45s"},
      {.name = "59.6s", .since = At(-59'600), .want = "1m0s"},
      {.name = "2m5s", .since = At(-125'000), .want = "2m5s"},
      {.name = "an hour", .since = At(-3'600'000), .want = "1h0m0s"},
      {.name = "no days", .since = At(-(26 * 3600 + 184) * 1000), .want = "26h3m4s"},
      {.name = "ahead by half", .since = At(500), .want = "-1s"},
      {.name = "ahead by 0.4", .since = At(400), .want = "0s"},
      {.name = "ahead by 90s", .since = At(90'000), .want = "-1m30s"},
      {.name = "zero time", .since = Time{}, .want = "17759145h0m0s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::Since(c.since, kNow), c.want) << c.name;
  }
  // The instant itself may have a fraction.
  EXPECT_EQ(internal::Since(At(0), kNow + 500ms), "1s");
  // Halves go away from zero on the negative side too; adding a half and rounding down would give
  // -1s.
  EXPECT_EQ(internal::Since(At(0), kNow - 1500ms), "-2s");
  // Values from a broken record do not overflow.
  EXPECT_NE(internal::Since(Time{.unix = INT64_MIN, .nanos = 0}, kNow), "");
  // This span does not fit in 64 bits as nanoseconds. The test asks only for some text, not a
  // particular one.
  EXPECT_NE(internal::Since(Time{.unix = INT64_MAX, .nanos = 999'999'999}, kNow), "");
}

}  // namespace
}  // namespace view
