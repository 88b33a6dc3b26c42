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

Status cmdPortForward(Client&, const Words&, Io&) { return NotYet("port-forward"); }
Status cmdView(Client&, const Words&, Io&) { return NotYet("view"); }

}  // namespace meldrunctl
