// The query client: hello and list parsing from hand-made bytes, the
// exchange over a scripted stream, and the testbed's session daemon as the
// independent peer.
#include "wire.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cindralwire/cindralwire.h"
#include "testsupport/process.h"

namespace cindralwire {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The high byte goes first, as on the wire, and bits above 16 are dropped: U16(4097) is 0x10 0x01.
Bytes U16(unsigned v) {
  return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
Bytes U32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
Bytes U64(std::uint64_t v) {
  // The high half goes in front of the low half, which keeps all eight bytes in big-endian order.
  Bytes b = U32(static_cast<std::uint32_t>(v >> 32));
  Bytes lo = U32(static_cast<std::uint32_t>(v));
  b.insert(b.end(), lo.begin(), lo.end());
  return b;
}
Bytes Str(const std::string& s) {
  return Bytes(s.begin(), s.end());
}
// In a call, a braced {3} is a one-byte vector holding 3, not three zero bytes, because list
// initialisation prefers the initializer_list constructor.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The length always comes from the payload itself, so tests that need a cut or oversized frame
// must spell out the header by hand.
Bytes FrameBytes(std::uint8_t type, const Bytes& payload) {
  return Cat({{type}, U32(static_cast<std::uint32_t>(payload.size())), payload});
}
// A server hello body: magic, version, caps, 4 reserved bytes, then tail.
Bytes Hello(std::uint64_t caps, const Bytes& tail = {}, const std::string& magic = "CIND",
            unsigned version = 0) {
  // With no tail this is 4 + 2 + 8 + 4 = 18 bytes, the shortest body the parser accepts.
  return Cat({Str(magic), U16(version), U64(caps), {0, 0, 0, 0}, tail});
}
// One session record; title only for version 2.
Bytes Record(const std::string& name, std::uint64_t created, std::uint32_t pid, unsigned clients,
             unsigned cols, unsigned rows, std::uint64_t last, const std::string* title) {
  // Without a title a record takes 27 bytes plus the name, so "main" gives 31. The name length is
  // cast to one byte, so names must stay within 255 bytes.
  Bytes r = Cat({{static_cast<std::uint8_t>(name.size())},
                 Str(name),
                 U64(created),
                 U32(pid),
                 U16(clients),
                 U16(cols),
                 U16(rows),
                 U64(last)});
  // A null title adds nothing, while an empty one still adds its zero length byte. Version 2
  // records need that byte even when there is no text.
  if (title) r = Cat({r, {static_cast<std::uint8_t>(title->size())}, Str(*title)});
  return r;
}

TEST(ParseServerHello, Cases) {
  struct Case {
    const char* name;
    std::uint8_t type;
    Bytes body;
    const char* err;  // nullptr: accepted
    std::uint64_t caps;
    std::string version;
  };
  // The bodies also pin the order of the checks. "wrong type" is only 4 bytes long yet fails on
  // its type, and "short" is all zeros yet fails on its length, not its magic. "version length 33"
  // supplies 40 text bytes, so only the 32-byte limit can refuse it, while "version text cut
  // short" is within the limit and fails for want of bytes.
  const Case cases[] = {
      {.name = "minimal without version",
       .type = 11,
       .body = Hello(0x21),
       .err = nullptr,
       .caps = 0x21,
       .version = ""},
      {.name = "extra bytes without version",
       .type = 11,
       .body = Hello(0x1, {1, 2, 3}),
       .err = nullptr,
       .caps = 0x1,
       .version = ""},
      {.name = "version text",
       .type = 11,
       .body = Hello(0xC1, Cat({{3}, Str("1.2")})),
       .err = nullptr,
       .caps = 0xC1,
       .version = "1.2"},
      {.name = "empty version text",
       .type = 11,
       .body = Hello(0x80, {0}),
       .err = nullptr,
       .caps = 0x80,
       .version = ""},
      {.name = "bytes after the version text",
       .type = 11,
       .body = Hello(0x80, Cat({{2}, Str("v9xyz")})),
       .err = nullptr,
       .caps = 0x80,
       .version = "v9"},
      {.name = "32-byte version",
       .type = 11,
       .body = Hello(0x80, Cat({{32}, Str(std::string(32, 'x'))})),
       .err = nullptr,
       .caps = 0x80,
       .version = std::string(32, 'x')},
      {.name = "wrong type",
       .type = 9,
       .body = Str("nope"),
       .err = "cindral: expected server hello, got frame 0x09",
       .caps = 0,
       .version = ""},
      {.name = "short",
       .type = 11,
       .body = Bytes(17, 0),
       .err = "cindral: short server hello (17 bytes)",
       .caps = 0,
       .version = ""},
      {.name = "empty",
       .type = 11,
       .body = {},
       .err = "cindral: short server hello (0 bytes)",
       .caps = 0,
       .version = ""},
      {.name = "bad magic",
       .type = 11,
       .body = Hello(0x1, {}, "CINX"),
       .err = "cindral: bad magic 0x43494e58",
       .caps = 0,
       .version = ""},
      {.name = "protocol version",
       .type = 11,
       .body = Hello(0x1, {}, "CIND", 2),
       .err = "cindral: protocol v2, want v0",
       .caps = 0,
       .version = ""},
      {.name = "version cap without tail",
       .type = 11,
       .body = Hello(0x81),
       .err = "cindral: version capability set but no version tail",
       .caps = 0,
       .version = ""},
      {.name = "version length 33",
       .type = 11,
       .body = Hello(0x80, Cat({{33}, Str(std::string(40, 'x'))})),
       .err = "cindral: malformed version tail (len 33, 40 bytes left)",
       .caps = 0,
       .version = ""},
      {.name = "version text cut short",
       .type = 11,
       .body = Hello(0x80, Cat({{5}, Str("ab")})),
       .err = "cindral: malformed version tail (len 5, 2 bytes left)",
       .caps = 0,
       .version = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = parseServerHello(c.type, c.body);
    // Messages are compared whole, so a change of wording in the parser breaks these cases. The
    // caps and version of a rejected case are not looked at.
    if (c.err) {
      ASSERT_FALSE(h.ok());
      EXPECT_EQ(h.error().message(), c.err);
    } else {
      ASSERT_TRUE(h.ok()) << h.error().message();
      EXPECT_EQ(h->Caps, c.caps);
      EXPECT_EQ(h->Version, c.version);
    }
  }
}

TEST(ParseSessionList, Cases) {
  // The title holds a raw escape byte because the parser must hand text over unchanged; making it
  // fit for display is left to the caller.
  std::string t1 = "vim \x1b]x";
  std::string empty;
  // All 64 bits of created are set, which the signed field must show as -1.
  Bytes rec_a1 = Record("main", 0xFFFFFFFFFFFFFFFFull, 4242, 2, 80, 24, 77, nullptr);
  // The largest pid and client count check that the narrower unsigned fields widen without turning
  // negative, and the empty name that a zero length is accepted.
  Bytes rec_b1 = Record("", 5, 0xFFFFFFFF, 65535, 1, 2, 1700000000, nullptr);
  Bytes rec_a2 = Record("main", 10, 1, 0, 132, 50, 9, &t1);
  Bytes rec_b2 = Record("w", 11, 2, 1, 80, 24, 8, &empty);
  // The second record without its rows field (nor what follows).
  Bytes cut = Record("second", 1, 2, 3, 4, 5, 6, nullptr);
  // The sum is length byte, name, created, pid, clients and cols, plus one byte of the two-byte
  // rows field. It keeps 24 of 33 bytes, so the reader runs out in the middle of a number.
  cut.resize(1 + 6 + 8 + 4 + 2 + 2 + 1);
  struct Case {
    const char* name;
    Bytes payload;
    bool v2;
    const char* err;
    std::size_t count;
  };
  // "4097 sessions" carries no records at all, so its message proves that the count is refused
  // before any record is read. "v1 records read as v2" is complete up to the last activity and
  // fails only at the title length. "name longer than payload" claims 200 bytes and has 3.
  const Case cases[] = {
      {.name = "empty list", .payload = U16(0), .v2 = false, .err = nullptr, .count = 0},
      {.name = "v1 two records",
       .payload = Cat({U16(2), rec_a1, rec_b1}),
       .v2 = false,
       .err = nullptr,
       .count = 2},
      {.name = "v2 two records",
       .payload = Cat({U16(2), rec_a2, rec_b2}),
       .v2 = true,
       .err = nullptr,
       .count = 2},
      {.name = "trailing bytes ignored",
       .payload = Cat({U16(1), rec_a1, {0, 1, 2}}),
       .v2 = false,
       .err = nullptr,
       .count = 1},
      {.name = "short",
       .payload = {7},
       .v2 = false,
       .err = "cindral: short session list (1 bytes)",
       .count = 0},
      {.name = "nothing",
       .payload = {},
       .v2 = true,
       .err = "cindral: short session list (0 bytes)",
       .count = 0},
      {.name = "4097 sessions",
       .payload = U16(4097),
       .v2 = false,
       .err = "cindral: implausible session count 4097",
       .count = 0},
      {.name = "count beyond records",
       .payload = Cat({U16(2), rec_a1}),
       .v2 = false,
       .err = "cindral: truncated session record 1",
       .count = 0},
      {.name = "second record lacks rows",
       .payload = Cat({U16(2), rec_a1, cut}),
       .v2 = false,
       .err = "cindral: truncated session record 1",
       .count = 0},
      {.name = "v1 records read as v2",
       .payload = Cat({U16(1), rec_a1}),
       .v2 = true,
       .err = "cindral: truncated session record 0",
       .count = 0},
      {.name = "name longer than payload",
       .payload = Cat({U16(1), {200}, Str("abc")}),
       .v2 = false,
       .err = "cindral: truncated session record 0",
       .count = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = parseSessionList(c.payload, c.v2);
    if (c.err) {
      ASSERT_FALSE(l.ok());
      EXPECT_EQ(l.error().message(), c.err);
    } else {
      ASSERT_TRUE(l.ok()) << l.error().message();
      EXPECT_EQ(l->size(), c.count);
      // HasTitle must follow the version asked for in each record, whatever the title holds.
      for (const Session& s : *l) EXPECT_EQ(s.HasTitle, c.v2);
    }
  }

  // The table compares only counts and HasTitle, so the field values are checked separately here,
  // using numbers that differ enough to expose swapped fields.
  auto v1 = parseSessionList(Cat({U16(2), rec_a1, rec_b1}), false);
  ASSERT_TRUE(v1.ok());
  const Session& a = (*v1)[0];
  EXPECT_EQ(a.Name, "main");
  EXPECT_EQ(a.Created, -1);  // the u64 bit for bit
  EXPECT_EQ(a.PID, 4242);
  EXPECT_EQ(a.Clients, 2);
  EXPECT_EQ(a.Cols, 80);
  EXPECT_EQ(a.Rows, 24);
  EXPECT_EQ(a.LastActivity, 77);
  EXPECT_FALSE(a.HasTitle);
  const Session& b = (*v1)[1];
  EXPECT_EQ(b.Name, "");
  // This is 0xFFFFFFFF as a positive number; sign extension from 32 bits would give -1.
  EXPECT_EQ(b.PID, 4294967295);
  EXPECT_EQ(b.Clients, 65535);
  EXPECT_EQ(b.LastActivity, 1700000000);

  auto v2 = parseSessionList(Cat({U16(2), rec_a2, rec_b2}), true);
  ASSERT_TRUE(v2.ok());
  EXPECT_EQ((*v2)[0].Title, t1);
  EXPECT_EQ((*v2)[0].Cols, 132);
  // An empty title in a version 2 list still counts as a title, which is how a caller tells it
  // from a list without titles.
  EXPECT_TRUE((*v2)[1].HasTitle);
  EXPECT_EQ((*v2)[1].Title, "");
}

// 4096 records must pass where the table's 4097 fails. Each takes 28 bytes, so the payload is 2 +
// 4096 * 28 = 114690 bytes.
TEST(ParseSessionList, CountLimitIsInclusive) {
  Bytes rec = Record("s", 1, 2, 3, 4, 5, 6, nullptr);
  Bytes p = U16(4096);
  for (int i = 0; i < 4096; i++) p.insert(p.end(), rec.begin(), rec.end());
  auto l = parseSessionList(p, false);
  ASSERT_TRUE(l.ok()) << l.error().message();
  EXPECT_EQ(l->size(), 4096u);
}

// Scripted answers the daemon's bytes from a fixed buffer and records what
// the client wrote. Reads hand out at most `chunk` bytes at a time.
class Scripted : public ReadWriter {
 public:
  // The default chunk of 3 is smaller than the 5-byte frame header, so even the header takes two
  // reads, 3 bytes and then 2. A client that expected a full buffer from one Read would fail.
  explicit Scripted(Bytes in, std::size_t chunk = 3) : in_(std::move(in)), chunk_(chunk) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    // Once the script is used up every further Read reports end of stream, so a client that reads
    // too much gets an error and does not hang.
    if (pos_ >= in_.size()) return base::EndOfFile();
    std::size_t n = std::min({buf.size(), in_.size() - pos_, chunk_});
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    // A failing write is not recorded, so writes holds only what got through.
    if (fail_writes) return base::Error("broken pipe");
    writes.emplace_back(data.begin(), data.end());
    return data.size();
  }
  // There is one entry for each Write call, which lets tests check how many writes a frame took as
  // well as its bytes.
  std::vector<Bytes> writes;
  bool fail_writes = false;

 private:
  Bytes in_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

TEST(Handshake, SendsOneHelloFrameAndKeepsVersion) {
  // Capabilities 0xC1 include CapVersion (0x80), so the hello must carry a tail: the length 4,
  // then the text.
  Scripted s(FrameBytes(11, Hello(0xC1, Cat({{4}, Str("d1.0")}))));
  auto c = Handshake(s);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->Caps(), 0xC1u);
  EXPECT_EQ(c->Version(), "d1.0");
  ASSERT_EQ(s.writes.size(), 1u);  // one write for the whole frame
  // The frame is type 0 and length 14, then the magic, protocol version 0 and capabilities 0x81,
  // which is CapBasicScreen | CapVersion.
  EXPECT_EQ(s.writes[0], Cat({{0, 0, 0, 0, 14}, Str("CIND"), {0, 0}, U64(0x81)}));
}

TEST(Handshake, Failures) {
  struct Case {
    const char* name;
    Bytes in;
    bool fail_writes;
    const char* err;
  };
  // "no answer" and "header cut" differ by whether any byte arrived: none gives "EOF", two of the
  // five header bytes give "unexpected EOF". "payload cut" promises 18 bytes and sends 2.
  // "oversized" stops after its header, so its message shows that the length is refused before any
  // payload is read.
  const Case cases[] = {
      {.name = "write fails",
       .in = {},
       .fail_writes = true,
       .err = "cindral: client hello: broken pipe"},
      {.name = "no answer", .in = {}, .fail_writes = false, .err = "cindral: server hello: EOF"},
      {.name = "header cut",
       .in = {11, 0},
       .fail_writes = false,
       .err = "cindral: server hello: unexpected EOF"},
      {.name = "payload cut",
       .in = Cat({{11}, U32(18), {'C', 'I'}}),
       .fail_writes = false,
       .err = "cindral: server hello: unexpected EOF"},
      {.name = "oversized",
       .in = Cat({{11}, U32(MaxFrame + 1)}),
       .fail_writes = false,
       .err = "cindral: server hello: oversized frame (4194305 bytes)"},
      {.name = "error frame",
       .in = FrameBytes(9, Str("go away")),
       .fail_writes = false,
       .err = "cindral: expected server hello, got frame 0x09"},
      {.name = "18 bytes with CapVersion",
       .in = FrameBytes(11, Hello(0x80)),
       .fail_writes = false,
       .err = "cindral: version capability set but no version tail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s(c.in);
    // This is set before the handshake, so the client hello itself is what fails.
    s.fail_writes = c.fail_writes;
    auto conn = Handshake(s);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().message(), c.err);
  }
}

TEST(ListSessions, RequestFollowsTitlesAndCapability) {
  std::string title = "top";
  struct Case {
    const char* name;
    std::uint64_t caps;
    bool titles;
    std::uint8_t request;
    Bytes reply;
    const char* err;
    bool has_title;
  };
  // Capabilities 0x41 are CapBasicScreen | CapSessionTitles. Request 141 is expected only when
  // titles are both asked for and offered; each other mix must send 136. The error cases show that
  // the expected reply type follows the request: 0x0d after 141 and 0x0a after 136.
  const Case cases[] = {
      {.name = "titles supported",
       .caps = 0x41,
       .titles = true,
       .request = 141,
       .reply = FrameBytes(13, Cat({U16(1), Record("a", 1, 2, 3, 4, 5, 6, &title)})),
       .err = nullptr,
       .has_title = true},
      {.name = "titles not supported",
       .caps = 0x1,
       .titles = true,
       .request = 136,
       .reply = FrameBytes(10, Cat({U16(1), Record("a", 1, 2, 3, 4, 5, 6, nullptr)})),
       .err = nullptr,
       .has_title = false},
      {.name = "titles not asked",
       .caps = 0x41,
       .titles = false,
       .request = 136,
       .reply = FrameBytes(10, Cat({U16(1), Record("a", 1, 2, 3, 4, 5, 6, nullptr)})),
       .err = nullptr,
       .has_title = false},
      {.name = "error frame for v2",
       .caps = 0x41,
       .titles = true,
       .request = 141,
       .reply = FrameBytes(9, Str("no")),
       .err = "cindral: expected session list 0x0d, got frame 0x09",
       .has_title = false},
      {.name = "v1 answer to v2",
       .caps = 0x41,
       .titles = true,
       .request = 141,
       .reply = FrameBytes(10, U16(0)),
       .err = "cindral: expected session list 0x0d, got frame 0x0a",
       .has_title = false},
      {.name = "error frame for v1",
       .caps = 0x1,
       .titles = true,
       .request = 136,
       .reply = FrameBytes(9, Str("no")),
       .err = "cindral: expected session list 0x0a, got frame 0x09",
       .has_title = false},
      {.name = "stream ends",
       .caps = 0x1,
       .titles = false,
       .request = 136,
       .reply = {},
       .err = "cindral: session list: EOF",
       .has_title = false},
      {.name = "bad list",
       .caps = 0x1,
       .titles = false,
       .request = 136,
       .reply = FrameBytes(10, U16(5000)),
       .err = "cindral: implausible session count 5000",
       .has_title = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both replies sit in one buffer, so Handshake must consume exactly the hello frame. One byte
    // too many or too few would make ListSessions misread the header of the list.
    Scripted s(Cat({FrameBytes(11, Hello(c.caps)), c.reply}));
    auto conn = Handshake(s);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    auto l = conn->ListSessions(c.titles);
    // The first write is the client hello, the second the request. Both are checked before the
    // result, so a case with a bad reply still proves what was asked.
    ASSERT_EQ(s.writes.size(), 2u);
    // A list request has no payload, so it is a type and a zero length. The outer parentheses keep
    // the commas in the braces from splitting the macro's arguments.
    EXPECT_EQ(s.writes[1], (Bytes{c.request, 0, 0, 0, 0}));
    if (c.err) {
      ASSERT_FALSE(l.ok());
      EXPECT_EQ(l.error().message(), c.err);
    } else {
      ASSERT_TRUE(l.ok()) << l.error().message();
      ASSERT_EQ(l->size(), 1u);
      EXPECT_EQ((*l)[0].HasTitle, c.has_title);
    }
  }
}

TEST(ListSessions, WriteFailure) {
  Scripted s(FrameBytes(11, Hello(0x1)));
  auto conn = Handshake(s);
  ASSERT_TRUE(conn.ok());
  // The Conn refers to s itself and not to a copy, so this takes effect for the next request after
  // a handshake that worked.
  s.fail_writes = true;
  auto l = conn->ListSessions(true);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().message(), "cindral: list sessions: broken pipe");
}

// ---------------------------------------------------------------------------
// Against the testbed's session daemon.

class FdStream : public ReadWriter {
 public:
  // The stream takes over the descriptor and closes it when destroyed, so the caller must not
  // close it too.
  explicit FdStream(int fd) : fd_(fd) {}
  ~FdStream() override {
    if (fd_ >= 0) close(fd_);
  }
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    for (;;) {
      // A read interrupted by a signal is tried again. A result of 0 means the peer closed, but an
      // empty buffer would also give 0; ReadFull never passes one.
      ssize_t n = read(fd_, buf.data(), buf.size());
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return base::EndOfFile();
      if (errno != EINTR) return base::SysError("read", errno);
    }
  }
  base::Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    std::size_t off = 0;
    while (off < data.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error value; without it SIGPIPE
      // would end the whole test program. The loop is needed because send may take only part of
      // the data.
      ssize_t n = send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return base::SysError("write", errno);
      off += static_cast<std::size_t>(n);
    }
    return off;
  }

 private:
  int fd_;
};

// Sessiond runs the testbed daemon with extra flags until destroyed.
class Sessiond {
 public:
  explicit Sessiond(std::vector<std::string> extra)
      : dir_("cwire"),
        proc_(Argv(dir_, std::move(extra)), {.quiet_stderr = false, .stop_signal = SIGTERM}) {}
  // Connect opens a new connection to the daemon.
  std::unique_ptr<FdStream> Connect() const {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The path is the first line the daemon printed. The structure starts zeroed and one byte is
    // held back, so the path stays terminated.
    std::strncpy(sa.sun_path, proc_.first_line().c_str(), sizeof sa.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd);
      return nullptr;
    }
    return std::make_unique<FdStream>(fd);
  }
  // Check this before Connect, which takes the socket path from that same line.
  bool ok() const { return !proc_.first_line().empty(); }

 private:
  // This runs while the members are still being initialised, so it is static and uses only the
  // directory it is given.
  static std::vector<std::string> Argv(const testsupport::TempDir& dir,
                                       std::vector<std::string> extra) {
    std::vector<std::string> args = {testsupport::TestbedBin() + "/sessiond", "-socket",
                                     dir.File("d.sock"), "-print-socket"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // The order of these two members matters. The directory must exist before the child's arguments
  // are built from it, and since members are destroyed in reverse, the child goes before the
  // directory that holds its socket.
  testsupport::TempDir dir_;
  testsupport::ChildProcess proc_;
};

class AgainstSessiond : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so machines without the testbed daemon
  // report these tests as skipped, not failed.
  void SetUp() override {
    if (!testsupport::HaveTestbed("sessiond")) {
      GTEST_SKIP() << "TESTBED_BIN/sessiond not built";
    }
  }
};

// NOLINTBEGIN(bugprone-suspicious-missing-comma)
const std::vector<std::string> kFakes = {
    "-fake",
    "name=main,pid=4242,clients=2,cols=80,rows=24,created=1700000000,activity=1700000500,"
    "title=vim \\x1b[31m",
    "-fake", "name=idle,pid=7,clients=0,cols=132,rows=50,created=18446744073709551615",
    // The hostile title of cindral's own list tests.
    "-fake",
    R"(name=evil,pid=7,clients=0,cols=132,rows=50,created=5,title=\e]2;pwned\a \"q\" \x80 \xc2\x85 \xe2\x80\xa6)"};
// NOLINTEND(bugprone-suspicious-missing-comma)

TEST_F(AgainstSessiond, ListsWithTitles) {
  Sessiond d(kFakes);
  ASSERT_TRUE(d.ok());
  auto s = d.Connect();
  ASSERT_TRUE(s);
  auto c = Handshake(*s);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->Version(), "sessiond-testbed 0.1");
  // 0x2e1 contains 0x40 and 0x80, so this daemon offers titles and a version text. The list below
  // therefore uses the version 2 request.
  EXPECT_EQ(c->Caps(), 0x2e1u);
  auto l = c->ListSessions(true);
  ASSERT_TRUE(l.ok()) << l.error().message();
  ASSERT_EQ(l->size(), 3u);
  EXPECT_EQ((*l)[0].Name, "main");
  EXPECT_EQ((*l)[0].PID, 4242);
  EXPECT_EQ((*l)[0].Clients, 2);
  EXPECT_EQ((*l)[0].Cols, 80);
  EXPECT_EQ((*l)[0].Rows, 24);
  EXPECT_EQ((*l)[0].Created, 1700000000);
  EXPECT_EQ((*l)[0].LastActivity, 1700000500);
  EXPECT_TRUE((*l)[0].HasTitle);
  // The flag spelled the escape as backslash text and the daemon turned it into a real byte, which
  // the client must pass on as it is.
  EXPECT_EQ((*l)[0].Title, "vim \x1b[31m");
  // The fake was given 18446744073709551615, which is 2^64 - 1 and reads as -1 in the signed
  // field.
  EXPECT_EQ((*l)[1].Created, -1);
  EXPECT_TRUE((*l)[1].HasTitle);
  EXPECT_EQ((*l)[1].Title, "");
  // Control bytes, a lone 0x80 and multi-byte sequences all come through unchanged; the client
  // neither filters nor checks the encoding.
  EXPECT_EQ((*l)[2].Title, "\x1b]2;pwned\x07 \"q\" \x80 \xc2\x85 \xe2\x80\xa6");
  // A second request on the same connection.
  auto again = c->ListSessions(false);
  ASSERT_TRUE(again.ok()) << again.error().message();
  // The daemon still offers titles, so it is the false argument alone that selects version 1 here.
  EXPECT_FALSE((*again)[0].HasTitle);
  // This is the third request on one connection. It succeeds only if each earlier reply was read
  // to its exact end.
  auto n = c->SessionCount();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3u);
}

TEST_F(AgainstSessiond, HelloAndListVariants) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    const char* hello_err;
    const char* list_err;
    std::string version;
  };
  // Some inputs are worth working through. "announced length too long" claims 30 bytes, within the
  // limit of 32, but the default text has only 20. List bytes 1001 are a count of 4097. In
  // 000201610000 the count is 2, the name length 1 and the name "a", which leaves two bytes for
  // the eight of created, so record 0 is truncated.
  const std::vector<Case> cases = {
      {.name = "no titles: request 136, no HasTitle",
       .flags = {"-no-titles", "-fake", "name=a,pid=1"},
       .hello_err = nullptr,
       .list_err = nullptr,
       .version = "sessiond-testbed 0.1"},
      {.name = "minimal 18-byte hello",
       .flags = {"-no-version", "-hello-len", "18"},
       .hello_err = nullptr,
       .list_err = nullptr,
       .version = ""},
      {.name = "32-byte version",
       .flags = {"-version-text", std::string(32, 'v')},
       .hello_err = nullptr,
       .list_err = nullptr,
       .version = std::string(32, 'v')},
      {.name = "33-byte version",
       .flags = {"-version-text", std::string(33, 'v')},
       .hello_err = "cindral: malformed version tail (len 33, 33 bytes left)",
       .list_err = nullptr,
       .version = ""},
      {.name = "announced length too long",
       .flags = {"-version-len", "30"},
       .hello_err = "cindral: malformed version tail (len 30, 20 bytes left)",
       .list_err = nullptr,
       .version = ""},
      {.name = "18 bytes with version cap",
       .flags = {"-hello-len", "18"},
       .hello_err = "cindral: version capability set but no version tail",
       .list_err = nullptr,
       .version = ""},
      {.name = "short hello",
       .flags = {"-hello-len", "13"},
       .hello_err = "cindral: short server hello (13 bytes)",
       .list_err = nullptr,
       .version = ""},
      {.name = "hello refused",
       .flags = {"-error", "hello=busy"},
       .hello_err = "cindral: expected server hello, got frame 0x09",
       .list_err = nullptr,
       .version = ""},
      {.name = "wrong magic",
       .flags = {"-hello-hex",
                 "43494e58"
                 "0000"
                 "0000000000000001"
                 "00000000"},
       .hello_err = "cindral: bad magic 0x43494e58",
       .list_err = nullptr,
       .version = ""},
      {.name = "list refused",
       .flags = {"-error", "list2=nope"},
       .hello_err = nullptr,
       .list_err = "cindral: expected session list 0x0d, got frame 0x09",
       .version = "sessiond-testbed 0.1"},
      {.name = "v1 answer to v2",
       .flags = {"-list-type", "10"},
       .hello_err = nullptr,
       .list_err = "cindral: expected session list 0x0d, got frame 0x0a",
       .version = "sessiond-testbed 0.1"},
      {.name = "implausible count",
       .flags = {"-list-hex", "1001"},
       .hello_err = nullptr,
       .list_err = "cindral: implausible session count 4097",
       .version = "sessiond-testbed 0.1"},
      {.name = "truncated record",
       .flags = {"-list-hex", "000201610000"},
       .hello_err = nullptr,
       .list_err = "cindral: truncated session record 0",
       .version = "sessiond-testbed 0.1"},
      {.name = "trailing bytes",
       .flags = {"-fake", "name=a", "-list-trailing-hex", "00ff"},
       .hello_err = nullptr,
       .list_err = nullptr,
       .version = "sessiond-testbed 0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts its own daemon because the flags are fixed at launch. The stream is
    // declared after it, so the connection is closed before the daemon is stopped.
    Sessiond d(c.flags);
    ASSERT_TRUE(d.ok());
    auto s = d.Connect();
    ASSERT_TRUE(s);
    auto conn = Handshake(*s);
    if (c.hello_err) {
      ASSERT_FALSE(conn.ok());
      EXPECT_EQ(conn.error().message(), c.hello_err);
      // A refused handshake yields no Conn, so there is no list to ask for.
      continue;
    }
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    EXPECT_EQ(conn->Version(), c.version);
    // Titles are asked for in every case, so only the daemon's capabilities decide which request
    // goes out.
    auto l = conn->ListSessions(true);
    if (c.list_err) {
      ASSERT_FALSE(l.ok());
      EXPECT_EQ(l.error().message(), c.list_err);
      continue;
    }
    ASSERT_TRUE(l.ok()) << l.error().message();
    // The expected value comes from the capabilities the daemon announced, so the "-no-titles"
    // case expects false without a column of its own. An empty list passes the loop unchecked.
    bool titles = (conn->Caps() & CapSessionTitles) != 0;
    for (const Session& x : *l) EXPECT_EQ(x.HasTitle, titles);
  }
}

}  // namespace
}  // namespace cindralwire
