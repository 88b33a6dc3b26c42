// workstations: the workstations this client may reach, over one control
// session.
#include <fmt/format.h>

#include "attach/control.h"
#include "attach/sessions.h"
#include "base/cli/flags.h"
#include "base/cli/tabwriter.h"
#include "base/json/json.h"
#include "base/termtext.h"
#include "base/utf8.h"
#include "handlers.h"
#include "meshflags.h"

namespace meldrunctl {

using base::Errorf;
using base::cli::FlagSet;

namespace {

// workstationState: "online", else the Console's state, with an empty
// state and "active" (connected before, not now) shown as "offline".
std::string workstationState(const proto::WorkstationRef& w) {
  // Online outranks the stored state, whatever that says. States other than empty and "active"
  // come back unchanged, so callers must make the result terminal safe before printing it.
  if (w.Online) return "online";
  if (w.State.empty() || w.State == "active") return "offline";
  return w.State;
}

// PadRight pads s with spaces to width runes (as %-Ns counts them).
std::string PadRight(std::string s, size_t width) {
  // Counting bytes would misalign names outside ASCII: "é" is two bytes but one rune, so at width
  // 20 it needs 19 spaces.
  size_t n = base::RuneCount(s);
  // The comparison guards the subtraction: both are unsigned, so a name longer than width would
  // wrap to a huge count. Such a name is kept whole and pushes its row to the right.
  if (n < width) s.append(width - n, ' ');
  return s;
}

// printWorkstationSessions writes each row's header line, then its live
// sessions, its live error, or else the Console's summary.
void printWorkstationSessions(std::ostream& out,
                              const std::vector<attach::WorkstationSessions>& rows) {
  for (const attach::WorkstationSessions& r : rows) {
    out << fmt::format("{}  ({})\n", base::TerminalSafe(r.Target),
                       base::TerminalSafe(workstationState(r)));
    // Live being set but empty is an answer too: the loop prints nothing, and the summary below
    // stays out because r.Live is still set.
    if (r.Live) {
      for (const attach::LiveSession& s : *r.Live) {
        // The name is made terminal safe before padding, so the width is counted on the text
        // really shown. A size of 80 by 24 prints as "80x24" with three spaces after it, as only
        // the rows are padded.
        out << fmt::format("  {} pid {:<8} clients {:<3} {}x{:<5} {}\n",
                           PadRight(base::TerminalSafe(s.Name), 20), s.PID, s.Clients, s.Cols,
                           s.Rows, base::TerminalSafe(s.Title.value_or("")));
      }
    }
    if (!r.LiveErr.empty()) out << "  live error: " << base::TerminalSafe(r.LiveErr) << "\n";
    // The summary is a fallback for rows with neither a live list nor a live error; its sessions
    // are printed without a title.
    if (!r.Live && r.LiveErr.empty()) {
      for (const proto::WorkstationSession& s : r.Sessions) {
        out << fmt::format("  {} pid {:<8} clients {:<3} {}x{:<5} (summary)\n",
                           PadRight(base::TerminalSafe(s.Name), 20), s.PID, s.Clients, s.Cols,
                           s.Rows);
      }
    }
  }
}

// liveSelection reads -live: all (every online workstation), none, or
// targets separated by commas, taken as written.
attach::LiveSelection liveSelection(const std::string& live) {
  // nullopt and the empty list are opposites: the first selects every online workstation, the
  // second none. Both words match only in lower case and as the whole value.
  if (live == "all") return std::nullopt;
  if (live == "none") return std::vector<std::string>{};
  std::vector<std::string> targets;
  size_t start = 0;
  for (;;) {
    size_t comma = live.find(',', start);
    // For "a,b" the first pass finds the comma at 1, stores "a" and moves start to 2; the second
    // finds none, so npos as the length takes the rest, "b". Empty parts are kept: "a,,b" gives
    // three targets.
    targets.push_back(live.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return targets;
}

}  // namespace

Status cmdWorkstations(Process& p, const Words& args) {
  FlagSet fs("workstations", p.err);
  ClientAttachFlags f;
  // The connection flags must be registered before Parse, which fills f for meshConfig to read.
  clientAttachFlags(fs, &f);
  bool& as_json = fs.Bool("json", false, "emit the list as JSON (for GUI consumers)");
  bool& sessions = fs.Bool(
      "sessions", false, "fetch live Cindral session lists (with titles) over ONE control session");
  std::string& live =
      fs.String("live", "all",
                "with -sessions: which online workstations to query live \u2014 all | none | "
                "target,target,...");
  BASE_RETURN_IF_ERROR(fs.Parse(args));
  // Visited tells a flag that was given from one left at its default, so even "-live all" without
  // -sessions is refused, although it equals the default.
  if (fs.Visited("live") && !sessions) {
    return Errorf(base::ErrorKind::kInvalid, "-live only applies with -sessions");
  }
  auto cfg = meshConfig(p, f);
  if (!cfg.ok()) return cfg.error();
  if (sessions) {
    // The rows are complete before anything is printed, so an error here leaves standard output
    // empty for both the JSON and the text form.
    auto rows = attach::ListWorkstationSessions(p.ctx, *cfg, liveSelection(live));
    if (!rows.ok()) return rows.error();
    if (as_json) {
      auto js = base::json::Encode(*rows);
      if (!js.ok()) return js.error();
      p.out << *js << "\n";
      return base::Ok();
    }
    printWorkstationSessions(p.out, *rows);
    return base::Ok();
  }

  auto list = attach::ListWorkstations(p.ctx, *cfg);
  if (!list.ok()) return list.error();
  // JSON gets the records as received, with State untouched; the "offline" wording of
  // workstationState appears only in the table.
  if (as_json) {
    auto js = base::json::Encode(*list);
    if (!js.ok()) return js.error();
    p.out << *js << "\n";
    return base::Ok();
  }
  base::cli::TabWriter tw(p.out, {.min_width = 0, .padding = 2});
  tw.Write("TARGET\tDAEMON\tAPP\tSTATE\n");
  for (const proto::WorkstationRef& w : *list) {
    // The state is made terminal safe after workstationState, since that may return the Console's
    // own text.
    tw.Print("{}\t{}\t{}\t{}\n", base::TerminalSafe(w.Target), base::TerminalSafe(w.Daemon),
             base::TerminalSafe(w.App), base::TerminalSafe(workstationState(w)));
  }
  // The flush result is the command's status, so an error it reports reaches the caller.
  return tw.Flush();
}

}  // namespace meldrunctl
