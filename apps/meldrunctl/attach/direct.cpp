// Direct peers: punch handling and the client's host candidates.
#include "attach/direct.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "base/file.h"
#include "identity/identity.h"

namespace attach {

// Turns punch messages into stored sessions, at most one per peer, and builds the host:port
// candidates of this machine. A punch is first claimed under mu_, which filters its candidates and
// marks the peer in punching_; the dialing then runs without the lock, and its result is stored in
// sessions_ as the mark is removed. handlePunch does this on the calling thread, startPunch on a
// bounded set of task threads that stopPunches joins. get and waitFor hand out what was stored.
directPeer::directPeer(mux::PeerTransport& tr, tlsutil::CertPool ca, tlsutil::Certificate cert,
                       PunchTimings timings)
    : tr_(tr),
      caPool_(std::move(ca)),
      cert_(std::move(cert)),
      watcher_(mux::NewProbeWatcher()),
      timings_(timings) {}

// The pointer is borrowed: sessions_ keeps ownership, so it must not be used after this object is
// gone. A peer without a session gives nullptr.
mux::Session* directPeer::get(const std::string& peer) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = sessions_.find(peer);
  return it == sessions_.end() ? nullptr : it->second.get();
}

mux::Session* directPeer::waitFor(const base::Context& ctx, const std::string& peer,
                                  base::TimePoint until) {
  // The registration takes mu_ before notifying, so the wake-up cannot fall
  // between the check below and the wait.
  auto reg = ctx.OnDone([this] {
    std::lock_guard<std::mutex> l(mu_);
    stored_.notify_all();
  });
  std::unique_lock<std::mutex> l(mu_);
  // The predicate runs with mu_ held. After a timeout or a cancelled ctx the map is still looked
  // up once more, so a session that is already stored is returned even when ctx is done.
  stored_.wait_until(l, until, [&] { return ctx.Done() || sessions_.count(peer) > 0; });
  auto it = sessions_.find(peer);
  return it == sessions_.end() ? nullptr : it->second.get();
}

// Keeps the order and any duplicates of the input. The cap counts accepted entries, so malformed
// ones use up no place.
std::vector<std::string> punchCandidates(const std::vector<std::string>& candidates) {
  std::vector<std::string> out;
  for (const std::string& c : candidates) {
    if (out.size() >= kMaxPunchCandidates) break;
    // The last colon splits off the port, because an IPv6 host has colons of its own:
    // "[2001:db8::1]:5" gives host "[2001:db8::1]" and port "5".
    size_t colon = c.rfind(':');
    if (colon == std::string::npos) continue;
    std::string host = c.substr(0, colon);
    std::string port = c.substr(colon + 1);
    // The checks run left to right: by the time stoi is reached the text is one to five digits, at
    // most 99999, so it cannot throw. Refusing a leading zero drops port 0 as well as forms like
    // "04000".
    if (port.empty() || port.size() > 5 || port[0] == '0' ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
      continue;
    }
    bool ok = false;
    // inet_pton takes numeric addresses only, so no name is ever looked up. An IPv6 address
    // without brackets lands in the IPv4 branch and fails there.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      in6_addr a6;
      ok = inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6) == 1;
    } else {
      in_addr a4;
      ok = inet_pton(AF_INET, host.c_str(), &a4) == 1;
    }
    if (ok) out.push_back(c);
  }
  return out;
}

// The caller must hold mu_, so that the check and the insert are one step. Every refusal comes
// before the insert and leaves nothing to undo; after a success the peer stays in punching_ until
// punch, or startPunch when no thread starts, erases it.
std::optional<std::vector<std::string>> directPeer::claimLocked(const proto::Punch& p) {
  if (p.Role != "dial") return std::nullopt;
  if (sessions_.count(p.Peer) > 0 || punching_.count(p.Peer) > 0) return std::nullopt;
  std::vector<std::string> cands = punchCandidates(p.Candidates);
  if (cands.empty()) return std::nullopt;
  punching_.insert(p.Peer);
  return cands;
}

// Blocks until the punch is over. The lock is dropped before punch, which takes mu_ itself to
// store the result. Neither stopped_ nor the limit on running tasks applies here.
void directPeer::handlePunch(const base::Context& ctx, const proto::Punch& p) {
  std::optional<std::vector<std::string>> cands;
  {
    std::lock_guard<std::mutex> l(mu_);
    cands = claimLocked(p);
  }
  if (cands) punch(ctx, p, *cands);
}

void directPeer::punch(const base::Context& ctx, const proto::Punch& p,
                       const std::vector<std::string>& candidates) {
  base::Context pctx = base::Context::WithTimeout(ctx, timings_.Window);
  const tlsutil::Config tls = tlsutil::PeerClientConfig(cert_, caPool_, p.Peer);
  mux::DialFunc dial = [this, &tls](const base::Context& dctx, const std::string& addr) {
    return tr_.Dial(dctx, addr, tls);
  };
  mux::SessionPtr s =
      mux::PunchDial(pctx, tr_, watcher_.get(), p.Nonce, candidates, timings_.ProbeInterval,
                     timings_.DialDelay, timings_.Stagger, timings_.Attempt, dial);
  pctx.Cancel();
  // The mark is erased and the session stored under one lock, so no other punch can claim the peer
  // in between. After a failure just the mark goes, and a later punch may try again.
  std::lock_guard<std::mutex> l(mu_);
  punching_.erase(p.Peer);
  if (s) {
    sessions_.emplace(p.Peer, std::move(s));
    stored_.notify_all();
  }
}

std::vector<base::Thread> directPeer::takeEndedLocked() {
  std::vector<base::Thread> ended;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->ended) {
      ended.push_back(std::move(it->thread));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  return ended;
}

// ctx is captured by reference and must outlive the task, whereas p and the candidates are moved
// into it.
void directPeer::startPunch(const base::Context& ctx, proto::Punch p) {
  std::vector<base::Thread> ended;
  {
    std::lock_guard<std::mutex> l(mu_);
    ended = takeEndedLocked();
    // With ended tasks taken out, tasks_ holds just the running ones, so this limit bounds the
    // list too.
    if (stopped_ || running_ >= kMaxRunningPunches) return;
    auto cands = claimLocked(p);
    if (!cands) return;
    // Copied because the lambda moves p away, and the failure branch still needs the key to
    // release the claim.
    const std::string peer = p.Peer;
    auto it = tasks_.emplace(tasks_.end());
    // The task marks itself ended under mu_, which is held until its
    // thread is stored.
    auto th = base::Thread::Start([this, &ctx, it, p = std::move(p), c = std::move(*cands)] {
      punch(ctx, p, c);
      std::lock_guard<std::mutex> held(mu_);
      it->ended = true;
      running_--;
    });
    if (th.ok()) {
      it->thread = std::move(*th);
      running_++;
    } else {
      tasks_.erase(it);
      punching_.erase(peer);
    }
  }
  // Ended tasks have only their return left: joining them takes no time.
  for (auto& t : ended) t.Join();
}

// Does not cancel anything: the wait lasts until each punch ends by itself, through its window or
// the ctx given to startPunch.
void directPeer::stopPunches() {
  std::list<task> all;
  {
    std::lock_guard<std::mutex> l(mu_);
    stopped_ = true;
    // Swapping a list keeps its iterators valid, so running tasks can still mark their entries.
    // The joins happen without mu_, which each task needs in order to finish.
    all.swap(tasks_);
  }
  for (auto& t : all) t.thread.Join();
}

// Includes tasks that have ended but were not yet collected by a later startPunch.
size_t directPeer::punchTasks() {
  std::lock_guard<std::mutex> l(mu_);
  return tasks_.size();
}

base::Result<std::unique_ptr<directPeer>> newDirectPeer(const Config& cfg, mux::PeerTransport& tr,
                                                        PunchTimings timings) {
  auto pem = base::ReadFile(cfg.CAFile);
  if (!pem.ok()) return pem.error();
  auto pool = tlsutil::PoolFromPEM(*pem);
  if (!pool.ok()) return pool.error();
  auto kp = identity::LoadOrCreateKey(cfg.StateDir);
  if (!kp.ok()) return kp.error();
  auto cert = kp->TLSCertificate();
  if (!cert) return base::Error("no client certificate");
  return std::make_unique<directPeer>(tr, std::move(*pool), std::move(*cert), timings);
}

namespace {

// True for loopback, link-local and any length other than 4 or 16 bytes, so hostCandidates can
// take whatever is not 4 bytes long as IPv6.
bool skipped(const std::vector<uint8_t>& a) {
  if (a.size() == 4) {
    return a[0] == 127 || (a[0] == 169 && a[1] == 254);
  }
  if (a.size() == 16) {
    static const uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(a.data(), kLoopback6, 16) == 0) return true;
    // The mask keeps the top two bits of the second byte: fe80 to febf match, while fec0 gives
    // 0xc0 and does not.
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;  // fe80::/10
    // An IPv4 address in IPv6 form is judged as IPv4.
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a.data(), kMapped, 12) == 0) {
      return skipped(std::vector<uint8_t>(a.begin() + 12, a.end()));
    }
    return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> hostCandidates(uint16_t port, const std::vector<InterfaceAddr>& addrs) {
  std::vector<std::string> out;
  for (const InterfaceAddr& ia : addrs) {
    if (out.size() >= kMaxHostCandidates) break;
    if (!ia || skipped(*ia)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (ia->size() == 4) {
      if (inet_ntop(AF_INET, ia->data(), text, sizeof text) == nullptr) continue;
      out.push_back(std::string(text) + ":" + std::to_string(port));
    } else {
      if (inet_ntop(AF_INET6, ia->data(), text, sizeof text) == nullptr) continue;
      out.push_back("[" + std::string(text) + "]:" + std::to_string(port));
    }
  }
  return out;
}

std::vector<std::string> clientCandidates(mux::PeerTransport* tr) {
  if (tr == nullptr) return {};
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return {};
  std::vector<InterfaceAddr> addrs;
  for (ifaddrs* i = ifs; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // The address is stored in network byte order, so its bytes can be copied as they stand.
      // They are copied because freeifaddrs releases the list before hostCandidates runs.
      const auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
      addrs.emplace_back(std::vector<uint8_t>(b, b + 4));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
      addrs.emplace_back(std::vector<uint8_t>(b, b + 16));
    } else {
      addrs.emplace_back(std::nullopt);
    }
  }
  freeifaddrs(ifs);
  return hostCandidates(tr->LocalPort(), addrs);
}

}  // namespace attach
