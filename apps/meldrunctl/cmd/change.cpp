// The change commands: check that the required values are present, make
// one Console call, confirm on standard output. The Console does the real
// validation; locally only presence is checked (and the e-mail rule).
#include <fmt/format.h>

#include <chrono>
#include <string>

#include "base/cli/flags.h"
#include "base/quote.h"
#include "base/termtext.h"
#include "handlers.h"
#include "names/names.h"

namespace meldrunctl {

using base::Errorf;
using base::Quote;
using base::cli::FlagSet;

namespace {

// Parses args for commands whose positional words may stand before or after
// the flags: leading words that are non-empty and do not begin with "-" are
// positional, the flags are parsed from the first other word on, and what
// the flag parser leaves over is appended.
base::Result<Words> ParseMixed(FlagSet& fs, const Words& args) {
  // Collects words from both sides of the flags. For "al/ws/web -with bob" the loop takes the
  // first word and the parser gets the rest; for "-with bob al/ws/web" the loop takes nothing and
  // the word comes back through fs.Args().
  Words positional;
  size_t i = 0;
  while (i < args.size() && !args[i].empty() && args[i][0] != '-') positional.push_back(args[i++]);
  // Copies the remaining words, possibly none, into a list of their own for the parser. A flag
  // error returns here, before any positional word is handed to the caller.
  BASE_RETURN_IF_ERROR(fs.Parse(Words(args.begin() + static_cast<std::ptrdiff_t>(i), args.end())));
  positional.insert(positional.end(), fs.Args().begin(), fs.Args().end());
  return positional;
}

}  // namespace

// The address is normalized before the Console is called, so a malformed one costs no request, and
// the same normalized form is both stored and shown. Words after the second are ignored.
Status cmdUserAdd(Process& p, Client& c, const Words& rest2) {
  if (rest2.size() < 2) return Errorf("usage: meldrunctl user add <username> <email>");
  auto email = names::NormalizeEmail(rest2[1]);
  if (!email.ok()) return email.error();
  BASE_RETURN_IF_ERROR(c.CreateUser(rest2[0], *email));
  p.out << fmt::format("created user {} <{}>\n", rest2[0], *email);
  return base::Ok();
}

// Same order as cmdUserAdd: count the words, normalize, call, then confirm. The confirmation shows
// the normalized address, which may differ from what was typed.
Status cmdUserEmail(Process& p, Client& c, const Words& rest2) {
  if (rest2.size() < 2) return Errorf("usage: meldrunctl user email <username> <email>");
  auto email = names::NormalizeEmail(rest2[1]);
  if (!email.ok()) return email.error();
  BASE_RETURN_IF_ERROR(c.SetUserEmail(rest2[0], *email));
  p.out << fmt::format("set email for {} to {}\n", rest2[0], *email);
  return base::Ok();
}

// Only the first word is used. The confirmation is reached only if the call succeeded, as in the
// other commands of this file.
Status cmdUserRm(Process& p, Client& c, const Words& rest2) {
  if (rest2.empty()) return Errorf("usage: meldrunctl user rm <username>");
  BASE_RETURN_IF_ERROR(c.DeleteUser(rest2[0]));
  p.out << "deleted user " << rest2[0] << "\n";
  return base::Ok();
}

Status cmdTokenNew(Process& p, Client& c, const Words& rest2) {
  FlagSet fs("token new", p.err);
  std::string& user = fs.String("user", "", "username the identity belongs to");
  std::string& daemon = fs.String("daemon", "", "daemon (or client) name the token binds");
  bool& client_kind =
      fs.Bool("client", false, "mint a Cindral client identity instead of a daemon");
  base::Duration& ttl = fs.Duration("ttl", std::chrono::hours(1), "token validity");
  BASE_RETURN_IF_ERROR(fs.Parse(rest2));
  if (user.empty() || daemon.empty()) return Errorf("-user and -daemon are required");
  const std::string kind = client_kind ? "client" : "";
  // Whole seconds, the fraction cut off toward zero.
  const std::int64_t ttl_seconds = std::chrono::duration_cast<std::chrono::seconds>(ttl).count();
  auto reply = c.NewToken(user, daemon, kind, ttl_seconds);
  if (!reply.ok()) return reply.error();
  // Both texts come from the Console: nothing in them may steer the
  // terminal.
  if (reply->Daemon != daemon) {
    p.err << fmt::format("daemon name: {}\n", base::TerminalSafe(reply->Daemon));
  }
  p.out << base::TerminalSafe(reply->Token) << "\n";
  return base::Ok();
}

// The argument is the full user/daemon name and is passed on as typed, without being split or
// checked here.
Status cmdDaemonRm(Process& p, Client& c, const Words& rest2) {
  if (rest2.empty()) return Errorf("usage: meldrunctl daemon rm <user/daemon>");
  BASE_RETURN_IF_ERROR(c.RemoveDaemon(rest2[0]));
  p.out << "revoked host " << rest2[0] << "\n";
  return base::Ok();
}

Status cmdProxyPortAdd(Process& p, Client& c, const Words& rest2) {
  FlagSet fs("proxy-port add", p.err);
  std::string& daemon =
      fs.String("daemon", "", "daemon that hosts the proxy port (username/daemon)");
  std::string& listen = fs.String("listen", "", "listen address on that daemon (host:port, >1024)");
  std::string& target = fs.String("target", "", "target app as username/daemon/app");
  std::string& proto = fs.String("proto", "tcp", "protocol: tcp | udp");
  BASE_RETURN_IF_ERROR(fs.Parse(rest2));
  if (daemon.empty() || listen.empty() || target.empty()) {
    return Errorf("-daemon, -listen, and -target are required");
  }
  BASE_RETURN_IF_ERROR(c.AddProxyPort(daemon, listen, target, proto));
  p.out << fmt::format("assigned: {} ({}) on {} \u2192 {}\n", listen, proto, daemon, target);
  return base::Ok();
}

// The daemon and the listen address are enough to name the entry, so no protocol or target is
// asked for. The address has to be passed in the form the Console knows it by, as nothing is
// normalized here.
Status cmdProxyPortRm(Process& p, Client& c, const Words& rest2) {
  FlagSet fs("proxy-port rm", p.err);
  std::string& daemon = fs.String("daemon", "", "daemon hosting the proxy port");
  std::string& listen = fs.String("listen", "", "listen address to remove");
  BASE_RETURN_IF_ERROR(fs.Parse(rest2));
  if (daemon.empty() || listen.empty()) return Errorf("-daemon and -listen are required");
  BASE_RETURN_IF_ERROR(c.RemoveProxyPort(daemon, listen));
  p.out << fmt::format("removed: {} on {}\n", listen, daemon);
  return base::Ok();
}

// Publishes an app on a host port of the gateway daemon.
Status cmdGatewayAdd(Process& p, Client& c, const Words& rest2) {
  FlagSet fs("gateway add", p.err);
  std::string& daemon =
      fs.String("daemon", "", "gateway daemon that publishes the port (username/daemon)");
  int64_t& port =
      fs.Int("port", 0, "host port to publish on the gateway machine (1-65535, <1024 allowed)");
  std::string& target = fs.String("target", "", "target app as username/daemon/app");
  std::string& proto = fs.String("proto", "tcp", "protocol: tcp | udp");
  BASE_RETURN_IF_ERROR(fs.Parse(rest2));
  // Port 0 doubles as "not given". Other numbers pass this test, and the range named in the flag's
  // help is left to the call.
  if (daemon.empty() || port == 0 || target.empty()) {
    return Errorf("-daemon, -port, and -target are required");
  }
  BASE_RETURN_IF_ERROR(c.AddGateway(daemon, port, proto, target));
  p.out << fmt::format("published: {} \u2192 {}:{} ({})\n", target, daemon, port, proto);
  return base::Ok();
}

// The protocol is part of what names a publication: without -proto the request is for tcp, so
// removing port 53 published over udp takes -proto udp.
Status cmdGatewayRm(Process& p, Client& c, const Words& rest2) {
  FlagSet fs("gateway rm", p.err);
  std::string& daemon = fs.String("daemon", "", "gateway daemon hosting the publication");
  int64_t& port = fs.Int("port", 0, "published host port to remove");
  std::string& proto = fs.String("proto", "tcp", "protocol: tcp | udp");
  BASE_RETURN_IF_ERROR(fs.Parse(rest2));
  if (daemon.empty() || port == 0) return Errorf("-daemon and -port are required");
  BASE_RETURN_IF_ERROR(c.RemoveGateway(daemon, port, proto));
  p.out << fmt::format("unpublished: {}:{} ({})\n", daemon, port, proto);
  return base::Ok();
}

Status cmdExportAdd(Process& p, Client& c, const Words& rest2) {
  FlagSet fs("export add", p.err);
  std::string& daemon =
      fs.String("daemon", "", "daemon whose container to export (username/daemon)");
  std::string& container =
      fs.String("container", "", "container name from `meldrunctl containers`");
  int64_t& port = fs.Int("port", 0, "container port to reach");
  std::string& name = fs.String("name", "", "app name (default: container name)");
  std::string& proto = fs.String("proto", "http", "protocol: http | tcp | udp");
  bool& pub = fs.Bool("public", false, "request a public hostname (http only)");
  BASE_RETURN_IF_ERROR(fs.Parse(rest2));
  if (daemon.empty() || container.empty() || port == 0) {
    return Errorf("-daemon, -container, and -port are required");
  }
  client::Export e;
  e.Daemon = daemon;
  e.Name = name.empty() ? container : name;
  e.Container = container;
  e.Port = port;
  e.Proto = proto;
  e.Public = pub;
  BASE_RETURN_IF_ERROR(c.AddExport(e));
  p.out << fmt::format("exported: {}:{} on {} as app {} ({})\n", e.Container, e.Port, e.Daemon,
                       Quote(e.Name), e.Proto);
  return base::Ok();
}

// Exports are removed by app name, not by container, which matters when the two were given
// different names.
Status cmdExportRm(Process& p, Client& c, const Words& rest2) {
  FlagSet fs("export rm", p.err);
  std::string& daemon = fs.String("daemon", "", "daemon hosting the export");
  std::string& name = fs.String("name", "", "app name to remove");
  BASE_RETURN_IF_ERROR(fs.Parse(rest2));
  if (daemon.empty() || name.empty()) return Errorf("-daemon and -name are required");
  BASE_RETURN_IF_ERROR(c.RemoveExport(daemon, name));
  p.out << fmt::format("removed export {} on {}\n", Quote(name), daemon);
  return base::Ok();
}

namespace {
// Common body of share add and share rm, which differ only in the call and the message. sub
// appears in the flag set's name and the usage text and also selects the branch: "add" grants, and
// any other value revokes, so a new subcommand would need its own branch.
Status Share(Process& p, Client& c, const std::string& sub, const Words& rest2) {
  FlagSet fs("share " + sub, p.err);
  std::string& with = fs.String("with", "", "username the app is shared with");
  auto words = ParseMixed(fs, rest2);
  if (!words.ok()) return words.error();
  // Counts the words from both sides of the flags, so "share add al/ws/web -with bob" and "share
  // add -with bob al/ws/web" are equally good, while a second target is refused.
  if (words->size() != 1 || with.empty()) {
    return Errorf("usage: meldrunctl share {} <user/daemon/app> -with <username>", sub);
  }
  const std::string& target = (*words)[0];
  if (sub == "add") {
    BASE_RETURN_IF_ERROR(c.AddGrant(target, with));
    p.out << fmt::format("shared {} with {}\n", target, with);
  } else {
    BASE_RETURN_IF_ERROR(c.RevokeGrant(target, with));
    p.out << fmt::format("revoked {} from {}\n", target, with);
  }
  return base::Ok();
}
}  // namespace

Status cmdShareAdd(Process& p, Client& c, const Words& rest2) {
  return Share(p, c, "add", rest2);
}
Status cmdShareRm(Process& p, Client& c, const Words& rest2) {
  return Share(p, c, "rm", rest2);
}

// Opens an edge port for an app. Port 0 is a valid request here, meaning that the Console chooses,
// so only the target is checked.
Status cmdExposeAdd(Process& p, Client& c, const Words& rest2) {
  FlagSet fs("expose add", p.err);
  std::string& target = fs.String("target", "", "app to expose (username/daemon/app)");
  int64_t& port = fs.Int("port", 0, "edge port (0 = auto-allocate)");
  std::string& proto = fs.String("proto", "tcp", "protocol: tcp | udp");
  BASE_RETURN_IF_ERROR(fs.Parse(rest2));
  if (target.empty()) return Errorf("-target is required");
  auto used = c.AddExposure(port, target, proto);
  if (!used.ok()) return used.error();
  // Prints the port from the reply and not the one from the flag: with -port left at 0 this is the
  // only place where the user learns which port was allocated.
  p.out << fmt::format("exposed: {} on edge {} port {}\n", target, proto, *used);
  return base::Ok();
}

Status cmdExposeRm(Process& p, Client& c, const Words& rest2) {
  FlagSet fs("expose rm", p.err);
  int64_t& port = fs.Int("port", 0, "edge TCP port to close");
  BASE_RETURN_IF_ERROR(fs.Parse(rest2));
  // Here 0 does mean "not given", unlike in cmdExposeAdd, because an existing exposure has to be
  // named by its actual port.
  if (port == 0) return Errorf("-port is required");
  BASE_RETURN_IF_ERROR(c.RemoveExposure(port));
  p.out << fmt::format("removed exposure on port {}\n", port);
  return base::Ok();
}

// The host may stand before or after -reason. The reason is optional and goes to the Console as an
// empty string when left out.
Status cmdTakedownAdd(Process& p, Client& c, const Words& rest2) {
  FlagSet fs("takedown add", p.err);
  std::string& reason = fs.String("reason", "", "why the host is disabled (recorded)");
  auto words = ParseMixed(fs, rest2);
  if (!words.ok()) return words.error();
  // Also catches a reason typed without quotes: in "h -reason spam site" the flag takes only
  // "spam", "site" is left over as a second word, and the command stops before anything is
  // disabled.
  if (words->size() != 1) return Errorf("usage: meldrunctl takedown add <host> [-reason ...]");
  const std::string& host = (*words)[0];
  BASE_RETURN_IF_ERROR(c.AddTakedown(host, reason));
  p.out << "took down " << host << "\n";
  return base::Ok();
}

// Needs no flags, so the words are used directly without ParseMixed; the first one is the host and
// further ones are ignored.
Status cmdTakedownRm(Process& p, Client& c, const Words& rest2) {
  if (rest2.empty()) return Errorf("usage: meldrunctl takedown rm <host>");
  BASE_RETURN_IF_ERROR(c.RemoveTakedown(rest2[0]));
  p.out << "lifted takedown on " << rest2[0] << "\n";
  return base::Ok();
}

}  // namespace meldrunctl
