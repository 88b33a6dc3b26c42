/*
 * Exercises staged file replacement in a scratch directory: a commit that succeeds, staging that
 * is dropped or fails, and a commit that fails halfway. Each test compares the full directory
 * listing, so leftover temporary files show up as well as wrong contents.
 */
#include "base/file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

namespace base {
namespace {

// A scratch directory, removed with what it holds (one level).
struct Scratch {
  std::string dir;
  Scratch() {
    char tmpl[] = "/tmp/base_file_test_XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    EXPECT_NE(d, nullptr);
    dir = d ? d : "";
  }
  ~Scratch() {
    for (const auto& [name, _] : Contents()) ::unlink(JoinPath(dir, name).c_str());
    ::rmdir(dir.c_str());
  }
  void Put(const std::string& name, const std::string& text) const {
    // A failed ASSERT returns from this function only; the calling test carries on.
    ASSERT_TRUE(WriteFileAtomic(JoinPath(dir, name), text, 0644).ok());
  }
  // Every entry's name and content, temporary files included.
  std::map<std::string, std::string> Contents() const {
    std::map<std::string, std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      auto text = ReadFile(JoinPath(dir, name));
      // A subdirectory opens but cannot be read as a file, so it is listed with the placeholder
      // and still counts as an entry.
      out[name] = text.ok() ? *text : "<unreadable>";
    }
    ::closedir(d);
    return out;
  }
};

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits. Modes can be compared exactly because the writer sets them
  // with fchmod, which ignores the umask.
  return st.st_mode & 07777;
}

TEST(StagedFiles, CommitReplacesThemAll) {
  Scratch s;
  s.Put("a", "old a");
  {
    StagedFiles staged;
    ASSERT_TRUE(staged.Stage(JoinPath(s.dir, "a"), "new a", 0600).ok());
    ASSERT_TRUE(staged.Stage(JoinPath(s.dir, "b"), "new b", 0644).ok());
    // Nothing is visible before the commit but the temporary files.
    auto mid = s.Contents();
    // The three entries are the old "a" and one temporary file for each staged path.
    EXPECT_EQ(mid.size(), 3u);
    EXPECT_EQ(mid["a"], "old a");
    // count() is used because operator[] would insert the missing name.
    EXPECT_EQ(mid.count("b"), 0u);
    ASSERT_TRUE(staged.Commit().ok());
  }
  EXPECT_EQ(s.Contents(), (std::map<std::string, std::string>{{"a", "new a"}, {"b", "new b"}}));
  EXPECT_EQ(ModeOf(JoinPath(s.dir, "a")), 0600u);
  EXPECT_EQ(ModeOf(JoinPath(s.dir, "b")), 0644u);
}

TEST(StagedFiles, AnythingShortOfCommitChangesNothing) {
  Scratch s;
  s.Put("a", "old a");
  const auto before = s.Contents();
  {
    // Dropped without a commit.
    StagedFiles staged;
    ASSERT_TRUE(staged.Stage(JoinPath(s.dir, "a"), "new a", 0600).ok());
    ASSERT_TRUE(staged.Stage(JoinPath(s.dir, "b"), "new b", 0600).ok());
  }
  EXPECT_EQ(s.Contents(), before);
  {
    // A later file that cannot be written takes the staged ones with it.
    StagedFiles staged;
    ASSERT_TRUE(staged.Stage(JoinPath(s.dir, "a"), "new a", 0600).ok());
    auto st = staged.Stage(JoinPath(s.dir, "missing/b"), "new b", 0600);
    ASSERT_FALSE(st.ok());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the rest of the message varies.
    EXPECT_EQ(st.error().message().rfind("open " + s.dir + "/missing/.b.tmp-", 0), 0u)
        << st.error().message();
    // Checked while staged is still alive, so it is the failed Stage that removed the files, not
    // the destructor.
    EXPECT_EQ(s.Contents(), before);
    // The commit that follows has nothing left to move.
    EXPECT_TRUE(staged.Commit().ok());
  }
  EXPECT_EQ(s.Contents(), before);
}

TEST(StagedFiles, AFailedMoveTakesTheEarlierOnesBack) {
  Scratch s;
  s.Put("a", "old a");
  s.Put("c", "old c");
  StagedFiles staged;
  ASSERT_TRUE(staged.Stage(JoinPath(s.dir, "a"), "new a", 0600).ok());
  ASSERT_TRUE(staged.Stage(JoinPath(s.dir, "b"), "new b", 0600).ok());
  ASSERT_TRUE(staged.Stage(JoinPath(s.dir, "c"), "new c", 0600).ok());
  // c turns into a non-empty directory after staging: its move fails.
  ASSERT_EQ(::unlink(JoinPath(s.dir, "c").c_str()), 0);
  // This has to follow staging, since Stage refuses a path that is already a directory.
  ASSERT_EQ(::mkdir(JoinPath(s.dir, "c").c_str(), 0700), 0);
  s.Put("c/inside", "x");
  // By the time c fails, a and b have been moved. The old a is renamed back from its kept link,
  // and b, which did not exist before, is unlinked.
  auto st = staged.Commit();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("rename " + JoinPath(s.dir, "c") + ": ", 0), 0u)
      << st.error().message();
  auto after = s.Contents();
  EXPECT_EQ(after["a"], "old a");
  // The kept link is the old file itself, so its mode returns along with its content.
  EXPECT_EQ(ModeOf(JoinPath(s.dir, "a")), 0644u);
  EXPECT_EQ(after.count("b"), 0u) << "a file that did not exist is removed again";
  // The two entries are "a" and the directory "c".
  EXPECT_EQ(after.size(), 2u) << "no temporary or kept file is left";
  ::unlink(JoinPath(s.dir, "c/inside").c_str());
  ::rmdir(JoinPath(s.dir, "c").c_str());
}

}  // namespace
}  // namespace base
