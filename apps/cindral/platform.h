// platform: what differs between macOS and Linux for cindral.
#pragma once

#include <cstddef>

// platform_self_exe_path writes the running executable's path into buf
// (zero-terminated). False when the platform cannot say or it does not fit.
bool platform_self_exe_path(char* buf, size_t size);
