/*
 * Exercises the quoting, parsing and directory-choosing functions of the remote module without
 * opening a connection. Most tests are tables: a loop runs each row, SCOPED_TRACE names the row in
 * a failure, and where a row may be refused the output is compared only if it was accepted.
 * Quoting is checked by exact text and also by a real shell, with Quoted building the word and
 * ShellEcho returning what sh made of it. The state directory tests depend on HOME, which belongs
 * to the whole process, so they go through a fixture that replaces and restores it.
 */
#include "remote.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// Copies the malloc'd result into a std::string and frees it, so callers own nothing. The result
// must not be null, since a std::string cannot be built from a null pointer.
std::string Quoted(const char* word) {
  char* q = shell_quote_word(word);
  std::string s(q);
  std::free(q);
  return s;
}

// ShellEcho runs script through /bin/sh and returns what it printed.
std::string ShellEcho(const std::string& script) {
  // popen starts a shell of its own, which strips this outer quoting before the inner sh sees the
  // script. A word already quoted inside the script therefore passes through shell_quote_word
  // twice.
  std::string cmd = "/bin/sh -c " + Quoted(script.c_str());
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The exit status is dropped, so callers judge a script by its output alone.
  pclose(p);
  return out;
}

// What sh reads back from a quoted word is the word itself, whatever it
// holds: no expansion, no command, no word split.
TEST(ShellQuoteWord, ShellReadsBackTheWord) {
  const char* words[] = {
      "",
      "plain",
      "it's",
      "'",
      "''",
      "a b\tc\nd",
      "$(touch /tmp/cindral-pwned)",
      "`id`",
      "$HOME ${PATH} $0",
      "; rm -rf / #",
      "\\'\\\\",
      "\"double\" 'single'",
      "*?[a-z]~",
      "-oProxyCommand=evil",
      "\xE2\x80\xA6 \x1b[2J",
  };
  for (const char* w : words) {
    SCOPED_TRACE(w);
    // An empty word prints nothing whether it is quoted or missing, so this row cannot tell the
    // two apart; the Form test pins the '' spelling.
    EXPECT_EQ(ShellEcho("printf %s " + Quoted(w)), w);
  }
}

TEST(ShellQuoteWord, Form) {
  // The quote in the path closes the word, adds an escaped quote and opens the word again:
  // '/tmp/it' then \' then 's.sock'.
  EXPECT_EQ(Quoted("/tmp/it's.sock"), "'/tmp/it'\\''s.sock'");
  EXPECT_EQ(Quoted(""), "''");
}

TEST(BuildRemoteProxyCommand, Cases) {
  struct Case {
    const char* name;
    const char* socket;
    bool start;
    const char* want;
  };
  // In the daemon row, "|| true" and ";" let the proxy run even when the daemon start fails. The
  // redirection keeps the daemon's output off standard output, which carries the session protocol.
  const Case cases[] = {
      {.name = "plain", .socket = nullptr, .start = false, .want = "exec cindral-proxy --stdio"},
      {.name = "start daemon",
       .socket = nullptr,
       .start = true,
       .want = "cindral-daemon --daemonize >/dev/null 2>&1 || true; exec cindral-proxy --stdio"},
      {.name = "socket with a quote",
       .socket = "/tmp/it's.sock",
       .start = false,
       .want = "exec cindral-proxy --stdio --socket '/tmp/it'\\''s.sock'"},
      {.name = "socket that tries a command",
       .socket = "x'; touch /tmp/pwned; '",
       .start = false,
       .want = "exec cindral-proxy --stdio --socket 'x'\\''; touch /tmp/pwned; '\\'''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char* got = build_remote_proxy_command(c.socket, c.start);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, c.want);
    std::free(got);
  }
}

// The remote command survives the extra quoting ssh needs: the remote
// user's shell gets "sh -lc <quoted>", and the inner sh sees the socket path
// as one word.
TEST(BuildRemoteProxyCommand, SocketReachesTheFarSideIntact) {
  const char* path = "/tmp/a b'c\"$(id)`x`;|&.sock";
  char* inner = build_remote_proxy_command(path, false);
  // The 18 characters replaced below are exactly "exec cindral-proxy". The exec must go along with
  // the name, because exec looks for a program and would not find the shell function standing in
  // for it.
  std::string script(inner);
  std::free(inner);
  // Stand in for cindral-proxy: print the words it would get, one a line.
  std::string probe = "cindral_proxy() { for w; do printf '%s\\n' \"$w\"; done; }; " +
                      script.replace(script.find("exec cindral-proxy"), 18, "cindral_proxy");
  // The path is now quoted at three levels: in the proxy command, in this sh -c argument and again
  // in ShellEcho. An error at one level would split or expand it, and the printed words would
  // differ.
  std::string line = "sh -c " + Quoted(probe.c_str());
  EXPECT_EQ(ShellEcho(line), std::string("--stdio\n--socket\n") + path + "\n");
}

TEST(ParseLimaTarget, Cases) {
  struct Case {
    const char* host;
    bool ok;
    const char* instance;
    const char* session;
  };
  // Only the first slash after the prefix separates the parts, so "dev/a/b" gives instance "dev"
  // and session "a/b". A trailing slash counts as a given but empty session and is refused, unlike
  // no slash at all.
  const Case cases[] = {
      {"lima://dev", true, "dev", "default"},
      {"lima://dev/work", true, "dev", "work"},
      {"lima://dev/a/b", true, "dev", "a/b"},
      {"lima://dev/", false, "", ""},
      {"lima:///work", false, "", ""},
      {"lima://", false, "", ""},
      {"lima://-shell=/bin/evil", false, "", ""},
      {"lima://--workdir=/x/s", false, "", ""},
      {"ssh://dev", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    char inst[64] = "";
    char sess[64] = "";
    EXPECT_EQ(parse_lima_target(c.host, inst, sizeof inst, sess, sizeof sess), c.ok);
    if (c.ok) {
      EXPECT_STREQ(inst, c.instance);
      EXPECT_STREQ(sess, c.session);
    }
  }
  // "long" needs five bytes with its terminator, one more than this buffer holds.
  char small[4];
  char sess[64];
  EXPECT_FALSE(parse_lima_target("lima://long", small, sizeof small, sess, sizeof sess));
}

TEST(ParseKillGrace, Cases) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t want;
  };
  // The limit is inclusive: 86400 passes and 86401 fails. The twenty-digit row does not fit in 64
  // bits, so it must be refused rather than wrap round to a small value.
  const Case cases[] = {
      {"0", true, 0},
      {"600", true, 600},
      {"86400", true, 86400},
      {"86401", false, 0},
      {"10s", false, 0},
      {"-1", false, 0},
      {"", false, 0},
      {"+5", false, 0},
      {" 5", false, 0},
      {"5 ", false, 0},
      {"99999999999999999999", false, 0},
      {"0x10", false, 0},
      {"007", true, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // No row expects 12345, so a parser that returns true without storing a value fails the
    // comparison.
    uint32_t v = 12345;
    EXPECT_EQ(parse_kill_grace(c.text, &v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.want);
    }
  }
}

TEST(DefaultKillGrace, GuiSessions) {
  // The prefix includes the dash and must open the name: "gui-" alone is enough, while "gui" and
  // "my-gui-x" get no grace.
  EXPECT_EQ(default_kill_grace("gui-editor"), 600u);
  EXPECT_EQ(default_kill_grace("gui-"), 600u);
  EXPECT_EQ(default_kill_grace("gui"), 0u);
  EXPECT_EQ(default_kill_grace("my-gui-x"), 0u);
  EXPECT_EQ(default_kill_grace("default"), 0u);
}

TEST(ConsoleURLFromControl, Cases) {
  struct Case {
    const char* control;
    const char* want;
  };
  const Case cases[] = {
      {nullptr, "https://console.quorvel.net"},
      {"", "https://console.quorvel.net"},
      {"console.example.com:7443", "https://console.example.com"},
      {"console.example.com", "https://console.example.com"},
      {"[::1]:7443", "https://[::1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control ? c.control : "(null)");
    char buf[kRemoteURLBuf];
    console_url_from_control(c.control, buf, sizeof buf);
    EXPECT_STREQ(buf, c.want);
  }
}

TEST(PickerParse, Lines) {
  struct Case {
    const char* line;
    const char* target;  // null: skipped
  };
  // Spaces and tabs both separate words, in runs and at the start of the line. The ws3 row does
  // say online, but as its third word, so it is skipped.
  const Case cases[] = {
      {"alice/ws1/shell  red  mac  online\n", "alice/ws1/shell"},
      {"alice/ws2/shell\tblue\tlinux\toffline\n", nullptr},
      {"alice/ws3/shell red online\n", nullptr},
      {"alice/ws4/shell a b onlinex\n", nullptr},
      {"  alice/ws5/shell a b online extra words\n", "alice/ws5/shell"},
      {"\n", nullptr},
      {"-console=evil:1 a b online\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    char target[kRemoteTargetBuf];
    EXPECT_EQ(picker_parse_line(c.line, target, sizeof target), c.target != nullptr);
    if (c.target != nullptr) {
      EXPECT_STREQ(target, c.target);
    }
  }
  // A target of 300 characters exceeds the 256-byte buffer; the row is refused, not cut to a
  // different name.
  std::string long_target(300, 'x');
  char target[kRemoteTargetBuf];
  EXPECT_FALSE(picker_parse_line((long_target + " a b online").c_str(), target, sizeof target));
}

TEST(PickerParse, Choices) {
  struct Case {
    const char* line;
    size_t count;
    size_t want;
  };
  // Zero doubles as the refusal value, so typing "0" and typing "x" give the same result. The
  // overlong number must not wrap into the range 1 to count.
  const Case cases[] = {
      {"", 3, 1},
      {"\n", 3, 1},
      {"2\n", 3, 2},
      {"2abc\n", 3, 2},
      {"0\n", 3, 0},
      {"4\n", 3, 0},
      {"x\n", 3, 0},
      {"-1\n", 3, 0},
      {" 2\n", 3, 0},
      {"16\n", 16, 16},
      {"99999999999999999999999\n", 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(picker_parse_choice(c.line, c.count), c.want);
  }
}

// Gives each test an empty temporary directory as HOME, then restores the previous value and
// deletes the directory.
class StateDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cdl-state-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    const char* old = std::getenv("HOME");
    // Kept apart from the saved text so that TearDown can tell an unset HOME from an empty one.
    had_home_ = old != nullptr;
    if (had_home_) old_home_ = old;
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (had_home_) {
      setenv("HOME", old_home_.c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    std::string cmd = "rm -rf '" + home_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Creates the files state_dir_has_login looks for, with parent directories as needed. Passing
  // false for with_ca skips ca.pem but does not remove one written earlier.
  void Login(const std::string& dir, bool with_ca = true) {
    std::string mk = "mkdir -p '" + dir + "'";
    ASSERT_EQ(std::system(mk.c_str()), 0);
    for (const char* f : {"cert.pem", "key.pem", "settings.json", "ca.pem"}) {
      if (!with_ca && std::string(f) == "ca.pem") continue;
      std::ofstream(dir + "/" + f) << "x";
    }
  }
  std::string home_, old_home_;
  bool had_home_ = false;
};

TEST_F(StateDirTest, Resolution) {
  // The steps below build on one another's files, so their order matters. The legacy directory
  // lies inside the default one, so creating it also creates the default directory, still without
  // login files.
  std::string def = home_ + "/.config/cindral";
  std::string legacy = def + "/client";
  char buf[kRemotePathBuf];
  // Nothing anywhere: the default, without a login.
  ASSERT_TRUE(resolve_client_state_dir(nullptr, buf, sizeof buf));
  EXPECT_EQ(std::string(buf), def);
  // Only the legacy directory holds a login: it is used.
  Login(legacy);
  ASSERT_TRUE(resolve_client_state_dir("", buf, sizeof buf));
  EXPECT_EQ(std::string(buf), legacy);
  // The explicit value always wins.
  ASSERT_TRUE(resolve_client_state_dir("/x/it's", buf, sizeof buf));
  EXPECT_STREQ(buf, "/x/it's");
  // A partial default (no ca.pem) still defers to a complete legacy one.
  Login(def, false);
  EXPECT_FALSE(state_dir_has_login(def.c_str()));
  ASSERT_TRUE(resolve_client_state_dir(nullptr, buf, sizeof buf));
  EXPECT_EQ(std::string(buf), legacy);
  // Once the default holds a login it is the answer.
  Login(def);
  EXPECT_TRUE(state_dir_has_login(def.c_str()));
  ASSERT_TRUE(resolve_client_state_dir(nullptr, buf, sizeof buf));
  EXPECT_EQ(std::string(buf), def);
}

TEST_F(StateDirTest, NoHome) {
  char buf[kRemotePathBuf];
  unsetenv("HOME");
  EXPECT_FALSE(resolve_client_state_dir(nullptr, buf, sizeof buf));
  setenv("HOME", "", 1);
  EXPECT_FALSE(resolve_client_state_dir(nullptr, buf, sizeof buf));
  EXPECT_TRUE(resolve_client_state_dir("/explicit", buf, sizeof buf));
  // At 1100 characters HOME alone overflows the 1024-byte buffer. The explicit path on the last
  // line meets the same limit.
  setenv("HOME", std::string(1100, 'h').c_str(), 1);
  EXPECT_FALSE(resolve_client_state_dir(nullptr, buf, sizeof buf));
  EXPECT_FALSE(resolve_client_state_dir(std::string(1100, 'd').c_str(), buf, sizeof buf));
}

}  // namespace
