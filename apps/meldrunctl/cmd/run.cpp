#include "run.h"

#include <cstdlib>

#include "base/quote.h"
#include "constants.h"
#include "handlers.h"

namespace meldrunctl {

using base::Errorf;
using base::Quote;

std::string ProcessGetenv(std::string_view key) {
  const char* v = std::getenv(std::string(key).c_str());
  return v ? std::string(v) : std::string();
}

std::string envOr(const Getenv& getenv, std::string_view key, std::string_view def) {
  std::string v = getenv(key);
  return v.empty() ? std::string(def) : v;
}

base::Result<client::Client> newClient(const Getenv& getenv) {
  std::string base = envOr(getenv, "QUORVEL_CONSOLE", kDefaultConsoleAPI);
  std::string token = getenv("QUORVEL_TOKEN");
  if (token.empty()) token = getenv("CONSOLE_TOKEN");
  if (token.empty()) return Errorf("no token: set QUORVEL_TOKEN (or CONSOLE_TOKEN)");
  return client::New(std::move(base), std::move(token));
}

bool UsesSignalContext(const Words& args) {
  if (args.empty()) return false;
  const std::string& w = args[0];
  return w == "attach" || w == "client" || w == "workstation" || w == "workstations" ||
         w == "port-forward";
}

namespace {

Words After(const Words& args, size_t n) {
  return n < args.size() ? Words(args.begin() + static_cast<std::ptrdiff_t>(n), args.end()) : Words();
}

// Grouped commands with a "needs a subcommand" / "unknown subcommand" pair.
base::Status NeedsSub(const std::string& group, const std::string& choices) {
  return Errorf("{} needs a subcommand: {}", group, choices);
}
base::Status UnknownSub(const std::string& group, const std::string& word) {
  return Errorf("unknown {} subcommand {}", group, Quote(word));
}

// The commands that read no token.
bool NoTokenCommand(const std::string& w) {
  return w == "attach" || w == "client" || w == "version" || w == "workstation" ||
         w == "workstations";
}

base::Status RunNoToken(const Words& args, Io& io) {
  const std::string& cmd = args[0];
  if (cmd == "version") {
    io.out << "meldrunctl " << kVersion << "\n";
    return base::Ok();
  }
  if (cmd == "attach") return cmdAttach(After(args, 1), io);
  if (cmd == "workstation") return cmdWorkstation(After(args, 1), io);
  if (cmd == "workstations") return cmdWorkstations(After(args, 1), io);
  // client
  const std::string sub = args.size() > 1 ? args[1] : "";
  if (sub == "login") return cmdClientLogin(After(args, 2), io);
  if (sub == "enroll") return cmdClientEnroll(After(args, 2), io);
  return Errorf("usage: meldrunctl client login|enroll <args>");
}

base::Status RunWithClient(client::Client& c, const Words& args, Io& io) {
  const std::string& cmd = args[0];
  const bool has_sub = args.size() > 1;
  const std::string sub = has_sub ? args[1] : "";
  const Words rest = After(args, 1);
  const Words rest2 = After(args, 2);

  if (cmd == "status") return cmdStatus(c, io);
  if (cmd == "daemons") return cmdDaemons(c, io);
  if (cmd == "apps") return cmdApps(c, io);
  if (cmd == "proxy-ports") return cmdProxyPorts(c, io);
  if (cmd == "containers") return cmdContainers(c, io);
  if (cmd == "reports") return cmdReports(c, io);
  if (cmd == "usage") return cmdUsage(c, io);
  if (cmd == "audit") return cmdAudit(c, rest, io);
  if (cmd == "update") return cmdUpdate(c, rest, io);
  if (cmd == "port-forward") return cmdPortForward(c, rest, io);
  if (cmd == "view") return cmdView(c, rest, io);

  if (cmd == "user") {
    if (!has_sub) return NeedsSub("user", "add | list | email | rm");
    if (sub == "list") return cmdUserList(c, io);
    if (sub == "add") return cmdUserAdd(c, rest2, io);
    if (sub == "email") return cmdUserEmail(c, rest2, io);
    if (sub == "rm") return cmdUserRm(c, rest2, io);
    return UnknownSub("user", sub);
  }
  if (cmd == "token") {
    if (sub == "new") return cmdTokenNew(c, rest2, io);
    return Errorf("usage: meldrunctl token new -user <u> -daemon <d> [-ttl 1h]");
  }
  if (cmd == "daemon") {
    if (sub == "rm") return cmdDaemonRm(c, rest2, io);
    return Errorf("usage: meldrunctl daemon rm <user/daemon>");
  }
  if (cmd == "proxy-port") {
    if (!has_sub) return NeedsSub("proxy-port", "add | rm");
    if (sub == "add") return cmdProxyPortAdd(c, rest2, io);
    if (sub == "rm") return cmdProxyPortRm(c, rest2, io);
    return UnknownSub("proxy-port", sub);
  }
  if (cmd == "gateway") {
    if (!has_sub) return NeedsSub("gateway", "add | rm | list");
    if (sub == "add") return cmdGatewayAdd(c, rest2, io);
    if (sub == "rm") return cmdGatewayRm(c, rest2, io);
    if (sub == "list") return cmdGatewayList(c, io);
    return UnknownSub("gateway", sub);
  }
  if (cmd == "export") {
    if (!has_sub) return NeedsSub("export", "add | rm | list");
    if (sub == "add") return cmdExportAdd(c, rest2, io);
    if (sub == "rm") return cmdExportRm(c, rest2, io);
    if (sub == "list") return cmdExportList(c, io);
    return UnknownSub("export", sub);
  }
  if (cmd == "share") {
    if (!has_sub) return NeedsSub("share", "add | rm | list");
    if (sub == "add" || sub == "rm") return cmdShare(c, sub, rest2, io);
    if (sub == "list") return cmdShareList(c, io);
    return UnknownSub("share", sub);
  }
  if (cmd == "expose") {
    if (!has_sub) return NeedsSub("expose", "add | rm | list");
    if (sub == "add") return cmdExposeAdd(c, rest2, io);
    if (sub == "rm") return cmdExposeRm(c, rest2, io);
    if (sub == "list") return cmdExposeList(c, io);
    return UnknownSub("expose", sub);
  }
  if (cmd == "takedown") {
    if (!has_sub) return NeedsSub("takedown", "add | rm | list");
    if (sub == "add") return cmdTakedownAdd(c, rest2, io);
    if (sub == "rm") return cmdTakedownRm(c, rest2, io);
    if (sub == "list") return cmdTakedownList(c, io);
    return UnknownSub("takedown", sub);
  }
  return Errorf("unknown command {} (see meldrunctl help)", Quote(cmd));
}

}  // namespace

base::Status run(const Words& args, Io& io, const Getenv& getenv) {
  if (args.empty() || args[0] == "-h" || args[0] == "help" || args[0] == "--help") {
    io.out << HelpText();
    return base::Ok();
  }
  if (NoTokenCommand(args[0])) return RunNoToken(args, io);
  auto c = newClient(getenv);
  if (!c.ok()) return c.error();
  return RunWithClient(*c, args, io);
}

}  // namespace meldrunctl
