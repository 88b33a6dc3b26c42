// Fleet updates: the rollout state of every host, the fleet target, the
// global switch, and per-host pin, rollout membership and apply.
#include "update.h"

#include <fmt/format.h>

#include "base/cli/flags.h"
#include "base/cli/tabwriter.h"
#include "base/quote.h"
#include "format.h"
#include "handlers.h"

namespace meldrunctl {

using base::Errorf;

namespace {

// "-" on the command line means no version.
std::string VersionArg(const std::string& word) { return word == "-" ? "" : word; }

std::string versionOrNone(std::string_view v) { return v.empty() ? "(none)" : std::string(v); }

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

}  // namespace

std::string updateState(const client::Daemon& d) {
  if (!d.Update) return "-";
  if (d.Update->Cindral && d.Update->Cindral->State != "current") {
    return "cindral:" + d.Update->Cindral->State;
  }
  return d.Update->Meldrund.State;
}

std::string updateNote(const client::Daemon& d) {
  if (d.Update && d.Update->Cindral && !d.Update->Cindral->Error.empty()) {
    return d.Update->Cindral->Error;
  }
  if (d.Update && d.Update->Cindral && d.Update->Cindral->BlockedBy > 0) {
    return fmt::format("{} live session(s) block the swap", d.Update->Cindral->BlockedBy);
  }
  if (d.Update && !d.Update->Meldrund.Error.empty()) return d.Update->Meldrund.Error;
  if (!d.UpdatePin.empty()) return "pinned";
  if (!d.AutoUpdate) return "auto-update off for this host";
  if (!d.Update || d.UpdateCapable) return "";
  return "cannot self-update (container or read-only install)";
}

Status cmdUpdateStatus(Client& c, Io& io) {
  auto updates = c.Updates();
  if (!updates.ok()) return updates.error();
  auto topo = c.Topology();
  if (!topo.ok()) return topo.error();
  io.out << fmt::format("env:          {}\n", updates->Env)
         << fmt::format("target:       {}\n", versionOrNone(updates->UpdateTarget))
         << fmt::format("auto-update:  {}\n", updates->AutoUpdateEnabled ? "on" : "off")
         << fmt::format("published:    {}\n", versionOrNone(updates->Published))
         << fmt::format("hosted:       {}\n", Join(updates->Hosted)) << "\n";
  base::cli::TabWriter tw(io.out);
  tw.Write("HOST\tMELDRUND\tCINDRAL\tTARGET\tSTATE\tNOTE\n");
  for (const auto& d : topo->Daemons) {
    tw.Print("{}\t{}\t{}\t{}\t{}\t{}\n", d.Name, orUnknown(d.Version),
             d.WorkstationCapable ? orUnknown(d.CindralVersion) : "-",
             versionOrNone(d.UpdateTarget), updateState(d), updateNote(d));
  }
  return tw.Flush();
}

Status cmdUpdate(Client& c, const Words& args, Io& io) {
  if (args.empty()) {
    return Errorf("update needs a subcommand: status | set | on | off | pin | auto | apply");
  }
  const std::string& sub = args[0];
  if (sub == "status") return cmdUpdateStatus(c, io);
  if (sub == "set") {
    if (args.size() < 2) {
      return Errorf("usage: meldrunctl update set <version|->  (\"-\" stops the rollout)");
    }
    const std::string version = VersionArg(args[1]);
    BASE_RETURN_IF_ERROR(c.SetUpdateTarget(version, std::nullopt));
    if (version.empty()) {
      io.out << "rollout stopped (no update target)\n";
    } else {
      io.out << "update target: " << version << "\n";
    }
    return base::Ok();
  }
  if (sub == "on" || sub == "off") {
    BASE_RETURN_IF_ERROR(c.SetUpdateTarget(std::nullopt, sub == "on"));
    io.out << "auto-update " << sub << "\n";
    return base::Ok();
  }
  if (sub == "pin") {
    if (args.size() < 3) return Errorf("usage: meldrunctl update pin <user/daemon> <version|->");
    const std::string& daemon = args[1];
    const std::string version = VersionArg(args[2]);
    BASE_RETURN_IF_ERROR(c.DaemonUpdate(daemon, version, std::nullopt, false, false));
    if (version.empty()) {
      io.out << fmt::format("{} follows the fleet target\n", daemon);
    } else {
      io.out << fmt::format("{} pinned to {}\n", daemon, version);
    }
    return base::Ok();
  }
  if (sub == "auto") {
    if (args.size() < 3 || (args[2] != "on" && args[2] != "off")) {
      return Errorf("usage: meldrunctl update auto <user/daemon> on|off");
    }
    const std::string& daemon = args[1];
    BASE_RETURN_IF_ERROR(c.DaemonUpdate(daemon, std::nullopt, args[2] == "on", false, false));
    io.out << fmt::format("{} auto-update {}\n", daemon, args[2]);
    return base::Ok();
  }
  if (sub == "apply") {
    if (args.size() < 2) return Errorf("usage: meldrunctl update apply <user/daemon> [-force]");
    // The word after "apply" is the daemon, whatever it looks like; flags
    // come after it.
    const std::string& daemon = args[1];
    base::cli::FlagSet fs("update apply", io.err);
    bool& force =
        fs.Bool("force", false, "swap cindral-daemon despite live sessions (destroys them); audited");
    BASE_RETURN_IF_ERROR(fs.Parse(Words(args.begin() + 2, args.end())));
    BASE_RETURN_IF_ERROR(c.DaemonUpdate(daemon, std::nullopt, std::nullopt, true, force));
    if (force) {
      io.out << fmt::format("applying to {} (forced: live Cindral sessions destroyed)\n", daemon);
    } else {
      io.out << fmt::format("applying to {}\n", daemon);
    }
    return base::Ok();
  }
  return Errorf("unknown update subcommand {}", base::Quote(sub));
}

}  // namespace meldrunctl
