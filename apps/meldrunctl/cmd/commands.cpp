#include "commands.h"

#include <algorithm>

namespace meldrunctl {

namespace {

// Rows of one command word stay together, sub-words in the order the
// "needs a subcommand" error lists them.
constexpr Command kCommands[] = {
    {.name = "version", .local = cmdVersion},
    {.name = "status", .remote = cmdStatus},

    {.name = "user", .sub = "add", .remote = cmdUserAdd},
    {.name = "user", .sub = "list", .remote = cmdUserList},
    {.name = "user", .sub = "email", .remote = cmdUserEmail},
    {.name = "user", .sub = "rm", .remote = cmdUserRm},
    {.name = "token", .sub = "new", .remote = cmdTokenNew},

    {.name = "client", .sub = "login", .local = cmdClientLogin, .until_interrupted = true},
    {.name = "client", .sub = "enroll", .local = cmdClientEnroll, .until_interrupted = true},
    {.name = "attach", .local = cmdAttach, .until_interrupted = true},
    {.name = "workstations", .local = cmdWorkstations, .until_interrupted = true},
    {.name = "netcheck", .local = cmdNetcheck, .until_interrupted = true},
    {.name = "workstation",
     .sub = "color",
     .local = cmdWorkstationColor,
     .until_interrupted = true},
    {.name = "workstation",
     .sub = "token",
     .local = cmdWorkstationToken,
     .until_interrupted = true},
    {.name = "workstation", .sub = "rm", .local = cmdWorkstationRm, .until_interrupted = true},

    {.name = "daemons", .remote = cmdDaemons},
    {.name = "daemon", .sub = "rm", .remote = cmdDaemonRm},
    {.name = "apps", .remote = cmdApps},
    {.name = "proxy-ports", .remote = cmdProxyPorts},
    {.name = "proxy-port", .sub = "add", .remote = cmdProxyPortAdd},
    {.name = "proxy-port", .sub = "rm", .remote = cmdProxyPortRm},
    {.name = "gateway", .sub = "add", .remote = cmdGatewayAdd},
    {.name = "gateway", .sub = "rm", .remote = cmdGatewayRm},
    {.name = "gateway", .sub = "list", .remote = cmdGatewayList},
    {.name = "containers", .remote = cmdContainers},
    {.name = "export", .sub = "add", .remote = cmdExportAdd},
    {.name = "export", .sub = "rm", .remote = cmdExportRm},
    {.name = "export", .sub = "list", .remote = cmdExportList},
    {.name = "share", .sub = "add", .remote = cmdShareAdd},
    {.name = "share", .sub = "rm", .remote = cmdShareRm},
    {.name = "share", .sub = "list", .remote = cmdShareList},
    {.name = "expose", .sub = "add", .remote = cmdExposeAdd},
    {.name = "expose", .sub = "rm", .remote = cmdExposeRm},
    {.name = "expose", .sub = "list", .remote = cmdExposeList},
    {.name = "takedown", .sub = "add", .remote = cmdTakedownAdd},
    {.name = "takedown", .sub = "rm", .remote = cmdTakedownRm},
    {.name = "takedown", .sub = "list", .remote = cmdTakedownList},
    {.name = "reports", .remote = cmdReports},

    {.name = "update", .sub = "status", .remote = cmdUpdateStatus},
    {.name = "update",
     .sub = "set",
     .remote = cmdUpdateSet,
     .min_args = 1,
     .usage = "usage: meldrunctl update set <version|->  (\"-\" stops the rollout)"},
    {.name = "update", .sub = "on", .remote = cmdUpdateOn},
    {.name = "update", .sub = "off", .remote = cmdUpdateOff},
    {.name = "update",
     .sub = "pin",
     .remote = cmdUpdatePin,
     .min_args = 2,
     .usage = "usage: meldrunctl update pin <user/daemon> <version|->"},
    {.name = "update",
     .sub = "auto",
     .remote = cmdUpdateAuto,
     .min_args = 2,
     .usage = "usage: meldrunctl update auto <user/daemon> on|off"},
    {.name = "update",
     .sub = "apply",
     .remote = cmdUpdateApply,
     .min_args = 1,
     .usage = "usage: meldrunctl update apply <user/daemon> [-force]"},

    {.name = "audit", .remote = cmdAudit},
    {.name = "port-forward", .remote = cmdPortForward, .until_interrupted = true},
    {.name = "usage", .remote = cmdUsage},
    {.name = "view", .remote = cmdView},
};

constexpr Group kGroups[] = {
    {.name = "user"},
    {.name = "token", .usage = "usage: meldrunctl token new -user <u> -daemon <d> [-ttl 1h]"},
    {.name = "client", .usage = "usage: meldrunctl client login|enroll <args>"},
    {.name = "workstation"},
    {.name = "daemon", .usage = "usage: meldrunctl daemon rm <user/daemon>"},
    {.name = "proxy-port"},
    {.name = "gateway"},
    {.name = "export"},
    {.name = "share"},
    {.name = "expose"},
    {.name = "takedown"},
    {.name = "update"},
};

}  // namespace

std::span<const Command> Commands() {
  return kCommands;
}
std::span<const Group> Groups() {
  return kGroups;
}

std::span<const Command> Find(std::string_view name) {
  const Command* first = std::find_if(std::begin(kCommands), std::end(kCommands),
                                      [&](const Command& c) { return c.name == name; });
  const Command* last =
      std::find_if(first, std::end(kCommands), [&](const Command& c) { return c.name != name; });
  return {first, last};
}

}  // namespace meldrunctl
