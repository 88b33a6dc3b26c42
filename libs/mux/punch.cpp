// ReflexiveSet, PunchProbes and PunchDial.
#include "punch.h"

#include <sys/socket.h>

#include <map>

#include "base/thread.h"
#include "mux/peer.h"
#include "quic_engine.h"
#include "socket.h"

namespace mux {

// Seeding seen_ with the known addresses makes Add treat them as duplicates, so they are neither
// reported nor counted towards the limit.
ReflexiveSet::ReflexiveSet(const std::vector<std::string>& known, std::shared_ptr<AddrQueue> notify)
    : seen_(known.begin(), known.end()), notify_(std::move(notify)) {}

void ReflexiveSet::Add(const std::string& addr) {
  std::lock_guard<std::mutex> l(mu_);
  if (seen_.count(addr) > 0) return;
  // Checked before the insert, so addresses refused at the limit leave no trace and seen_ stays
  // bounded: with 3 distinct known addresses it holds at most 11.
  if (observed_.size() >= kMaxObserved) return;
  seen_.insert(addr);
  observed_.push_back(addr);
  if (notify_) notify_->TryPush(addr);
}

std::vector<std::string> ReflexiveSet::Snapshot() {
  std::lock_guard<std::mutex> l(mu_);
  return observed_;
}

PunchStats::Count& PunchStats::entry(const std::string& addr) {
  auto [it, added] = index_.emplace(addr, counts_.size());
  if (added) counts_.push_back(Count{addr});
  return counts_[it->second];
}

void PunchStats::Listed(const std::vector<std::string>& candidates) {
  std::lock_guard<std::mutex> l(mu_);
  for (const std::string& c : candidates) (void)entry(c);
}

void PunchStats::Sent(const std::string& addr) {
  std::lock_guard<std::mutex> l(mu_);
  entry(addr).Sent++;
}

void PunchStats::Answered(const std::string& from) {
  std::lock_guard<std::mutex> l(mu_);
  entry(from).Answered++;
}

std::vector<PunchStats::Count> PunchStats::Snapshot() const {
  std::lock_guard<std::mutex> l(mu_);
  return counts_;
}

void PunchProbes(const base::Context& ctx, PeerTransport& tr, ProbeWatcher* watcher,
                 const std::string& nonce, base::Duration interval,
                 const std::vector<std::string>& candidates, std::shared_ptr<PunchStats> stats) {
  const Bytes probe = EncodeProbe(nonce);
  auto set = std::make_shared<ReflexiveSet>(candidates, nullptr);
  if (stats) stats->Listed(candidates);
  std::function<void()> stop;
  // The callback co-owns what it touches: it may still run on the
  // watcher's thread after stop() has returned.
  if (watcher != nullptr) {
    stop = watcher->Watch(nonce, [set, stats](const std::string& a) {
      // Counted before the address is probed: a probe seen there implies
      // the count.
      if (stats) stats->Answered(a);
      set->Add(a);
    });
  }
  auto send = [&](const quic::SockAddr& to, const std::string& addr) {
    if (tr.SendProbeTo(to, probe).ok() && stats) stats->Sent(addr);
  };
  // One lookup per candidate, started now; a candidate that is not
  // "host:port" cannot be probed and is left out.
  struct Lookup {
    std::string candidate, host;
    std::shared_ptr<internal::HostLookup> lookup;
  };
  std::vector<Lookup> lookups;
  for (auto& c : candidates) {
    auto hp = internal::SplitHostPort(c);
    if (!hp.ok()) continue;
    lookups.push_back(
        {c, hp->first,
         internal::HostLookup::Start(hp->first, hp->second, SOCK_DGRAM, false, tr.lookup_)});
  }
  // Learnt addresses are IP addresses: parsed once each, never looked up.
  std::map<std::string, std::optional<quic::SockAddr>> learnt;
  auto burst = [&] {
    for (auto& l : lookups) {
      auto r = l.lookup->Poll();
      if (!r || !r->ok()) continue;
      auto to = quic::PickUDP(l.host, **r);
      if (to.ok()) send(*to, l.candidate);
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
      if (it->second) send(*it->second, a);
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
                     base::Duration stagger, base::Duration attempt, const DialFunc& dial,
                     std::shared_ptr<PunchStats> stats) {
  // The probing task is ours to join, so it runs under a context that ends
  // when we return.
  base::Context pctx = base::Context::WithCancel(ctx);
  auto prober = base::Thread::Start(
      [&] { PunchProbes(pctx, tr, watcher, nonce, probe_interval, candidates, stats); });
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
