// workstations: the workstations this client may reach, over one control
// session.
#include <fmt/format.h>

#include "attach/control.h"
#include "base/cli/flags.h"
#include "base/cli/tabwriter.h"
#include "base/json/json.h"
#include "base/termtext.h"
#include "handlers.h"
#include "meshflags.h"

namespace meldrunctl {

using base::Errorf;
using base::cli::FlagSet;

namespace {

// workstationState: "online", else the Console's state, with an empty
// state and "active" (connected before, not now) shown as "offline".
std::string workstationState(const proto::WorkstationRef& w) {
  if (w.Online) return "online";
  if (w.State.empty() || w.State == "active") return "offline";
  return w.State;
}

}  // namespace

Status cmdWorkstations(Process& p, const Words& args) {
  FlagSet fs("workstations", p.err);
  ClientAttachFlags f;
  clientAttachFlags(fs, &f);
  bool& as_json = fs.Bool("json", false, "emit the list as JSON (for GUI consumers)");
  bool& sessions = fs.Bool("sessions", false,
                           "fetch live Cindral session lists (with titles) over ONE control session");
  fs.String("live", "all",
            "with -sessions: which online workstations to query live \u2014 all | none | "
            "target,target,...");
  BASE_RETURN_IF_ERROR(fs.Parse(args));
  if (fs.Visited("live") && !sessions) {
    return Errorf(base::ErrorKind::kInvalid, "-live only applies with -sessions");
  }
  auto cfg = meshConfig(p, f);
  if (!cfg.ok()) return cfg.error();
  if (sessions) return Errorf("workstations -sessions is not implemented yet");

  auto list = attach::ListWorkstations(p.ctx, *cfg);
  if (!list.ok()) return list.error();
  if (as_json) {
    auto js = base::json::Encode(*list);
    if (!js.ok()) return js.error();
    p.out << *js << "\n";
    return base::Ok();
  }
  base::cli::TabWriter tw(p.out, {.min_width = 0, .padding = 2});
  tw.Write("TARGET\tDAEMON\tAPP\tSTATE\n");
  for (const proto::WorkstationRef& w : *list) {
    tw.Print("{}\t{}\t{}\t{}\n", base::TerminalSafe(w.Target), base::TerminalSafe(w.Daemon),
             base::TerminalSafe(w.App), base::TerminalSafe(workstationState(w)));
  }
  return tw.Flush();
}

}  // namespace meldrunctl
