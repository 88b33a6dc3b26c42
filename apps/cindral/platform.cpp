// platform: the running executable's path, the application hand-off.
#include "platform.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

bool platform_self_exe_path(char* buf, size_t size) {
  if (buf == nullptr || size == 0) return false;
#if defined(__APPLE__)
  if (size > UINT32_MAX) size = UINT32_MAX;
  uint32_t n = static_cast<uint32_t>(size);
  return _NSGetExecutablePath(buf, &n) == 0;
#elif defined(__linux__)
  ssize_t n = readlink("/proc/self/exe", buf, size - 1);
  if (n <= 0 || static_cast<size_t>(n) >= size - 1) return false;
  buf[n] = '\0';
  return true;
#else
  // TODO(port): other systems have their own query (sysctl on the BSDs).
  (void)buf;
  return false;
#endif
}

bool platform_app_handoff(void) {
#if defined(__APPLE__)
  return true;
#else
  return false;
#endif
}
