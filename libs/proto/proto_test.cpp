/*
 * Tests the codec, the header writer and the bare decoder from both ends of the wire. Sent bytes
 * are compared with the lines in kLineVectors, looked up by case name, and the same lines are read
 * back in pieces of different sizes. Most tests run over FakeConn, which plays scripted reads and
 * records each write, so they can count calls and choose how the stream ends. The last test uses a
 * real socket pair with sending and receiving on separate threads.
 */
#include "proto/proto.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <thread>

#include "proto/stream.h"

namespace proto {
namespace {

// Keeps the full length of generated literals (some hold NUL bytes).
struct RawString {
  // Points into the literal and copies nothing; string literals live for the whole program, so
  // views made from it stay valid.
  const char* p;
  std::size_t n;
  // N counts the terminating NUL, so "a\0b" has N = 4 and n = 3. A view built from the bare
  // pointer would stop at the inner NUL and hold one character.
  template <std::size_t N>
  constexpr RawString(const char (&s)[N]) : p(s), n(N - 1) {}
  operator std::string_view() const { return {p, n}; }
};
// Pairs a case name with the exact line expected for it, newline included. The names are the ones
// used in kSendCases.
struct LineVector {
  RawString name;
  RawString line;
};
#include "proto_vectors.inc"

// Finds the expected line by a linear search. An unknown name is recorded as a test failure and
// gives an empty view, so the caller's comparison still runs instead of crashing.
std::string_view GoLine(std::string_view name) {
  for (const auto& v : kLineVectors) {
    if (std::string_view(v.name) == name) return v.line;
  }
  ADD_FAILURE() << "no vector " << name;
  return {};
}

// FakeConn serves scripted reads (each entry one Read result; a read larger
// than the caller's buffer is split) and records every write.
class FakeConn : public ReadWriter {
 public:
  // Consumed from the front. Whatever is left here after a test shows how far the codec read.
  std::deque<std::string> reads;
  // With nullopt, Read returns 0 and no error once the script is used up, which is how the test
  // for reads without data gets its endless empty reads.
  std::optional<base::Error> read_end = base::EndOfFile();  // after the reads
  // While set, each Write fails with this error and records nothing.
  std::optional<base::Error> write_err;
  // One entry per Write call, so its size proves that an envelope went out in a single write.
  std::vector<std::string> writes;
  int read_calls = 0;

  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    read_calls++;
    if (reads.empty()) {
      if (read_end) return *read_end;
      return std::size_t{0};
    }
    std::string& r = reads.front();
    std::size_t n = std::min(buf.size(), r.size());
    std::copy_n(r.data(), n, buf.data());
    // What did not fit stays at the front for the next call. With the codec's 32 KiB buffer, a 64
    // KiB entry takes two reads.
    r.erase(0, n);
    if (r.empty()) reads.pop_front();
    return n;
  }
  base::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    if (write_err) return *write_err;
    writes.emplace_back(reinterpret_cast<const char*>(data.data()), data.size());
    return data.size();
  }
};

// A stream type that does not derive from ReadWriter, like mux::Stream.
struct DuckStream {
  // Tests look at the recorded writes through this member. The two forwarding methods match
  // ByteReader and ByteWriter, so the adaptor overloads are chosen for this type.
  FakeConn inner;
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) { return inner.Read(buf); }
  base::Result<std::size_t> Write(std::span<const std::uint8_t> data) { return inner.Write(data); }
};

// Success gives an empty string, so comparing with an expected message also proves that the call
// failed.
std::string Err(const base::Status& s) {
  return s.ok() ? "" : s.error().message();
}
template <typename T>
std::string Err(const base::Result<T>& r) {
  return r.ok() ? "" : r.error().message();
}

// ---------------------------------------------------------------------------
// Writing

struct SendCase {
  // Must equal a name in kLineVectors; the line found there is the expected output.
  const char* name;
  std::function<base::Status(Codec&)> send;
};

// One entry per message shape, chosen so that each optional field is seen both written and left
// out where that matters. A new entry needs a vector of the same name.
const SendCase kSendCases[] = {
    {"list_workstations", [](Codec& c) { return c.Send(kTypeListWorkstations); }},
    {"heartbeat", [](Codec& c) { return c.Send(kTypeHeartbeat, Heartbeat{}); }},
    {"heartbeat_ok", [](Codec& c) { return c.Send(kTypeHeartbeatOK); }},
    {"enrol hello",
     [](Codec& c) {
       Hello h;
       h.Token = "jt_abc";
       h.Daemon = "laptop";
       h.Kind = "client";
       // Fourteen bytes ending in 0xff, which travel as Base64. EveryGoLineDecodes checks that
       // length and last byte after decoding.
       h.PubKey = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a,
                   0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0xff};
       return c.Send(kTypeHello, h);
     }},
    {"attach hello",
     [](Codec& c) {
       // Token and PubKey stay empty and so leave no keys in the line. The second candidate shows
       // an IPv6 host in brackets.
       Hello h;
       h.Daemon = "laptop";
       h.Kind = "client";
       h.Candidates = {"192.168.1.5:4242", "[fe80::1]:4242"};
       return c.Send(kTypeHello, h);
     }},
    {"attach hello without candidates",
     [](Codec& c) {
       // An empty Candidates list is dropped as a whole, not written as [].
       Hello h;
       h.Daemon = "laptop";
       h.Kind = "client";
       return c.Send(kTypeHello, h);
     }},
    {"ctl hello",
     [](Codec& c) {
       Hello h;
       h.Token = "api<&>tok";
       h.Daemon = "pf-1";
       h.Kind = "ctl";
       return c.Send(kTypeHello, h);
     }},
    {"open_stream",
     [](Codec& c) {
       // The empty App is omitted, so the payload holds just the target.
       return c.Send(kTypeOpenStream, OpenStream{"", "alice/ws1/shell"});
     }},
    {"punch_req", [](Codec& c) { return c.Send(kTypePunchReq, PunchReq{"alice/ws1"}); }},
    {"mint no ttl",
     [](Codec& c) {
       // A lifetime of 0 is left out of the payload, while the 3600 of the next case is written.
       return c.Send(kTypeMintJoinToken, MintJoinToken{"ws2", 0});
     }},
    {"mint ttl",
     [](Codec& c) {
       return c.Send(kTypeMintJoinToken, MintJoinToken{"ws2", 3600});
     }},
    {"clear color",
     [](Codec& c) {
       // Color is not marked omit-when-empty, so the line must carry "color":"". Dropping the key
       // would lose the request to clear the colour.
       return c.Send(kTypeSetWorkstationColor, SetWorkstationColor{"ws1", ""});
     }},
    {"set color",
     [](Codec& c) {
       return c.Send(kTypeSetWorkstationColor, SetWorkstationColor{"ws1", "#ff8800"});
     }},
    {"revoke", [](Codec& c) { return c.Send(kTypeRevokeDaemon, RevokeDaemon{"old"}); }},
    {"escaping",
     [](Codec& c) {
       // Puts the escaping rules into one string: HTML characters, the two line separators, quote,
       // backslash, newline, a control byte and 0xff, which is not valid UTF-8.
       return c.Send(kTypeError, Error{"bad", "<script>&\u2028\u2029\"\\\n\x01 \xff"});
     }},
    {"hello_ok",
     [](Codec& c) {
       HelloOK ok;
       // Identity and CAPEM are left empty and must be missing from the line. The line breaks in
       // CertPEM must be escaped, since a raw one is not allowed in a JSON string.
       ok.DaemonID = "d-1";
       ok.HeartbeatSeconds = 15;
       ok.CertPEM = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
       return c.Send(kTypeHelloOK, ok);
     }},
    {"punch",
     [](Codec& c) {
       return c.Send(kTypePunch, Punch{"alice/ws1", "dialer", "n1", {"1.2.3.4:5", "[::1]:6"}});
     }},
    {"join_token_ok",
     [](Codec& c) {
       return c.Send(kTypeJoinTokenOK, JoinTokenOK{"jt_x", "ws2"});
     }},
    {"workstation_list",
     [](Codec& c) {
       WorkstationList l;
       // The values follow the member order: target, daemon, app, online, state, error, color,
       // sessions. This entry has a colour and a session but no error; the next one is the
       // reverse, so both sides of each optional field are covered.
       WorkstationRef a{"alice/ws1/shell", "ws1", "shell", true, "online", "", "#112233", {}};
       a.Sessions.push_back(WorkstationSession{"main", 4242, 1, 80, 24, 1700000000});
       WorkstationRef b{"alice/ws2/shell", "ws2", "shell", false, "offline", "unreachable", "", {}};
       l.Workstations = {a, b};
       return c.Send(kTypeWorkstationList, l);
     }},
};

TEST(CodecSend, WritesWhatAGoPeerWrites) {
  for (const auto& c : kSendCases) {
    FakeConn conn;
    Codec codec(conn);
    ASSERT_TRUE(c.send(codec).ok()) << c.name;
    ASSERT_EQ(conn.writes.size(), 1u) << c.name << ": one write per envelope";
    EXPECT_EQ(conn.writes[0], GoLine(c.name)) << c.name;
    // rfind with position 0 can match only at the start, so this is a prefix test. It shows that a
    // zero version is written, not omitted.
    EXPECT_EQ(conn.writes[0].rfind("{\"v\":0,", 0), 0u) << c.name << ": \"v\":0 comes first";
  }
}

TEST(CodecSend, Failures) {
  {
    FakeConn conn;
    conn.write_err = base::Error("i/o timeout", base::ErrorKind::kTimeout);
    Codec codec(conn);
    base::Status s = codec.Send(kTypeHeartbeat, Heartbeat{});
    EXPECT_EQ(Err(s), "proto: send heartbeat: i/o timeout");
    // The message gains a prefix but the kind must survive wrapping, because callers tell a
    // timeout from other failures by it.
    EXPECT_TRUE(s.error().Is(base::ErrorKind::kTimeout)) << "the cause stays recognisable";
  }
  {
    // A payload that cannot be serialised.
    struct Bad {
      // JSON has no form for NaN, so encoding fails inside the Send template, before SendRaw is
      // reached.
      double X = std::nan("");
      static constexpr auto JsonFields() {
        return base::json::Fields("Bad", base::json::Field("x", &Bad::X));
      }
    };
    FakeConn conn;
    Codec codec(conn);
    EXPECT_EQ(Err(codec.Send("weird", Bad{})),
              "proto: marshal weird payload: json: unsupported value: NaN");
    // Cut off after the colon. SendRaw checks raw text before building the line, so this fails as
    // a marshal error and not as a send error.
    base::json::RawMessage raw{"{\"a\":"};
    EXPECT_EQ(Err(codec.SendRaw("weird", &raw)),
              "proto: marshal weird payload: unexpected end of JSON input");
    // Neither failure may leave bytes on the stream, where a partial line would spoil the
    // envelopes after it.
    EXPECT_TRUE(conn.writes.empty());
  }
}

TEST(CodecSend, RawPayloadIsCompactedAndEscaped) {
  FakeConn conn;
  Codec codec(conn);
  // Valid JSON with loose spacing and unescaped characters. Encoding the envelope rewrites the
  // payload, so the sent bytes differ from the text passed in while the meaning stays the same.
  base::json::RawMessage raw{" { \"a\" : \"<\u2028>\" } "};
  ASSERT_TRUE(codec.SendRaw("x", &raw).ok());
  EXPECT_EQ(conn.writes.at(0),
            "{\"v\":0,\"type\":\"x\",\"payload\":{\"a\":\"\\u003c\\u2028\\u003e\"}}\n");
}

TEST(WriteHeader, OneWriteThenData) {
  FakeConn conn;
  ASSERT_TRUE(WriteHeader(conn, kTypeOpenStream, OpenStream{"", "alice/ws1/shell"}).ok());
  ASSERT_EQ(conn.writes.size(), 1u);
  EXPECT_EQ(conn.writes[0], GoLine("open_stream"));

  // Through a stream type of another library, and without payload.
  DuckStream duck;
  // The stream type does not derive from Writer, so this goes through the WriterRef overload. With
  // no payload argument, the line must have no payload key.
  ASSERT_TRUE(WriteHeader(duck, kTypeListWorkstations).ok());
  ASSERT_EQ(duck.inner.writes.size(), 1u);
  EXPECT_EQ(duck.inner.writes[0], GoLine("list_workstations"));
}

TEST(WriteHeader, Failures) {
  FakeConn conn;
  conn.write_err = base::Closed();
  base::Status s = WriteHeader(conn, kTypeOpenStream, OpenStream{"", "a/b/c"});
  // Header failures say "write ... header" where the codec says "send ...", so the two paths can
  // be told apart in a log.
  EXPECT_EQ(Err(s), "proto: write open_stream header: use of closed connection");
  EXPECT_TRUE(s.error().Is(base::ErrorKind::kClosed));

  // Starts like null but has o where u must follow, so the scanner fails at the second character,
  // as the expected message shows.
  base::json::RawMessage raw{"nope"};
  FakeConn ok;
  EXPECT_EQ(Err(WriteHeaderRaw(ok, "open_stream", &raw)),
            "proto: marshal open_stream header: invalid character 'o' in literal null "
            "(expecting 'u')");
  EXPECT_TRUE(ok.writes.empty());
}

// ---------------------------------------------------------------------------
// Reading

// Reads every envelope until an error; returns the envelopes and the error.
std::pair<std::vector<Envelope>, base::Error> RecvAll(Codec& codec) {
  std::vector<Envelope> got;
  // The bound turns a codec that never reports an error into a test failure instead of a hang.
  for (int i = 0; i < 1000; i++) {
    auto e = codec.Recv();
    if (!e.ok()) return {got, e.error()};
    got.push_back(std::move(*e));
  }
  ADD_FAILURE() << "no end";
  return {got, base::Error("no end")};
}

// Envelope boundaries must come from the JSON itself, not from newlines or read sizes. In the
// "split everywhere" case the payload string holds a brace and an escaped quote, which a scanner
// that merely counted braces would take for the end of the object.
TEST(CodecRecv, StreamsOfEnvelopes) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> types;
  } cases[] = {
      {"newline separated", {"{\"v\":0,\"type\":\"a\"}\n{\"v\":0,\"type\":\"b\"}\n"}, {"a", "b"}},
      {"back to back", {"{\"v\":0,\"type\":\"a\"}{\"v\":0,\"type\":\"b\"}"}, {"a", "b"}},
      {"blank lines and other white space",
       {"\n\n \t{\"v\":0,\"type\":\"a\"}\r\n\r\n\n  {\"type\":\"b\"}  \n\n"},
       {"a", "b"}},
      {"split everywhere",
       {"{\"v\":0,\"ty", "pe\":\"a\",\"pay", "load\":{\"x\":\"}\\\"\"}}", "{", "\"type\":\"b\"}"},
       {"a", "b"}},
      {"one byte per read",
       {"{", "\"", "t", "y", "p", "e", "\"", ":", "\"", "a", "\"", "}", "\n", "{", "\"", "type",
        "\":\"b\"}"},
       {"a", "b"}},
      {"nothing at all", {}, {}},
      {"only white space", {"  \n\n\t"}, {}},
  };
  for (const auto& c : cases) {
    FakeConn conn;
    conn.reads.assign(c.reads.begin(), c.reads.end());
    Codec codec(conn);
    auto [got, err] = RecvAll(codec);
    std::vector<std::string> types;
    for (const auto& e : got) types.push_back(e.Type);
    EXPECT_EQ(types, c.types) << c.name;
    // Every case must finish with a plain end of stream, including empty input and white space
    // alone; an "unexpected EOF" here would mean that leftover bytes were taken for a value.
    EXPECT_EQ(err.message(), "EOF") << c.name;
    EXPECT_EQ(err.kind(), base::ErrorKind::kEndOfFile) << c.name;
  }
}

TEST(CodecRecv, EveryGoLineDecodes) {
  std::string all;
  for (const auto& v : kLineVectors) all += std::string_view(v.line);
  // Read in pieces of every size up to 9 bytes.
  for (std::size_t piece = 1; piece <= 9; piece++) {
    FakeConn conn;
    for (std::size_t i = 0; i < all.size(); i += piece) conn.reads.push_back(all.substr(i, piece));
    Codec codec(conn);
    auto [got, err] = RecvAll(codec);
    ASSERT_EQ(got.size(), std::size(kLineVectors)) << "piece " << piece << ": " << err.message();
    EXPECT_EQ(err.kind(), base::ErrorKind::kEndOfFile);
  }
  FakeConn conn;
  conn.reads.push_back(all);
  Codec codec(conn);
  auto [got, err] = RecvAll(codec);
  ASSERT_EQ(got.size(), std::size(kLineVectors));
  // Later envelopes replace earlier ones of the same type, so this finds the last of each. The
  // pointers lead into got, which must not change while the map is in use.
  std::map<std::string, const Envelope*> by_type;
  for (const auto& e : got) by_type[e.Type] = &e;

  WorkstationList list;
  ASSERT_TRUE(by_type.at("workstation_list")->Unmarshal(list).ok());
  ASSERT_EQ(list.Workstations.size(), 2u);
  EXPECT_EQ(list.Workstations[0].Target, "alice/ws1/shell");
  EXPECT_TRUE(list.Workstations[0].Online);
  EXPECT_EQ(list.Workstations[0].Color, "#112233");
  ASSERT_EQ(list.Workstations[0].Sessions.size(), 1u);
  EXPECT_EQ(list.Workstations[0].Sessions[0].PID, 4242);
  EXPECT_EQ(list.Workstations[0].Sessions[0].Created, 1700000000);
  EXPECT_EQ(list.Workstations[1].Error, "unreachable");
  // The key was left out of the line for this workstation, and a missing key leaves the vector
  // empty.
  EXPECT_TRUE(list.Workstations[1].Sessions.empty());

  HelloOK ok;
  ASSERT_TRUE(by_type.at("hello_ok")->Unmarshal(ok).ok());
  EXPECT_EQ(ok.HeartbeatSeconds, 15);
  EXPECT_EQ(ok.CertPEM, "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");

  Error e;
  ASSERT_TRUE(by_type.at("error")->Unmarshal(e).ok());
  // The 0xff byte of the "escaping" case comes back as U+FFFD, the replacement character, so
  // invalid UTF-8 does not survive the trip unchanged. The other characters do.
  EXPECT_EQ(e.Message, "<script>&\u2028\u2029\"\\\n\x01 \uFFFD");

  Punch p;
  ASSERT_TRUE(by_type.at("punch")->Unmarshal(p).ok());
  EXPECT_EQ(p.Candidates, (std::vector<std::string>{"1.2.3.4:5", "[::1]:6"}));

  // Our own lines read back the same way (round trip of a Hello with bytes).
  Hello h;
  // Several hello lines exist and by_type keeps just the last, so the one with a key is found by
  // searching its payload text.
  for (const auto& env : got) {
    if (env.Type == "hello" && env.Payload.text.find("pub_key") != std::string::npos) {
      ASSERT_TRUE(env.Unmarshal(h).ok());
    }
  }
  EXPECT_EQ(h.PubKey.size(), 14u);
  EXPECT_EQ(h.PubKey.back(), 0xff);
}

// The input has an unknown nested field first, the type last and spaces around the payload, so
// decoding must depend on neither key order nor layout.
TEST(CodecRecv, EnvelopeFields) {
  FakeConn conn;
  conn.reads.push_back(
      "{\"unknown\":[1,{\"x\":2}],\"payload\" : { \"daemon_id\" : \"d\" } "
      ",\"v\":7,\"type\":\"hello_ok\"}");
  Codec codec(conn);
  auto env = codec.Recv();
  ASSERT_TRUE(env.ok()) << env.error().message();
  EXPECT_EQ(env->V, 7) << "a received version is passed on";
  EXPECT_EQ(env->Type, "hello_ok");
  // Received payloads keep their inner spacing, unlike sent ones, which are compacted. The white
  // space outside the value is not part of it.
  EXPECT_EQ(env->Payload.text, "{ \"daemon_id\" : \"d\" }") << "the payload's exact bytes";
}

// Each case pins message and kind. JSON null decodes without error and leaves the envelope's
// fields at their defaults, so it fails for its missing type. The number 12 is completed by the
// end of the stream and then fails to decode, while "tru" cannot be completed. A timeout inside a
// value is reported as the timeout, not as an unexpected end.
TEST(CodecRecv, Errors) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    // What Read reports once the script is used up; nullopt selects endless empty reads.
    std::optional<base::Error> read_end;
    std::size_t good_before;  // envelopes read before the error
    std::string err;
    base::ErrorKind kind;
  } cases[] = {
      {"empty type",
       {"{\"v\":0,\"type\":\"\"}"},
       base::EndOfFile(),
       0,
       "proto: envelope missing type",
       base::ErrorKind::kInvalid},
      {"no type",
       {"{\"v\":0,\"payload\":{}}"},
       base::EndOfFile(),
       0,
       "proto: envelope missing type",
       base::ErrorKind::kInvalid},
      {"null",
       {"null"},
       base::EndOfFile(),
       0,
       "proto: envelope missing type",
       base::ErrorKind::kInvalid},
      {"ends inside a value",
       {"{\"v\":0,\"type\":\"a\"}\n{\"v\":0,\"ty"},
       base::EndOfFile(),
       1,
       "unexpected EOF",
       base::ErrorKind::kUnexpectedEndOfFile},
      {"ends inside a literal",
       {"tru"},
       base::EndOfFile(),
       0,
       "unexpected EOF",
       base::ErrorKind::kUnexpectedEndOfFile},
      {"garbage",
       {"{\"v\":0,\"type\":\"a\"}\nhello\n"},
       base::EndOfFile(),
       1,
       "invalid character 'h' looking for beginning of value",
       base::ErrorKind::kInvalid},
      {"wrong type of v",
       {"{\"v\":\"0\",\"type\":\"a\"}"},
       base::EndOfFile(),
       0,
       "json: cannot unmarshal string into struct field Envelope.v of type int64",
       base::ErrorKind::kInvalid},
      {"not an object",
       {"[1,2]"},
       base::EndOfFile(),
       0,
       "json: cannot unmarshal array into value of type Envelope",
       base::ErrorKind::kInvalid},
      {"a number at the end",
       {"12"},
       base::EndOfFile(),
       0,
       "json: cannot unmarshal number into value of type Envelope",
       base::ErrorKind::kInvalid},
      {"read error passed on",
       {"{\"v\":0,\"type\":\"a\"}{\"v\""},
       base::Error("read tcp: i/o timeout", base::ErrorKind::kTimeout),
       1,
       "read tcp: i/o timeout",
       base::ErrorKind::kTimeout},
      {"reads without data",
       {},
       std::nullopt,
       0,
       "multiple Read calls return no data or error",
       base::ErrorKind::kOther},
  };
  for (const auto& c : cases) {
    FakeConn conn;
    conn.reads.assign(c.reads.begin(), c.reads.end());
    conn.read_end = c.read_end;
    Codec codec(conn);
    // Envelopes ahead of the fault must still arrive, even when they came in the same read as the
    // bad bytes.
    for (std::size_t i = 0; i < c.good_before; i++) ASSERT_TRUE(codec.Recv().ok()) << c.name;
    auto e = codec.Recv();
    ASSERT_FALSE(e.ok()) << c.name;
    EXPECT_EQ(e.error().message(), c.err) << c.name;
    EXPECT_EQ(e.error().kind(), c.kind) << c.name;
  }
}

// After a syntax error there is no reliable place to resume, so the well-formed envelope on the
// second line must not be delivered. The comma missing after "v":0 causes the error.
TEST(CodecRecv, SyntaxErrorsAreFinal) {
  FakeConn conn;
  conn.reads.push_back("{\"v\":0 \"type\":\"a\"}\n{\"v\":0,\"type\":\"b\"}\n");
  Codec codec(conn);
  auto first = codec.Recv();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), "invalid character '\"' after object key:value pair");
  auto second = codec.Recv();
  ASSERT_FALSE(second.ok());
  // The decoder returns its stored error again instead of scanning further.
  EXPECT_EQ(second.error().message(), first.error().message());
}

// All three values arrive in one read. The first has a boolean where a number belongs and the
// second has an empty type; each costs one failed Recv and the third is then read normally, since
// the boundaries between the values were never in doubt.
TEST(CodecRecv, DecodeErrorsConsumeOnlyTheirValue) {
  FakeConn conn;
  conn.reads.push_back("{\"v\":true,\"type\":\"a\"}{\"type\":\"\"}{\"type\":\"b\"}");
  Codec codec(conn);
  EXPECT_FALSE(codec.Recv().ok());
  EXPECT_EQ(Err(codec.Recv()), "proto: envelope missing type");
  auto b = codec.Recv();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->Type, "b");
}

// Each case starts a value that never completes, by a different route through the scanner: inside
// a string, an array, an object and a number. White space counts towards the cap once a value has
// begun.
TEST(CodecRecv, CapsOneEnvelope) {
  struct Case {
    const char* name;
    std::string prefix;
    char filler;
  } cases[] = {
      {"never-ending string", "{\"v\":0,\"type\":\"", 'a'},
      {"never-ending array", "[", ' '},
      {"white space inside an object", "{\"type\":\"a\",\"payload\":", '\n'},
      {"never-ending number", "1", '1'},
  };
  for (const auto& c : cases) {
    FakeConn conn;
    // Queued on its own, so the value has started before any filler arrives and the prefix counts
    // towards its length.
    conn.reads.push_back(c.prefix);
    // Far more than the cap, in reads of 64 KiB.
    for (int i = 0; i < 40; i++) conn.reads.push_back(std::string(64 * 1024, c.filler));
    Codec codec(conn);
    auto e = codec.Recv();
    ASSERT_FALSE(e.ok()) << c.name;
    // With the prefix "[", 32 reads of 32 KiB bring the value to 1048577 bytes, one over the cap.
    // That uses the prefix and 16 of the 40 filler entries and leaves 24, above the 22 that the
    // next check asks for.
    EXPECT_EQ(e.error().message(), "proto: envelope exceeds 1048576 bytes") << c.name;
    // 1 MiB is 16 of those reads; stop right after them.
    EXPECT_GE(conn.reads.size(), 40u - 18u) << c.name << ": stopped reading soon after the cap";
  }
  // A payload just under the cap is fine.
  std::string big =
      "{\"type\":\"big\",\"payload\":\"" + std::string(kMaxEnvelope - 40, 'x') + "\"}";
  // There are 25 bytes before the filler and 2 after it, so the total is 1048536 + 27 = 1048563,
  // which is 13 under the cap.
  ASSERT_LE(big.size(), kMaxEnvelope);
  FakeConn conn;
  conn.reads.push_back(big);
  Codec codec(conn);
  auto e = codec.Recv();
  ASSERT_TRUE(e.ok()) << e.error().message();
  // The payload text includes its two quotes: 1048536 + 2 = 1048538, the same as the cap less 38.
  EXPECT_EQ(e->Payload.text.size(), kMaxEnvelope - 38);
}

// Feeds 4 MiB of spaces, four times the envelope cap. White space between values must neither
// count as an oversized value nor stay in memory, so an idle peer that sends blanks does no harm.
TEST(EnvelopeDecoder, WhiteSpaceDoesNotAccumulate) {
  EnvelopeDecoder dec;
  std::string spaces(64 * 1024, ' ');
  for (int i = 0; i < 64; i++) {
    dec.Feed(std::span(reinterpret_cast<const std::uint8_t*>(spaces.data()), spaces.size()));
    auto r = dec.Next();
    ASSERT_TRUE(r.ok());
    ASSERT_FALSE(r->has_value());
    // Next drops the blanks in the same call, so the buffer is empty after every round and not
    // just at the end.
    ASSERT_EQ(dec.Buffered(), 0u);
  }
  auto end = dec.Finish();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value()) << "white space then the end is a clean end";
}

TEST(Unmarshal, Payloads) {
  // The empty payload text stands for a missing key, and Unmarshal reports that before it tries to
  // decode.
  Envelope no_payload{0, "hello_ok", {}};
  HelloOK ok;
  base::Status s = no_payload.Unmarshal(ok);
  EXPECT_EQ(Err(s), "proto: hello_ok envelope has no payload");

  Envelope bad{0, "hello_ok", {"{\"heartbeat_seconds\":\"15\"}"}};
  // The message names the record and the wire key, not the C++ member, so it can be matched
  // against the JSON.
  EXPECT_EQ(
      Err(bad.Unmarshal(ok)),
      "json: cannot unmarshal string into struct field HelloOK.heartbeat_seconds of type int64");

  // A payload of null is four characters of text and so counts as present: it is decoded, and a
  // record without fields accepts it.
  Envelope null_payload{0, "heartbeat", {"null"}};
  Heartbeat hb;
  EXPECT_TRUE(null_payload.Unmarshal(hb).ok());

  // Unknown keys are ignored. The negative interval is handed over as it came; taking it to mean
  // the default is left to the user of the record.
  Envelope good{0, "hello_ok", {"{\"daemon_id\":\"x\",\"heartbeat_seconds\":-1,\"extra\":1}"}};
  ASSERT_TRUE(good.Unmarshal(ok).ok());
  EXPECT_EQ(ok.DaemonID, "x");
  EXPECT_EQ(ok.HeartbeatSeconds, -1);
}

// A missing payload is no error for Recv, because some messages have none. It shows up when the
// caller asks for a record.
TEST(Codec, RecvAfterHelloWithoutPayload) {
  FakeConn conn;
  conn.reads.push_back("{\"v\":0,\"type\":\"hello_ok\"}\n");
  Codec codec(conn);
  auto env = codec.Recv();
  ASSERT_TRUE(env.ok());
  HelloOK ok;
  EXPECT_EQ(Err(env->Unmarshal(ok)), "proto: hello_ok envelope has no payload");
}

TEST(Codec, OverAnotherLibrarysStreamType) {
  DuckStream duck;
  duck.inner.reads.push_back("{\"v\":0,\"type\":\"heartbeat_ok\"}\n");
  // The codec holds an adaptor that refers to duck, so duck must outlive it. The adaptor lives on
  // the heap, so moving the codec would not disturb it.
  Codec codec = NewCodec(duck);
  ASSERT_TRUE(codec.Send(kTypeHeartbeat, Heartbeat{}).ok());
  EXPECT_EQ(duck.inner.writes.at(0), GoLine("heartbeat"));
  auto env = codec.Recv();
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env->Type, "heartbeat_ok");
  EXPECT_TRUE(env->Payload.empty());
}

// ---------------------------------------------------------------------------
// Over a real socket: one thread receives while another sends, as the
// attach reader and the heartbeat task do.

class FdConn : public ReadWriter {
 public:
  // Borrows the descriptor; the test that opened it closes it.
  explicit FdConn(int fd) : fd_(fd) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return base::SysError("read", errno);
    // A read of 0 bytes on a stream socket means the peer has closed. It must become an
    // end-of-file error, since the codec takes a plain 0 for an empty read and would try again.
    if (n == 0) return base::EndOfFile();
    return static_cast<std::size_t>(n);
  }
  base::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    std::size_t done = 0;
    // The kernel may accept fewer bytes than offered, while Writer promises to write all of data,
    // so the rest is offered again from where it stopped.
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) return base::SysError("write", errno);
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

 private:
  int fd_;
};

// Both ends send and receive at the same time, with at most one sender and one receiver per codec,
// which is the sharing that Codec allows. Because both ends keep reading, full socket buffers
// cannot leave the two writers waiting for each other.
TEST(Codec, SendAndRecvOnTwoThreads) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  constexpr int kCount = 300;
  FdConn ours(fds[0]), theirs(fds[1]);
  Codec codec(ours);
  Codec peer(theirs);

  std::vector<std::string> received;
  std::thread reader([&] {
    for (int i = 0; i < kCount; i++) {
      auto env = codec.Recv();
      // Leaves the loop quietly; the size check after the joins turns a short list into a failure.
      if (!env.ok()) break;
      received.push_back(env->Type);
    }
  });
  std::thread peer_writer([&] {
    // The peer name grows by 37 bytes per message and wraps at 5000: message 135 has 4995 bytes
    // and message 136 has 32. Long and short envelopes thus follow each other.
    for (int i = 0; i < kCount; i++) {
      // Vary the size so envelopes straddle the kernel's read boundaries.
      PunchReq p{std::string(static_cast<std::size_t>(i * 37 % 5000), 'p')};
      if (!peer.Send("msg" + std::to_string(i), p).ok()) break;
    }
  });
  std::vector<std::string> peer_got;
  std::thread peer_reader([&] {
    for (int i = 0; i < kCount; i++) {
      auto env = peer.Recv();
      if (!env.ok()) break;
      peer_got.push_back(env->Type);
    }
  });
  int sent = 0;
  for (; sent < kCount; sent++) {
    if (!codec.Send(kTypeHeartbeat, Heartbeat{}).ok()) break;
  }
  // The vectors are filled by the threads without a lock, so they may be read only after the
  // joins. The descriptors are closed later still, so no thread is left using them.
  peer_reader.join();
  peer_writer.join();
  reader.join();
  ::close(fds[0]);
  ::close(fds[1]);

  EXPECT_EQ(sent, kCount);
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kCount));
  // Each type carries its number, so a lost, repeated or reordered envelope shows up at its
  // position.
  for (int i = 0; i < kCount; i++) EXPECT_EQ(received[i], "msg" + std::to_string(i));
  EXPECT_EQ(peer_got, std::vector<std::string>(kCount, "heartbeat"));
}

}  // namespace
}  // namespace proto
