// The peer transport: one UDP socket shared by QUIC connections and the
// hole-punching probes, the probe format, the probe dispatcher, and the two
// punching operations.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "mux/race.h"
#include "mux/resolve.h"
#include "mux/stream.h"
#include "tlsutil/tlsutil.h"

namespace mux {

namespace quic {
class Endpoint;
struct SockAddr;
}  // namespace quic
class ProbeWatcher;
class PunchStats;

// A probe datagram: 00 'q' 'v' 'p' '1' followed by the nonce's bytes. The
// first byte lacks the QUIC fixed bit, so a probe never reaches QUIC.
Bytes EncodeProbe(std::string_view nonce);
// The nonce of a probe, or nullopt when data does not start with the magic.
std::optional<std::string> DecodeProbe(std::span<const uint8_t> data);

// PeerTransport owns one UDP socket and the QUIC engine on it. Every method
// is safe from any thread. Sessions dialled through it use its socket and
// end when it closes.
class PeerTransport {
 public:
  ~PeerTransport();
  PeerTransport(const PeerTransport&) = delete;
  PeerTransport& operator=(const PeerTransport&) = delete;

  // Dials QUIC from the shared socket (ALPN "quorvel-mux" unless tls lists
  // its own, quicConfig's settings). Fails with "mux: resolve <addr>: ..."
  // or "mux: quic dial <addr>: ...".
  base::Result<SessionPtr> Dial(const base::Context& ctx, const std::string& addr,
                                const tlsutil::Config& tls);
  // Sends probe as one datagram to addr. Resolution and send errors are
  // returned as they are. A name in addr is looked up without a time
  // limit: PunchProbes resolves its candidates once, under its context.
  base::Status SendProbe(const std::string& addr, std::span<const uint8_t> probe);

  struct ProbeRead {
    size_t N = 0;
    std::string From;  // "host:port", IPv6 in brackets
  };
  // The next datagram that is not QUIC, cut to buf's size. Fails when ctx
  // ends or the transport closes.
  base::Result<ProbeRead> ReadProbe(const base::Context& ctx, std::span<uint8_t> buf);
  uint16_t LocalPort() const;
  // Ends every connection and probe read, and releases the socket.
  base::Status Close();

 private:
  friend base::Result<std::unique_ptr<PeerTransport>> NewPeerTransport(const std::string& bind_addr,
                                                                       NameLookup lookup);
  friend void PunchProbes(const base::Context& ctx, PeerTransport& tr, ProbeWatcher* watcher,
                          const std::string& nonce, base::Duration interval,
                          const std::vector<std::string>& candidates,
                          std::shared_ptr<PunchStats> stats);
  PeerTransport(std::shared_ptr<quic::Endpoint> ep, NameLookup lookup)
      : ep_(std::move(ep)), lookup_(std::move(lookup)) {}
  base::Status SendProbeTo(const quic::SockAddr& to, std::span<const uint8_t> probe);
  std::shared_ptr<quic::Endpoint> ep_;
  const NameLookup lookup_;
};

// NewPeerTransport binds a UDP socket to bind_addr ("host:port"; empty means
// ":0"). Fails with "mux: resolve <addr>: ..." or "mux: bind udp <addr>: ...".
// An empty host binds every address: one IPv6 socket that also carries IPv4
// (peers show as plain IPv4 addresses), or IPv4 alone where there is no IPv6.
base::Result<std::unique_ptr<PeerTransport>> NewPeerTransport(const std::string& bind_addr);
// The same with the name lookup that Dial, SendProbe and PunchProbes use
// for candidates given as names.
base::Result<std::unique_ptr<PeerTransport>> NewPeerTransport(const std::string& bind_addr,
                                                              NameLookup lookup);

// ProbeWatcher hands received probes to the callbacks watching their nonce.
// Callbacks run on the Run thread, outside the watcher's lock, so they may
// call Watch or a stop function themselves.
class ProbeWatcher {
 public:
  using Callback = std::function<void(const std::string& from)>;

  // Registers fn for nonce; the returned function removes exactly this
  // registration, once, however often it is called.
  std::function<void()> Watch(const std::string& nonce, Callback fn);
  // Reads probes (128-byte buffer) until ctx ends or tr closes.
  void Run(const base::Context& ctx, PeerTransport& tr);

 private:
  struct WatchEntry {
    Callback fn;
  };
  std::mutex mu_;
  std::map<std::string, std::vector<std::shared_ptr<WatchEntry>>> byNonce_;
};

// NewProbeWatcher returns a watcher with no registrations.
std::unique_ptr<ProbeWatcher> NewProbeWatcher();

// PunchStats counts, per address, the probes one punch sent there and the
// peer's probes (same nonce) that came from there. Safe from any thread;
// the probing and the watcher's thread count into it while it runs.
class PunchStats {
 public:
  struct Count {
    std::string Addr;  // a candidate as given, or "host:port" as seen
    int64_t Sent = 0;
    int64_t Answered = 0;
  };
  // The candidates first, in the order given (also those never probed),
  // then every other address in the order it was first counted.
  std::vector<Count> Snapshot() const;

 private:
  friend void PunchProbes(const base::Context& ctx, PeerTransport& tr, ProbeWatcher* watcher,
                          const std::string& nonce, base::Duration interval,
                          const std::vector<std::string>& candidates,
                          std::shared_ptr<PunchStats> stats);
  Count& entry(const std::string& addr);  // mu_ held
  void Listed(const std::vector<std::string>& candidates);
  void Sent(const std::string& addr);
  void Answered(const std::string& from);
  mutable std::mutex mu_;
  std::vector<Count> counts_;
  std::map<std::string, size_t> index_;
};

// PunchProbes sends the probe for nonce to every candidate and to every
// address the peer's own probes came from (at most 8), at once and then
// every interval, until ctx ends. watcher may be null. Each candidate is
// resolved once: IP addresses at once, names in the background, each
// probed from the first burst after its lookup has answered, so a slow
// resolver delays no other candidate. stats (may be null) counts the probes
// sent that the socket took and, with a watcher, those received.
void PunchProbes(const base::Context& ctx, PeerTransport& tr, ProbeWatcher* watcher,
                 const std::string& nonce, base::Duration interval,
                 const std::vector<std::string>& candidates,
                 std::shared_ptr<PunchStats> stats = nullptr);

// PunchDial probes (as PunchProbes) and, after dial_delay, races dial over
// the candidates in PreferLocal order and over every address first learnt
// from the peer's probes. Returns the first session, or null when ctx ends
// first. The probing stops when PunchDial returns; stats (may be null)
// counts it as PunchProbes does.
SessionPtr PunchDial(const base::Context& ctx, PeerTransport& tr, ProbeWatcher* watcher,
                     const std::string& nonce, const std::vector<std::string>& candidates,
                     base::Duration probe_interval, base::Duration dial_delay,
                     base::Duration stagger, base::Duration attempt, const DialFunc& dial,
                     std::shared_ptr<PunchStats> stats = nullptr);

}  // namespace mux
