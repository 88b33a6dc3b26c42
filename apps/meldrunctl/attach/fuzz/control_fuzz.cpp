// Fuzz entry: what the Console sends on the control stream of an attach,
// through the mesh client's control session (the hello reply, then the
// reader with its heartbeat answers and the per-message callback) into
// what attach does with a message: a punch is decoded and handled by the
// direct-peer state, which probes and dials its candidates within a short
// punch window. The input is the Console's bytes from its hello reply on.
//
// The candidates are the Console's to choose: the process runs in a
// network namespace of its own where the system allows (only loopback);
// elsewhere every candidate's host is replaced by 127.0.0.1.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../../client/fuzz/isolate.h"
#include "attach/direct.h"
#include "mesh/control_session.h"
#include "mesh/testing/fake_session.h"
#include "mux/peer.h"
#include "tlsutil/testing/certs.h"

namespace {

struct Direct {
  bool isolated = fuzzing::Isolate();
  std::unique_ptr<mux::PeerTransport> tr;
  std::unique_ptr<attach::directPeer> dp;
  Direct() {
    auto t = mux::NewPeerTransport("127.0.0.1:0");
    if (!t.ok()) std::abort();
    tr = std::move(*t);
    tlsutil::testing::CertSpec ca_spec;
    ca_spec.CommonName = "fuzz CA";
    ca_spec.IsCA = true;
    auto ca = tlsutil::testing::SelfSigned(ca_spec);
    tlsutil::testing::CertSpec me;
    me.CommonName = "ann/term";
    me.ExtKeyUsage = tlsutil::testing::Usage::kClient;
    auto pool = tlsutil::PoolFromPEM(ca.PEM);
    if (!pool.ok()) std::abort();
    attach::PunchTimings t5;
    t5.Window = std::chrono::milliseconds(40);
    t5.ProbeInterval = std::chrono::milliseconds(5);
    t5.DialDelay = std::chrono::milliseconds(5);
    t5.Stagger = std::chrono::milliseconds(5);
    t5.Attempt = std::chrono::milliseconds(20);
    dp = std::make_unique<attach::directPeer>(*tr, *pool,
                                              tlsutil::testing::Issue(ca, me).ClientCert(), t5);
  }
};

// A candidate kept on loopback: its host replaced, its port kept.
std::string OnLoopback(const std::string& c) {
  size_t colon = c.rfind(':');
  return "127.0.0.1" + (colon == std::string::npos ? std::string() : c.substr(colon));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Direct direct;
  auto [client, console_end] = mesh::testing::Pipe();
  (void)console_end->Write(std::span<const uint8_t>(data, size));
  (void)console_end->Close();
  auto session = std::make_unique<mesh::testing::FakeSession>(std::move(client));

  proto::Hello hello;
  hello.Daemon = "term";
  hello.Kind = "attach";
  const base::Context ctx = base::Context::WithCancel(base::Context::Background());
  auto cs = mesh::ControlSession::Hello(ctx, std::move(session), hello, std::chrono::seconds(2));
  if (!cs.ok()) return 0;
  const base::Duration hb = mesh::HeartbeatInterval((*cs)->HelloOK().HeartbeatSeconds);
  int punches = 0;
  base::Status st = (*cs)->Start(hb, [&](const proto::Envelope& env) {
    if (env.Type != proto::kTypePunch || punches >= 4) return;
    proto::Punch p;
    if (!env.Unmarshal(p).ok()) return;
    punches++;
    if (!direct.isolated) {
      for (auto& c : p.Candidates) c = OnLoopback(c);
    }
    direct.dp->handlePunch((*cs)->Ended(), p);
  });
  if (st.ok()) (*cs)->Ended().Wait();
  (*cs)->Close();
  return 0;
}
