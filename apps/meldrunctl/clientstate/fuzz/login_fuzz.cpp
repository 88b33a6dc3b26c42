// Fuzz entry: the Console's answers to a browser login, on the wire: the
// start answer and the redeem answer, read by libcurl from a server on
// 127.0.0.1 and decoded, then used as the login command uses them (the
// approval URL made absolute and shown, the control address built from the
// redeemed port). The input is the two raw answers separated by "\0\0";
// what the user sees must be fit for a terminal. (Answers naming a
// "location" are skipped: see answer_server.h.)
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../../client/fuzz/answer_server.h"
#include "base/context.h"
#include "base/hostport.h"
#include "base/termtext.h"
#include "clientstate/config.h"
#include "clientstate/login.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (!fuzzing::Allowed(in)) return 0;
  size_t cut = in.find(std::string_view("\0\0", 2));
  std::string start(in.substr(0, cut));
  std::string redeem(cut == std::string_view::npos ? "" : in.substr(cut + 2));
  static fuzzing::Server server;
  server.SetAnswers({start, redeem});

  auto web = attach::ParseWebBase(server.url(), "https://console.example");
  if (!web.ok()) std::abort();
  const base::Context ctx = base::Context::WithTimeout(base::Context::Background(),
                                                       std::chrono::seconds(10));
  auto s = attach::StartLogin(ctx, *web, {.ClientName = "term", .DeviceLabel = "host"});
  if (!s.ok()) return 0;
  const std::string approval = attach::ApprovalURL(*web, s->URL);
  if (base::HasControl(base::TerminalSafe(approval))) std::abort();
  auto r = attach::RedeemLogin(ctx, *web, {.Code = "12345678", .ID = s->ID});
  if (!r.ok()) return 0;
  const std::string port = r->ControlPort.empty() ? "7000" : r->ControlPort;
  (void)base::JoinHostPort(web->Hostname, port);
  return 0;
}
