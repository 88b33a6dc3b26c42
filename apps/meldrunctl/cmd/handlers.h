// Every command handler. A handler never ends the process: it writes its
// results to io.out, notes to io.err, and returns success or an error that
// the dispatcher prints.
#pragma once

#include "base/error.h"
#include "client/client.h"
#include "io.h"

namespace meldrunctl {

using base::Status;
using client::Client;

// Mesh-client commands: no API token is read before they run.
Status cmdAttach(const Words& rest, Io& io);
Status cmdClientLogin(const Words& rest2, Io& io);
Status cmdClientEnroll(const Words& rest2, Io& io);
Status cmdWorkstation(const Words& rest, Io& io);
Status cmdWorkstations(const Words& rest, Io& io);

// Listing commands. Words after the command word are ignored unless the
// command takes flags.
Status cmdStatus(Client& c, Io& io);
Status cmdDaemons(Client& c, Io& io);
Status cmdApps(Client& c, Io& io);
Status cmdProxyPorts(Client& c, Io& io);
Status cmdContainers(Client& c, Io& io);
Status cmdReports(Client& c, Io& io);
Status cmdUsage(Client& c, Io& io);
Status cmdAudit(Client& c, const Words& rest, Io& io);
Status cmdGatewayList(Client& c, Io& io);
Status cmdExportList(Client& c, Io& io);
Status cmdShareList(Client& c, Io& io);
Status cmdExposeList(Client& c, Io& io);
Status cmdTakedownList(Client& c, Io& io);
Status cmdUserList(Client& c, Io& io);

// Change commands.
Status cmdUserAdd(Client& c, const Words& rest2, Io& io);
Status cmdUserEmail(Client& c, const Words& rest2, Io& io);
Status cmdUserRm(Client& c, const Words& rest2, Io& io);
Status cmdTokenNew(Client& c, const Words& rest2, Io& io);
Status cmdDaemonRm(Client& c, const Words& rest2, Io& io);
Status cmdProxyPortAdd(Client& c, const Words& rest2, Io& io);
Status cmdProxyPortRm(Client& c, const Words& rest2, Io& io);
Status cmdGatewayAdd(Client& c, const Words& rest2, Io& io);
Status cmdGatewayRm(Client& c, const Words& rest2, Io& io);
Status cmdExportAdd(Client& c, const Words& rest2, Io& io);
Status cmdExportRm(Client& c, const Words& rest2, Io& io);
// sub is "add" or "rm".
Status cmdShare(Client& c, const std::string& sub, const Words& rest2, Io& io);
Status cmdExposeAdd(Client& c, const Words& rest2, Io& io);
Status cmdExposeRm(Client& c, const Words& rest2, Io& io);
Status cmdTakedownAdd(Client& c, const Words& rest2, Io& io);
Status cmdTakedownRm(Client& c, const Words& rest2, Io& io);

// Fleet updates (checks its own sub-words).
Status cmdUpdate(Client& c, const Words& rest, Io& io);

// Forwarding and view.
Status cmdPortForward(Client& c, const Words& rest, Io& io);
Status cmdView(Client& c, const Words& rest, Io& io);

}  // namespace meldrunctl
