// Every command handler. A handler never ends the process: it writes its
// results to p.out, notes to p.err, and returns success or an error that
// the dispatcher prints. Its words are those after the command word, or
// after the sub-word for commands that have one.
#pragma once

#include "base/error.h"
#include "client/client.h"
#include "process.h"

namespace meldrunctl {

using base::Status;
using client::Client;

// A command that reads no API token (the mesh-client commands, version).
using LocalHandler = Status (*)(Process& p, const Words& args);
// A command of the Console API: the dispatcher builds the client first.
using ClientHandler = Status (*)(Process& p, Client& c, const Words& args);

Status cmdVersion(Process& p, const Words& args);
Status cmdCompletion(Process& p, const Words& args);

// Mesh-client commands.
Status cmdAttach(Process& p, const Words& args);
Status cmdClientLogin(Process& p, const Words& args);
Status cmdClientEnroll(Process& p, const Words& args);
Status cmdWorkstationColor(Process& p, const Words& args);
Status cmdWorkstationToken(Process& p, const Words& args);
Status cmdWorkstationRm(Process& p, const Words& args);
Status cmdWorkstations(Process& p, const Words& args);
Status cmdNetcheck(Process& p, const Words& args);

// Listing commands. Words after the command word are ignored unless the
// command takes flags.
Status cmdStatus(Process& p, Client& c, const Words& args);
Status cmdDaemons(Process& p, Client& c, const Words& args);
Status cmdApps(Process& p, Client& c, const Words& args);
Status cmdProxyPorts(Process& p, Client& c, const Words& args);
Status cmdContainers(Process& p, Client& c, const Words& args);
Status cmdReports(Process& p, Client& c, const Words& args);
Status cmdUsage(Process& p, Client& c, const Words& args);
Status cmdAudit(Process& p, Client& c, const Words& args);
Status cmdGatewayList(Process& p, Client& c, const Words& args);
Status cmdExportList(Process& p, Client& c, const Words& args);
Status cmdShareList(Process& p, Client& c, const Words& args);
Status cmdExposeList(Process& p, Client& c, const Words& args);
Status cmdTakedownList(Process& p, Client& c, const Words& args);
Status cmdUserList(Process& p, Client& c, const Words& args);

// Change commands.
Status cmdUserAdd(Process& p, Client& c, const Words& args);
Status cmdUserEmail(Process& p, Client& c, const Words& args);
Status cmdUserRm(Process& p, Client& c, const Words& args);
Status cmdTokenNew(Process& p, Client& c, const Words& args);
Status cmdDaemonRm(Process& p, Client& c, const Words& args);
Status cmdProxyPortAdd(Process& p, Client& c, const Words& args);
Status cmdProxyPortRm(Process& p, Client& c, const Words& args);
Status cmdGatewayAdd(Process& p, Client& c, const Words& args);
Status cmdGatewayRm(Process& p, Client& c, const Words& args);
Status cmdExportAdd(Process& p, Client& c, const Words& args);
Status cmdExportRm(Process& p, Client& c, const Words& args);
Status cmdShareAdd(Process& p, Client& c, const Words& args);
Status cmdShareRm(Process& p, Client& c, const Words& args);
Status cmdExposeAdd(Process& p, Client& c, const Words& args);
Status cmdExposeRm(Process& p, Client& c, const Words& args);
Status cmdTakedownAdd(Process& p, Client& c, const Words& args);
Status cmdTakedownRm(Process& p, Client& c, const Words& args);

// Fleet updates.
Status cmdUpdateStatus(Process& p, Client& c, const Words& args);
Status cmdUpdateSet(Process& p, Client& c, const Words& args);
Status cmdUpdateOn(Process& p, Client& c, const Words& args);
Status cmdUpdateOff(Process& p, Client& c, const Words& args);
Status cmdUpdatePin(Process& p, Client& c, const Words& args);
Status cmdUpdateAuto(Process& p, Client& c, const Words& args);
Status cmdUpdateApply(Process& p, Client& c, const Words& args);

// Forwarding and view.
Status cmdPortForward(Process& p, Client& c, const Words& args);
Status cmdView(Process& p, Client& c, const Words& args);

}  // namespace meldrunctl
