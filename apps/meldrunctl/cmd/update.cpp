// Fleet updates: the rollout state of every host, the fleet target, the
// global switch, and per-host pin, rollout membership and apply.
#include "update.h"

#include <fmt/format.h>

#include "base/cli/flags.h"
#include "base/cli/tabwriter.h"
#include "base/quote.h"
#include "base/termtext.h"
#include "format.h"
#include "handlers.h"
#include "jsonout.h"

namespace meldrunctl {

using base::Errorf;
using base::TerminalSafe;

namespace {

// "-" on the command line means no version.
std::string VersionArg(const std::string& word) {
  // "-" becomes the empty string, which callers send as a real value meaning no version; anything
  // else passes through unchecked, so "v1.2" stays "v1.2".
  return word == "-" ? "" : word;
}

std::string versionOrNone(std::string_view v) {
  return v.empty() ? "(none)" : std::string(v);
}

std::string Join(const std::vector<std::string>& words) {
  // The separator goes in only once out holds text, so {"a", "b"} gives "a b" and an empty list
  // gives "". Each word is made terminal safe here, so the caller prints the result as it is.
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += TerminalSafe(w);
  }
  return out;
}

}  // namespace

std::string updateState(const client::Daemon& d) {
  if (!d.Update) return "-";
  // Cindral's state hides Meldrund's until it is "current": a Cindral state of "failed" gives
  // "cindral:failed" whatever Meldrund.State holds. A record without a Cindral part falls through
  // to Meldrund.State.
  if (d.Update->Cindral && d.Update->Cindral->State != "current") {
    return "cindral:" + d.Update->Cindral->State;
  }
  return d.Update->Meldrund.State;
}

std::string updateNote(const client::Daemon& d) {
  if (d.Update && d.Update->Cindral && !d.Update->Cindral->Error.empty()) {
    return d.Update->Cindral->Error;
  }
  // Reached only when Cindral reports no error, so an error hides the count. A BlockedBy of 3
  // reads "3 live session(s) block the swap".
  if (d.Update && d.Update->Cindral && d.Update->Cindral->BlockedBy > 0) {
    return fmt::format("{} live session(s) block the swap", d.Update->Cindral->BlockedBy);
  }
  if (d.Update && !d.Update->Meldrund.Error.empty()) return d.Update->Meldrund.Error;
  // The host settings come after what the update record reports, and the pin hides the switch: a
  // pinned host with auto-update off shows only "pinned".
  if (!d.UpdatePin.empty()) return "pinned";
  if (!d.AutoUpdate) return "auto-update off for this host";
  // Without an update record the note stays empty even if UpdateCapable is false; the last text
  // needs both a record and a host that is not capable.
  if (!d.Update || d.UpdateCapable) return "";
  return "cannot self-update (container or read-only install)";
}

Status cmdUpdateStatus(Process& p, Client& c, const Words& rest) {
  auto as_json = listingFlags(p, "update status", rest);
  if (!as_json.ok()) return as_json.error();
  // The JSON form leaves before either fetch below and shares none of the table code.
  if (*as_json) return printListingJson(p, c, "update status");
  // Both fetches finish before the first line is printed, so a failure of either returns its error
  // without a half-written status on p.out.
  auto updates = c.Updates();
  if (!updates.ok()) return updates.error();
  auto topo = c.Topology();
  if (!topo.ok()) return topo.error();
  // Every text from the Console passes TerminalSafe on its way out.
  p.out << fmt::format("env:          {}\n", TerminalSafe(updates->Env))
        << fmt::format("target:       {}\n", TerminalSafe(versionOrNone(updates->UpdateTarget)))
        << fmt::format("auto-update:  {}\n", updates->AutoUpdateEnabled ? "on" : "off")
        << fmt::format("published:    {}\n", TerminalSafe(versionOrNone(updates->Published)))
        << fmt::format("hosted:       {}\n", Join(updates->Hosted)) << "\n";
  base::cli::TabWriter tw(p.out);
  // The six cells here must stay in step with the six placeholders in the loop below, or values
  // land under the wrong heading.
  tw.Write("HOST\tMELDRUND\tCINDRAL\tTARGET\tSTATE\tNOTE\n");
  for (const auto& d : topo->Daemons) {
    // "-" under CINDRAL marks a host that is not workstation capable, while a capable one goes
    // through orUnknown. An empty target prints as "(none)".
    tw.Print("{}\t{}\t{}\t{}\t{}\t{}\n", TerminalSafe(d.Name), TerminalSafe(orUnknown(d.Version)),
             d.WorkstationCapable ? TerminalSafe(orUnknown(d.CindralVersion)) : "-",
             TerminalSafe(versionOrNone(d.UpdateTarget)), TerminalSafe(updateState(d)),
             TerminalSafe(updateNote(d)));
  }
  return tw.Flush();
}

// The update sub-commands receive the words after their sub-word; the
// dispatcher has already checked that the required ones are there.
Status cmdUpdateSet(Process& p, Client& c, const Words& args) {
  const std::string version = VersionArg(args[0]);
  // The empty string and nullopt differ here: an empty version is sent to stop the rollout, while
  // nullopt, in the switch's place, sends no value for it.
  BASE_RETURN_IF_ERROR(c.SetUpdateTarget(version, std::nullopt));
  if (version.empty()) {
    p.out << "rollout stopped (no update target)\n";
  } else {
    p.out << "update target: " << version << "\n";
  }
  return base::Ok();
}

namespace {
Status SetAutoUpdate(Process& p, Client& c, bool on) {
  // The mirror of cmdUpdateSet: only the switch carries a value. Passing "" instead of nullopt for
  // the version would send the value that stops the rollout.
  BASE_RETURN_IF_ERROR(c.SetUpdateTarget(std::nullopt, on));
  p.out << "auto-update " << (on ? "on" : "off") << "\n";
  return base::Ok();
}
}  // namespace

Status cmdUpdateOn(Process& p, Client& c, const Words&) {
  return SetAutoUpdate(p, c, true);
}
Status cmdUpdateOff(Process& p, Client& c, const Words&) {
  return SetAutoUpdate(p, c, false);
}

Status cmdUpdatePin(Process& p, Client& c, const Words& args) {
  const std::string& daemon = args[0];
  const std::string version = VersionArg(args[1]);
  // Only the pin is sent: nullopt stands in the auto-update place, and the two false arguments are
  // apply and force, as cmdUpdateApply fills them. An empty version removes the pin.
  BASE_RETURN_IF_ERROR(c.DaemonUpdate(daemon, version, std::nullopt, false, false));
  if (version.empty()) {
    p.out << fmt::format("{} follows the fleet target\n", daemon);
  } else {
    p.out << fmt::format("{} pinned to {}\n", daemon, version);
  }
  return base::Ok();
}

Status cmdUpdateAuto(Process& p, Client& c, const Words& args) {
  // Only the exact lower-case words pass, so "On" gets the usage error. This lets the comparison
  // with "on" below treat everything else as off.
  if (args[1] != "on" && args[1] != "off") {
    return Errorf("usage: meldrunctl update auto <user/daemon> on|off");
  }
  const std::string& daemon = args[0];
  BASE_RETURN_IF_ERROR(c.DaemonUpdate(daemon, std::nullopt, args[1] == "on", false, false));
  p.out << fmt::format("{} auto-update {}\n", daemon, args[1]);
  return base::Ok();
}

Status cmdUpdateApply(Process& p, Client& c, const Words& args) {
  // The word after "apply" is the daemon, whatever it looks like; flags
  // come after it.
  const std::string& daemon = args[0];
  base::cli::FlagSet fs("update apply", p.err);
  // force refers to the flag's value inside fs, so it holds its default until Parse has run and
  // must not be used after fs is gone.
  bool& force =
      fs.Bool("force", false, "swap cindral-daemon despite live sessions (destroys them); audited");
  // Parsing starts behind the daemon word: for {"ann/box", "-force"} it sees only "-force". With
  // the daemon alone the range is empty and force stays false.
  BASE_RETURN_IF_ERROR(fs.Parse(Words(args.begin() + 1, args.end())));
  // Neither a pin nor an auto-update value is sent, only apply and force. The message below is
  // printed once this call has succeeded.
  BASE_RETURN_IF_ERROR(c.DaemonUpdate(daemon, std::nullopt, std::nullopt, true, force));
  if (force) {
    p.out << fmt::format("applying to {} (forced: live Cindral sessions destroyed)\n", daemon);
  } else {
    p.out << fmt::format("applying to {}\n", daemon);
  }
  return base::Ok();
}

}  // namespace meldrunctl
