// Fuzz entry: the workstation picker. The input is the typed choice, a NUL
// byte, then the Console's workstation list (the payload of a
// workstation_list message). The choice is read from a pipe as from the
// terminal; the list shown and every error must be fit for a terminal
// whatever the Console named its workstations, and a pick is one of them.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>

#include "attach/attach.h"
#include "base/json/json.h"
#include "base/termtext.h"
#include "proto/proto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  if (nul == std::string_view::npos || nul > 4096) return 0;
  std::string_view choice = in.substr(0, nul);
  proto::WorkstationList list;
  if (!base::json::Decode(in.substr(nul + 1), list).ok()) return 0;
  if (list.Workstations.size() > 1000) return 0;

  int p[2];
  if (pipe(p) != 0) std::abort();
  if (write(p[1], choice.data(), choice.size()) != static_cast<ssize_t>(choice.size())) {
    std::abort();
  }
  close(p[1]);
  std::ostringstream err;
  auto r = attach::pickWorkstation(base::Context::Background(), list.Workstations, p[0], err);
  close(p[0]);

  // Line ends are the picker's own; nothing else may steer the terminal.
  std::string shown = err.str();
  for (char& c : shown) {
    if (c == '\n') c = ' ';
  }
  if (base::HasControl(shown)) std::abort();
  if (!r.ok()) {
    if (base::HasControl(r.error().message())) std::abort();
  } else {
    bool found = false;
    for (const auto& w : list.Workstations) found = found || (w.Online && w.Target == *r);
    if (!found) std::abort();
  }
  return 0;
}
