// Test helper: a running testbed peer (quicpeer, muxpeer) that prints
// "ADDR host:port" first and then event lines.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "testsupport/process.h"

namespace mux::testing {

using testsupport::HaveTestbed;
using testsupport::TempDir;
using testsupport::TestbedBin;

class PeerProcess {
 public:
  PeerProcess(const std::string& name, std::vector<std::string> extra)
      : ca_(dir_.File("ca.pem")), proc_(Args(name, ca_, std::move(extra))) {
    const std::string& first = proc_.first_line();
    if (first.rfind("ADDR ", 0) == 0) addr_ = first.substr(5);
  }
  const std::string& addr() const { return addr_; }
  std::string port() const { return addr_.substr(addr_.rfind(':') + 1); }
  const std::string& ca() const { return ca_; }
  // Waits up to timeout for a line starting with prefix; returns it or "".
  std::string WaitLine(const std::string& prefix,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return proc_.WaitLine(prefix, timeout);
  }
  int CountLines(const std::string& prefix) { return proc_.CountLines(prefix); }

 private:
  static std::vector<std::string> Args(const std::string& name, const std::string& ca,
                                       std::vector<std::string> extra) {
    std::vector<std::string> args = {TestbedBin() + "/" + name, "-ca-out", ca};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  TempDir dir_{"mux-peer"};
  std::string ca_, addr_;
  testsupport::ChildProcess proc_;
};

}  // namespace mux::testing
