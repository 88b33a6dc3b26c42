// PeerTransport, the probe format and ProbeWatcher.
#include "mux/peer.h"

#include <cstring>

#include "quic_engine.h"
#include "quic_session.h"

namespace mux {

namespace {
// The zero first byte leaves the QUIC fixed bit (0x40) clear, which keeps probes apart from QUIC
// packets on the shared socket. With that bit set, a probe would go to QUIC and not reach
// ReadProbe.
constexpr uint8_t kProbeMagic[5] = {0x00, 'q', 'v', 'p', '1'};
// Probes are read into a buffer of this size: longer datagrams are cut, so
// nonces of more than 123 bytes never match.
constexpr size_t kProbeBuffer = 128;
}  // namespace

Bytes EncodeProbe(std::string_view nonce) {
  Bytes b(sizeof kProbeMagic + nonce.size());
  std::memcpy(b.data(), kProbeMagic, sizeof kProbeMagic);
  // An empty string_view may hold a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (!nonce.empty()) std::memcpy(b.data() + sizeof kProbeMagic, nonce.data(), nonce.size());
  return b;
}

std::optional<std::string> DecodeProbe(std::span<const uint8_t> data) {
  // The size test comes first so that memcmp stays inside short input. Exactly five matching bytes
  // pass and give an empty nonce, which differs from nullopt.
  if (data.size() < sizeof kProbeMagic ||
      std::memcmp(data.data(), kProbeMagic, sizeof kProbeMagic) != 0) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(data.data()) + sizeof kProbeMagic,
                     data.size() - sizeof kProbeMagic);
}

base::Result<std::unique_ptr<PeerTransport>> NewPeerTransport(const std::string& bind_addr) {
  return NewPeerTransport(bind_addr, SystemNameLookup);
}

base::Result<std::unique_ptr<PeerTransport>> NewPeerTransport(const std::string& bind_addr,
                                                              NameLookup lookup) {
  // An empty address binds every interface on a port the system picks; LocalPort tells which.
  std::string addr = bind_addr.empty() ? ":0" : bind_addr;
  auto sa = quic::ResolveUDP(base::Context(), addr, lookup);
  if (!sa.ok()) return base::Wrapf(sa.error(), "mux: resolve {}: {}", addr, sa.error());
  auto ep = quic::Endpoint::Bind(*sa);
  if (!ep.ok()) return base::Wrapf(ep.error(), "mux: bind udp {}: {}", addr, ep.error());
  return std::unique_ptr<PeerTransport>(new PeerTransport(std::move(*ep), std::move(lookup)));
}

PeerTransport::~PeerTransport() {
  ep_->Close();
}

base::Result<SessionPtr> PeerTransport::Dial(const base::Context& ctx, const std::string& addr,
                                             const tlsutil::Config& tls) {
  auto remote = quic::ResolveUDP(ctx, addr, lookup_);
  if (!remote.ok()) return base::Wrapf(remote.error(), "mux: resolve {}: {}", addr, remote.error());
  auto s = quic::DialOn(ctx, ep_, false, *remote, withALPN(tls), quicConfig());
  if (!s.ok()) return base::Wrapf(s.error(), "mux: quic dial {}: {}", addr, s.error());
  return s;
}

// Resolves addr on each call, under a context that has no deadline, so a slow lookup blocks the
// caller. SendProbeTo skips this for an address already resolved.
base::Status PeerTransport::SendProbe(const std::string& addr, std::span<const uint8_t> probe) {
  auto to = quic::ResolveUDP(base::Context(), addr, lookup_);
  if (!to.ok()) return to.error();
  return ep_->SendTo(*to, probe);
}

base::Status PeerTransport::SendProbeTo(const quic::SockAddr& to, std::span<const uint8_t> probe) {
  return ep_->SendTo(to, probe);
}

base::Result<PeerTransport::ProbeRead> PeerTransport::ReadProbe(const base::Context& ctx,
                                                                std::span<uint8_t> buf) {
  auto r = ep_->ReadProbe(ctx, buf);
  if (!r.ok()) return r.error();
  return ProbeRead{r->first, std::move(r->second)};
}

uint16_t PeerTransport::LocalPort() const {
  return ep_->LocalPort();
}

base::Status PeerTransport::Close() {
  ep_->Close();
  return base::Ok();
}

std::unique_ptr<ProbeWatcher> NewProbeWatcher() {
  return std::make_unique<ProbeWatcher>();
}

// The entry is shared so that the callback outlives its removal while Run still holds a copy.
// Entries under one nonce are called in the order they were registered.
std::function<void()> ProbeWatcher::Watch(const std::string& nonce, Callback fn) {
  auto e = std::make_shared<WatchEntry>(WatchEntry{std::move(fn)});
  {
    std::lock_guard<std::mutex> l(mu_);
    byNonce_[nonce].push_back(e);
  }
  auto once = std::make_shared<std::once_flag>();
  // Holds a plain pointer to the watcher, so it must not be called after the watcher is gone.
  // Removal compares entry pointers, leaving other watches on the same nonce in place.
  return [this, nonce, e, once] {
    std::call_once(*once, [&] {
      std::lock_guard<std::mutex> l(mu_);
      auto it = byNonce_.find(nonce);
      if (it == byNonce_.end()) return;
      auto& v = it->second;
      v.erase(std::remove(v.begin(), v.end(), e), v.end());
      if (v.empty()) byNonce_.erase(it);
    });
  };
}

// Callbacks run on this thread, so a slow one delays later probes.
void ProbeWatcher::Run(const base::Context& ctx, PeerTransport& tr) {
  uint8_t buf[kProbeBuffer];
  for (;;) {
    auto r = tr.ReadProbe(ctx, buf);
    if (!r.ok()) return;
    auto nonce = DecodeProbe({buf, r->N});
    if (!nonce) continue;
    // Entries are copied under the lock and called without it, because a callback may itself call
    // Watch or a stop function, which lock mu_. A callback stopped after the copy can therefore
    // still run for this probe.
    std::vector<std::shared_ptr<WatchEntry>> entries;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = byNonce_.find(*nonce);
      if (it != byNonce_.end()) entries = it->second;
    }
    for (auto& e : entries) e->fn(r->From);
  }
}

}  // namespace mux
