// The peer transport, probes, the probe watcher, reflexive sets and
// punching; against plain UDP sockets and the quic-go testbed peer.
#include "mux/peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "mux/quic.h"
#include "punch.h"
#include "quic_testpeer.h"

namespace mux {
namespace {

using namespace std::chrono_literals;
using base::Context;
using testing::PeerProcess;

// A plain UDP socket on 127.0.0.1 for sending and catching datagrams.
class UDPSock {
 public:
  UDPSock() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~UDPSock() { close(fd_); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  void SendTo(uint16_t port, const Bytes& b) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ASSERT_EQ(sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(b.size()));
  }
  // The next datagram within timeout, or nullopt.
  std::optional<Bytes> Recv(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    Bytes b(2048);
    ssize_t n = recv(fd_, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<size_t>(n));
    return b;
  }
  // Takes every datagram already queued; returns how many there were.
  int Drain() {
    int n = 0;
    while (Recv(0ms)) n++;
    return n;
  }
  // Counts datagrams arriving within d.
  int CountFor(std::chrono::milliseconds d) {
    int n = 0;
    auto end = base::Clock::now() + d;
    while (base::Clock::now() < end) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - base::Clock::now());
      if (Recv(std::max(left, 1ms))) n++;
    }
    return n;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

Bytes B(std::initializer_list<uint8_t> l) {
  return Bytes(l);
}

TEST(Probe, Format) {
  EXPECT_EQ(EncodeProbe("abc"), B({0x00, 0x71, 0x76, 0x70, 0x31, 0x61, 0x62, 0x63}));
  struct Case {
    const char* name;
    Bytes in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {.name = "magic only", .in = B({0x00, 'q', 'v', 'p', '1'}), .want = ""},
      {.name = "nonce", .in = EncodeProbe("n-1"), .want = "n-1"},
      {.name = "too short", .in = B({0x00, 'q', 'v', 'p'}), .want = std::nullopt},
      {.name = "empty", .in = {}, .want = std::nullopt},
      {.name = "wrong first byte", .in = B({0x40, 'q', 'v', 'p', '1', 'x'}), .want = std::nullopt},
      {.name = "wrong letters", .in = B({0x00, 'q', 'v', 'p', '2', 'x'}), .want = std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeProbe(c.in), c.want);
  }
}

TEST(PeerTransport, NewAndErrors) {
  auto tr = NewPeerTransport("");
  ASSERT_TRUE(tr.ok()) << tr.error().message();
  EXPECT_NE((*tr)->LocalPort(), 0);
  // Bound to every address: loopback reaches it, and a probe's sender shows
  // as a plain IPv4 address even on a dual-stack socket.
  {
    UDPSock s;
    s.SendTo((*tr)->LocalPort(), EncodeProbe("any"));
    uint8_t buf[128];
    auto r = (*tr)->ReadProbe(Context::WithTimeout(Context(), 2s), buf);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->From, s.Addr());
    ASSERT_TRUE((*tr)->SendProbe(s.Addr(), EncodeProbe("back")).ok());
    auto back = s.Recv(2000ms);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, EncodeProbe("back"));
  }
  auto bad = NewPeerTransport("no-port");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("mux: resolve no-port: ", 0), 0u) << bad.error().message();
  // The port is taken by tr... on all addresses, so 127.0.0.1 with it fails.
  auto taken = NewPeerTransport("0.0.0.0:" + std::to_string((*tr)->LocalPort()));
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().message().rfind("mux: bind udp 0.0.0.0:", 0), 0u)
      << taken.error().message();
  auto d = (*tr)->Dial(Context(), "no-port", tlsutil::Config{});
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message().rfind("mux: resolve no-port: ", 0), 0u);
  EXPECT_FALSE((*tr)->SendProbe("no-port", EncodeProbe("x")).ok());
}

TEST(PeerTransport, ReadProbeSeesOnlyNonQUICDatagrams) {
  auto tr = NewPeerTransport("127.0.0.1:0");
  ASSERT_TRUE(tr.ok());
  UDPSock s;
  Bytes looks_like_probe = EncodeProbe("abc");
  looks_like_probe[0] = 0x40;  // the QUIC fixed bit: goes to QUIC, which drops it
  s.SendTo((*tr)->LocalPort(), looks_like_probe);
  s.SendTo((*tr)->LocalPort(), B({0xc3, 0, 0, 0, 1}));  // a long header for nobody
  s.SendTo((*tr)->LocalPort(), EncodeProbe("abc"));
  s.SendTo((*tr)->LocalPort(), B({0x01, 0x02}));  // not a probe, but not QUIC either
  uint8_t buf[128];
  auto r1 = (*tr)->ReadProbe(Context::WithTimeout(Context(), 2s), buf);
  ASSERT_TRUE(r1.ok()) << r1.error().message();
  EXPECT_EQ(Bytes(buf, buf + r1->N), EncodeProbe("abc"));
  EXPECT_EQ(r1->From, s.Addr());
  auto r2 = (*tr)->ReadProbe(Context::WithTimeout(Context(), 2s), buf);
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(Bytes(buf, buf + r2->N), B({0x01, 0x02}));
  // Cut to the buffer.
  s.SendTo((*tr)->LocalPort(), EncodeProbe(std::string(200, 'n')));
  auto r3 = (*tr)->ReadProbe(Context::WithTimeout(Context(), 2s), std::span<uint8_t>(buf, 7));
  ASSERT_TRUE(r3.ok());
  EXPECT_EQ(r3->N, 7u);
  // Nothing more: the context ends the read; Close ends a pending one.
  auto r4 = (*tr)->ReadProbe(Context::WithTimeout(Context(), 100ms), buf);
  ASSERT_FALSE(r4.ok());
  EXPECT_TRUE(r4.error().Is(base::ErrorKind::kDeadlineExceeded));
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE((*tr)->Close().ok());
  });
  auto r5 = (*tr)->ReadProbe(Context(), buf);
  closer.join();
  EXPECT_FALSE(r5.ok());
  EXPECT_FALSE((*tr)->SendProbe(s.Addr(), EncodeProbe("x")).ok());
}

TEST(ProbeWatcher, DispatchesByNonceInOrder) {
  auto tr = NewPeerTransport("127.0.0.1:0");
  ASSERT_TRUE(tr.ok());
  auto wp = NewProbeWatcher();
  ProbeWatcher& w = *wp;
  std::mutex mu;
  std::vector<std::string> got;
  auto rec = [&](std::string tag) {
    return [&, tag](const std::string& from) {
      std::lock_guard<std::mutex> l(mu);
      got.push_back(tag + "@" + from);
    };
  };
  auto stop1 = w.Watch("n", rec("one"));
  auto stop2 = w.Watch("n", rec("two"));
  // A callback that stops itself and registers another from inside.
  std::function<void()> stop3;
  std::function<void()> stop4;
  stop3 = w.Watch("self", [&](const std::string&) {
    stop3();
    stop4 = w.Watch("later", rec("four"));
  });
  Context ctx = Context::WithCancel(Context());
  std::thread runner([&] { w.Run(ctx, **tr); });
  UDPSock s;
  auto sync = [&](size_t n) {
    for (int i = 0; i < 200; i++) {
      {
        std::lock_guard<std::mutex> l(mu);
        if (got.size() >= n) return;
      }
      std::this_thread::sleep_for(5ms);
    }
  };
  s.SendTo((*tr)->LocalPort(), EncodeProbe("n"));
  sync(2);
  stop1();
  stop1();  // no further effect
  s.SendTo((*tr)->LocalPort(), EncodeProbe("nobody"));
  s.SendTo((*tr)->LocalPort(), B({0x00, 'x'}));
  s.SendTo((*tr)->LocalPort(), EncodeProbe("self"));
  s.SendTo((*tr)->LocalPort(), EncodeProbe("self"));  // stop3 ran: nothing
  s.SendTo((*tr)->LocalPort(), EncodeProbe("n"));
  sync(3);
  s.SendTo((*tr)->LocalPort(), EncodeProbe("later"));
  // A nonce longer than 123 bytes is cut and never matches.
  std::string long_nonce(124, 'L');
  auto stop5 = w.Watch(long_nonce, rec("long"));
  s.SendTo((*tr)->LocalPort(), EncodeProbe(long_nonce));
  s.SendTo((*tr)->LocalPort(), EncodeProbe("n"));
  sync(5);
  ctx.Cancel();
  runner.join();
  std::lock_guard<std::mutex> l(mu);
  const std::string from = s.Addr();
  EXPECT_EQ(got, (std::vector<std::string>{"one@" + from, "two@" + from, "two@" + from,
                                           "four@" + from, "two@" + from}));
  stop2();
  stop4();
  stop5();
}

TEST(ReflexiveSet, AddAndSnapshot) {
  auto q = std::make_shared<AddrQueue>(2);
  ReflexiveSet set({"10.0.0.1:1", "10.0.0.2:1"}, q);
  set.Add("10.0.0.1:1");  // a candidate: not observed
  EXPECT_TRUE(set.Snapshot().empty());
  for (int i = 0; i < 10; i++) set.Add("192.0.2." + std::to_string(i) + ":9");
  set.Add("192.0.2.0:9");  // once only
  auto snap = set.Snapshot();
  ASSERT_EQ(snap.size(), 8u);
  EXPECT_EQ(snap.front(), "192.0.2.0:9");
  EXPECT_EQ(snap.back(), "192.0.2.7:9");
  // The queue held two; the rest of the notifications were dropped.
  Context ctx = Context::WithTimeout(Context(), 50ms);
  EXPECT_EQ(q->Pop(ctx), "192.0.2.0:9");
  EXPECT_EQ(q->Pop(ctx), "192.0.2.1:9");
  EXPECT_EQ(q->Pop(ctx), std::nullopt);
  // A set without a queue works the same.
  ReflexiveSet bare({}, nullptr);
  bare.Add("a:1");
  EXPECT_EQ(bare.Snapshot(), std::vector<std::string>{"a:1"});
}

TEST(PunchProbes, BurstsAndLearntAddresses) {
  auto tr = NewPeerTransport("127.0.0.1:0");
  ASSERT_TRUE(tr.ok());
  ProbeWatcher w;
  Context wctx = Context::WithCancel(Context());
  std::thread runner([&] { w.Run(wctx, **tr); });
  UDPSock cand, peer_seen;
  {
    // The first burst goes out at once: with an interval of an hour, any
    // probe at all is that burst.
    Context ctx = Context::WithCancel(Context());
    std::thread puncher([&] { PunchProbes(ctx, **tr, &w, "nonce0", 1h, {cand.Addr()}); });
    auto first = cand.Recv(10s);
    ctx.Cancel();
    puncher.join();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, EncodeProbe("nonce0"));
    cand.Drain();
  }
  constexpr auto kInterval = 300ms;
  Context ctx = Context::WithCancel(Context());
  auto t0 = base::Clock::now();
  std::thread puncher([&] { PunchProbes(ctx, **tr, &w, "nonce1", kInterval, {cand.Addr()}); });
  auto first = cand.Recv(10s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, EncodeProbe("nonce1"));
  // An address the peer's probe came from gets probes from then on.
  peer_seen.SendTo((*tr)->LocalPort(), EncodeProbe("nonce1"));
  auto learnt = peer_seen.Recv(10s);
  ASSERT_TRUE(learnt.has_value());
  EXPECT_EQ(*learnt, EncodeProbe("nonce1"));
  // Bursts keep coming, one per interval: the k-th (from 0) never before
  // k intervals have passed, and never more than the intervals allow.
  int n = 1;
  for (; n < 4; n++) ASSERT_TRUE(cand.Recv(10s).has_value()) << "burst " << n;
  EXPECT_GE(base::Clock::now() - t0, 3 * kInterval);
  ctx.Cancel();
  puncher.join();
  // Bursts sent before the cancel may still sit in the socket.
  n += cand.Drain();
  EXPECT_LE(n, (base::Clock::now() - t0) / kInterval + 1);
  EXPECT_EQ(cand.CountFor(300ms), 0);  // stopped with the context
  wctx.Cancel();
  runner.join();
}

TEST(PunchProbes, CountsSentAndAnsweredPerAddress) {
  auto tr = NewPeerTransport("127.0.0.1:0");
  ASSERT_TRUE(tr.ok());
  const uint16_t port = (*tr)->LocalPort();
  ProbeWatcher w;
  Context wctx = Context::WithCancel(Context());
  std::thread runner([&] { w.Run(wctx, **tr); });
  UDPSock cand, peer_seen, other;
  auto stats = std::make_shared<PunchStats>();
  Context ctx = Context::WithCancel(Context());
  // A candidate that is not host:port is listed and never probed.
  std::thread puncher([&] {
    PunchProbes(ctx, **tr, &w, "n", 20ms, {cand.Addr(), "no-port"}, stats);
  });
  ASSERT_TRUE(cand.Recv(10s).has_value());
  // The peer's probes: one from the candidate, one from an address nobody
  // listed; a probe with another nonce counts nowhere. The watcher takes
  // them in this order, so the probe that reaches peer_seen comes after
  // every count.
  other.SendTo(port, EncodeProbe("not-n"));
  cand.SendTo(port, EncodeProbe("n"));
  peer_seen.SendTo(port, EncodeProbe("n"));
  ASSERT_TRUE(peer_seen.Recv(10s).has_value());
  ctx.Cancel();
  puncher.join();
  // Everything sent sits in the sockets by now (loopback loses nothing).
  const int64_t to_cand = 1 + cand.Drain();
  const int64_t to_seen = 1 + peer_seen.Drain();
  auto got = stats->Snapshot();
  ASSERT_EQ(got.size(), 3u);
  const std::vector<std::tuple<std::string, int64_t, int64_t>> want = {
      {cand.Addr(), to_cand, 1}, {"no-port", 0, 0}, {peer_seen.Addr(), to_seen, 1}};
  for (size_t i = 0; i < want.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::tie(got[i].Addr, got[i].Sent, got[i].Answered),
              std::tie(std::get<0>(want[i]), std::get<1>(want[i]), std::get<2>(want[i])));
  }
  EXPECT_EQ(other.Drain(), 0);
  // Without a watcher nothing is answered; sends are still counted.
  auto bare = std::make_shared<PunchStats>();
  Context ctx2 = Context::WithCancel(Context());
  std::thread puncher2([&] { PunchProbes(ctx2, **tr, nullptr, "m", 1h, {cand.Addr()}, bare); });
  ASSERT_TRUE(cand.Recv(10s).has_value());
  ctx2.Cancel();
  puncher2.join();
  got = bare->Snapshot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Sent, 1 + cand.Drain());
  EXPECT_EQ(got[0].Answered, 0);
  wctx.Cancel();
  runner.join();
}

TEST(PunchProbes, ResolvesEachCandidateOnceAndASlowLookupDelaysNoOther) {
  // The resolver: "fast.test" answers at once, "slow.test" only when the
  // test ends. Shared, as the slow lookup outlives the punch.
  struct Resolver {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, int> calls;
    bool released = false;
  };
  auto res = std::make_shared<Resolver>();
  NameLookup lookup = [res](const std::string& host) -> base::Result<std::vector<std::string>> {
    std::unique_lock<std::mutex> l(res->mu);
    res->calls[host]++;
    if (host == "fast.test") return std::vector<std::string>{"127.0.0.1"};
    res->cv.wait_for(l, 30s, [&] { return res->released; });
    return base::Errorf("lookup {}: no such host", host);
  };
  auto tr = NewPeerTransport("127.0.0.1:0", lookup);
  ASSERT_TRUE(tr.ok());
  UDPSock by_ip, by_name;
  std::string name_port = by_name.Addr().substr(by_name.Addr().rfind(':') + 1);
  Context ctx = Context::WithCancel(Context());
  std::thread puncher([&] {
    PunchProbes(ctx, **tr, nullptr, "n", 20ms,
                {"slow.test:1", by_ip.Addr(), "fast.test:" + name_port, "no port"});
  });
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(by_ip.Recv(10s).has_value()) << "burst " << i;
    ASSERT_TRUE(by_name.Recv(10s).has_value()) << "burst " << i;
  }
  ctx.Cancel();
  puncher.join();
  {
    std::lock_guard<std::mutex> l(res->mu);
    EXPECT_EQ(res->calls["fast.test"], 1);
    EXPECT_EQ(res->calls["slow.test"], 1);
    EXPECT_EQ(res->calls.size(), 2u);  // never an IP address, never "no port"
    res->released = true;
    res->cv.notify_all();
  }
}

class PeerInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveTestbed("quicpeer")) GTEST_SKIP() << "TESTBED_BIN/quicpeer not built";
  }
  static tlsutil::Config ConfigFor(const PeerProcess& peer) {
    auto cfg = tlsutil::ClientConfig(peer.ca(), "127.0.0.1");
    EXPECT_TRUE(cfg.ok());
    return cfg.ok() ? *cfg : tlsutil::Config{};
  }
};

std::span<const uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST_F(PeerInterop, QUICAndProbesShareTheSocket) {
  auto tr = NewPeerTransport("127.0.0.1:0");
  ASSERT_TRUE(tr.ok());
  const std::string ours = "127.0.0.1:" + std::to_string((*tr)->LocalPort());
  PeerProcess peer("quicpeer", {"-probe-echo", "-probe-to", ours, "-probe-nonce", "from-peer"});
  auto sess = (*tr)->Dial(Context::WithTimeout(Context(), 5s), peer.addr(), ConfigFor(peer));
  ASSERT_TRUE(sess.ok()) << sess.error().message();
  // QUIC and ReadProbe: every datagram ReadProbe sees is a probe, from the
  // peer's socket, while a stream echoes a megabyte.
  std::atomic<bool> done{false};
  std::atomic<int> probes{0}, echoed{0}, other{0};
  std::thread reader([&] {
    uint8_t buf[128];
    while (!done) {
      auto r = (*tr)->ReadProbe(Context::WithTimeout(Context(), 100ms), buf);
      if (!r.ok()) continue;
      auto nonce = DecodeProbe({buf, r->N});
      if (!nonce || r->From != peer.addr()) {
        other++;
      } else if (*nonce == "from-peer") {
        probes++;
      } else if (*nonce == "from-us") {
        echoed++;
      }
    }
  });
  auto st = (*sess)->OpenStream(Context());
  ASSERT_TRUE(st.ok());
  std::string msg(1 << 20, 'q');
  std::thread writer([&] { ASSERT_TRUE((*st)->WriteAll(Span("echo\n" + msg)).ok()); });
  size_t got = 0;
  uint8_t buf[65536];
  int sent = 0;
  while (got < msg.size()) {
    if (sent < 20) {
      ASSERT_TRUE((*tr)->SendProbe(peer.addr(), EncodeProbe("from-us")).ok());
      sent++;
    }
    auto n = (*st)->Read(buf);
    ASSERT_TRUE(n.ok()) << n.error().message();
    got += *n;
  }
  writer.join();
  for (int i = 0; i < 100 && (probes < 2 || echoed < 1); i++) std::this_thread::sleep_for(20ms);
  done = true;
  reader.join();
  EXPECT_EQ(got, msg.size());
  EXPECT_GE(probes.load(), 2);
  EXPECT_GE(echoed.load(), 1);
  EXPECT_EQ(other.load(), 0);
  EXPECT_NE(peer.WaitLine("PROBE from-us "), "");
  EXPECT_EQ(peer.CountLines("JUNK"), 0);
  // Closing the transport ends its sessions.
  ASSERT_TRUE((*tr)->Close().ok());
  EXPECT_FALSE((*st)->Read(buf).ok());
}

TEST_F(PeerInterop, PunchDialLearnsThePeerFromItsProbes) {
  auto tr = NewPeerTransport("");  // every address: dual-stack where there is IPv6
  ASSERT_TRUE(tr.ok());
  const std::string ours = "127.0.0.1:" + std::to_string((*tr)->LocalPort());
  // The peer punches towards us; the candidate we were given is wrong
  // (nothing answers there), so only the address learnt from the peer's
  // probes can connect.
  PeerProcess peer("quicpeer", {"-probe-to", ours, "-probe-nonce", "punch-7"});
  UDPSock wrong;
  ProbeWatcher w;
  Context wctx = Context::WithCancel(Context());
  std::thread runner([&] { w.Run(wctx, **tr); });
  auto cfg = ConfigFor(peer);
  std::mutex mu;
  std::vector<std::string> dialled;
  auto dial = [&](const Context& ctx, const std::string& addr) {
    {
      std::lock_guard<std::mutex> l(mu);
      dialled.push_back(addr);
    }
    return (*tr)->Dial(ctx, addr, cfg);
  };
  Context ctx = Context::WithTimeout(Context(), 10s);
  auto t0 = base::Clock::now();
  // Probes every 20 ms and the first dial after 300 ms: the learnt address
  // gets probes well before the session that ends the probing comes up
  // (with the two close together, a loaded machine could dial first).
  auto stats = std::make_shared<PunchStats>();
  auto s = PunchDial(ctx, **tr, &w, "punch-7", {wrong.Addr()}, 20ms, 300ms, 300ms, 3s, dial, stats);
  ctx.Cancel();
  ASSERT_NE(s, nullptr);
  EXPECT_GE(base::Clock::now() - t0, 300ms);  // the dial delay
  EXPECT_EQ(s->RemoteAddr().String, peer.addr());
  auto st = s->OpenStream(Context());
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE((*st)->WriteAll(Span("echo\npunched")).ok());
  uint8_t buf[16];
  auto n = (*st)->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "punched");
  // Our probes reached the wrong candidate and the peer's real address.
  EXPECT_TRUE(wrong.Recv(1s).has_value());
  EXPECT_NE(peer.WaitLine("PROBE punch-7 " + ours), "");
  {
    // The learnt address was raced although nobody listed it.
    std::lock_guard<std::mutex> l(mu);
    EXPECT_NE(std::find(dialled.begin(), dialled.end(), peer.addr()), dialled.end());
  }
  // Counted per address: the wrong candidate was probed and never
  // answered; the peer was answered and probed.
  auto counts = stats->Snapshot();
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[0].Addr, wrong.Addr());
  EXPECT_GT(counts[0].Sent, 0);
  EXPECT_EQ(counts[0].Answered, 0);
  EXPECT_EQ(counts[1].Addr, peer.addr());
  EXPECT_GT(counts[1].Sent, 0);
  EXPECT_GT(counts[1].Answered, 0);
  wctx.Cancel();
  runner.join();
}

TEST(PunchDial, EndsBeforeTheDialDelayAndWithoutWatcher) {
  auto tr = NewPeerTransport("127.0.0.1:0");
  ASSERT_TRUE(tr.ok());
  UDPSock cand;
  std::atomic<int> dials{0};
  auto dial = [&](const Context& ctx, const std::string&) -> base::Result<SessionPtr> {
    dials++;
    ctx.Wait();
    return *ctx.Err();
  };
  // The context ends during the dial delay: no dial at all.
  auto s = PunchDial(Context::WithTimeout(Context(), 100ms), **tr, nullptr, "n", {cand.Addr()},
                     50ms, 1s, 300ms, 3s, dial);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(dials.load(), 0);
  EXPECT_TRUE(cand.Recv(100ms).has_value());  // the probes went out meanwhile
  // Without a watcher only the candidates are raced.
  auto s2 = PunchDial(Context::WithTimeout(Context(), 300ms), **tr, nullptr, "n", {cand.Addr()},
                      50ms, 10ms, 300ms, 3s, dial);
  EXPECT_EQ(s2, nullptr);
  EXPECT_EQ(dials.load(), 1);
}

}  // namespace
}  // namespace mux
