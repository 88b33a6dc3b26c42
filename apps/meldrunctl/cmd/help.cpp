#include <string>

#include "constants.h"
#include "handlers.h"

namespace meldrunctl {

namespace {
std::string BuildHelp() {
  std::string s =
      "meldrunctl \u2014 manage Quorvel from the Console\n"
      "\n"
      "usage: meldrunctl <command> [flags]\n"
      "\n"
      "commands:\n"
      "  status                    console health and summary\n"
      "  user add|list|email|rm    manage accounts (add/email take <username> <email>; rm a "
      "username)\n"
      "  token new                 mint a single-use join token (-user -daemon [-ttl 1h] "
      "[-client])\n"
      "  client login              browser-approved Cindral Terminal login\n"
      "                            (-console-url ";
  s += kDefaultConsoleURL;
  s += " [-name term] [-state-dir DIR])\n"
       "  client enroll             enroll a Cindral client identity via a join token\n"
       "                            (-console host:port -ca ca.pem -token ";
  s += kJoinTokenPrefix;
  s += "\u2026 -name term -state-dir DIR)\n"
       "  attach [user/daemon/app]  attach a Cindral client to a workstation app over the\n"
       "                            mesh, bridging the relay stream to stdio; with no\n"
       "                            target it shows an interactive picker\n"
       "                            (-console host:port -ca ca.pem -state-dir DIR [-name term])\n"
       "  workstations              list the workstations this client may reach\n"
       "                            (-console host:port -ca ca.pem -state-dir DIR);\n"
       "                            -sessions adds live Cindral session lists (titles\n"
       "                            included) fetched over ONE control session, and\n"
       "                            -live all|none|t1,t2,... selects which online\n"
       "                            workstations to query (default all)\n"
       "  netcheck [target] [-json] UDP, QUIC, TCP and relay to the Console; a punch to target\n"
       "  workstation color <daemon> <#rrggbb|default>\n"
       "                            set (or clear) a workstation's display color, using\n"
       "                            the client mTLS identity (same flags as workstations)\n"
       "  workstation token <workstation> [-ttl 1h] [-json]\n"
       "                            mint a daemon join token under this client's own\n"
       "                            account for the username-prefixed daemon name the\n"
       "                            console derives (\"<user>-<workstation>\"); prints\n"
       "                            the token (and the daemon name on stderr / in -json)\n"
       "  workstation rm <daemon>   revoke one of this client's own daemons and\n"
       "                            everything it published (workstation-VM cleanup;\n"
       "                            takes the full stored daemon name)\n"
       "  daemons                   list daemons\n"
       "  daemon rm                 revoke a host: delete it and everything it published\n"
       "                            (takes user/daemon; its cert stops working on reconnect)\n"
       "  apps                      list exported apps\n"
       "  proxy-ports               list proxy ports\n"
       "  proxy-port add            assign a proxy port (-daemon user/daemon -listen -target "
       "user/daemon/app)\n"
       "  proxy-port rm             remove a console-assigned proxy port (-daemon -listen)\n"
       "  gateway add               publish an app on a gateway daemon's host port\n"
       "                            (-daemon user/daemon -port N -target user/daemon/app [-proto "
       "tcp])\n"
       "  gateway rm                unpublish a gateway port (-daemon -port [-proto tcp])\n"
       "  gateway list              list gateway publications with live state\n"
       "  containers                list discovered containers (daemons with [docker] inventory)\n"
       "  export add                expose a discovered container from the console\n"
       "                            (-daemon user/daemon -container -port [-name] [-proto http] "
       "[-public])\n"
       "  export rm                 remove a console-managed export (-daemon -name)\n"
       "  export list               list console-managed exports\n"
       "  share add|rm|list         share an app with another user\n"
       "                            (add/rm: <user/daemon/app> -with <username>)\n"
       "  expose add|rm|list        public edge TCP ports (add: -target [-port]; rm: -port)\n"
       "  takedown add|rm|list      disable/enable a public hostname for abuse\n"
       "                            (add: <host> [-reason]; rm: <host>)\n"
       "  reports                   list received abuse reports\n"
       "  update status             daemon versions vs the rollout target\n"
       "  update set <version>      point the fleet at a version (\"-\" stops the rollout)\n"
       "  update on|off             the global auto-update switch (default off)\n"
       "  update pin <user/daemon> <version|->    pin one host (\"-\" = follow the fleet)\n"
       "  update auto <user/daemon> on|off        take one host in/out of the rollout\n"
       "  update apply <user/daemon> [-force]     apply now; -force swaps cindral-daemon\n"
       "                            despite live sessions, destroying them\n"
       "  audit                     control-plane audit log (-n 100)\n"
       "  port-forward <user/daemon/app> <port>   kubectl-style local forward\n"
       "                            (-udp for UDP; or -listen host:port; ctrl-c to stop)\n"
       "                            (-reconnect: dial the console again when it is lost)\n"
       "  usage                     per-app transferred bytes\n"
       "  view                      live topology view (-interval 1s, -once, -no-color)\n"
       "  completion <shell>        print the completion script for bash, zsh or fish\n"
       "  version                   print version\n"
       "\n"
       "environment:\n"
       "  QUORVEL_CONSOLE   Console API base URL (default http://127.0.0.1:8080)\n"
       "  QUORVEL_TOKEN     API token (falls back to CONSOLE_TOKEN)\n";
  return s;
}
}  // namespace

// The returned view borrows from a string local to this function but static, so it stays usable
// until static objects are destroyed at exit. Viewing the result of BuildHelp() directly would
// leave it pointing at a destroyed temporary.
std::string_view HelpText() {
  // Initialised on the first call; the language guarantees that this happens once even if several
  // threads arrive together.
  static const std::string help = BuildHelp();
  return help;
}

// Ignores extra words, so "version foo" prints the same as "version". The table lists it as a
// local handler, which is why it takes no Client and works without an API token.
Status cmdVersion(Process& p, const Words&) {
  // The text goes to p.out because it is the result of the command, not a note. With
  // MELDRUN_VERSION left undefined by the build it reads "meldrunctl 0.0.0-dev".
  p.out << "meldrunctl " << kVersion << "\n";
  return base::Ok();
}

}  // namespace meldrunctl
