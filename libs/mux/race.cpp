// PreferLocal and RaceCandidates.
#include "mux/race.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "base/thread.h"
#include "local_nets.h"
#include "socket.h"

namespace mux {

// Never blocks: a full or closed queue refuses the address and the caller gets false.
bool AddrQueue::TryPush(std::string addr) {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_ || q_.size() >= cap_) return false;
  q_.push_back(std::move(addr));
  cv_.notify_all();
  return true;
}

// Addresses already queued can still be popped after this; Pop gives nullopt only once they are
// drained.
void AddrQueue::Close() {
  std::lock_guard<std::mutex> l(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::optional<std::string> AddrQueue::Pop(const base::Context& ctx) {
  // The callback takes mu_ so that its notify cannot fall between Pop's check of the predicate and
  // its sleep, which would lose the wakeup.
  auto reg = ctx.OnDone([this] {
    std::lock_guard<std::mutex> l(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return !q_.empty() || closed_ || ctx.Done(); });
  // An ended ctx wins over waiting addresses, which stay in the queue.
  if (ctx.Done() || q_.empty()) return std::nullopt;
  std::string a = std::move(q_.front());
  q_.pop_front();
  return a;
}

namespace internal {
namespace {

// The host of a candidate as address bytes, or nullopt when it is not a
// plain IP address (names, zones, malformed texts).
std::optional<std::vector<uint8_t>> CandidateIP(const std::string& cand) {
  auto hp = SplitHostPort(cand);
  if (!hp.ok()) return std::nullopt;
  const std::string& host = hp->first;
  if (host.find('%') != std::string::npos) return std::nullopt;
  in_addr a4;
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    auto* p = reinterpret_cast<uint8_t*>(&a4);
    return std::vector<uint8_t>(p, p + 4);
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    auto* p = reinterpret_cast<uint8_t*>(&a6);
    std::vector<uint8_t> v(p, p + 16);
    // An IPv4-mapped address is the IPv4 address.
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(p, kMapped, 12) == 0) return std::vector<uint8_t>(p + 12, p + 16);
    return v;
  }
  return std::nullopt;
}

bool InNet(const std::vector<uint8_t>& ip, const std::vector<uint8_t>& net, int bits) {
  if (ip.size() != net.size()) return false;
  for (size_t i = 0; i < ip.size() && bits > 0; i++, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((ip[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

bool IsPrivate(const std::vector<uint8_t>& ip) {
  if (ip.size() == 4) {
    return InNet(ip, {10, 0, 0, 0}, 8) || InNet(ip, {172, 16, 0, 0}, 12) ||
           InNet(ip, {192, 168, 0, 0}, 16);
  }
  std::vector<uint8_t> fc(16, 0);
  fc[0] = 0xfc;
  // Seven bits make the mask 0xfe, so both fc and fd as first byte match.
  return InNet(ip, fc, 7);
}

int PrefixLen(const uint8_t* mask, size_t n) {
  int bits = 0;
  for (size_t i = 0; i < n; i++) {
    for (int b = 7; b >= 0; b--) {
      if ((mask[i] >> b) & 1) {
        bits++;
      } else {
        return bits;
      }
    }
  }
  return bits;
}

std::vector<LocalNet> InterfaceNets() {
  std::vector<LocalNet> nets;
  ifaddrs* ifs = nullptr;
  // Without interface data the list is empty, and PreferLocalWith still sorts private addresses
  // ahead of the rest.
  if (getifaddrs(&ifs) != 0) return nets;
  for (ifaddrs* i = ifs; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* a =
          reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr);
      auto* m = reinterpret_cast<const uint8_t*>(
          &reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr);
      nets.push_back({std::vector<uint8_t>(a, a + 4), PrefixLen(m, 4)});
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* a = reinterpret_cast<const uint8_t*>(
          &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr);
      auto* m = reinterpret_cast<const uint8_t*>(
          &reinterpret_cast<sockaddr_in6*>(i->ifa_netmask)->sin6_addr);
      nets.push_back({std::vector<uint8_t>(a, a + 16), PrefixLen(m, 16)});
    }
  }
  freeifaddrs(ifs);
  return nets;
}

}  // namespace

std::vector<std::string> PreferLocalWith(const std::vector<std::string>& candidates,
                                         const std::vector<LocalNet>& nets) {
  auto rank = [&](const std::string& c) {
    auto ip = CandidateIP(c);
    if (!ip) return 2;
    for (auto& n : nets) {
      if (InNet(*ip, n.Addr, n.Bits)) return 0;
    }
    return IsPrivate(*ip) ? 1 : 2;
  };
  std::vector<std::pair<int, std::string>> ranked;
  for (auto& c : candidates) ranked.emplace_back(rank(c), c);
  // Stable, so candidates of equal rank keep the caller's order.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](auto& a, auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& r : ranked) out.push_back(std::move(r.second));
  return out;
}

}  // namespace internal

std::vector<std::string> PreferLocal(const std::vector<std::string>& candidates) {
  return internal::PreferLocalWith(candidates, internal::InterfaceNets());
}

SessionPtr RaceCandidates(const base::Context& ctx, const std::vector<std::string>& candidates,
                          base::Duration stagger, base::Duration attempt, AddrQueue* extra,
                          const DialFunc& dial) {
  if (candidates.empty() && extra == nullptr) return nullptr;
  base::Context rctx = base::Context::WithCancel(ctx);

  std::mutex mu;  // guards every field below
  std::condition_variable cv;
  SessionPtr winner;
  bool abandoned = false;  // the race has returned: later sessions are closed
  bool won = false;
  int running = 0;  // attempt tasks and the extra task
  std::vector<base::Thread> attempts;
  std::set<std::string> racing;  // addresses with a task of their own

  auto deliver = [&](SessionPtr s) {
    std::unique_lock<std::mutex> l(mu);
    if (abandoned || winner) {
      l.unlock();
      (void)s->Close();
      return;
    }
    winner = std::move(s);
    won = true;
    l.unlock();
    rctx.Cancel();
    std::lock_guard<std::mutex> l2(mu);
    cv.notify_all();
  };
  auto finished = [&] {
    std::lock_guard<std::mutex> l(mu);
    running--;
    cv.notify_all();
  };
  // Starts the task of addr unless it has one; called with mu held.
  auto launchLocked = [&](const std::string& addr) {
    if (!racing.insert(addr).second) return;
    running++;
    auto t = base::Thread::Start([&, addr] {
      while (!rctx.Done()) {
        base::TimePoint started = base::Clock::now();
        base::Context actx = base::Context::WithTimeout(rctx, attempt);
        auto s = dial(actx, addr);
        actx.Cancel();
        if (s.ok() && *s) {
          deliver(std::move(*s));
          break;
        }
        // A dial that fails at once (no route, no port) would otherwise be
        // retried in a tight loop.
        if (rctx.WaitUntil(started + kRetryFloor)) break;
      }
      finished();
    });
    if (t.ok()) {
      attempts.push_back(std::move(*t));
    } else {
      running--;
    }
  };

  base::Thread extra_task;
  if (extra != nullptr) {
    {
      std::lock_guard<std::mutex> l(mu);
      running++;
    }
    auto t = base::Thread::Start([&] {
      for (;;) {
        auto a = extra->Pop(rctx);
        if (!a) break;
        std::lock_guard<std::mutex> l(mu);
        if (abandoned) break;
        launchLocked(*a);
      }
      finished();
    });
    if (t.ok()) {
      extra_task = std::move(*t);
    } else {
      finished();
    }
  }

  // The candidates are started here as the stagger reaches them, so a long
  // list costs a task only for each candidate the race lives to reach.
  SessionPtr result;
  {
    auto reg = ctx.OnDone([&] {
      std::lock_guard<std::mutex> l(mu);
      cv.notify_all();
    });
    const base::TimePoint t0 = base::Clock::now();
    size_t next = 0;
    std::unique_lock<std::mutex> l(mu);
    for (;;) {
      if (won || ctx.Done()) break;
      while (next < candidates.size() &&
             base::Clock::now() >= t0 + stagger * static_cast<int64_t>(next)) {
        launchLocked(candidates[next]);
        next++;
      }
      if (next == candidates.size()) {
        if (running == 0) break;
        cv.wait(l);
      } else {
        cv.wait_until(l, t0 + stagger * static_cast<int64_t>(next));
      }
    }
    // Taking the winner out of the state ends the race for good: a session
    // delivered from now on is closed, whether or not there was a winner.
    abandoned = true;
    result = std::move(winner);
    l.unlock();
  }
  rctx.Cancel();
  // The extra task may still launch attempts until it sees rctx end, so it
  // is joined first; after that the list of attempts no longer changes.
  extra_task.Join();
  std::vector<base::Thread> ts;
  {
    std::lock_guard<std::mutex> l(mu);
    ts = std::move(attempts);
  }
  for (auto& t : ts) t.Join();
  return result;
}

}  // namespace mux
