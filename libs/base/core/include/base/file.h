// Files: whole-file reads, directories, atomic replacement.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// ReadFile returns the whole content of the file at path. Its error is a
// SysError ("open PATH: …" or "read PATH: …") that keeps errno, so a missing
// file (ENOENT) can be told apart from an unreadable one.
Result<std::string> ReadFile(const std::string& path);

// JoinPath puts name inside dir ("dir/name"; just name when dir is empty).
std::string JoinPath(const std::string& dir, std::string_view name);

// FileExists reports whether path names an existing file system object.
bool FileExists(const std::string& path);

// MkdirAll creates dir and its missing parents with mode (less the umask);
// an existing directory is left as it is; an existing non-directory fails
// with ENOTDIR.
Status MkdirAll(const std::string& dir, mode_t mode);

enum class Replace { kYes, kNo };

// WriteFileAtomic writes path with data, permissions mode (exactly: the
// umask does not apply). The bytes go to a temporary file beside path,
// which is synced and then moved into place; the directory is synced after.
// A crash at any point leaves the old file or the complete new one; any
// failure (a full disk included) removes the temporary file and leaves path
// as it was. With Replace::kNo an existing file is kept and the call fails
// with EEXIST (sys_errno).
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       Replace replace = Replace::kYes);

// StagedFiles replaces several files together: Stage writes each one's
// bytes to a synced temporary file beside it, and only Commit moves them
// all into place (in the order staged) and syncs their directories. A
// failure of any Stage (a directory where a file goes included), or
// dropping the object without Commit, removes the temporary files and
// leaves every path as it was. The moves are renames within one directory;
// when one fails, the files moved before it get their old content back
// (through a hard link kept for the time of the commit). Only a crash
// between two moves leaves some files old and some new.
class StagedFiles {
 public:
  StagedFiles() = default;
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;
  ~StagedFiles();

  // Stage writes data for path with permissions mode (exactly, as
  // WriteFileAtomic).
  Status Stage(const std::string& path, std::string_view data, mode_t mode);
  // Commit moves every staged file into place; on a failure none is
  // replaced.
  Status Commit();

 private:
  struct Staged {
    std::string path;
    std::string tmp;
  };
  std::vector<Staged> staged_;
};

}  // namespace base
