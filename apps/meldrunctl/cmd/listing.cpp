// The listing commands: read state from the Console and print it. Every
// handler fetches everything first and writes only when all requests
// succeeded; tables go through one elastic-tab-stop writer flushed once.
// Every text the Console sends passes TerminalSafe on its way out: it can
// neither steer the terminal nor, with a tab, shift the table's columns.
#include <fmt/format.h>

#include <chrono>
#include <string>

#include "base/cli/flags.h"
#include "base/cli/tabwriter.h"
#include "base/termtext.h"
#include "format.h"
#include "handlers.h"
#include "jsonout.h"

namespace meldrunctl {

using base::TerminalSafe;
using base::cli::TabWriter;

namespace {

// One cell of direct/relay counts: 3 direct and 1 relayed flow give "3/1" with flows set, and the
// byte counts are taken without it. A port that has no stats gives "-".
std::string StatsPair(const std::optional<client::ProxyPortStats>& s, bool flows) {
  if (!s) return "-";
  return flows ? fmt::format("{}/{}", s->DirectFlows, s->RelayFlows)
               : fmt::format("{}/{}", s->DirectBytes, s->RelayBytes);
}

// An error hides the counters: a gateway that has both shows only its error. With neither, the
// cell is a dash.
std::string GatewayDetail(const client::GatewayStatus& g) {
  if (!g.Error.empty()) return TerminalSafe(g.Error);
  if (g.Stats) {
    return fmt::format("flows {}/{} bytes {}/{} (direct/relay)", g.Stats->DirectFlows,
                       g.Stats->RelayFlows, g.Stats->DirectBytes, g.Stats->RelayBytes);
  }
  return "-";
}

// Joins the ports with single spaces into one cell, so 80 over tcp and 53 over udp read "80/tcp
// 53/udp". A tab as separator would begin a new column.
std::string PortsCell(const std::vector<client::ContainerPort>& ports) {
  if (ports.empty()) return "-";
  std::string out;
  for (const auto& p : ports) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{}/{}", p.Port, TerminalSafe(p.Proto));
  }
  return out;
}

}  // namespace

// Totals run over all daemons, offline ones included; only the online figure looks at a daemon's
// state. The -json branch returns before the requests below, since Build makes its own.
Status cmdStatus(Process& p, Client& c, const Words& rest) {
  auto as_json = listingFlags(p, "status", rest);
  // as_json.ok() says that the words parsed, *as_json that -json was given. The handlers below
  // follow the same pattern, so a bad flag ends them before a request is made.
  if (!as_json.ok()) return as_json.error();
  if (*as_json) return printListingJson(p, c, "status");
  auto health = c.Health();
  if (!health.ok()) return health.error();
  auto topo = c.Topology();
  if (!topo.ok()) return topo.error();
  size_t online = 0, apps = 0, ports = 0;
  for (const auto& d : topo->Daemons) {
    if (d.Online()) online++;
    apps += d.Apps.size();
    // Ports still pending on a daemon (PendingAssigned) are not part of this total, though
    // cmdProxyPorts lists them.
    ports += d.ProxyPorts.size();
  }
  // No TabWriter here: the values line up because each label is padded by hand to 13 characters,
  // the width of "proxy ports: ". A longer label means padding the others again.
  p.out << fmt::format("console:     {}\n", TerminalSafe(*health))
        << fmt::format("daemons:     {} ({} online)\n", topo->Daemons.size(), online)
        << fmt::format("apps:        {}\n", apps) << fmt::format("proxy ports: {}\n", ports)
        << fmt::format("routes:      {}\n", topo->Routes.size());
  return base::Ok();
}

// An offline daemon keeps its row, with a dash for REMOTE and UP; its app and proxy port counts
// are still printed.
Status cmdDaemons(Process& p, Client& c, const Words& rest) {
  auto as_json = listingFlags(p, "daemons", rest);
  if (!as_json.ok()) return as_json.error();
  if (*as_json) return printListingJson(p, c, "daemons");
  auto topo = c.Topology();
  if (!topo.ok()) return topo.error();
  // One reading of the clock serves the whole table, so the uptimes of different rows are measured
  // against the same instant.
  const auto now = std::chrono::system_clock::now();
  TabWriter tw(p.out);
  tw.Write("NAME\tSTATE\tVERSION\tCINDRAL\tREMOTE\tUP\tAPPS\tPROXY PORTS\n");
  for (const auto& d : topo->Daemons) {
    const bool online = d.Online();
    // CINDRAL keeps two cases apart: a dash for a daemon that is not workstation capable, and the
    // version passed through orUnknown for one that is. The eight arguments must stay in the order
    // of the header's columns.
    tw.Print("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", TerminalSafe(d.Name),
             online ? "online" : "offline", TerminalSafe(orUnknown(d.Version)),
             d.WorkstationCapable ? TerminalSafe(orUnknown(d.CindralVersion)) : "-",
             online ? TerminalSafe(d.RemoteAddr) : "-",
             online ? UpDuration(d.ConnectedAt, now) : "-", d.Apps.size(), d.ProxyPorts.size());
  }
  // What Flush reports is the handler's result, so an error there becomes the error of the
  // command.
  return tw.Flush();
}

// One row for each app, with the daemon's name repeated in it. A daemon without apps gets no row.
Status cmdApps(Process& p, Client& c, const Words& rest) {
  auto as_json = listingFlags(p, "apps", rest);
  if (!as_json.ok()) return as_json.error();
  if (*as_json) return printListingJson(p, c, "apps");
  auto topo = c.Topology();
  if (!topo.ok()) return topo.error();
  TabWriter tw(p.out);
  tw.Write("DAEMON/APP\tPROTO\tLOCAL\tPUBLIC HOST\n");
  for (const auto& d : topo->Daemons) {
    for (const auto& a : d.Apps) {
      // Two cells are made of two values each: app "web" of daemon "alpha" on localhost port 8080
      // shows as "alpha/web" and "localhost:8080". The parts go through TerminalSafe one by one,
      // before they are joined.
      tw.Print("{}/{}\t{}\t{}:{}\t{}\n", TerminalSafe(d.Name), TerminalSafe(a.Name),
               TerminalSafe(a.Protocol), TerminalSafe(a.LocalHost), a.LocalPort,
               TerminalSafe(orDash(a.PublicHost)));
    }
  }
  return tw.Flush();
}

// Puts bound and pending ports into one table. The STATE word follows from the list an entry
// stands in, not from a field of the entry.
Status cmdProxyPorts(Process& p, Client& c, const Words& rest) {
  auto as_json = listingFlags(p, "proxy-ports", rest);
  if (!as_json.ok()) return as_json.error();
  if (*as_json) return printListingJson(p, c, "proxy-ports");
  auto topo = c.Topology();
  if (!topo.ok()) return topo.error();
  TabWriter tw(p.out);
  tw.Write("DAEMON\tLISTEN\tPROTO\tTARGET\tSOURCE\tSTATE\tFLOWS D/R\tBYTES D/R\n");
  for (const auto& d : topo->Daemons) {
    for (const auto& pp : d.ProxyPorts) {
      // An entry that names no source is shown as coming from "config". StatsPair is called twice,
      // once for flows and once for bytes.
      tw.Print("{}\t{}\t{}\t{}\t{}\tbound\t{}\t{}\n", TerminalSafe(d.Name), TerminalSafe(pp.Listen),
               TerminalSafe(protoOr(pp.Proto)), TerminalSafe(pp.Target),
               pp.Source.empty() ? "config" : TerminalSafe(pp.Source), StatsPair(pp.Stats, true),
               StatsPair(pp.Stats, false));
    }
    // Pending entries get the fixed source "console" and a dash for both counters, which keeps
    // them at the same eight cells as the bound rows.
    for (const auto& pp : d.PendingAssigned) {
      tw.Print("{}\t{}\t{}\t{}\tconsole\tpending\t-\t-\n", TerminalSafe(d.Name),
               TerminalSafe(pp.Listen), TerminalSafe(protoOr(pp.Proto)), TerminalSafe(pp.Target));
    }
  }
  return tw.Flush();
}

// For a gateway in GatewayPorts the STATE cell is the Console's own word, and GatewayDetail fills
// the last cell from its error or counters.
Status cmdGatewayList(Process& p, Client& c, const Words& rest) {
  auto as_json = listingFlags(p, "gateway list", rest);
  if (!as_json.ok()) return as_json.error();
  if (*as_json) return printListingJson(p, c, "gateway list");
  auto topo = c.Topology();
  if (!topo.ok()) return topo.error();
  TabWriter tw(p.out);
  tw.Write("DAEMON\tPORT\tPROTO\tTARGET\tSTATE\tDETAIL\n");
  for (const auto& d : topo->Daemons) {
    for (const auto& g : d.GatewayPorts) {
      tw.Print("{}\t{}\t{}\t{}\t{}\t{}\n", TerminalSafe(d.Name), g.Port,
               TerminalSafe(protoOr(g.Proto)), TerminalSafe(g.Target), TerminalSafe(g.State),
               GatewayDetail(g));
    }
    // These rows take a fixed "pending" and a dash in place of a state and a detail, so the six
    // columns still match.
    for (const auto& g : d.PendingGateways) {
      tw.Print("{}\t{}\t{}\t{}\tpending\t-\n", TerminalSafe(d.Name), g.Port,
               TerminalSafe(protoOr(g.Proto)), TerminalSafe(g.Target));
    }
  }
  return tw.Flush();
}

// One row for each container, however many ports it has: PortsCell folds them into the last cell.
// A daemon without containers gets no row.
Status cmdContainers(Process& p, Client& c, const Words& rest) {
  auto as_json = listingFlags(p, "containers", rest);
  if (!as_json.ok()) return as_json.error();
  if (*as_json) return printListingJson(p, c, "containers");
  auto topo = c.Topology();
  if (!topo.ok()) return topo.error();
  TabWriter tw(p.out);
  tw.Write("DAEMON\tCONTAINER\tIMAGE\tPORTS\n");
  for (const auto& d : topo->Daemons) {
    for (const auto& ct : d.Containers) {
      tw.Print("{}\t{}\t{}\t{}\n", TerminalSafe(d.Name), TerminalSafe(ct.Name),
               TerminalSafe(ct.Image), PortsCell(ct.Ports));
    }
  }
  return tw.Flush();
}

Status cmdExportList(Process& p, Client& c, const Words& rest) {
  auto as_json = listingFlags(p, "export list", rest);
  if (!as_json.ok()) return as_json.error();
  if (*as_json) return printListingJson(p, c, "export list");
  auto exports = c.Exports();
  if (!exports.ok()) return exports.error();
  TabWriter tw(p.out);
  // The header is written before the loop, so an empty list prints the header alone and the
  // command still succeeds.
  tw.Write("DAEMON\tAPP\tCONTAINER:PORT\tPROTO\tPUBLIC\n");
  for (const auto& e : *exports) {
    tw.Print("{}\t{}\t{}:{}\t{}\t{}\n", TerminalSafe(e.Daemon), TerminalSafe(e.Name),
             TerminalSafe(e.Container), e.Port, TerminalSafe(e.Proto), e.Public ? "yes" : "-");
  }
  return tw.Flush();
}

// The records behind this command are called grants elsewhere: the table comes from Grants(), the
// -json form from the grants path in kPlain.
Status cmdShareList(Process& p, Client& c, const Words& rest) {
  auto as_json = listingFlags(p, "share list", rest);
  if (!as_json.ok()) return as_json.error();
  if (*as_json) return printListingJson(p, c, "share list");
  auto grants = c.Grants();
  if (!grants.ok()) return grants.error();
  TabWriter tw(p.out);
  tw.Write("TARGET\tSHARED WITH\n");
  for (const auto& g : *grants) {
    tw.Print("{}\t{}\n", TerminalSafe(g.Target), TerminalSafe(g.Grantee));
  }
  return tw.Flush();
}

// Unlike the topology listings this one has its own request, and its rows name no daemon.
Status cmdExposeList(Process& p, Client& c, const Words& rest) {
  auto as_json = listingFlags(p, "expose list", rest);
  if (!as_json.ok()) return as_json.error();
  if (*as_json) return printListingJson(p, c, "expose list");
  auto exposures = c.Exposures();
  if (!exposures.ok()) return exposures.error();
  TabWriter tw(p.out);
  tw.Write("PORT\tPROTO\tTARGET\n");
  for (const auto& e : *exposures) {
    tw.Print("{}\t{}\t{}\n", e.Port, TerminalSafe(protoOr(e.Proto)), TerminalSafe(e.Target));
  }
  return tw.Flush();
}

Status cmdTakedownList(Process& p, Client& c, const Words& rest) {
  auto as_json = listingFlags(p, "takedown list", rest);
  if (!as_json.ok()) return as_json.error();
  if (*as_json) return printListingJson(p, c, "takedown list");
  auto takedowns = c.Takedowns();
  if (!takedowns.ok()) return takedowns.error();
  TabWriter tw(p.out);
  tw.Write("HOST\tREASON\n");
  for (const auto& t : *takedowns) {
    // orDash comes first, so that an empty reason turns into a dash and the cell is not left
    // blank.
    tw.Print("{}\t{}\n", TerminalSafe(t.Host), TerminalSafe(orDash(t.Reason)));
  }
  return tw.Flush();
}

Status cmdReports(Process& p, Client& c, const Words& rest) {
  auto as_json = listingFlags(p, "reports", rest);
  if (!as_json.ok()) return as_json.error();
  if (*as_json) return printListingJson(p, c, "reports");
  auto reports = c.Reports();
  if (!reports.ok()) return reports.error();
  TabWriter tw(p.out);
  tw.Write("WHEN\tHOST\tDETAIL\n");
  for (const auto& r : *reports) {
    // The detail is cut first and then passed through TerminalSafe, which so has the last word on
    // the text printed, whatever the cut leaves at its end.
    tw.Print("{}\t{}\t{}\n", WhenMinute(r.CreatedAt), TerminalSafe(r.Host),
             TerminalSafe(CutDetail(r.Detail)));
  }
  return tw.Flush();
}

// Builds its own flag set because listingFlags knows only -json, and this command takes -n as
// well.
Status cmdAudit(Process& p, Client& c, const Words& rest) {
  base::cli::FlagSet fs("audit", p.err);
  // n and as_json are references that Parse fills in through fs. Before Parse they hold the
  // defaults, 100 and false, so they must be read after it.
  int64_t& n = fs.Int("n", 100, "max entries (newest first)");
  bool& as_json = jsonFlag(fs);
  BASE_RETURN_IF_ERROR(fs.Parse(rest));
  // The limit applies to both forms: -n 20 asks for /api/v0/audit?limit=20 here and calls
  // Audits(20) below.
  if (as_json) return printListingJson(p, c, "audit", n);
  auto entries = c.Audits(n);
  if (!entries.ok()) return entries.error();
  TabWriter tw(p.out);
  tw.Write("WHEN\tACTION\tDETAIL\n");
  for (const auto& e : *entries) {
    tw.Print("{}\t{}\t{}\n", WhenSecond(e.CreatedAt), TerminalSafe(e.Action),
             TerminalSafe(e.Detail));
  }
  return tw.Flush();
}

// Byte counts are printed as plain numbers, without a unit or rounding.
Status cmdUsage(Process& p, Client& c, const Words& rest) {
  auto as_json = listingFlags(p, "usage", rest);
  if (!as_json.ok()) return as_json.error();
  if (*as_json) return printListingJson(p, c, "usage");
  auto usage = c.Usage();
  if (!usage.ok()) return usage.error();
  TabWriter tw(p.out);
  tw.Write("TARGET\tBYTES IN\tBYTES OUT\n");
  for (const auto& u : *usage) {
    tw.Print("{}\t{}\t{}\n", TerminalSafe(u.Target), u.BytesIn, u.BytesOut);
  }
  return tw.Flush();
}

// Differs from the tables above: no header, no TabWriter, and raw tabs written straight to p.out.
// The columns are therefore not aligned, but each line splits into four fields at its tabs, and an
// empty list prints nothing.
Status cmdUserList(Process& p, Client& c, const Words& rest) {
  auto as_json = listingFlags(p, "user list", rest);
  if (!as_json.ok()) return as_json.error();
  if (*as_json) return printListingJson(p, c, "user list");
  auto users = c.Users();
  if (!users.ok()) return users.error();
  for (const auto& u : *users) {
    p.out << fmt::format("{}\t{}\t{}\t{}\n", TerminalSafe(u.Username), TerminalSafe(u.Role),
                         u.HasPassword ? "login" : "no-login", TerminalSafe(orDash(u.Email)));
  }
  return base::Ok();
}

}  // namespace meldrunctl
