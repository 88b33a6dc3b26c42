/*
 * Runs Client against small HTTP servers on the loopback address, which record the requests they
 * get and answer with canned, delayed or endless responses. Most tests are tables: a case names a
 * call, the answer to serve and the exact request or message expected, and the loop starts a
 * server and a client for it. Together they pin the bytes sent, the refusal of bad texts, the
 * wording of errors, the bounds on answers, and how timeouts, cancellation, redirects and copies
 * behave. Messages are compared whole, so a change of wording in the client has to be made here
 * too.
 */
#include "client/client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "http.h"
#include "testserver_test.h"

namespace client {
namespace {

using testing::Answer;
using testing::Request;
using testing::Response;
using testing::TestServer;

// The tests' servers listen on 127.0.0.1; a proxy named in the environment
// would take their requests elsewhere.
[[maybe_unused]] const bool kProxiesCleared = [] {
  // Done in the initialiser of a namespace-scope constant, so the variables are gone before the
  // first test makes a request. Both spellings are cleared because either may be set; clearing one
  // that is not set does nothing.
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                        "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    unsetenv(v);
  }
  // The value carries no meaning; the constant needs one so that the lambda can run as its
  // initialiser.
  return true;
}();

// A 200 answer with the content type of JSON. The body is sent as given and need not be valid,
// which the tests of broken answers use.
Response Json(const std::string& body) {
  return Answer("200 OK", body, "Content-Type: application/json\r\n");
}

// Every operation sends exactly this request: method, path and query,
// body bytes, Content-Type only with a body, the bearer token.
TEST(ClientTest, RequestsAreExact) {
  // A body of nullopt means that the request must carry none. The answer defaults to "{}", and
  // calls that decode a list override it, since an object in place of a list would fail the call.
  struct Case {
    std::string name;
    std::function<base::Status(Client&)> call;
    std::string method;
    std::string target;
    std::optional<std::string> body;
    std::string answer = "{}";
  };
  // Drops the value and keeps the outcome, so calls that return a record fit in one table with
  // calls that return a Status.
  auto ok = [](auto r) { return r.ok() ? base::Status() : base::Status(r.error()); };
  const std::vector<Case> cases = {
      {"topology", [&](Client& c) { return ok(c.Topology()); }, "GET", "/api/v0/topology",
       std::nullopt},
      {"users", [&](Client& c) { return ok(c.Users()); }, "GET", "/api/v0/users", std::nullopt,
       "[]"},
      {"create user", [](Client& c) { return c.CreateUser("bob", "b@x.io"); }, "POST",
       "/api/v0/users", R"({"email":"b@x.io","username":"bob"})"},
      {"set email", [](Client& c) { return c.SetUserEmail("bob", "b@x.io"); }, "PATCH",
       "/api/v0/users", R"({"email":"b@x.io","username":"bob"})"},
      {"delete user", [](Client& c) { return c.DeleteUser("bob smith"); }, "DELETE",
       "/api/v0/users?username=bob+smith", std::nullopt},
      {"token with kind", [&](Client& c) { return ok(c.NewToken("al", "term", "client", 1800)); },
       "POST", "/api/v0/tokens",
       R"({"daemon":"term","kind":"client","ttl_seconds":1800,"username":"al"})",
       R"({"token":"t","daemon":"term"})"},
      {"token without kind", [&](Client& c) { return ok(c.NewToken("al", "ws", "", 0)); }, "POST",
       "/api/v0/tokens", R"({"daemon":"ws","ttl_seconds":0,"username":"al"})", R"({"token":"t"})"},
      {"remove daemon", [](Client& c) { return c.RemoveDaemon("al/ws1"); }, "DELETE",
       "/api/v0/daemons?daemon=al%2Fws1", std::nullopt},
      {"add proxy port",
       [](Client& c) { return c.AddProxyPort("al/gw", "0.0.0.0:2222", "al/ws/ssh", "udp"); },
       "POST", "/api/v0/proxy-ports",
       R"({"daemon":"al/gw","listen":"0.0.0.0:2222","proto":"udp","target":"al/ws/ssh"})"},
      {"remove proxy port", [](Client& c) { return c.RemoveProxyPort("al/gw", "[::]:80"); },
       "DELETE", "/api/v0/proxy-ports?daemon=al%2Fgw&listen=%5B%3A%3A%5D%3A80", std::nullopt},
      {"add gateway", [](Client& c) { return c.AddGateway("al/gw", -5, "tcp", "al/ws/web"); },
       "POST", "/api/v0/gateways",
       R"({"daemon":"al/gw","port":-5,"proto":"tcp","target":"al/ws/web"})"},
      {"remove gateway", [](Client& c) { return c.RemoveGateway("al/gw", 443, "udp"); }, "DELETE",
       "/api/v0/gateways?daemon=al%2Fgw&port=443&proto=udp", std::nullopt},
      {"add export",
       [](Client& c) {
         // In order: daemon, name, container, port, proto, public. The false at the end is still
         // sent, as the expected body shows.
         return c.AddExport(Export{"al/ws", "db", "pg", 5432, "tcp", false});
       },
       "POST", "/api/v0/exports",
       R"({"daemon":"al/ws","name":"db","container":"pg","port":5432,"proto":"tcp","public":false})"},
      {"exports", [&](Client& c) { return ok(c.Exports()); }, "GET", "/api/v0/exports",
       std::nullopt, "[]"},
      {"remove export", [](Client& c) { return c.RemoveExport("al/ws", "db"); }, "DELETE",
       "/api/v0/exports?daemon=al%2Fws&name=db", std::nullopt},
      {"add grant", [](Client& c) { return c.AddGrant("al/ws/web", "bob"); }, "POST",
       "/api/v0/grants", R"({"grantee":"bob","target":"al/ws/web"})"},
      {"grants", [&](Client& c) { return ok(c.Grants()); }, "GET", "/api/v0/grants", std::nullopt,
       "null"},
      {"revoke grant puts grantee first",
       [](Client& c) { return c.RevokeGrant("al/ws/web", "bob"); }, "DELETE",
       "/api/v0/grants?grantee=bob&target=al%2Fws%2Fweb", std::nullopt},
      {"add exposure", [&](Client& c) { return ok(c.AddExposure(0, "al/ws/ssh", "tcp")); }, "POST",
       "/api/v0/exposures", R"({"port":0,"proto":"tcp","target":"al/ws/ssh"})",
       R"({"port":31000})"},
      {"exposures", [&](Client& c) { return ok(c.Exposures()); }, "GET", "/api/v0/exposures",
       std::nullopt, "[]"},
      {"remove exposure", [](Client& c) { return c.RemoveExposure(-7); }, "DELETE",
       "/api/v0/exposures?port=-7", std::nullopt},
      {"add takedown", [](Client& c) { return c.AddTakedown("bad.example.com", "<phish> & co"); },
       "POST", "/api/v0/takedowns",
       R"({"host":"bad.example.com","reason":"\u003cphish\u003e \u0026 co"})"},
      {"takedowns", [&](Client& c) { return ok(c.Takedowns()); }, "GET", "/api/v0/takedowns",
       std::nullopt, "[]"},
      {"remove takedown escapes the host", [](Client& c) { return c.RemoveTakedown("a b&c=d"); },
       "DELETE", "/api/v0/takedowns?host=a+b%26c%3Dd", std::nullopt},
      {"reports", [&](Client& c) { return ok(c.Reports()); }, "GET", "/api/v0/reports",
       std::nullopt, "[]"},
      {"audits", [&](Client& c) { return ok(c.Audits(0)); }, "GET", "/api/v0/audit?limit=0",
       std::nullopt, "[]"},
      {"usage", [&](Client& c) { return ok(c.Usage()); }, "GET", "/api/v0/usage", std::nullopt,
       "[]"},
      {"updates", [&](Client& c) { return ok(c.Updates()); }, "GET", "/api/v0/updates",
       std::nullopt},
      {"update target version only",
       [](Client& c) { return c.SetUpdateTarget(std::string(""), std::nullopt); }, "POST",
       "/api/v0/updates/target", R"({"version":""})"},
      {"update target switch only",
       [](Client& c) { return c.SetUpdateTarget(std::nullopt, false); }, "POST",
       "/api/v0/updates/target", R"({"auto_update_enabled":false})"},
      {"daemon update pin",
       [](Client& c) {
         // An empty pin differs from no pin: it is sent as "pin":"", while the absent auto_update
         // and the two false switches leave no trace in the body.
         return c.DaemonUpdate("al/ws", std::string(""), std::nullopt, false, false);
       },
       "POST", "/api/v0/daemons/update", R"({"daemon":"al/ws","pin":""})"},
      {"daemon update auto",
       [](Client& c) { return c.DaemonUpdate("al/ws", std::nullopt, false, false, false); }, "POST",
       "/api/v0/daemons/update", R"({"daemon":"al/ws","auto_update":false})"},
      {"daemon update apply forced",
       [](Client& c) { return c.DaemonUpdate("al/ws", std::nullopt, std::nullopt, true, true); },
       "POST", "/api/v0/daemons/update", R"({"daemon":"al/ws","apply":true,"force":true})"},
      {"info", [&](Client& c) { return ok(c.Info()); }, "GET", "/api/v0/info", std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new server for each case, so its list of requests holds those of this case alone.
    TestServer srv([&](const Request&) { return Json(tc.answer); });
    // The extra slashes have to be stripped by New; otherwise the recorded target would begin with
    // them and match no case.
    Client c = New(srv.url() + "///", "tok-1");
    base::Status st = tc.call(c);
    // A failed ASSERT leaves the whole test, not just this case; the checks below have no request
    // to look at without a successful call.
    ASSERT_TRUE(st.ok()) << st.error().message();
    auto reqs = srv.requests();
    // One call makes one request. This also guards the index below against an empty list.
    ASSERT_EQ(reqs.size(), 1u);
    const Request& r = reqs[0];
    EXPECT_EQ(r.method, tc.method);
    EXPECT_EQ(r.target, tc.target);
    EXPECT_EQ(r.header("authorization"), "Bearer tok-1");
    if (tc.body) {
      EXPECT_EQ(r.body, *tc.body);
      EXPECT_EQ(r.header("content-type"), "application/json");
    } else {
      EXPECT_EQ(r.body, "");
      EXPECT_FALSE(r.has("content-type"));
      // A request without a body may omit Content-Length or send 0; anything else would announce a
      // body.
      EXPECT_FALSE(r.has("content-length") && r.header("content-length") != "0");
    }
    // libcurl can add "Expect: 100-continue" to an upload and then wait for the server's go-ahead
    // before it sends the body.
    EXPECT_FALSE(r.has("expect"));
  }
}

// A text that is not valid UTF-8 would reach the Console changed (JSON
// carries U+FFFD) or unchanged (a query carries the bytes): either way the
// Console would know it under another name. It is refused before sending.
TEST(ClientTest, TextsThatAreNotUTF8AreRefused) {
  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, so the text is bad wherever it is cut.
  const std::string bad = "bad\xff\xfe";
  struct Case {
    std::string name;
    std::function<base::Status(Client&)> call;
    std::string error;
  };
  auto ok = [](auto r) { return r.ok() ? base::Status() : base::Status(r.error()); };
  // The message shows the bad bytes as escapes, so this holds a literal backslash, x and two hex
  // digits for each of them.
  const std::string quoted = "\"bad\\xff\\xfe\": not valid UTF-8";
  // The bad text sits in a different argument from case to case, and the name in the expected
  // message proves that this argument was checked. The last case ends in 0xc3, which opens a
  // two-byte character whose second byte is absent.
  const std::vector<Case> cases = {
      {"create user", [&](Client& c) { return c.CreateUser(bad, "b@x.io"); },
       "invalid username " + quoted},
      {"set email", [&](Client& c) { return c.SetUserEmail("bob", bad); },
       "invalid email " + quoted},
      {"delete user", [&](Client& c) { return c.DeleteUser(bad); }, "invalid username " + quoted},
      {"token daemon", [&](Client& c) { return ok(c.NewToken("al", bad, "", 60)); },
       "invalid daemon " + quoted},
      {"remove daemon", [&](Client& c) { return c.RemoveDaemon(bad); }, "invalid daemon " + quoted},
      {"proxy port target", [&](Client& c) { return c.AddProxyPort("a/b", ":1", bad, "tcp"); },
       "invalid target " + quoted},
      {"remove proxy port", [&](Client& c) { return c.RemoveProxyPort("a/b", bad); },
       "invalid listen " + quoted},
      {"gateway proto", [&](Client& c) { return c.AddGateway("a/b", 1, bad, "a/b/c"); },
       "invalid proto " + quoted},
      {"remove gateway", [&](Client& c) { return c.RemoveGateway(bad, 1, "tcp"); },
       "invalid daemon " + quoted},
      {"export container",
       [&](Client& c) {
         // Daemon and name are valid here because the check stops at the first bad text, and the
         // case is about the container.
         Export e;
         e.Daemon = "a/b";
         e.Name = "n";
         e.Container = bad;
         return c.AddExport(e);
       },
       "invalid container " + quoted},
      {"remove export", [&](Client& c) { return c.RemoveExport("a/b", bad); },
       "invalid name " + quoted},
      {"grant", [&](Client& c) { return c.AddGrant("a/b/c", bad); }, "invalid grantee " + quoted},
      {"revoke grant", [&](Client& c) { return c.RevokeGrant(bad, "bob"); },
       "invalid target " + quoted},
      {"exposure", [&](Client& c) { return ok(c.AddExposure(0, bad, "tcp")); },
       "invalid target " + quoted},
      {"takedown reason", [&](Client& c) { return c.AddTakedown("h", bad); },
       "invalid reason " + quoted},
      {"remove takedown", [&](Client& c) { return c.RemoveTakedown(bad); },
       "invalid host " + quoted},
      {"update target", [&](Client& c) { return c.SetUpdateTarget(bad, std::nullopt); },
       "invalid version " + quoted},
      {"daemon update pin",
       [&](Client& c) { return c.DaemonUpdate("a/b", bad, std::nullopt, false, false); },
       "invalid pin " + quoted},
      {"cut character", [&](Client& c) { return c.DeleteUser("caf\xc3"); },
       "invalid username \"caf\\xc3\": not valid UTF-8"},
  };
  // One server for the whole table, so a single count at the end covers all the cases.
  TestServer srv([](const Request&) { return Json("{}"); });
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c = New(srv.url(), "tok-1");
    base::Status st = tc.call(c);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), tc.error);
  }
  // Refusal has to come before sending: an error that arrived after the request went out would
  // show up in this count.
  EXPECT_EQ(srv.requests().size(), 0u);
  // Valid non-ASCII text goes out as it is.
  Client c = New(srv.url(), "tok-1");
  // The two bytes c3 bc are one valid character. That this request is counted also shows that the
  // zero above was not due to a server nobody could reach.
  ASSERT_TRUE(c.DeleteUser("j\xc3\xbcrgen").ok());
  EXPECT_EQ(srv.requests().size(), 1u);
}

TEST(ClientTest, AnswersAreDecoded) {
  // Picks the answer by target, so one server can serve the three operations; what is neither a
  // token nor an exposure gets the usage list.
  TestServer srv([](const Request& r) {
    // The empty daemon makes NewToken fall back to the name that was asked for.
    if (r.target == "/api/v0/tokens") return Json(R"({"token":"qvjt_abc","daemon":""})");
    // The field "extra" is unknown to the record and has to be passed over, not refused.
    if (r.target == "/api/v0/exposures") return Json(R"({"port":31007,"extra":[1,2]})");
    return Json(R"([{"target":"a/b/c","bytes_in":10,"bytes_out":9007199254740993}])");
  });
  Client c = New(srv.url(), "t");
  auto tok = c.NewToken("al", "term", "client", 60);
  ASSERT_TRUE(tok.ok()) << tok.error().message();
  EXPECT_EQ(tok->Token, "qvjt_abc");
  EXPECT_EQ(tok->Daemon, "term");  // the requested name when the answer leaves it empty
  auto port = c.AddExposure(0, "a/b/c", "tcp");
  ASSERT_TRUE(port.ok());
  EXPECT_EQ(*port, 31007);
  auto usage = c.Usage();
  ASSERT_TRUE(usage.ok());
  ASSERT_EQ(usage->size(), 1u);
  // This is 2^53 + 1, which a double cannot hold: a decoder that went through floating point would
  // return 9007199254740992.
  EXPECT_EQ((*usage)[0].BytesOut, 9007199254740993);
}

// Errors and answers that are not the expected record.
TEST(ClientTest, AnswerErrors) {
  // The text that Decode puts in front of the decoder's own message.
  const std::string kNotJson = "console: answer to GET /api/v0/topology is not the expected JSON: ";
  struct Case {
    std::string name;
    Response response;
    // Chooses the call: true runs Topology, which reads and decodes the answer; false runs
    // RemoveDaemon, which ignores a success body.
    bool expects_record;
    std::string want;  // "" for success
  };
  // Well past the 1,024 bytes kept for a message, so the cut has to show.
  std::string long_body(5000, 'y');
  // Two expectations are counted out. The 5,000-byte error body is cut to 1,024. The long time
  // text is cut to 200 bytes of decoder message: the opening words with their quote take 14, which
  // leaves 186 of the 300 letters, followed by the ellipsis. A status line without a phrase gets
  // the standard one if its code has one, so 403 gains "Forbidden" and 599 stays bare.
  const std::vector<Case> cases = {
      {"404 with text", Answer("404 Not Found", "no such daemon\n"), false,
       "console: 404 Not Found: no such daemon"},
      {"500 empty body", Answer("500 Internal Server Error", ""), false,
       "console: 500 Internal Server Error: "},
      {"reason phrase as sent", Answer("409 Already There", "  dup  "), false,
       "console: 409 Already There: dup"},
      {"no reason phrase: the standard one", Answer("403", "nope"), false,
       "console: 403 Forbidden: nope"},
      {"unknown code without phrase", Answer("599", "x"), false, "console: 599: x"},
      {"body cut at 1024 bytes", Answer("400 Bad Request", long_body), false,
       "console: 400 Bad Request: " + std::string(1024, 'y')},
      {"unicode white space trimmed", Answer("400 Bad Request", "\xc2\xa0 bad \xe3\x80\x80\r\n"),
       false, "console: 400 Bad Request: bad"},
      {"redirect without location is an error", Answer("302 Found", "moved"), false,
       "console: 302 Found: moved"},
      {"204 without record succeeds", Answer("204 No Content", ""), false, ""},
      {"204 where a record is expected", Answer("204 No Content", ""), true, kNotJson + "EOF"},
      {"blank answer", Json(" \n "), true, kNotJson + "EOF"},
      {"invalid JSON", Json("<html>"), true,
       kNotJson + "invalid character '<' looking for beginning of value"},
      {"cut short", Json(R"({"version":"1.)"), true, kNotJson + "unexpected EOF"},
      {"wrong type", Json(R"({"daemons":[{"name":7}]})"), true,
       kNotJson +
           "json: cannot unmarshal number into struct field Daemon.daemons.name of type string"},
      {"not an object", Json(R"(["x"])"), true,
       kNotJson + "json: cannot unmarshal array into value of type Topology"},
      {"bad time", Json(R"({"generated_at":"yesterday"})"), true,
       kNotJson + "parsing time \"yesterday\": not an RFC 3339 date-time"},
      {"a long quoted text is cut", Json(R"({"generated_at":")" + std::string(300, 'z') + "\"}"),
       true, kNotJson + "parsing time \"" + std::string(186, 'z') + "\u2026"},
      {"trailing data after the value is not read", Json(R"({"version":"2"} trailing)"), true, ""},
      {"success with an endless body and no record", Response{"HTTP/1.1 200 OK\r\n\r\n", {}, true},
       false, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestServer srv([&](const Request&) { return tc.response; });
    Client c = New(srv.url(), "t");
    // Starts as a success, so a Topology call that works needs no assignment.
    base::Status st;
    if (tc.expects_record) {
      auto r = c.Topology();
      if (!r.ok()) st = r.error();
    } else {
      st = c.RemoveDaemon("a/b");
    }
    if (tc.want.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), tc.want);
    }
  }
}

TEST(ClientTest, EndlessAnswersAreBounded) {
  // An error answer that never ends: only its first 1,024 bytes are read.
  {
    TestServer srv([](const Request&) {
      // The last field makes the server go on sending filler after the given head; the filler is
      // the letter x, as the expected text below shows.
      return Response{"HTTP/1.1 502 Bad Gateway\r\n\r\n", {}, true};
    });
    Client c = New(srv.url(), "t");
    base::Status st = c.RemoveDaemon("a/b");
    ASSERT_FALSE(st.ok());
    // The client reads three bytes more than this to look past the cut; plain letters need none of
    // them, so exactly 1,024 remain.
    EXPECT_EQ(st.error().message(), "console: 502 Bad Gateway: " + std::string(1024, 'x'));
  }
  // A success answer past the cap is refused, not held.
  {
    // The body opens like a list but is never valid JSON. The size has to be judged before the
    // decoder runs, or the message would speak of bad JSON instead.
    TestServer srv([](const Request&) { return Response{"HTTP/1.1 200 OK\r\n\r\n[", {}, true}; });
    Client c = New(srv.url(), "t");
    auto r = c.Reports();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "console: answer to GET /api/v0/reports is larger than 64 MiB");
  }
}

TEST(ClientTest, AnswersWithTooManyRecordsAreRefused) {
  // A few bytes per record ("{},") would otherwise decode into far more
  // memory than the answer's size: objects times the answer's record size,
  // and string values, are bounded as well. Nothing is decoded then.
  auto objects = [](const std::string& head, size_t n, const std::string& tail) {
    // Joins n empty objects with commas between head and tail: head "[", n = 3 and tail "]" give
    // "[{},{},{}]".
    std::string body = head;
    for (size_t i = 0; i < n; i++) body += i == 0 ? "{}" : ",{}";
    return body + tail;
  };
  auto strings = [](size_t n) {
    // An object with one list of n empty strings. It holds a single object, so the bound on
    // objects cannot be what refuses it.
    std::string body = "{\"hosted\":[";
    for (size_t i = 0; i < n; i++) body += i == 0 ? "\"\"" : ",\"\"";
    return body + "]}";
  };
  // The same division as in Client::Do, so the bounds follow when a field is added to a record and
  // its size changes.
  const size_t max_daemons = kMaxAnswerRecordBytes / sizeof(Daemon);
  const size_t max_reports = kMaxAnswerRecordBytes / sizeof(Report);
  struct Case {
    std::string name;
    std::string body;
    std::function<base::Status(Client&)> call;
    std::string want;  // "" for success
  };
  // Reduces the call to its outcome, as the two lambdas below do for their types.
  auto topology = [](Client& c) {
    auto r = c.Topology();
    return r.ok() ? base::Ok() : r.error();
  };
  auto reports = [](Client& c) {
    auto r = c.Reports();
    return r.ok() ? base::Ok() : r.error();
  };
  auto updates = [](Client& c) {
    auto r = c.Updates();
    return r.ok() ? base::Ok() : r.error();
  };
  // The two bounds are crossed by different counts. Daemons sit inside an object that is counted
  // too, so max_daemons of them make one object too many. Reports sit in a bare list, so
  // max_reports + 1 are needed. The case with max_daemons + 1 reports passes only while a Report
  // is smaller than a Daemon. 4,000,000 / 8 gives the half million strings that still pass.
  const std::vector<Case> cases = {
      {"a thousand daemons", objects("{\"daemons\":[", 1000, "]}"), topology, ""},
      {"daemons past the bound", objects("{\"daemons\":[", max_daemons, "]}"), topology,
       fmt::format("console: answer to GET /api/v0/topology holds more than {} objects",
                   max_daemons)},
      // Smaller records: the same objects are fine in a list of reports.
      {"as many reports", objects("[", max_daemons + 1, "]"), reports, ""},
      {"reports past the bound", objects("[", max_reports + 1, "]"), reports,
       fmt::format("console: answer to GET /api/v0/reports holds more than {} objects",
                   max_reports)},
      {"half a million strings", strings(kMaxAnswerStrings / 8), updates, ""},
      {"strings past the bound", strings(kMaxAnswerStrings + 1), updates,
       "console: answer to GET /api/v0/updates holds more than 4000000 strings"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestServer srv([&](const Request&) { return Json(tc.body); });
    Client c = New(srv.url(), "t");
    base::Status st = tc.call(c);
    if (tc.want.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), tc.want);
    }
  }
}

TEST(ClientTest, TransportFailures) {
  // Refused: a port nobody listens on.
  std::string dead_url;
  {
    // Exists to obtain a port: the server is gone at the end of this block, and its address then
    // refuses connections.
    TestServer srv([](const Request&) { return Json("{}"); });
    dead_url = srv.url();
  }
  Client c = New(dead_url + "/", "t");
  auto r = c.Topology();
  ASSERT_FALSE(r.ok());
  // Two layers show in the text. Send puts "GET URL: " before the transport's cause, and Do puts
  // "console at BASE: " before that. The slash added to the base is gone from both.
  EXPECT_EQ(r.error().message(), "console at " + dead_url + ": GET " + dead_url +
                                     "/api/v0/topology: connect: Connection refused");
  // Health and CA return the transport's error as it is.
  auto h = c.Health();
  ASSERT_FALSE(h.ok());
  // Health and CA call Send directly, so the "console at" part is absent.
  EXPECT_EQ(h.error().message(), "GET " + dead_url + "/healthz: connect: Connection refused");
  auto ca = c.CA();
  ASSERT_FALSE(ca.ok());
  EXPECT_EQ(ca.error().message(), "GET " + dead_url + "/api/v0/ca: connect: Connection refused");

  // New accepts any text as a base, so a scheme that is not supported comes to light at the first
  // request.
  Client bad = New("ftp://127.0.0.1:1", "t");
  auto b = bad.Users();
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(),
            "console at ftp://127.0.0.1:1: GET ftp://127.0.0.1:1/api/v0/users: unsupported "
            "protocol scheme \"ftp\"");
}

TEST(ClientTest, TimeOut) {
  // Pins the default, which the other tests use through New without waiting for it.
  EXPECT_EQ(kDefaultRequestTimeout, std::chrono::seconds(10));
  TestServer srv([](const Request&) {
    Response resp = Json("{}");
    // Far longer than the client's 300 ms, so the timeout has to come first.
    resp.delay = std::chrono::seconds(5);
    return resp;
  });
  // The constructor is used because New has no parameter for the timeout.
  Client c(srv.url(), "t", std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  auto r = c.Topology();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "console at " + srv.url() + ": GET " + srv.url() +
                                     "/api/v0/topology: timeout after 300ms");
  // The kind has to survive the wrapping by both Send and Do, since callers test the kind and not
  // the text.
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kTimeout));
  // Below the server's delay of 5 s, so a client that waited for the answer would fail here, yet
  // far above 300 ms to leave room on a slow machine.
  EXPECT_LT(took, std::chrono::seconds(4));
}

// Reduces a Result to its outcome, so calls with different value types fit in one table.
template <typename T>
base::Status StatusOf(const base::Result<T>& r) {
  if (r.ok()) return base::Ok();
  return r.error();
}

// A request under a context that ends is abandoned at once with the
// context's error, however long the Console would take; a context that has
// already ended sends nothing.
TEST(ClientTest, ContextEndsARequest) {
  struct Case {
    std::string name;
    std::function<base::Status(Client&)> call;
    std::string want;  // after the base URL, or the whole text for Health and CA
  };
  // Topology stands for the operations that go through Do; CA and Health reach the transport by
  // their own path and have to obey the context as well.
  const std::vector<Case> cases = {
      {"Topology", [](Client& c) { return StatusOf(c.Topology()); }, "/api/v0/topology"},
      {"CA", [](Client& c) { return StatusOf(c.CA()); }, "/api/v0/ca"},
      {"Health", [](Client& c) { return StatusOf(c.Health()); }, "/healthz"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Declared before the server, and so destroyed after it: the handler refers to these three and
    // must not outlive them.
    std::mutex mu;
    std::condition_variable cv;
    bool arrived = false;
    TestServer srv([&](const Request&) {
      {
        // The flag is set under the lock that the waiting thread holds while it tests it, so the
        // arrival cannot slip between its test and its sleep.
        std::lock_guard<std::mutex> l(mu);
        arrived = true;
      }
      cv.notify_all();
      Response resp = Json("{}");
      // As long as the client's own timeout below, so for the length of the test nothing but the
      // cancellation can end the request.
      resp.delay = std::chrono::minutes(10);
      return resp;
    });
    Client c(srv.url(), "t", std::chrono::minutes(10));
    base::Context ctx = base::Context::WithCancel(base::Context::Background());
    // The client keeps the context for its later requests; cancelling the test's own handle to it
    // reaches them too.
    c.SetContext(ctx);
    std::thread canceller([&] {
      std::unique_lock<std::mutex> l(mu);
      // Waits for the request to reach the server, so the cancellation hits one in progress.
      // Cancelling earlier would test the other case, a context that has already ended.
      cv.wait(l, [&] { return arrived; });
      ctx.Cancel();
    });
    base::Status st = tc.call(c);
    // Joined before the first ASSERT: leaving the test with a thread that is still joinable would
    // terminate the program.
    canceller.join();
    ASSERT_FALSE(st.ok());
    std::string want = "GET " + srv.url() + tc.want + ": context canceled";
    // Only Topology passes through Do, which adds this prefix.
    if (tc.name == "Topology") want = "console at " + srv.url() + ": " + want;
    EXPECT_EQ(st.error().message(), want);
    EXPECT_TRUE(st.error().Is(base::ErrorKind::kCanceled));

    // Ended before the call: nothing is sent.
    const size_t before = srv.requests().size();
    // The context is still the cancelled one, so the call has to fail without reaching the server.
    EXPECT_FALSE(tc.call(c).ok());
    Client copy = c;  // copies keep the context
    auto info = copy.Info();
    ASSERT_FALSE(info.ok());
    EXPECT_TRUE(info.error().Is(base::ErrorKind::kCanceled));
    // Neither the repeated call nor the one on the copy was recorded.
    EXPECT_EQ(srv.requests().size(), before);
  }
}

TEST(ClientTest, RedirectsAreFollowed) {
  TestServer srv([](const Request& r) {
    // The first target answers with a redirect and any other with the record, so a version can be
    // returned only if the redirect was followed.
    if (r.target == "/api/v0/info") {
      return Answer("307 Temporary Redirect", "", "Location: /v2/info\r\n");
    }
    return Json(R"({"version":"9","control_port":"7443"})");
  });
  Client c = New(srv.url(), "t");
  auto info = c.Info();
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->ControlPort, "7443");
  auto reqs = srv.requests();
  // The original request and the one that followed the redirect.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/v2/info");
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer t");  // same host
}

TEST(ClientTest, TokenStaysWithItsHost) {
  // A redirect to another host (or port) does not carry the API token.
  TestServer other([](const Request&) { return Json(R"({"version":"9"})"); });
  // Answers with a redirect to the other server, which was started first so that its address is
  // known here. The two differ in port, which is enough to count as another host.
  TestServer srv([&](const Request&) {
    return Answer("302 Found", "", "Location: " + other.url() + "/elsewhere\r\n");
  });
  Client c = New(srv.url(), "secret");
  auto info = c.Info();
  // The redirect itself is followed; what must not travel along is the token.
  ASSERT_TRUE(info.ok()) << info.error().message();
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].target, "/elsewhere");
  // The counterpart of the redirect within one host in the test above, where the token is kept.
  EXPECT_FALSE(other.requests()[0].has("authorization"));
}

TEST(ClientTest, Health) {
  struct Case {
    std::string name;
    Response response;
    std::string want;
  };
  // The 503 case expects success, since Health reports the text and not the status. The endless
  // case also proves that reading stops by itself; without a limit the call would run until its
  // timeout.
  const std::vector<Case> cases = {
      {"ok", Answer("200 OK", "ok\n"), "ok"},
      {"503 body is the text", Answer("503 Service Unavailable", "degraded\n"), "degraded"},
      {"cut at 256 bytes", Answer("200 OK", std::string(300, 'h')), std::string(256, 'h')},
      {"endless", Response{"HTTP/1.1 200 OK\r\n\r\n", {}, true}, std::string(256, 'x')},
      {"empty", Answer("200 OK", ""), ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestServer srv([&](const Request&) { return tc.response; });
    Client c = New(srv.url(), "t");
    auto h = c.Health();
    ASSERT_TRUE(h.ok()) << h.error().message();
    EXPECT_EQ(*h, tc.want);
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/healthz");
    // The health request is made without the token, unlike the API calls.
    EXPECT_FALSE(reqs[0].has("authorization"));
  }
}

TEST(ClientTest, CA) {
  // Ends in a line break, so comparing it whole shows that CA trims nothing, unlike Health.
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  {
    TestServer srv([&](const Request&) { return Answer("200 OK", pem); });
    Client c = New(srv.url(), "t");
    auto ca = c.CA();
    ASSERT_TRUE(ca.ok());
    EXPECT_EQ(*ca, pem);  // as served, not trimmed
    EXPECT_EQ(srv.requests()[0].header("authorization"), "Bearer t");
  }
  {
    // A success code by the usual reckoning, and with the right body, but CA takes nothing except
    // 200.
    TestServer srv([&](const Request&) { return Answer("201 Created", pem); });
    Client c = New(srv.url(), "t");
    auto ca = c.CA();
    ASSERT_FALSE(ca.ok());
    EXPECT_EQ(ca.error().message(), "console: 201 Created fetching CA");
  }
  {
    TestServer srv([&](const Request&) { return Answer("404", "none"); });
    Client c = New(srv.url(), "t");
    auto ca = c.CA();
    ASSERT_FALSE(ca.ok());
    // The server sent a bare 404; the phrase was filled in from the code.
    EXPECT_EQ(ca.error().message(), "console: 404 Not Found fetching CA");
  }
  {
    TestServer srv([](const Request&) { return Response{"HTTP/1.1 200 OK\r\n\r\n", {}, true}; });
    Client c = New(srv.url(), "t");
    auto ca = c.CA();
    ASSERT_TRUE(ca.ok()) << ca.error().message();
    // An endless body is cut at the 1 MiB limit and returned without an error.
    EXPECT_EQ(ca->size(), 1u << 20);
  }
}

TEST(ClientTest, NewAndBaseHost) {
  struct Case {
    std::string base;
    std::string want_base;
    std::string want_host;  // "!" + message for an error
  };
  // The base loses its trailing slashes and nothing else: the path prefix, the user name and the
  // escaped zone stay in it. The host leaves out user, port, path and brackets, and turns the %25
  // of the zone back into a plain percent sign.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", "127.0.0.1"},
      {"http://console.example.com:8080///", "http://console.example.com:8080",
       "console.example.com"},
      {"https://console.example.com//", "https://console.example.com", "console.example.com"},
      {"http://[::1]:8080/", "http://[::1]:8080", "::1"},
      // A link-local literal keeps its zone, unescaped.
      {"http://[fe80::1%25eth0]:8080", "http://[fe80::1%25eth0]:8080", "fe80::1%eth0"},
      {"https://user@host.example/prefix/", "https://user@host.example/prefix", "host.example"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.base);
    Client c = New(tc.base, "tok");
    EXPECT_EQ(c.base(), tc.want_base);
    EXPECT_EQ(c.Token(), "tok");
    auto h = c.BaseHost();
    ASSERT_TRUE(h.ok()) << h.error().message();
    EXPECT_EQ(*h, tc.want_host);
  }
  // A bracket that is never closed and an empty text cannot be parsed. New accepts both, so the
  // error appears only when the host is asked for.
  EXPECT_FALSE(New("http://[::1", "t").BaseHost().ok());
  EXPECT_FALSE(New("", "t").BaseHost().ok());
}

TEST(ClientTest, CopiesAreIndependent) {
  TestServer srv([](const Request&) { return Json("[]"); });
  Client a = New(srv.url(), "t");
  ASSERT_TRUE(a.Users().ok());
  // The first client has a transport by now. The copy does not take it over and has to make one
  // for its own request.
  Client b = a;
  ASSERT_TRUE(b.Users().ok());
  // A move hands over what the copy holds, which is not used again afterwards.
  Client m = std::move(b);
  ASSERT_TRUE(m.Users().ok());
  // The original still has to work after its copy was made, used and moved from.
  ASSERT_TRUE(a.Users().ok());
  // Four calls, one request each.
  EXPECT_EQ(srv.requests().size(), 4u);
}

}  // namespace
}  // namespace client
