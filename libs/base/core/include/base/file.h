// Whole-file reads.
#pragma once

#include <string>

#include "base/error.h"

namespace base {

// ReadFile returns the whole content of the file at path. Its error is a
// SysError ("open PATH: …" or "read PATH: …") that keeps errno, so a missing
// file can be told apart from an unreadable one.
Result<std::string> ReadFile(const std::string& path);

}  // namespace base
