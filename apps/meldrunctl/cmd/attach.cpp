// attach: standard input and output joined to one app on a workstation.
#include "attach/attach.h"

#include "attach/control.h"
#include "base/cli/flags.h"
#include "handlers.h"
#include "meshflags.h"

namespace meldrunctl {

// Joins the process's input and output to a target app, taken from the command line or picked by
// the user.
Status cmdAttach(Process& p, const Words& args) {
  base::cli::FlagSet fs("attach", p.err);
  bool& direct = fs.Bool("direct", true,
                         "attempt a punched direct path (-direct=false for one-shot control "
                         "transports)");
  ClientAttachFlags f;
  auto words = positionalArgs(fs, &f, args);
  if (!words.ok()) return words.error();
  // No word is fine and leads to the picker below; only a second one is an error.
  if (words->size() > 1) {
    return base::Errorf(base::ErrorKind::kInvalid,
                        "usage: meldrunctl attach [user/daemon/app] -console host:port -ca ca.pem");
  }
  auto cfg = meshConfig(p, f);
  if (!cfg.ok()) return cfg.error();
  // The flag is worded positively and the setting negatively, hence the negation. It has to be
  // read after parsing.
  cfg->NoDirect = !direct;

  std::string target;
  if (!words->empty()) {
    target = (*words)[0];
  } else {
    auto ws = attach::ListWorkstations(p.ctx, *cfg);
    if (!ws.ok()) return ws.error();
    auto picked = attach::pickWorkstation(p.ctx, *ws, p.in_fd, p.err);
    if (!picked.ok()) return picked.error();
    target = std::move(*picked);
  }
  // Made only once the target is settled, because the picker is given the same input descriptor.
  mux::StreamPtr local = attach::stdio(p.in_fd, p.out_fd);
  return attach::Attach(p.ctx, *cfg, target, *local);
}

}  // namespace meldrunctl
