// Handlers whose implementation has not landed yet. Each fails plainly;
// nothing pretends to succeed. Remove an entry when its handler lands.
#include "base/error.h"
#include "handlers.h"

namespace meldrunctl {

namespace {
Status NotYet(const char* command) { return base::Errorf("{} is not implemented yet", command); }
}  // namespace

Status cmdAttach(Process&, const Words&) { return NotYet("attach"); }

}  // namespace meldrunctl
