#include "wire.h"

#include <gtest/gtest.h>

#include "http.h"
#include "query.h"

namespace client::internal {
namespace {

// Decodes one reply holding three daemons of shrinking completeness: the first fills nearly every
// member, the second gives null lists and an empty address, the third little more than a name.
// Together they fix that null and absent members leave the field at its empty value instead of
// failing the decode, and that an unknown member such as unknown_top is skipped, nested content
// included.
TEST(WireTest, DecodesTopology) {
  const std::string text = R"({
    "version": "1.4.0", "domain": "mesh.example", "unknown_top": {"a": [1, 2]},
    "generated_at": "2024-05-01T12:30:00.123456789+02:00",
    "daemons": [
      {"name": "alice/ws1", "version": "0.9.1", "os": "darwin", "arch": "arm64",
       "cindral_version": "0.3.0", "remote_addr": "203.0.113.5:50000",
       "connected_at": "2024-05-01T10:00:00Z", "last_seen": "2024-05-01t10:00:05.5z",
       "apps": [{"name": "shell", "protocol": "tcp", "local_host": "127.0.0.1",
                 "local_port": 7681, "public_host": "shell.mesh.example", "source": "config"}],
       "proxy_ports": [{"listen": "0.0.0.0:2222", "target": "alice/ws1/ssh", "proto": "udp",
                        "source": "console",
                        "stats": {"direct_flows": 1, "relay_flows": 2, "direct_bytes": 3,
                                  "relay_bytes": 4}}],
       "pending_assigned": [{"listen": ":9000", "target": "alice/ws1/web"}],
       "direct": [{"peer": "alice/term", "addr": "10.0.0.2:4433"}],
       "containers": [{"name": "pg", "image": "postgres:16",
                       "ports": [{"port": 5432, "proto": "tcp", "published": 15432}]}],
       "pending_exports": [{"daemon": "alice/ws1", "name": "db", "container": "pg",
                            "port": 5432, "proto": "tcp", "public": true}],
       "gateway_capable": true,
       "gateway_ports": [{"port": 443, "proto": "tcp", "target": "alice/ws1/web",
                          "state": "live", "error": "bind: in use",
                          "stats": {"direct_flows": 5}}],
       "pending_gateways": [{"daemon": "alice/gw", "port": 80, "proto": "", "target": "x/y/z"}],
       "workstation_capable": true, "update_capable": true, "update_target": "0.9.2",
       "update_pin": "0.9.0", "auto_update": true,
       "update": {"meldrund": {"version": "0.9.1", "target": "0.9.2", "state": "staged"},
                  "cindral": {"version": "0.3.0", "state": "blocked", "blocked_by": 3,
                              "error": "busy"}}},
      {"name": "bob/box", "remote_addr": "", "apps": null, "proxy_ports": null,
       "update": {"meldrund": {"version": "1", "state": "current"}}},
      {"name": "carol/vm", "connected_at": null}
    ],
    "routes": [{"host": "shell.mesh.example", "daemon": "alice/ws1", "app": "shell"}],
    "exposures": null
  })";
  Topology t;
  ASSERT_TRUE(base::json::Decode(text, t).ok());
  EXPECT_EQ(t.Version, "1.4.0");
  EXPECT_EQ(t.Domain, "mesh.example");
  EXPECT_EQ(t.GeneratedAt.unix, 1714559400);  // 10:30:00Z
  // All nine fraction digits survive, so times are held as whole seconds plus nanoseconds and not
  // as a floating-point number.
  EXPECT_EQ(t.GeneratedAt.nanos, 123456789);
  // Must stop the test on a mismatch, because the references taken below index elements 0 to 2.
  ASSERT_EQ(t.Daemons.size(), 3u);
  const Daemon& a = t.Daemons[0];
  EXPECT_TRUE(a.Online());
  EXPECT_EQ(a.CindralVersion, "0.3.0");
  EXPECT_EQ(a.ConnectedAt.unix, 1714557600);
  // The input spells this time with a lower-case t and z, which are accepted like the capitals.
  // Its fraction .5 becomes 500000000 nanoseconds, beside a second count five above ConnectedAt.
  EXPECT_EQ(a.LastSeen.unix, 1714557605);
  EXPECT_EQ(a.LastSeen.nanos, 500000000);
  ASSERT_EQ(a.Apps.size(), 1u);
  EXPECT_EQ(a.Apps[0].LocalPort, 7681);
  EXPECT_EQ(a.Apps[0].PublicHost, "shell.mesh.example");
  ASSERT_EQ(a.ProxyPorts.size(), 1u);
  // Stats is optional, so its presence is asserted before the dereference on the next line.
  ASSERT_TRUE(a.ProxyPorts[0].Stats.has_value());
  EXPECT_EQ(a.ProxyPorts[0].Stats->RelayBytes, 4);
  ASSERT_EQ(a.PendingAssigned.size(), 1u);
  // An entry without a stats member leaves the optional empty, which keeps "no counters reported"
  // apart from counters that are all zero.
  EXPECT_FALSE(a.PendingAssigned[0].Stats.has_value());
  EXPECT_EQ(a.Direct[0].Addr, "10.0.0.2:4433");
  EXPECT_EQ(a.Containers[0].Ports[0].Published, 15432);
  EXPECT_TRUE(a.PendingExports[0].Public);
  EXPECT_TRUE(a.GatewayCapable);
  EXPECT_EQ(a.GatewayPorts[0].Error, "bind: in use");
  EXPECT_EQ(a.GatewayPorts[0].Stats->DirectFlows, 5);
  // The stats object here carries direct_flows alone. The optional is set as soon as the object is
  // present, and the counters it leaves out read as 0.
  EXPECT_EQ(a.GatewayPorts[0].Stats->RelayFlows, 0);
  EXPECT_EQ(a.PendingGateways[0].Daemon, "alice/gw");
  EXPECT_TRUE(a.WorkstationCapable && a.UpdateCapable && a.AutoUpdate);
  EXPECT_EQ(a.UpdatePin, "0.9.0");
  ASSERT_TRUE(a.Update.has_value());
  EXPECT_EQ(a.Update->Meldrund.State, "staged");
  ASSERT_TRUE(a.Update->Cindral.has_value());
  EXPECT_EQ(a.Update->Cindral->BlockedBy, 3);

  const Daemon& b = t.Daemons[1];
  // This daemon has an empty remote_addr and no connected_at, and so counts as offline; the first
  // one has both and counts as online.
  EXPECT_FALSE(b.Online());
  // apps and proxy_ports are null in the input, which decodes to an empty list just as a missing
  // member does.
  EXPECT_TRUE(b.Apps.empty());
  EXPECT_TRUE(b.ProxyPorts.empty());
  ASSERT_TRUE(b.Update.has_value());
  // The update object names only meldrund, so Update itself is set while the nested Cindral part
  // stays unset. Code reading it has to test both levels.
  EXPECT_FALSE(b.Update->Cindral.has_value());

  const Daemon& c = t.Daemons[2];
  EXPECT_FALSE(c.Update.has_value());
  // A null connected_at gives the zero time, so callers ask IsZero() and need no separate flag for
  // "not connected".
  EXPECT_TRUE(c.ConnectedAt.IsZero());
  EXPECT_FALSE(c.AutoUpdate);
  EXPECT_EQ(t.Routes[0].App, "shell");
  EXPECT_TRUE(t.Exposures.empty());
}

// Covers replies whose top level is an array, and small records in which members are missing, null
// or empty.
TEST(WireTest, DecodesListsAndSmallRecords) {
  std::vector<UserInfo> users;
  ASSERT_TRUE(base::json::Decode(
                  R"([{"username":"al","role":"admin","created_at":1700000000,"has_password":true,
                       "email":"al@x.io","id":99}, {"username":"bo"}])",
                  users)
                  .ok());
  ASSERT_EQ(users.size(), 2u);
  // Unlike the times in the topology, created_at travels as a plain number of Unix seconds and is
  // compared as such.
  EXPECT_EQ(users[0].CreatedAt, 1700000000);
  EXPECT_TRUE(users[0].HasPassword);
  // The second user carries only a username; the other members fall back to an empty string and
  // false.
  EXPECT_EQ(users[1].Role, "");
  EXPECT_FALSE(users[1].HasPassword);

  Updates u;
  ASSERT_TRUE(base::json::Decode(
                  R"({"env":"prod","update_target":"","auto_update_enabled":true,
                      "published":"1.2","hosted":null,"dist_base":"https://dl"})",
                  u)
                  .ok());
  EXPECT_EQ(u.Env, "prod");
  EXPECT_TRUE(u.AutoUpdateEnabled);
  // Null for a string member reads as the empty string, the same result as update_target's
  // explicit "" would give.
  EXPECT_TRUE(u.Hosted.empty());
  EXPECT_EQ(u.DistBase, "https://dl");
}

TEST(WireTest, EncodesRequestRecords) {
  struct Case {
    std::string name;
    std::function<base::Result<std::string>()> encode;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"export writes every member in order",
       [] {
         return base::json::Encode(Export{"al/ws", "pg", "pg", 5432, "http", false});
       },
       R"({"daemon":"al/ws","name":"pg","container":"pg","port":5432,"proto":"http","public":false})"},
      {"target: nothing given", [] { return base::json::Encode(UpdateTargetRequest{}); }, "{}"},
      {"target: empty version is written",
       [] {
         return base::json::Encode(UpdateTargetRequest{std::string(""), std::nullopt});
       },
       R"({"version":""})"},
      {"target: both",
       [] {
         return base::json::Encode(UpdateTargetRequest{std::string("1.2"), true});
       },
       R"({"version":"1.2","auto_update_enabled":true})"},
      {"daemon update: daemon and apply only",
       [] {
         DaemonUpdateRequest r;
         r.Daemon = "al/ws";
         r.Apply = true;
         return base::json::Encode(r);
       },
       R"({"daemon":"al/ws","apply":true})"},
      {"daemon update: empty pin is written",
       [] {
         DaemonUpdateRequest r;
         r.Daemon = "al/ws";
         r.Pin = "";
         r.Apply = true;
         return base::json::Encode(r);
       },
       R"({"daemon":"al/ws","pin":"","apply":true})"},
      {"daemon update: auto off is written",
       [] {
         return base::json::Encode(DaemonUpdateRequest{"al/ws", std::nullopt, false, false, false});
       },
       R"({"daemon":"al/ws","auto_update":false})"},
      {"daemon update: everything",
       [] {
         return base::json::Encode(DaemonUpdateRequest{"d", std::string("1"), true, true, true});
       },
       R"({"daemon":"d","pin":"1","auto_update":true,"apply":true,"force":true})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = tc.encode();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, tc.want);
  }
}

// Covers accepted and rejected time texts, then the way back through FormatTime. Offsets are
// subtracted to reach UTC: 12:30 at -00:30 is 13:00Z, or 1714568400. Digits past the ninth are cut
// off, not rounded. Impossible dates, hour 24, second 60, a missing zone, an offset without its
// colon and trailing text are all refused.
TEST(WireTest, ParseTime) {
  struct Case {
    std::string text;
    bool ok;
    // The defaults let a rejected case list only its text and false; unix and nanos are not looked
    // at for those.
    std::int64_t unix = 0;
    // Counts forward from unix even before 1970: 23:59:59.25 on the last day of 1969 lies 0.75 s
    // before the epoch and is held as -1 plus 250000000.
    std::int32_t nanos = 0;
  };
  const std::vector<Case> cases = {
      {"1970-01-01T00:00:00Z", true, 0, 0},
      {"2024-02-29T23:59:59Z", true, 1709251199, 0},
      {"2024-05-01T12:30:00+02:00", true, 1714559400, 0},
      {"2024-05-01T12:30:00-00:30", true, 1714568400, 0},
      {"2024-05-01T12:30:00.5Z", true, 1714566600, 500000000},
      {"2024-05-01T12:30:00.000000001Z", true, 1714566600, 1},
      {"2024-05-01T12:30:00.1234567891Z", true, 1714566600, 123456789},
      {"1969-12-31T23:59:59.25Z", true, -1, 250000000},
      {"0001-01-01T00:00:00Z", true, Time::kZeroUnix, 0},
      {"2023-02-29T00:00:00Z", false},
      {"2024-05-01 12:30:00Z", false},
      {"2024-05-01T12:30:00", false},
      {"2024-05-01T24:00:00Z", false},
      {"2024-05-01T12:30:60Z", false},
      {"2024-05-01T12:30:00.Z", false},
      {"2024-05-01T12:30:00+0200", false},
      {"2024-05-01T12:30:00Zjunk", false},
      {"", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto t = ParseTime(tc.text);
    ASSERT_EQ(t.has_value(), tc.ok);
    if (t) {
      EXPECT_EQ(t->unix, tc.unix);
      EXPECT_EQ(t->nanos, tc.nanos);
    }
  }
  // The output is always in UTC, so 12:30 at +01:00 comes back as 11:30, and the fraction is
  // written without trailing zeros.
  EXPECT_EQ(FormatTime(*ParseTime("2024-05-01T12:30:00.5+01:00")), "2024-05-01T11:30:00.5Z");
  // A default Time is the first instant of year 1, not the Unix epoch; the same text parses to
  // kZeroUnix in the table above.
  EXPECT_EQ(FormatTime(Time{}), "0001-01-01T00:00:00Z");
}

// Takes the first complete JSON value from a body and ignores what follows it, so a second object
// after the first is no error. Blank input reports EOF, and input that stops inside a value
// reports unexpected EOF. A number such as 12 has no closing mark, so the end of the input
// completes it.
TEST(WireTest, DecodeFirstValue) {
  struct Case {
    std::string body;
    std::string want_value;  // or the error
    bool ok;
  };
  const std::vector<Case> cases = {
      {"", "EOF", false},
      {"  \r\n\t", "EOF", false},
      {" {\"a\":1} {\"b\":2}", "{\"a\":1}", true},
      {"[1,2", "unexpected EOF", false},
      {"12", "12", true},
      {"nul", "unexpected EOF", false},
      {"}", "invalid character '}' looking for beginning of value", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.body);
    std::string_view v;
    base::Status st = DecodeFirstValue(tc.body, &v);
    ASSERT_EQ(st.ok(), tc.ok);
    // The view is read only after a successful decode; for a failing case the error's message is
    // compared with the same column.
    EXPECT_EQ(tc.ok ? std::string(v) : st.error().message(), tc.want_value);
  }
}

// The counts come from a scan that does not validate. Braces inside strings do not count as
// objects, and a string followed by a colon, with or without white space between, is a key and is
// left out of strings. So {"a":"{{{","b":["x","y"]} gives one object and three strings.
TEST(WireTest, CountJsonShape) {
  struct Case {
    std::string text;
    size_t objects, strings;
  };
  const std::vector<Case> cases = {
      {"", 0, 0},
      {"[{},{},{}]", 3, 0},
      {R"({"a":"{{{","b":["x","y"]})", 1, 3},
      {"{\"k\" \r\n\t: \"v\", \"w\" ]", 1, 2},
      // An escaped quote does not end the string; an escaped backslash does
      // not escape the quote after it.
      {R"({"a\"{":"\\","c":{}})", 2, 1},
      // Cut short or invalid: counted as far as it goes.
      {R"({"open)", 1, 1},
      {R"("\)", 0, 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    JsonShape got = CountJsonShape(tc.text);
    EXPECT_EQ(got.objects, tc.objects);
    EXPECT_EQ(got.strings, tc.strings);
  }
}

// Escaping works on bytes: é is two UTF-8 bytes and becomes %C3%A9. A space turns into +, so a
// literal + has to become %2B to stay distinguishable. Hex digits are upper case.
TEST(WireTest, QueryEscape) {
  struct Case {
    std::string in, want;
  };
  // The case with a zero byte passes its length of 3 explicitly, since building the string from
  // the bare literal would stop at that byte and leave it empty.
  const std::vector<Case> cases = {
      {"alice/ws1", "alice%2Fws1"},
      {"a b", "a+b"},
      {"a+b", "a%2Bb"},
      {"-_.~AZaz09", "-_.~AZaz09"},
      {"é", "%C3%A9"},
      {"?&=#%", "%3F%26%3D%23%25"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
      {"", ""},
  };
  for (const Case& tc : cases) EXPECT_EQ(QueryEscape(tc.in), tc.want) << tc.in;
  // Pairs come out sorted by key whatever order they were given in, so the resulting query is
  // predictable; the slashes in the value are escaped and the separators are not.
  EXPECT_EQ(EncodeQuery({{"target", "a/b/c"}, {"grantee", "bob"}}), "grantee=bob&target=a%2Fb%2Fc");
  EXPECT_EQ(EncodeQuery({{"proto", "tcp"}, {"daemon", "d"}, {"port", "80"}}),
            "daemon=d&port=80&proto=tcp");
}

// A line without a reason phrase gets the standard one for its code, while a phrase that was sent
// is kept even if unusual. A code with no standard phrase, such as 299, yields the number alone.
// The code must be exactly three digits, so 20x and 2000 are refused.
TEST(WireTest, StatusLines) {
  struct Case {
    std::string line;
    int code;  // 0: not a status line
    std::string status;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 404 Not Found\r\n", 404, "404 Not Found"},
      {"HTTP/1.1 404\r\n", 404, "404 Not Found"},
      {"HTTP/1.1 404 \r\n", 404, "404 Not Found"},
      {"HTTP/1.0 200 Fine By Me\r\n", 200, "200 Fine By Me"},
      {"HTTP/2 503\r\n", 503, "503 Service Unavailable"},
      {"HTTP/1.1 299\r\n", 299, "299"},
      {"HTTP/1.1 20x OK\r\n", 0, ""},
      {"Content-Type: text/plain\r\n", 0, ""},
      {"HTTP/1.1 2000 OK\r\n", 0, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.line);
    auto st = ParseStatusLine(tc.line);
    // A code of 0 in the table stands for "no result expected", so one comparison covers accepted
    // and refused lines.
    ASSERT_EQ(st.has_value(), tc.code != 0);
    if (st) {
      EXPECT_EQ(st->first, tc.code);
      EXPECT_EQ(st->second, tc.status);
    }
  }
}

}  // namespace
}  // namespace client::internal
