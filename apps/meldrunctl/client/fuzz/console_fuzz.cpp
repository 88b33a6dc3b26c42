// Fuzz entry: whole Console answers, as bytes on the wire, to the client's
// own requests: libcurl reads them from a server on 127.0.0.1, then the
// client's checks run as they do for a real Console: the status (an error
// status's line and body turned into a message), the body limits, a body
// cut short, the shape limits (objects, strings), the decoding into the
// request's records and the answer's own checks. The first byte picks the
// request; the rest is the answer, written as it is, after which the
// server ends its side. (Answers naming a "location" are skipped: see
// answer_server.h.)
#include <cstdint>
#include <cstdlib>
#include <string>

#include "answer_server.h"
#include "base/termtext.h"
#include "client/client.h"

namespace {

// What the client reports goes to a terminal: whatever the Console sent,
// its message must be one that cannot steer it (as TerminalSafe leaves it).
void CheckMessage(const std::string& m) {
  if (base::TerminalSafe(m) != m) std::abort();
}
void Check(const base::Status& s) {
  if (!s.ok()) CheckMessage(s.error().message());
}
template <typename T>
void Check(const base::Result<T>& r) {
  if (!r.ok()) CheckMessage(r.error().message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static fuzzing::Server server;
  std::string answer(reinterpret_cast<const char*>(data + 1), size - 1);
  if (!fuzzing::Allowed(answer)) return 0;
  server.SetAnswers({std::move(answer)});
  client::Client c(server.url(), "tok", std::chrono::milliseconds(5000));
  switch (data[0] % 17) {
    case 0: Check(c.Topology()); break;
    case 1: Check(c.Users()); break;
    case 2: Check(c.Exports()); break;
    case 3: Check(c.Grants()); break;
    case 4: Check(c.Exposures()); break;
    case 5: Check(c.Takedowns()); break;
    case 6: Check(c.Reports()); break;
    case 7: Check(c.Audits(10)); break;
    case 8: Check(c.Usage()); break;
    case 9: Check(c.Updates()); break;
    case 10: Check(c.Info()); break;
    case 11: Check(c.NewToken("ann", "box", "", 3600)); break;
    case 12: Check(c.AddExposure(0, "box:22", "tcp")); break;
    case 13: Check(c.CA()); break;
    case 14: Check(c.Health()); break;
    case 15: Check(c.CreateUser("ann", "ann@example.org")); break;
    case 16: Check(c.Do("GET", "/api/v0/topology", std::nullopt, nullptr)); break;
  }
  return 0;
}
