// Files of the client state directory: whole-file reads and atomic
// replacement.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace attach::internal {

// JoinPath puts name inside dir ("dir/name"; just name when dir is empty).
std::string JoinPath(const std::string& dir, std::string_view name);

// ReadFile returns the whole file. Its error keeps errno (sys_errno), so
// ENOENT tells a missing file apart: "open <path>: <reason>".
base::Result<std::string> ReadFile(const std::string& path);

// FileExists reports whether path names an existing file system object.
bool FileExists(const std::string& path);

// MkdirAll creates dir and its missing parents with mode (less the umask);
// an existing directory is left as it is; an existing non-directory fails
// with ENOTDIR.
base::Status MkdirAll(const std::string& dir, mode_t mode);

// WriteFileAtomic replaces path with data, permissions mode (exactly: the
// umask does not apply). The bytes go to a temporary file beside path,
// which is synced and then renamed over path; the directory is synced
// after. Any failure (a full disk included) removes the temporary file and
// leaves path as it was.
base::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace attach::internal
