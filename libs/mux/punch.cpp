// ReflexiveSet, PunchProbes and PunchDial.
#include "punch.h"

#include <sys/socket.h>

#include <map>

#include "base/thread.h"
#include "mux/peer.h"
#include "quic_engine.h"
#include "socket.h"

namespace mux {

ReflexiveSet::ReflexiveSet(const std::vector<std::string>& known, std::shared_ptr<AddrQueue> notify)
    : seen_(known.begin(), known.end()), notify_(std::move(notify)) {}

void ReflexiveSet::Add(const std::string& addr) {
  std::lock_guard<std::mutex> l(mu_);
  if (seen_.count(addr) > 0) return;
  if (observed_.size() >= kMaxObserved) return;
  seen_.insert(addr);
  observed_.push_back(addr);
  if (notify_) notify_->TryPush(addr);
}

std::vector<std::string> ReflexiveSet::Snapshot() {
  std::lock_guard<std::mutex> l(mu_);
  return observed_;
}

void PunchProbes(const base::Context& ctx, PeerTransport& tr, ProbeWatcher* watcher,
                 const std::string& nonce, base::Duration interval,
                 const std::vector<std::string>& candidates) {
  const Bytes probe = EncodeProbe(nonce);
  auto set = std::make_shared<ReflexiveSet>(candidates, nullptr);
  std::function<void()> stop;
  if (watcher != nullptr)
    stop = watcher->Watch(nonce, [set](const std::string& a) { set->Add(a); });
  // One lookup per candidate, started now; a candidate that is not
  // "host:port" cannot be probed and is left out.
  std::vector<std::pair<std::string, std::shared_ptr<internal::HostLookup>>> lookups;
  for (auto& c : candidates) {
    auto hp = internal::SplitHostPort(c);
    if (!hp.ok()) continue;
    lookups.emplace_back(hp->first, internal::HostLookup::Start(hp->first, hp->second, SOCK_DGRAM,
                                                                false, tr.lookup_));
  }
  // Learnt addresses are IP addresses: parsed once each, never looked up.
  std::map<std::string, std::optional<quic::SockAddr>> learnt;
  auto burst = [&] {
    for (auto& [host, l] : lookups) {
      auto r = l->Poll();
      if (!r || !r->ok()) continue;
      auto to = quic::PickUDP(host, **r);
      if (to.ok()) (void)tr.SendProbeTo(*to, probe);
    }
    for (auto& a : set->Snapshot()) {
      auto it = learnt.find(a);
      if (it == learnt.end()) {
        std::optional<quic::SockAddr> to;
        auto hp = internal::SplitHostPort(a);
        if (hp.ok()) {
          auto r = internal::HostLookup::Numeric(hp->first, hp->second, SOCK_DGRAM, false);
          if (r && r->ok()) {
            auto picked = quic::PickUDP(hp->first, **r);
            if (picked.ok()) to = *picked;
          }
        }
        it = learnt.emplace(a, to).first;
      }
      if (it->second) (void)tr.SendProbeTo(*it->second, probe);
    }
  };
  burst();
  base::TimePoint next = base::Clock::now() + interval;
  while (!ctx.WaitUntil(next)) {
    burst();
    next += interval;
  }
  if (stop) stop();
}

SessionPtr PunchDial(const base::Context& ctx, PeerTransport& tr, ProbeWatcher* watcher,
                     const std::string& nonce, const std::vector<std::string>& candidates,
                     base::Duration probe_interval, base::Duration dial_delay,
                     base::Duration stagger, base::Duration attempt, const DialFunc& dial) {
  // The probing task is ours to join, so it runs under a context that ends
  // when we return.
  base::Context pctx = base::Context::WithCancel(ctx);
  auto prober = base::Thread::Start(
      [&] { PunchProbes(pctx, tr, watcher, nonce, probe_interval, candidates); });
  std::shared_ptr<AddrQueue> learnt;
  std::function<void()> stop;
  if (watcher != nullptr) {
    learnt = std::make_shared<AddrQueue>(8);
    auto set = std::make_shared<ReflexiveSet>(candidates, learnt);
    stop = watcher->Watch(nonce, [set](const std::string& a) { set->Add(a); });
  }
  SessionPtr s;
  if (!ctx.WaitFor(dial_delay)) {
    s = RaceCandidates(ctx, PreferLocal(candidates), stagger, attempt, learnt.get(), dial);
  }
  if (stop) stop();
  pctx.Cancel();
  if (prober.ok()) prober->Join();
  return s;
}

}  // namespace mux
