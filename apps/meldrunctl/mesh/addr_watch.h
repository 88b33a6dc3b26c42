// AddrWatch: a word from the system when a local address goes away
// (netlink on Linux, the routing socket on macOS), so that a session that
// used it can check its peer at once instead of waiting out its silence.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace mesh {

class AddrWatch {
 public:
  // Start watches for the removal of the local address ip (an IPv4 or IPv6
  // literal, brackets allowed); gone runs on the watch's own thread each
  // time it is removed. An ip that is empty or unspecified, or a platform
  // message that cannot be read, counts any removal. Null where the
  // platform has no such word or the watch cannot be set up.
  static std::unique_ptr<AddrWatch> Start(const std::string& ip, std::function<void()> gone);

  // Stops the watch and joins its thread: gone does not run after it.
  virtual ~AddrWatch() = default;
};

// AddrOfHostPort is the host of "host:port" ("[v6]:port" as well), or ""
// when it has none.
std::string AddrOfHostPort(const std::string& hostport);

}  // namespace mesh
