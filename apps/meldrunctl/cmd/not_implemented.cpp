// Handlers whose implementation has not landed yet. Each fails plainly;
// nothing pretends to succeed. Remove an entry when its handler lands.
#include "base/error.h"
#include "handlers.h"

namespace meldrunctl {

namespace {
Status NotYet(const char* command) { return base::Errorf("{} is not implemented yet", command); }
}  // namespace

Status cmdAttach(Process&, const Words&) { return NotYet("attach"); }
Status cmdClientLogin(Process&, const Words&) { return NotYet("client login"); }
Status cmdClientEnroll(Process&, const Words&) { return NotYet("client enroll"); }
Status cmdWorkstationColor(Process&, const Words&) { return NotYet("workstation color"); }
Status cmdWorkstationToken(Process&, const Words&) { return NotYet("workstation token"); }
Status cmdWorkstationRm(Process&, const Words&) { return NotYet("workstation rm"); }
Status cmdWorkstations(Process&, const Words&) { return NotYet("workstations"); }

Status cmdPortForward(Process&, Client&, const Words&) { return NotYet("port-forward"); }

}  // namespace meldrunctl
