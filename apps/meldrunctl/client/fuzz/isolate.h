// Keeps a fuzz target's traffic on this machine: Isolate moves the process
// into a network namespace of its own (only loopback, gone with the
// process) where the system allows it, and drops proxy settings from the
// environment so that nothing but the target's own peers is ever asked.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace fuzzing {

// Once, before any thread starts: a network namespace with loopback up,
// when the process may make one (true then); no proxies either way.
inline bool Isolate() {
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                        "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    ::unsetenv(v);
  }
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) std::abort();
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) std::abort();
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) std::abort();
  ::close(s);
  return true;
}

}  // namespace fuzzing
