// Direct peer connections: the punched QUIC sessions of one attach,
// one per workstation, each verified against the Console CA with the exact
// peer key.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "clientstate/config.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread.h"
#include "mux/peer.h"
#include "mux/stream.h"
#include "proto/proto.h"
#include "tlsutil/tlsutil.h"

namespace attach {

// The durations of one punch. The window bounds a punch from its start to
// its last dial; probes go out every ProbeInterval; dialling starts
// DialDelay after the probes (so the peer's probes have opened our NAT
// first), successive candidates Stagger apart, each attempt limited to
// Attempt and repeated until the window ends.
struct PunchTimings {
  base::Duration Window = std::chrono::seconds(10);
  base::Duration ProbeInterval = std::chrono::milliseconds(250);
  base::Duration DialDelay = std::chrono::milliseconds(300);
  base::Duration Stagger = std::chrono::milliseconds(300);
  base::Duration Attempt = std::chrono::seconds(3);
};

// The most candidates taken from one punch, in the order given; the rest
// are left out. A workstation offers as few as a client (at most 8 host
// addresses) plus what the Console sees of it, and the punch window has room
// for about 30 staggered starts anyway.
inline constexpr size_t kMaxPunchCandidates = 16;

// The most punches running at once (each for a peer of its own); a punch
// that arrives while that many run is dropped like one for a peer already
// punching.
inline constexpr size_t kMaxRunningPunches = 4;

// punchCandidates is what a punch's candidate list gives to dial: only
// numeric "ip:port" texts (an IPv6 address in brackets, no zone, port 1 to
// 65535), in the given order, at most kMaxPunchCandidates. Names are left
// out, so no punch makes this host ask DNS for a name the Console chose.
std::vector<std::string> punchCandidates(const std::vector<std::string>& candidates);

// directPeer is the direct-path state of one attach. The transport must
// outlive it; its sessions end when the transport closes. Safe from any
// thread: the lock guards only the maps and is never held across a dial.
class directPeer {
 public:
  directPeer(mux::PeerTransport& tr, tlsutil::CertPool ca, tlsutil::Certificate cert,
             PunchTimings timings = {});
  ~directPeer() { stopPunches(); }
  directPeer(const directPeer&) = delete;
  directPeer& operator=(const directPeer&) = delete;

  // get returns the session stored for peer ("user/daemon"), or null. A
  // stored session stays until the state goes away, even after it died.
  mux::Session* get(const std::string& peer);

  // waitFor blocks until a session is stored for peer, ctx ends or until
  // passes; returns get(peer).
  mux::Session* waitFor(const base::Context& ctx, const std::string& peer, base::TimePoint until);

  // handlePunch acts on a "punch" with role "dial" and candidates, unless
  // the peer already has a session or a punch in progress: it probes and
  // races QUIC dials to the candidates within the punch window and keeps
  // the first session whose peer presented a certificate of the Console CA
  // naming exactly p.Peer. Runs to completion in the calling thread; a
  // failure leaves nothing behind.
  void handlePunch(const base::Context& ctx, const proto::Punch& p);

  // startPunch is handlePunch on a task of its own, started only for a
  // punch that handlePunch would act on and while fewer than
  // kMaxRunningPunches run; every other punch is dropped at once. Tasks
  // that ended are joined here. ctx must outlive the tasks (stopPunches).
  void startPunch(const base::Context& ctx, proto::Punch p);

  // stopPunches joins every punch task (their context should have ended);
  // later punches are dropped.
  void stopPunches();

  // The punch tasks not yet joined (running or ended).
  size_t punchTasks();

  mux::ProbeWatcher& watcher() { return *watcher_; }

 private:
  // The candidates to dial when p is to be acted on now: claims p.Peer in
  // punching_ and returns its candidates; nullopt leaves p ignored.
  // Called with mu_ held.
  std::optional<std::vector<std::string>> claimLocked(const proto::Punch& p);
  // Punches p.Peer over candidates (claimed) and releases the claim.
  void punch(const base::Context& ctx, const proto::Punch& p,
             const std::vector<std::string>& candidates);
  // Moves the ended tasks out, for joining outside mu_.
  std::vector<base::Thread> takeEndedLocked();

  mux::PeerTransport& tr_;
  const tlsutil::CertPool caPool_;
  const tlsutil::Certificate cert_;
  const std::unique_ptr<mux::ProbeWatcher> watcher_;
  const PunchTimings timings_;

  std::mutex mu_;
  std::condition_variable stored_;
  std::map<std::string, mux::SessionPtr> sessions_;
  std::set<std::string> punching_;
  struct task {
    base::Thread thread;
    bool ended = false;
  };
  std::list<task> tasks_;
  size_t running_ = 0;
  bool stopped_ = false;
};

// newDirectPeer builds the state from the pinned CA file and the enrolled
// certificate in StateDir. Errors: the CA file's and the key's, and "no
// client certificate".
base::Result<std::unique_ptr<directPeer>> newDirectPeer(const Config& cfg, mux::PeerTransport& tr,
                                                        PunchTimings timings = {});

// An address of a local interface: its bytes (4 or 16), or none for an
// address that is not an IP address.
using InterfaceAddr = std::optional<std::vector<uint8_t>>;

// The most host candidates a hello offers.
inline constexpr size_t kMaxHostCandidates = 8;

// hostCandidates turns interface addresses into "host:port" candidates:
// loopback and link-local addresses are left out, IPv6 goes in brackets,
// at most kMaxHostCandidates in the given order.
std::vector<std::string> hostCandidates(uint16_t port, const std::vector<InterfaceAddr>& addrs);

// clientCandidates is hostCandidates over this machine's interfaces and
// the transport's port; none without a transport or when the interfaces
// cannot be listed.
std::vector<std::string> clientCandidates(mux::PeerTransport* tr);

}  // namespace attach
