// The local networks candidate ordering prefers: internal to mux.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mux::internal {

// A local network: address bytes (4 or 16) and prefix length.
struct LocalNet {
  std::vector<uint8_t> Addr;
  int Bits = 0;
};

// PreferLocal with the local networks given instead of read from the
// interfaces.
std::vector<std::string> PreferLocalWith(const std::vector<std::string>& candidates,
                                         const std::vector<LocalNet>& nets);

}  // namespace mux::internal
