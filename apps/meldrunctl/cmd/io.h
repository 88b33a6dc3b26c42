// What a command handler touches outside itself.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace meldrunctl {

// Standard output (results) and standard error (errors, notes, flag usage).
struct Io {
  std::ostream& out;
  std::ostream& err;
};

using Words = std::vector<std::string>;

}  // namespace meldrunctl
