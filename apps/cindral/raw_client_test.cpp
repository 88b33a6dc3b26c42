/*
 * Checks the title escape builder and the part of a raw attach that comes before raw mode. The
 * title cases call raw_title_osc directly and compare the returned bytes. The setup cases put the
 * daemon's whole side of the conversation into a socket pair first, then run the client on one end
 * while a thread collects what it sends from the other. Each run is judged by its exit status, the
 * exact bytes sent and the exact text on standard error, so an extra or missing frame fails as
 * surely as a wrong one.
 */
#include "raw_client.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "test_util.h"

namespace {

// The room check counts the title before filtering: "abc" needs 3 + 5 = 8 bytes, so room 8 works
// and room 7 gives 0.
TEST(RawTitleOsc, FiltersControls) {
  struct Case {
    const char* name;
    // A std::string rather than a C string, because one title holds a NUL; its explicit length of
    // 7 keeps that last byte in the input.
    std::string title;
    size_t room;
    std::string want;  // empty: 0 returned
  };
  // The literal split before "c" is needed: a hex escape takes every hex digit after it, so
  // "\x07c" would be one character. The longest title, 95 bytes, is one under kTitleMax and needs
  // 100 of the 104 bytes.
  const Case cases[] = {
      {.name = "plain", .title = "vim", .room = 104, .want = "\x1b]2;vim\x07"},
      {.name = "empty", .title = "", .room = 5, .want = "\x1b]2;\x07"},
      {.name = "ESC and BEL removed",
       .title = "a\x1b]0;b\x07"
                "c",
       .room = 104,
       .want = "\x1b]2;a]0;bc\x07"},
      {.name = "DEL and C0 removed",
       .title = std::string("x\x7f\x01\n\ty\0", 7),
       .room = 104,
       .want = "\x1b]2;xy\x07"},
      {.name = "high bytes pass",
       .title = "\xC2\x85\xE2\x80\xA6\xFF",
       .room = 104,
       .want = "\x1b]2;\xC2\x85\xE2\x80\xA6\xFF\x07"},
      {.name = "room exactly n+5", .title = "abc", .room = 8, .want = "\x1b]2;abc\x07"},
      {.name = "room one short", .title = "abc", .room = 7, .want = ""},
      {.name = "95 bytes fit the 104-byte buffer",
       .title = std::string(95, 't'),
       .room = kTitleBuf,
       .want = "\x1b]2;" + std::string(95, 't') + "\x07"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Larger than every room in the table, so the room argument sets the limit and not the array.
    char buf[256];
    size_t n = raw_title_osc(buf, c.room, reinterpret_cast<const uint8_t*>(c.title.data()),
                             c.title.size());
    // When 0 is returned this builds an empty string and reads nothing from the unset buffer.
    EXPECT_EQ(std::string(buf, n), c.want);
  }
}

// Builds a hello payload of 6 fixed bytes and 8 capability bytes, 14 in all, then cuts or pads it
// with zeros to len. A len of 13 therefore loses the lowest capability byte, and 18 adds four
// zeros.
Bytes Hello(size_t len, uint64_t caps) {
  Bytes b = {'C', 'I', 'N', 'D', 0, 0};
  // Highest byte first: 0x3F3 becomes six zero bytes, then 03 F3.
  for (int i = 7; i >= 0; i--) b.push_back(static_cast<uint8_t>(caps >> (8 * i)));
  b.resize(len, 0);
  return b;
}

// Expected at the start of every run, since the client speaks first whatever the daemon has
// queued.
const Bytes kClientHello = Frame(0, {'C', 'I', 'N', 'D', 0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0xF3});

// The steps before raw mode need no terminal: with standard input from
// /dev/null every successful run stops at "stdin is not a terminal" after
// the attach request went out.
TEST(RawClientSetup, HandshakeCreateAttachAndGrace) {
  const std::string not_tty = "cindral: stdin is not a terminal\n";
  // Also follows the message about missing raw attach support, so that case expects both lines.
  const std::string hs_failed = "cindral: protocol handshake failed\n";
  struct Case {
    const char* name;
    Bytes daemon_sends;
    std::string session;
    bool create;
    uint32_t grace;
    // Everything the client sent until it closed the socket. A create payload has a two-byte
    // length before the name (0, 4, "work"), while an attach payload is the bare name.
    Bytes want_sent;
    std::string want_stderr;
  };
  // Bit 0x20 is raw attach and 0x200 is kill-on-disconnect: 0x3D3 is 0x3F3 without the first, and
  // 0x220 has just these two. A grace of 600 goes out as four bytes, highest first: 0, 0, 0x02,
  // 0x58. The 64-byte name is one over kCreateNameMax, so no create frame is expected. The
  // oversized reply is only a header, whose length 0x00400001 is one byte over 4 MiB.
  const Case cases[] = {
      {.name = "attach",
       .daemon_sends = Frame(11, Hello(18, 0x3F3)),
       .session = "main",
       .create = false,
       .grace = 0,
       .want_sent = Cat({kClientHello, Frame(139, Str("main"))}),
       .want_stderr = not_tty},
      {.name = "hello of 14 and 64 bytes",
       .daemon_sends = Frame(11, Hello(64, 0x20)),
       .session = "x",
       .create = false,
       .grace = 0,
       .want_sent = Cat({kClientHello, Frame(139, Str("x"))}),
       .want_stderr = not_tty},
      {.name = "hello of 13 bytes",
       .daemon_sends = Frame(11, Hello(13, 0x3F3)),
       .session = "main",
       .create = false,
       .grace = 0,
       .want_sent = kClientHello,
       .want_stderr = hs_failed},
      {.name = "hello of 65 bytes",
       .daemon_sends = Frame(11, Hello(65, 0x3F3)),
       .session = "main",
       .create = false,
       .grace = 0,
       .want_sent = kClientHello,
       .want_stderr = hs_failed},
      {.name = "not a hello",
       .daemon_sends = Frame(9, Str("go away, this is a long text")),
       .session = "main",
       .create = false,
       .grace = 0,
       .want_sent = kClientHello,
       .want_stderr = hs_failed},
      {.name = "daemon closes",
       .daemon_sends = {},
       .session = "main",
       .create = false,
       .grace = 0,
       .want_sent = kClientHello,
       .want_stderr = hs_failed},
      {.name = "no raw attach",
       .daemon_sends = Frame(11, Hello(18, 0x3D3)),
       .session = "main",
       .create = false,
       .grace = 0,
       .want_sent = kClientHello,
       .want_stderr =
           "cindral: daemon does not support raw attach; upgrade cindral-daemon\n" + hs_failed},
      {.name = "create accepted",
       .daemon_sends = Cat({Frame(11, Hello(18, 0x20)), Frame(10, Bytes(10000, 1))}),
       .session = "work",
       .create = true,
       .grace = 0,
       .want_sent =
           Cat({kClientHello, Frame(137, Cat({{0, 4}, Str("work")})), Frame(139, Str("work"))}),
       .want_stderr = not_tty},
      {.name = "create answered by an error still attaches",
       .daemon_sends = Cat({Frame(11, Hello(18, 0x20)), Frame(9, Str("session exists"))}),
       .session = "work",
       .create = true,
       .grace = 0,
       .want_sent =
           Cat({kClientHello, Frame(137, Cat({{0, 4}, Str("work")})), Frame(139, Str("work"))}),
       .want_stderr = not_tty},
      {.name = "create answered by something else",
       .daemon_sends = Cat({Frame(11, Hello(18, 0x20)), Frame(12, Str("?"))}),
       .session = "work",
       .create = true,
       .grace = 0,
       .want_sent = Cat({kClientHello, Frame(137, Cat({{0, 4}, Str("work")}))}),
       .want_stderr = "cindral: failed to create session 'work'\n"},
      {.name = "create reply oversized",
       .daemon_sends = Cat({Frame(11, Hello(18, 0x20)), Bytes{10, 0x00, 0x40, 0x00, 0x01}}),
       .session = "work",
       .create = true,
       .grace = 0,
       .want_sent = Cat({kClientHello, Frame(137, Cat({{0, 4}, Str("work")}))}),
       .want_stderr = "cindral: failed to create session 'work'\n"},
      {.name = "create name of 64 bytes",
       .daemon_sends = Frame(11, Hello(18, 0x20)),
       .session = std::string(64, 'n'),
       .create = true,
       .grace = 0,
       .want_sent = kClientHello,
       .want_stderr = "cindral: failed to create session '" + std::string(64, 'n') + "'\n"},
      {.name = "grace without the capability",
       .daemon_sends = Frame(11, Hello(18, 0x3F3 & ~0x200ull)),
       .session = "gui-x",
       .create = false,
       .grace = 600,
       .want_sent = Cat({kClientHello, Frame(139, Str("gui-x"))}),
       .want_stderr = not_tty},
      {.name = "grace armed",
       .daemon_sends = Frame(11, Hello(18, 0x220)),
       .session = "gui-x",
       .create = false,
       .grace = 600,
       .want_sent = Cat({kClientHello, Frame(139, Str("gui-x")), Frame(140, {0, 0, 0x02, 0x58})}),
       .want_stderr = not_tty},
      {.name = "grace 0 never armed",
       .daemon_sends = Frame(11, Hello(18, 0x220)),
       .session = "gui-x",
       .create = false,
       .grace = 0,
       .want_sent = Cat({kClientHello, Frame(139, Str("gui-x"))}),
       .want_stderr = not_tty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair sp;
    // Written before anything reads the other end, so a case's bytes must fit in the socket's
    // buffer or the test would block here.
    WriteAllOrFail(sp.fd[1], c.daemon_sends);
    // Ends only the daemon's sending side: the client finds end of input after the prepared bytes
    // instead of waiting for more, and its own frames can still be read.
    shutdown(sp.fd[1], SHUT_WR);
    Bytes sent;
    // The thread writes sent by reference, so it may be read only after the join.
    std::thread daemon([&] { sent = ReadAll(sp.fd[1]); });
    int status;
    std::string err;
    {
      CaptureFd in(STDIN_FILENO, true);
      CaptureFd e(STDERR_FILENO);
      // The client closes its descriptor on every path, and that close is what lets ReadAll finish
      // and the join return.
      status = raw_client_run_fd_opts(sp.Release(0), c.session.c_str(), c.create, c.grace);
      err = e.Text();
    }
    daemon.join();
    // Setups that succeed also return 1, because they stop at the terminal check; the sent bytes
    // and the error text tell the cases apart.
    EXPECT_EQ(status, 1);
    EXPECT_EQ(sent, c.want_sent);
    EXPECT_EQ(err, c.want_stderr);
  }
}

TEST(RawClientSetup, CannotConnect) {
  CaptureFd e(STDERR_FILENO);
  // The parent directory does not exist, so connecting fails without any daemon or timing
  // involved.
  EXPECT_EQ(raw_client_run("/nonexistent-dir/daemon.sock", "main"), 1);
  std::string err = e.Text();
  // Looks only for the prefix, as the system's reason text after it can differ between platforms.
  EXPECT_NE(err.find("connect: "), std::string::npos) << err;
  EXPECT_NE(err.find("cindral: cannot connect to daemon at /nonexistent-dir/daemon.sock\n"),
            std::string::npos)
      << err;
}

}  // namespace
