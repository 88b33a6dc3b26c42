// meldrunctl with test limits: MELDRUN_TEST_DIAL_TIMEOUT and
// MELDRUN_TEST_QUIC_TIMEOUT (positive durations, "1.5s") shorten the dial
// and its QUIC attempt; MELDRUN_TEST_UDP_IDLE a UDP flow's idle time;
// MELDRUN_TEST_UDP_MAX_FLOWS (a decimal number) caps UDP flows;
// MELDRUN_TEST_QUIC_CC (cubic, bbr or bbr2) chooses the QUIC congestion
// controller (the wide-area benchmark compares them).
#include <cstdlib>
#include <string>

#include "base/duration.h"
#include "mux/quic.h"
#include "run.h"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

base::Duration positive(const char* name) {
  const std::string v = env(name);
  if (v.empty()) return base::Duration::zero();
  auto d = base::ParseDuration(v);
  return d.ok() && *d > base::Duration::zero() ? *d : base::Duration::zero();
}

}  // namespace

int main(int argc, char** argv) {
  meldrunctl::Limits limits;
  limits.Dial = positive("MELDRUN_TEST_DIAL_TIMEOUT");
  limits.QUIC = positive("MELDRUN_TEST_QUIC_TIMEOUT");
  limits.UDPIdle = positive("MELDRUN_TEST_UDP_IDLE");
  const std::string flows = env("MELDRUN_TEST_UDP_MAX_FLOWS");
  if (!flows.empty() && flows.find_first_not_of("0123456789") == std::string::npos &&
      flows.size() < 10) {
    limits.UDPMaxFlows = std::stoll(flows);
  }
  const std::string cc = env("MELDRUN_TEST_QUIC_CC");
  if (cc == "cubic") mux::setQUICCongestion(mux::QUICCongestion::kCubic);
  if (cc == "bbr") mux::setQUICCongestion(mux::QUICCongestion::kBBR);
  if (cc == "bbr2") mux::setQUICCongestion(mux::QUICCongestion::kBBR2);
  return meldrunctl::Main(argc, argv, limits);
}
