// Fuzz entry point: candidate addresses as a Console's "punch" or a peer's
// probes deliver them, through the parsing that touches no network:
// SplitHostPort, the resolver-free address parse, PreferLocal's ranking
// (with local networks taken from the input too) and the probe decoder.
//
// Input: lines. A line starting with '/' is a local network: its first
// byte after the slash is the prefix length, the rest the address bytes
// (4 or 16 used). Every other line is a candidate text.
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "local_nets.h"
#include "mux/peer.h"
#include "socket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mux;
  std::vector<std::string> candidates;
  std::vector<internal::LocalNet> nets;
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line[0] == '/' && line.size() >= 2) {
      internal::LocalNet n;
      n.Bits = static_cast<uint8_t>(line[1]);
      size_t len = line.size() - 2 >= 16 ? 16 : 4;
      if (line.size() - 2 >= len) n.Addr.assign(line.begin() + 2, line.begin() + 2 + len);
      nets.push_back(n);
      continue;
    }
    candidates.push_back(line);
    auto hp = internal::SplitHostPort(line);
    if (hp.ok()) {
      (void)internal::HostLookup::Numeric(hp->first, hp->second, SOCK_DGRAM, false);
    }
    (void)DecodeProbe({reinterpret_cast<const uint8_t*>(line.data()), line.size()});
  }
  // The order changes, the set does not.
  auto ordered = internal::PreferLocalWith(candidates, nets);
  if (std::multiset<std::string>(ordered.begin(), ordered.end()) !=
      std::multiset<std::string>(candidates.begin(), candidates.end())) {
    __builtin_trap();
  }
  return 0;
}
