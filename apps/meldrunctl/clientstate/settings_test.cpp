// The client state directory: settings, ca.pem, atomic replacement.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/file.h"
#include "clientstate/config.h"

namespace attach {
namespace {

namespace fs = std::filesystem;

// Runs the configuration and state directory functions, and the file helpers WriteFileAtomic and
// MkdirAll, on real files. The fixture gives each test a temporary directory of its own, with
// helpers that write, read and list it by other means than the code under test. Many tests lay
// down files, make one call and compare contents and modes; where the list of names is compared
// too, it shows that no temporary file stayed behind. Changed process limits and directory modes
// are put back before the outcome is checked.
class StateDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/attach-test-XXXXXX";
    // mkdtemp writes the chosen name into its argument, hence the local array and not a literal.
    // If this fails, gtest does not run the test body.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // A test may stop while the directory is not writable, and remove_all could then not delete
    // what is in it.
    chmod(dir_.c_str(), 0700);
    fs::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& content) const {
    // The stream is a temporary, so the file is flushed and closed by the end of the statement,
    // before the code under test opens it.
    std::ofstream(Path(name), std::ios::binary) << content;
  }
  std::string Read(const std::string& name) const {
    // A file that cannot be opened reads as an empty string, so comparing with non-empty content
    // also proves that the file is there.
    std::ifstream f(Path(name), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  mode_t Mode(const std::string& name) const {
    struct stat st;
    // A missing file gives 0, which fails a comparison with a real mode such as 0600.
    if (stat(Path(name).c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    // directory_iterator promises no order. It does list dot files, so a hidden leftover would
    // show up as well.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
};

// The rows "console.example", "::1" and "[::1]" do not split as host and port and come back whole,
// brackets included. "console.example:" does split, with an empty port, and loses its colon.
TEST(ServerName, DerivedFromTheControlAddress) {
  struct Case {
    const char* name;
    const char* server_name;
    const char* addr;
    const char* want;
  } cases[] = {
      {"given name wins", "console.example", "10.0.0.1:9443", "console.example"},
      {"host name and port", "", "console.example:9443", "console.example"},
      {"IPv4 and port", "", "127.0.0.1:9443", "127.0.0.1"},
      {"bracketed IPv6 and port", "", "[::1]:9443", "::1"},
      {"no port", "", "console.example", "console.example"},
      {"IPv6 without brackets", "", "::1", "::1"},
      {"brackets without port", "", "[::1]", "[::1]"},
      {"empty port", "", "console.example:", "console.example"},
      {"empty", "", "", ""},
  };
  for (const Case& c : cases) {
    Config cfg{.ControlAddr = c.addr, .ServerName = c.server_name};
    EXPECT_EQ(serverName(cfg), c.want) << c.name;
  }
}

TEST_F(StateDir, SaveWritesExactBytesAndModes) {
  Write("given-ca.pem", "CA BYTES\n");
  Config cfg{.ControlAddr = "127.0.0.1:9443", .CAFile = Path("given-ca.pem"), .StateDir = dir_};
  ASSERT_TRUE(SaveSettings(cfg).ok());
  // No server_name member appears, because the field is marked kOmitEmpty and cfg has none.
  EXPECT_EQ(Read("settings.json"), R"({"console":"127.0.0.1:9443"})");
  EXPECT_EQ(Read("ca.pem"), "CA BYTES\n");
  EXPECT_EQ(Mode("settings.json"), 0600u);
  EXPECT_EQ(Mode("ca.pem"), 0600u);

  // A server name is kept; HTML characters are escaped as the peers expect.
  cfg.ServerName = "a<b>&c";
  ASSERT_TRUE(SaveSettings(cfg).ok());
  EXPECT_EQ(Read("settings.json"),
            R"({"console":"127.0.0.1:9443","server_name":"a\u003cb\u003e\u0026c"})");
  // The source given-ca.pem is still there, and neither save left a staging file.
  EXPECT_EQ(Names(), (std::vector<std::string>{"ca.pem", "given-ca.pem", "settings.json"}));
}

TEST_F(StateDir, SaveCopiesCAOntoItself) {
  Write("ca.pem", "PINNED");
  // Starts from 0644, so the 0600 expected below must come from the save and not from the old
  // file.
  chmod(Path("ca.pem").c_str(), 0644);
  Config cfg{.ControlAddr = "h:1", .CAFile = Path("ca.pem"), .StateDir = dir_};
  ASSERT_TRUE(SaveSettings(cfg).ok());
  EXPECT_EQ(Read("ca.pem"), "PINNED");
  EXPECT_EQ(Mode("ca.pem"), 0600u);
}

TEST_F(StateDir, SaveWithUnreadableCAChangesNothing) {
  Write("settings.json", "OLD");
  Config cfg{.ControlAddr = "h:1", .CAFile = Path("missing.pem"), .StateDir = dir_};
  auto st = SaveSettings(cfg);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "open " + Path("missing.pem") + ": No such file or directory");
  EXPECT_EQ(Read("settings.json"), "OLD");
  // SaveSettings reads the CA before it stages anything, so not even a temporary file may appear.
  EXPECT_EQ(Names(), std::vector<std::string>{"settings.json"});
}

TEST_F(StateDir, LoadCompletesOnlyWhatIsMissing) {
  // The member "extra" is unknown to Settings and must be passed over, not refused.
  Write("settings.json", R"({"console":"saved:1","server_name":"saved.name","extra":[1]})");
  Write("ca.pem", "x");
  struct Case {
    const char* name;
    Config given;
    Config want;
  } cases[] = {
      {"all from the directory",
       {.StateDir = dir_},
       {.ControlAddr = "saved:1", .ServerName = "saved.name", .CAFile = Path("ca.pem")}},
      {"flags win",
       {.ControlAddr = "flag:2",
        .ServerName = "flag.name",
        .CAFile = "/flag.pem",
        .StateDir = dir_},
       {.ControlAddr = "flag:2", .ServerName = "flag.name", .CAFile = "/flag.pem"}},
  };
  // c is not const, because LoadSettings fills in c.given. StateDir is not compared, which is why
  // the want column leaves it out.
  for (Case& c : cases) {
    ASSERT_TRUE(LoadSettings(c.given).ok()) << c.name;
    EXPECT_EQ(c.given.ControlAddr, c.want.ControlAddr) << c.name;
    EXPECT_EQ(c.given.ServerName, c.want.ServerName) << c.name;
    EXPECT_EQ(c.given.CAFile, c.want.CAFile) << c.name;
  }
}

TEST_F(StateDir, LoadWithoutSettingsIgnoresCA) {
  Write("ca.pem", "x");
  Config cfg{.StateDir = dir_};
  ASSERT_TRUE(LoadSettings(cfg).ok());
  // ca.pem is there, but LoadSettings returns at the missing settings.json before it looks for it.
  EXPECT_EQ(cfg.CAFile, "");
  EXPECT_EQ(cfg.ControlAddr, "");

  // A missing directory is no different.
  Config gone{.StateDir = Path("nowhere/deeper")};
  // With the parent directories missing as well, open still reports ENOENT, so this counts as
  // nothing saved.
  ASSERT_TRUE(LoadSettings(gone).ok());
}

TEST_F(StateDir, LoadFailures) {
  struct Case {
    const char* name;
    std::string content;
    std::string prefix;
  } cases[] = {
      {"invalid JSON", "{not json", "settings.json: "},
      {"wrong type", "[1,2]", "settings.json: "},
      {"wrong member type", R"({"console":5})", "settings.json: "},
  };
  for (const Case& c : cases) {
    Write("settings.json", c.content);
    Config cfg{.StateDir = dir_};
    auto st = LoadSettings(cfg);
    ASSERT_FALSE(st.ok()) << c.name;
    // rfind with position 0 can match only at the start, so this is a starts-with test. The size
    // check after it demands that a cause follows the prefix.
    EXPECT_EQ(st.error().message().rfind(c.prefix, 0), 0u)
        << c.name << ": " << st.error().message();
    EXPECT_GT(st.error().message().size(), c.prefix.size()) << c.name;
  }
  // A state directory that is a file: the read error as it comes.
  Write("plainfile", "x");
  Config cfg{.StateDir = Path("plainfile")};
  auto st = LoadSettings(cfg);
  // The path leads through a plain file, which gives ENOTDIR and not the ENOENT that LoadSettings
  // accepts.
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "open " + Path("plainfile/settings.json") + ": Not a directory");
}

TEST_F(StateDir, AttachConfigNeedsAddressAndCA) {
  const std::string want =
      "-console and -ca are required (or enroll first; they are remembered in the state dir)";
  auto none = attachConfig("", "", dir_, "", "term");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), want);

  // "/ca.pem" need not exist: with both values given, attachConfig checks only that they are not
  // empty and does not open the CA file.
  auto flags = attachConfig("h:1", "/ca.pem", dir_, "", "term");
  ASSERT_TRUE(flags.ok());
  EXPECT_EQ(flags->Name, "term");
  EXPECT_EQ(flags->StateDir, dir_);
  EXPECT_FALSE(flags->NoDirect);

  // Written only now, because the calls above rely on a directory with nothing saved in it.
  Write("settings.json", R"({"console":"saved:1"})");
  Write("ca.pem", "x");
  auto saved = attachConfig("", "", dir_, "", "n");
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->ControlAddr, "saved:1");
  EXPECT_EQ(saved->CAFile, Path("ca.pem"));

  // Without ca.pem the remembered address alone is not enough.
  fs::remove(Path("ca.pem"));
  auto no_ca = attachConfig("", "", dir_, "", "n");
  ASSERT_FALSE(no_ca.ok());
  EXPECT_EQ(no_ca.error().message(), want);
}

TEST_F(StateDir, PermissionsOthersCanChangeAreRefused) {
  for (const char* f : {"key.pem", "cert.pem", "ca.pem", "settings.json"}) Write(f, "x");
  // Modes are set by hand, since those of newly written files depend on the umask of whoever runs
  // the test.
  for (const char* f : {"key.pem", "ca.pem", "settings.json"}) chmod(Path(f).c_str(), 0600);
  chmod(Path("cert.pem").c_str(), 0644);
  chmod(dir_.c_str(), 0700);
  auto clean = CheckStatePermissions(dir_);
  ASSERT_TRUE(clean.ok()) << clean.error().message();
  // cert.pem is at 0644 and still gives no warning: being readable by others matters for key.pem
  // alone.
  EXPECT_TRUE(clean->empty());

  struct Case {
    const char* file;  // empty: the directory
    mode_t mode;
    std::string want;  // empty: accepted; else the error, or the one warning after "warn:"
  } cases[] = {
      {"", 0777, "permissions 0777 for DIR are too open: group or others can write it"},
      {"", 0720, "permissions 0720 for DIR are too open: group or others can write it"},
      {"", 0701, ""},
      {"", 0755, ""},
      {"key.pem", 0666,
       "permissions 0666 for DIR/key.pem are too open: group or others can write it"},
      {"ca.pem", 0602,
       "permissions 0602 for DIR/ca.pem are too open: group or others can write it"},
      {"cert.pem", 0664,
       "permissions 0664 for DIR/cert.pem are too open: group or others can write it"},
      {"settings.json", 0620,
       "permissions 0620 for DIR/settings.json are too open: group or others can write it"},
      {"cert.pem", 0444, ""},
      {"ca.pem", 0644, ""},
      {"key.pem", 0640,
       "warn:permissions 0640 for DIR/key.pem are too open: group or others can read the client "
       "key"},
      {"key.pem", 0604,
       "warn:permissions 0604 for DIR/key.pem are too open: group or others can read the client "
       "key"},
      {"key.pem", 0400, ""},
  };
  for (const Case& c : cases) {
    const std::string path = c.file[0] ? Path(c.file) : dir_;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mode holds for this one call and is put back before any assertion, so a row does not
    // affect the next.
    chmod(path.c_str(), c.mode);
    auto got = CheckStatePermissions(dir_);
    chmod(path.c_str(), st.st_mode & 07777);
    std::string want = c.want;
    // DIR stands for the temporary directory, whose name is known only at run time.
    for (size_t at; (at = want.find("DIR")) != std::string::npos;) want.replace(at, 3, dir_);
    // The mode appears in decimal in this trace: 0640 is shown as 416.
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.mode));
    if (want.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_TRUE(got->empty());
    } else if (want.rfind("warn:", 0) == 0) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      // substr(5) drops "warn:". Comparing with a vector of one element also demands that there is
      // exactly one warning.
      EXPECT_EQ(*got, std::vector<std::string>{want.substr(5)});
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), want);
    }
  }

  // A link counts for what it points at; what is missing is not looked at.
  fs::remove(Path("ca.pem"));
  Write("elsewhere.pem", "x");
  chmod(Path("elsewhere.pem").c_str(), 0666);
  fs::create_symlink(Path("elsewhere.pem"), Path("ca.pem"));
  auto linked = CheckStatePermissions(dir_);
  ASSERT_FALSE(linked.ok());
  // The mode is that of elsewhere.pem, but the path is that of the link, as this is the name the
  // check was made under.
  EXPECT_EQ(linked.error().message(), "permissions 0666 for " + Path("ca.pem") +
                                          " are too open: group or others can write it");
  // None of the five paths exists here, so each is skipped and the result is good.
  EXPECT_TRUE(CheckStatePermissions(Path("nowhere")).ok());
}

TEST_F(StateDir, SaveReplacesCAAndSettingsTogether) {
  Write("ca.pem", "OLD CA");
  Write("settings.json", "OLD");
  Write("new-ca.pem", "NEW CA");
  // settings.json cannot be replaced (a directory stands in its way): the
  // CA stays as it was too.
  fs::remove(Path("settings.json"));
  fs::create_directory(Path("settings.json"));
  Write("settings.json/keep", "x");
  Config cfg{.ControlAddr = "h:1", .CAFile = Path("new-ca.pem"), .StateDir = dir_};
  auto st = SaveSettings(cfg);
  ASSERT_FALSE(st.ok());
  // The message names rename, so the failure comes while the files are put in place, after both
  // were staged. ca.pem is staged first and must still hold its old content.
  EXPECT_EQ(st.error().message(), "rename " + Path("settings.json") + ": Is a directory");
  EXPECT_EQ(Read("ca.pem"), "OLD CA");
  EXPECT_EQ(Names(), (std::vector<std::string>{"ca.pem", "new-ca.pem", "settings.json"}));
}

TEST_F(StateDir, AtomicWriteReplacesWhole) {
  Write("f", "old content");
  ASSERT_TRUE(base::WriteFileAtomic(Path("f"), "new", 0640).ok());
  EXPECT_EQ(Read("f"), "new");
  // 0640 differs from the 0600 that SaveSettings asks for, which shows that the mode argument is
  // honoured.
  EXPECT_EQ(Mode("f"), 0640u);
  EXPECT_EQ(Names(), std::vector<std::string>{"f"});
}

// A full disk, as the kernel reports it to a writer that runs out of room
// in the middle: the file size limit stops the write part way.
TEST_F(StateDir, AtomicWriteOnFullDiskKeepsOldFile) {
  Write("settings.json", "OLD SETTINGS");
  struct sigaction ign {
  }, old_sa{};
  // Going over RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. With the signal
  // ignored, write fails with an error instead.
  ign.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ign, &old_sa);
  struct rlimit old_lim;
  getrlimit(RLIMIT_FSIZE, &old_lim);
  struct rlimit lim = old_lim;
  // 16 bytes is far less than the 4096 written below, so the write stops part way. Only the soft
  // limit is lowered, so it can be raised again without privileges.
  lim.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  auto st = base::WriteFileAtomic(Path("settings.json"), std::string(4096, 'x'), 0600);
  // The limit holds for the whole process, so it is lifted before gtest or a later test writes a
  // file.
  setrlimit(RLIMIT_FSIZE, &old_lim);
  sigaction(SIGXFSZ, &old_sa, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(Read("settings.json"), "OLD SETTINGS");
  EXPECT_EQ(Names(), std::vector<std::string>{"settings.json"});
}

TEST_F(StateDir, AtomicWriteInUnwritableDirectory) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  Write("ca.pem", "OLD");
  // 0500 forbids new names in the directory, while ca.pem itself stays writable to its owner.
  // Writing in place would succeed, so the expected failure shows that the content goes through a
  // new file.
  chmod(dir_.c_str(), 0500);
  auto st = base::WriteFileAtomic(Path("ca.pem"), "NEW", 0600);
  chmod(dir_.c_str(), 0700);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("Permission denied"), std::string::npos);
  EXPECT_EQ(Read("ca.pem"), "OLD");
  EXPECT_EQ(Names(), std::vector<std::string>{"ca.pem"});
}

TEST_F(StateDir, MkdirAll) {
  ASSERT_TRUE(base::MkdirAll(Path("a/b/c"), 0700).ok());
  EXPECT_EQ(Mode("a"), 0700u);
  EXPECT_EQ(Mode("a/b/c"), 0700u);
  // The same path again, now with a trailing slash: directories that already exist are no error.
  ASSERT_TRUE(base::MkdirAll(Path("a/b/c/"), 0700).ok());
  Write("file", "");
  auto st = base::MkdirAll(Path("file/sub"), 0700);
  ASSERT_FALSE(st.ok());
  // The message names "file", the part that is not a directory, and not the whole path asked for.
  EXPECT_EQ(st.error().message(), "mkdir " + Path("file") + ": Not a directory");
}

}  // namespace
}  // namespace attach
