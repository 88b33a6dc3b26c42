/*
 * Maps a listing's command name to the JSON document it prints. Build looks the name up in two
 * tables, one for answers fetched from a single path and one for member lists taken from each
 * daemon of the topology, and handles audit, daemons, status and update status in branches of its
 * own. printListingJson writes to p.out only after Build has succeeded, so a failed request leaves
 * no partial document there.
 */
#include "jsonout.h"

#include <fmt/format.h>

#include <string>

#include "base/quote.h"
#include "client/json.h"

namespace meldrunctl {

bool& jsonFlag(base::cli::FlagSet& fs) {
  return fs.Bool("json", false, "print the Console records as JSON");
}

base::Result<bool> listingFlags(Process& p, std::string_view name, const Words& args) {
  base::cli::FlagSet fs(std::string(name), p.err);
  bool& as_json = jsonFlag(fs);
  BASE_RETURN_IF_ERROR(fs.Parse(args));
  return as_json;
}

namespace {

constexpr std::string_view kTopology = "/api/v0/topology";

// The listings that print one answer as it came.
struct Plain {
  std::string_view name;
  std::string_view path;
};
constexpr Plain kPlain[] = {
    {"user list", "/api/v0/users"},
    {"export list", "/api/v0/exports"},
    {"share list", "/api/v0/grants"},
    {"expose list", "/api/v0/exposures"},
    {"takedown list", "/api/v0/takedowns"},
    {"reports", "/api/v0/reports"},
    {"usage", "/api/v0/usage"},
};

// The listings that print lists of each daemon of the topology.
struct PerDaemon {
  std::string_view name;
  std::string_view members[2];
  // How many entries of members are in use. A one-list entry such as "apps" leaves the second one
  // empty, so Build cuts the span to n.
  size_t n;
};
constexpr PerDaemon kPerDaemon[] = {
    {"apps", {"apps"}, 1},
    {"containers", {"containers"}, 1},
    {"gateway list", {"gateway_ports", "pending_gateways"}, 2},
    {"proxy-ports", {"proxy_ports", "pending_assigned"}, 2},
};

base::Result<std::string> Build(client::Client& c, std::string_view name, std::int64_t limit) {
  for (const Plain& l : kPlain) {
    if (l.name == name) return c.GetJSON(std::string(l.path));
  }
  if (name == "audit") return c.GetJSON(fmt::format("/api/v0/audit?limit={}", limit));
  // The remaining forms draw on the topology, so it is fetched once here, before the name is known
  // to have a form.
  auto topo = c.GetJSON(std::string(kTopology));
  if (!topo.ok()) return topo.error();
  if (name == "daemons") return client::Member(*topo, "daemons");
  for (const PerDaemon& l : kPerDaemon) {
    if (l.name == name) return client::DaemonLists(*topo, std::span(l.members, l.n));
  }
  if (name == "status") {
    auto health = c.Health();
    if (!health.ok()) return health.error();
    // Health is bare text and must become a JSON string first; the topology is JSON already. h is
    // a named local because m holds only views of it.
    const std::string h = client::JsonString(*health);
    const std::pair<std::string_view, std::string_view> m[] = {{"health", h}, {"topology", *topo}};
    return client::Document(m);
  }
  if (name == "update status") {
    auto updates = c.GetJSON("/api/v0/updates");
    if (!updates.ok()) return updates.error();
    const std::pair<std::string_view, std::string_view> m[] = {{"updates", *updates},
                                                               {"topology", *topo}};
    return client::Document(m);
  }
  return base::Errorf("no JSON form for {}", base::Quote(name));
}

}  // namespace

base::Status printListingJson(Process& p, client::Client& c, std::string_view name,
                              std::int64_t limit) {
  auto doc = Build(c, name, limit);
  if (!doc.ok()) return doc.error();
  p.out << *doc << "\n";
  return base::Ok();
}

}  // namespace meldrunctl
