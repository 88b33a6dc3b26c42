#include "commands.h"

#include <algorithm>

namespace meldrunctl {

namespace {

// Rows of one command word stay together, sub-words in the order the
// "needs a subcommand" error lists them.
constexpr Command kCommands[] = {
    {.name = "version", .local = cmdVersion},
    {.name = "completion",
     .local = cmdCompletion,
     .min_args = 1,
     .usage = "usage: meldrunctl completion bash|zsh|fish"},
    {.name = "status", .remote = cmdStatus, .flags = "json"},

    {.name = "user", .sub = "add", .remote = cmdUserAdd},
    {.name = "user", .sub = "list", .remote = cmdUserList, .flags = "json"},
    {.name = "user", .sub = "email", .remote = cmdUserEmail},
    {.name = "user", .sub = "rm", .remote = cmdUserRm},
    {.name = "token", .sub = "new", .remote = cmdTokenNew, .flags = "user= daemon= client ttl="},

    {.name = "client",
     .sub = "login",
     .local = cmdClientLogin,
     .until_interrupted = true,
     .flags = "console-url= state-dir= name= no-browser"},
    {.name = "client",
     .sub = "enroll",
     .local = cmdClientEnroll,
     .until_interrupted = true,
     .flags = "token= token-file=",
     .client_flags = true},
    {.name = "attach",
     .local = cmdAttach,
     .until_interrupted = true,
     .flags = "direct",
     .client_flags = true,
     .target_args = true},
    {.name = "workstations",
     .local = cmdWorkstations,
     .until_interrupted = true,
     .flags = "json sessions live=",
     .client_flags = true},
    {.name = "netcheck",
     .local = cmdNetcheck,
     .until_interrupted = true,
     .flags = "json",
     .client_flags = true,
     .target_args = true},
    {.name = "workstation",
     .sub = "color",
     .local = cmdWorkstationColor,
     .until_interrupted = true,
     .client_flags = true},
    {.name = "workstation",
     .sub = "token",
     .local = cmdWorkstationToken,
     .until_interrupted = true,
     .flags = "ttl= json",
     .client_flags = true},
    {.name = "workstation",
     .sub = "rm",
     .local = cmdWorkstationRm,
     .until_interrupted = true,
     .client_flags = true},

    {.name = "daemons", .remote = cmdDaemons, .flags = "json"},
    {.name = "daemon", .sub = "rm", .remote = cmdDaemonRm},
    {.name = "apps", .remote = cmdApps, .flags = "json"},
    {.name = "proxy-ports", .remote = cmdProxyPorts, .flags = "json"},
    {.name = "proxy-port",
     .sub = "add",
     .remote = cmdProxyPortAdd,
     .flags = "daemon= listen= target= proto="},
    {.name = "proxy-port", .sub = "rm", .remote = cmdProxyPortRm, .flags = "daemon= listen="},
    {.name = "gateway",
     .sub = "add",
     .remote = cmdGatewayAdd,
     .flags = "daemon= port= target= proto="},
    {.name = "gateway", .sub = "rm", .remote = cmdGatewayRm, .flags = "daemon= port= proto="},
    {.name = "gateway", .sub = "list", .remote = cmdGatewayList, .flags = "json"},
    {.name = "containers", .remote = cmdContainers, .flags = "json"},
    {.name = "export",
     .sub = "add",
     .remote = cmdExportAdd,
     .flags = "daemon= container= port= name= proto= public"},
    {.name = "export", .sub = "rm", .remote = cmdExportRm, .flags = "daemon= name="},
    {.name = "export", .sub = "list", .remote = cmdExportList, .flags = "json"},
    {.name = "share", .sub = "add", .remote = cmdShareAdd, .flags = "with="},
    {.name = "share", .sub = "rm", .remote = cmdShareRm, .flags = "with="},
    {.name = "share", .sub = "list", .remote = cmdShareList, .flags = "json"},
    {.name = "expose", .sub = "add", .remote = cmdExposeAdd, .flags = "target= port= proto="},
    {.name = "expose", .sub = "rm", .remote = cmdExposeRm, .flags = "port="},
    {.name = "expose", .sub = "list", .remote = cmdExposeList, .flags = "json"},
    {.name = "takedown", .sub = "add", .remote = cmdTakedownAdd, .flags = "reason="},
    {.name = "takedown", .sub = "rm", .remote = cmdTakedownRm},
    {.name = "takedown", .sub = "list", .remote = cmdTakedownList, .flags = "json"},
    {.name = "reports", .remote = cmdReports, .flags = "json"},

    {.name = "update", .sub = "status", .remote = cmdUpdateStatus, .flags = "json"},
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
     .usage = "usage: meldrunctl update apply <user/daemon> [-force]",
     .flags = "force"},

    {.name = "audit", .remote = cmdAudit, .flags = "n= json"},
    {.name = "port-forward",
     .remote = cmdPortForward,
     .until_interrupted = true,
     .flags = "listen= udp reconnect"},
    {.name = "usage", .remote = cmdUsage, .flags = "json"},
    {.name = "view", .remote = cmdView, .flags = "interval= once no-color"},
};

// The words here are exactly those that have sub-words in kCommands, each listed once. No
// compile-time check ties the tables together, so the first sub-word of a new command word needs a
// row in both. "workstation" belongs here while "workstations", a separate command without
// sub-words, does not.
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

// The span points into a constexpr array with static storage, so it stays valid for the whole run
// and callers may keep it or the rows' addresses.
std::span<const Command> Commands() {
  return kCommands;
}
// Borrowed from static storage in the same way as Commands(); the order is that of the table.
std::span<const Group> Groups() {
  return kGroups;
}

// Compares the command word alone, exactly and with case. Find("update") gives the seven update
// rows, while Find("status") gives just the top-level status row, since "status" under update is a
// sub-word.
std::span<const Command> Find(std::string_view name) {
  const Command* first = std::find_if(std::begin(kCommands), std::end(kCommands),
                                      [&](const Command& c) { return c.name == name; });
  // The scan starts at the first match and stops at the first different word, which is why rows of
  // one word must be adjacent: a row placed further down would be left out of the result. For
  // "view", the last row, no different word follows and last becomes the end of the table.
  const Command* last =
      std::find_if(first, std::end(kCommands), [&](const Command& c) { return c.name != name; });
  // For an unknown word the first search already returns the end, the second starts and ends
  // there, and the span is empty rather than an error.
  return {first, last};
}

}  // namespace meldrunctl
