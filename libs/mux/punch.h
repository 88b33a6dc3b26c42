// The addresses at which a peer has been seen during one punch.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mux/race.h"

namespace mux {

// ReflexiveSet records addresses learnt from probes: at most 8, each once,
// never one of the known candidates. Safe from any thread; Add never waits.
class ReflexiveSet {
 public:
  static constexpr size_t kMaxObserved = 8;
  // notify (may be null) is offered every newly observed address.
  ReflexiveSet(const std::vector<std::string>& known, std::shared_ptr<AddrQueue> notify);
  void Add(const std::string& addr);
  std::vector<std::string> Snapshot();

 private:
  std::mutex mu_;
  std::set<std::string> seen_;
  std::vector<std::string> observed_;
  std::shared_ptr<AddrQueue> notify_;
};

}  // namespace mux
