// The addresses at which a peer has been seen during one punch.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mux/race.h"

namespace mux {

// reflexiveSet records addresses learnt from probes: at most 8, each once,
// never one of the known candidates. Safe from any thread; add never waits.
class reflexiveSet {
 public:
  static constexpr size_t kMaxObserved = 8;
  // notify (may be null) is offered every newly observed address.
  reflexiveSet(const std::vector<std::string>& known, std::shared_ptr<AddrQueue> notify);
  void add(const std::string& addr);
  std::vector<std::string> snapshot();

 private:
  std::mutex mu_;
  std::set<std::string> seen_;
  std::vector<std::string> observed_;
  std::shared_ptr<AddrQueue> notify_;
};

}  // namespace mux
