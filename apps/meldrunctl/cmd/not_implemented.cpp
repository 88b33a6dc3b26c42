// Handlers whose implementation has not landed yet. Each fails plainly;
// nothing pretends to succeed. Remove an entry when its handler lands.
#include "base/error.h"
#include "handlers.h"

namespace meldrunctl {

namespace {
Status NotYet(const char* command) { return base::Errorf("{} is not implemented yet", command); }
}  // namespace

Status cmdAttach(const Words&, Io&) { return NotYet("attach"); }
Status cmdClientLogin(const Words&, Io&) { return NotYet("client login"); }
Status cmdClientEnroll(const Words&, Io&) { return NotYet("client enroll"); }
Status cmdWorkstation(const Words&, Io&) { return NotYet("workstation"); }
Status cmdWorkstations(const Words&, Io&) { return NotYet("workstations"); }

Status cmdStatus(Client&, Io&) { return NotYet("status"); }
Status cmdDaemons(Client&, Io&) { return NotYet("daemons"); }
Status cmdApps(Client&, Io&) { return NotYet("apps"); }
Status cmdProxyPorts(Client&, Io&) { return NotYet("proxy-ports"); }
Status cmdContainers(Client&, Io&) { return NotYet("containers"); }
Status cmdReports(Client&, Io&) { return NotYet("reports"); }
Status cmdUsage(Client&, Io&) { return NotYet("usage"); }
Status cmdAudit(Client&, const Words&, Io&) { return NotYet("audit"); }
Status cmdGatewayList(Client&, Io&) { return NotYet("gateway list"); }
Status cmdExportList(Client&, Io&) { return NotYet("export list"); }
Status cmdShareList(Client&, Io&) { return NotYet("share list"); }
Status cmdExposeList(Client&, Io&) { return NotYet("expose list"); }
Status cmdTakedownList(Client&, Io&) { return NotYet("takedown list"); }
Status cmdUserList(Client&, Io&) { return NotYet("user list"); }

Status cmdUserAdd(Client&, const Words&, Io&) { return NotYet("user add"); }
Status cmdUserEmail(Client&, const Words&, Io&) { return NotYet("user email"); }
Status cmdUserRm(Client&, const Words&, Io&) { return NotYet("user rm"); }
Status cmdTokenNew(Client&, const Words&, Io&) { return NotYet("token new"); }
Status cmdDaemonRm(Client&, const Words&, Io&) { return NotYet("daemon rm"); }
Status cmdProxyPortAdd(Client&, const Words&, Io&) { return NotYet("proxy-port add"); }
Status cmdProxyPortRm(Client&, const Words&, Io&) { return NotYet("proxy-port rm"); }
Status cmdGatewayAdd(Client&, const Words&, Io&) { return NotYet("gateway add"); }
Status cmdGatewayRm(Client&, const Words&, Io&) { return NotYet("gateway rm"); }
Status cmdExportAdd(Client&, const Words&, Io&) { return NotYet("export add"); }
Status cmdExportRm(Client&, const Words&, Io&) { return NotYet("export rm"); }
Status cmdShare(Client&, const std::string& sub, const Words&, Io&) {
  return base::Errorf("share {} is not implemented yet", sub);
}
Status cmdExposeAdd(Client&, const Words&, Io&) { return NotYet("expose add"); }
Status cmdExposeRm(Client&, const Words&, Io&) { return NotYet("expose rm"); }
Status cmdTakedownAdd(Client&, const Words&, Io&) { return NotYet("takedown add"); }
Status cmdTakedownRm(Client&, const Words&, Io&) { return NotYet("takedown rm"); }

Status cmdUpdate(Client&, const Words&, Io&) { return NotYet("update"); }

Status cmdPortForward(Client&, const Words&, Io&) { return NotYet("port-forward"); }
Status cmdView(Client&, const Words&, Io&) { return NotYet("view"); }

}  // namespace meldrunctl
