#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace base {

Result<std::string> ReadFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SysError("open " + path, errno);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close() may overwrite errno, so it is saved first.
      int err = errno;
      ::close(fd);
      return SysError("read " + path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// Follows symbolic links and is also true for a directory. Any stat failure, such as a parent that
// may not be searched, counts as absent.
bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Status MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return SysError("mkdir " + dir, ENOENT);
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return SysError("mkdir " + dir, ENOTDIR);
  }
  // Trailing slashes must not count as a level: for "a/b//" end drops to 3, the search finds the
  // slash at 1, and the parent is "a". A slash at 0 is the root and stops the recursion.
  size_t end = dir.size();
  while (end > 1 && dir[end - 1] == '/') end--;
  size_t slash = dir.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    BASE_RETURN_IF_ERROR(MkdirAll(dir.substr(0, slash), mode));
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return SysError("mkdir " + dir, err);
  }
  return Ok();
}

namespace {

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("write " + path, errno);
    // write() may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (fd < 0) return SysError("open " + dir, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  // Some file systems cannot sync a directory; the rename is then as durable
  // as they make it.
  if (rc != 0 && err != EINVAL && err != ENOTSUP && err != EOPNOTSUPP && err != EBADF) {
    return SysError("fsync " + dir, err);
  }
  return Ok();
}

}  // namespace

// TODO(port): on macOS fsync does not force the disk's own cache
// (F_FULLFSYNC would).
namespace {

// WriteTemp writes data to a new temporary file beside path, permissions
// mode, synced; returns its name. Nothing is left behind on a failure.
Result<std::string> WriteTemp(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = DirOf(path);
  std::string tmpl = JoinPath(dir, "." + BaseOf(path) + ".tmp-XXXXXX");
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) return SysError("open " + tmpl, errno);
  const std::string tmp(name.data());
  // mkstemp does not set close-on-exec; nothing is started while the file
  // is open, but keep it from leaking all the same.
  (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);

  Status st = Ok();
  if (::fchmod(fd, mode) != 0) st = SysError("chmod " + tmp, errno);
  if (st.ok()) st = WriteAll(fd, data, tmp);
  if (st.ok() && ::fsync(fd) != 0) st = SysError("fsync " + tmp, errno);
  if (::close(fd) != 0 && st.ok()) st = SysError("close " + tmp, errno);
  if (!st.ok()) {
    ::unlink(tmp.c_str());
    return std::move(st).error();
  }
  return tmp;
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       Replace replace) {
  const std::string dir = DirOf(path);
  auto written = WriteTemp(path, data, mode);
  if (!written.ok()) return std::move(written).error();
  const std::string tmp = std::move(written).value();
  if (replace == Replace::kNo) {
    // link() never replaces an existing file, unlike rename().
    if (::link(tmp.c_str(), path.c_str()) == 0) {
      ::unlink(tmp.c_str());
      return SyncDir(dir);
    }
    const int err = errno;
    if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != ENOSYS && err != EMLINK) {
      ::unlink(tmp.c_str());
      return SysError("link " + path, err);
    }
    // A file system without hard links: fall back to rename, still atomic.
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return SysError("rename " + path, err);
  }
  return SyncDir(dir);
}

StagedFiles::~StagedFiles() {
  for (const Staged& s : staged_) ::unlink(s.tmp.c_str());
}

Status StagedFiles::Stage(const std::string& path, std::string_view data, mode_t mode) {
  // A directory in the way would only stop the move, after earlier files
  // were moved: find it now.
  struct stat st;
  Result<std::string> tmp = SysError("rename " + path, EISDIR);
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) tmp = WriteTemp(path, data, mode);
  if (!tmp.ok()) {
    for (const Staged& s : staged_) ::unlink(s.tmp.c_str());
    staged_.clear();
    return std::move(tmp).error();
  }
  staged_.push_back({path, std::move(tmp).value()});
  return Ok();
}

namespace {

// KeepOld links path, when it is a file, to a new name beside it and
// returns that name; empty when there is nothing to keep or no link can be
// made (a file system without hard links).
std::string KeepOld(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  std::string tmpl = JoinPath(DirOf(path), "." + BaseOf(path) + ".old-XXXXXX");
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) return "";
  ::close(fd);
  ::unlink(name.data());
  if (::link(path.c_str(), name.data()) != 0) return "";
  return std::string(name.data());
}

}  // namespace

Status StagedFiles::Commit() {
  std::vector<Staged> todo = std::move(staged_);
  staged_.clear();
  // A link to every file about to be replaced: a move that fails takes the
  // ones before it back.
  struct Old {
    bool existed = false;
    std::string kept;
  };
  std::vector<Old> old(todo.size());
  for (size_t i = 0; i < todo.size(); i++) {
    struct stat st;
    old[i].existed = ::lstat(todo[i].path.c_str(), &st) == 0;
    old[i].kept = KeepOld(todo[i].path);
  }
  Status st = Ok();
  std::vector<std::string> dirs;
  for (size_t i = 0; i < todo.size(); i++) {
    const Staged& s = todo[i];
    if (::rename(s.tmp.c_str(), s.path.c_str()) != 0) {
      st = SysError("rename " + s.path, errno);
      for (size_t k = i; k < todo.size(); k++) ::unlink(todo[k].tmp.c_str());
      for (size_t j = 0; j < i; j++) {
        if (!old[j].existed) {
          ::unlink(todo[j].path.c_str());
        } else if (!old[j].kept.empty() &&
                   ::rename(old[j].kept.c_str(), todo[j].path.c_str()) == 0) {
          old[j].kept.clear();
        }
      }
      break;
    }
    std::string dir = DirOf(s.path);
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
  }
  for (const Old& o : old) {
    if (!o.kept.empty()) ::unlink(o.kept.c_str());
  }
  for (const std::string& dir : dirs) {
    Status synced = SyncDir(dir);
    if (st.ok() && !synced.ok()) st = std::move(synced);
  }
  return st;
}

}  // namespace base
