// view-bench: one drawing of the topology view, as the live screen makes it
// at every tick.
//
// The installation has N daemons (1,000 by default in the figures), each
// like a busy workstation: three apps (one public), four proxy ports in
// reverse listen order with stats, a direct link and a pending assignment;
// every tenth daemon is offline, and there are as many routes and edge
// ports as daemons. The figure is the CPU time of one Render call with
// colour on and with colour off.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "view/render.h"

namespace {

client::Topology Installation(int daemons) {
  const std::int64_t now = 1797325200;
  client::Topology t;
  t.Version = "3.1.4";
  t.GeneratedAt.unix = now;
  for (int i = 0; i < daemons; i++) {
    const std::string name = "user" + std::to_string(i % 50) + "/host-ünï-" + std::to_string(i);
    client::Daemon d;
    d.Name = name;
    if (i % 10 != 0) d.RemoteAddr = "203.0.113." + std::to_string(i % 250) + ":51820";
    d.ConnectedAt.unix = now - 3723 - i;
    d.LastSeen.unix = now - i % 7;
    for (const char* app : {"shell", "web", "metrics-exporter"}) {
      client::App a;
      a.Name = app;
      a.Protocol = "tcp";
      a.LocalHost = "127.0.0.1";
      a.LocalPort = 8000 + i;
      if (a.Name == "web") a.PublicHost = "web-" + std::to_string(i) + ".quorvel.test";
      d.Apps.push_back(a);
    }
    for (int p = 4; p > 0; p--) {
      client::ProxyPort pp;
      pp.Listen = "127.0.0.1:" + std::to_string(9000 + p);
      pp.Target = name + "/web";
      pp.Source = p % 2 ? "console" : "";
      pp.Stats.emplace();
      pp.Stats->DirectFlows = p;
      pp.Stats->RelayFlows = i;
      d.ProxyPorts.push_back(pp);
    }
    client::DirectPeer link;
    link.Peer = "user0/host-ünï-0";
    link.Addr = "192.0.2.1:4433";
    d.Direct.push_back(link);
    client::ProxyPort pending;
    pending.Listen = ":7000";
    pending.Target = name + "/shell";
    d.PendingAssigned.push_back(pending);
    t.Daemons.push_back(d);

    client::Route r;
    r.Host = "web-" + std::to_string(i) + ".quorvel.test";
    r.Daemon = name;
    r.App = "web";
    t.Routes.push_back(r);
    client::Exposure e;
    e.Port = 20000 + i;
    e.Target = name + "/shell";
    t.Exposures.push_back(e);
  }
  return t;
}

void BM_Render(benchmark::State& state) {
  const client::Topology t = Installation(static_cast<int>(state.range(0)));
  const bool color = state.range(1) != 0;
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1797325205));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = view::RenderAt(t, color, now);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Render)
    ->ArgNames({"daemons", "color"})
    ->Args({1000, 1})
    ->Args({1000, 0})
    ->Args({100, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
