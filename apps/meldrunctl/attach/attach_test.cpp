// attach without a network: the host candidates, the workstation picker,
// standard input and output as one stream, and the schedule of the direct
// window (punch requests, then the relay).
#include "attach/attach.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal.h"
#include "mux/peer.h"
#include "testsupport/process.h"

namespace attach {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

TEST(HostCandidates, KeepsRoutableAddressesOnly) {
  const Bytes v4_loop = {127, 0, 0, 1};
  const Bytes v4_link = {169, 254, 3, 4};
  const Bytes v4_priv = {192, 168, 1, 10};
  const Bytes v4_pub = {203, 0, 113, 7};
  const Bytes v6_loop = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const Bytes v6_link = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const Bytes v6_doc = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const Bytes v6_mapped_loop = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  struct Case {
    const char* name;
    std::vector<InterfaceAddr> addrs;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {.name = "loopback, link-local and private",
       .addrs = {v4_loop, v6_link, v4_priv},
       .want = {"192.168.1.10:4242"}},
      {.name = "IPv6 in brackets, non-IP skipped",
       .addrs = {std::nullopt, v6_loop, v6_doc, v4_link, v6_mapped_loop, v4_pub},
       .want = {"[2001:db8::1]:4242", "203.0.113.7:4242"}},
      {.name = "none usable", .addrs = {v4_loop, v6_loop, std::nullopt}, .want = {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hostCandidates(4242, c.addrs), c.want) << c.name;
  }

  // At most eight, the first eight usable in the system's order.
  std::vector<InterfaceAddr> many = {v4_loop};
  std::vector<std::string> want;
  for (uint8_t i = 1; i <= 10; i++) {
    many.push_back(Bytes{10, 0, 0, i});
    if (i <= 8) want.push_back(fmt::format("10.0.0.{}:1", i));
  }
  EXPECT_EQ(hostCandidates(1, many), want);
}

TEST(HostCandidates, NoneWithoutTransport) {
  EXPECT_TRUE(clientCandidates(nullptr).empty());
}

// A pipe whose write end the test fills and closes.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  void Feed(const std::string& s, bool close_after) {
    EXPECT_EQ(::write(w, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    if (close_after) {
      ::close(w);
      w = -1;
    }
  }
};

proto::WorkstationRef Ws(std::string target, bool online, std::string state) {
  proto::WorkstationRef w;
  w.Target = std::move(target);
  w.Online = online;
  w.State = std::move(state);
  return w;
}

TEST(PickWorkstation, ListAndChoices) {
  const std::vector<proto::WorkstationRef> ws = {
      Ws("alice/a/shell", true, "active"), Ws("alice/b/shell", false, "active"),
      Ws("alice/c/shell", false, ""), Ws("alice/d/shell", false, "revoked")};
  const std::string list =
      "Available workstations:\n"
      "  1) alice/a/shell  (online)\n"
      "  2) alice/b/shell  (offline)\n"
      "  3) alice/c/shell  (offline)\n"
      "  4) alice/d/shell  (revoked)\n"
      "select [1]: ";
  struct Case {
    const char* typed;
    bool close;
    std::string want;  // the target, or "error: " and the message
  };
  const Case cases[] = {
      {"\n", false, "alice/a/shell"},
      {"  1\t\n", false, "alice/a/shell"},
      {"2\n", false, "error: alice/b/shell is offline"},
      {"4\n", false, "error: alice/d/shell is offline"},
      {"0\n", false, "error: invalid selection \"0\""},
      {"5\n", false, "error: invalid selection \"5\""},
      {"-1\n", false, "error: invalid selection \"-1\""},
      {"one\n", false, "error: invalid selection \"one\""},
      {"1x\n", false, "error: invalid selection \"1x\""},
      // Text before the end of the input counts; nothing at all is the
      // read error.
      {"1", true, "alice/a/shell"},
      {"3", true, "error: alice/c/shell is offline"},
      {"", true, "error: EOF"},
  };
  for (const Case& c : cases) {
    Pipe in;
    in.Feed(c.typed, c.close);
    std::ostringstream err;
    auto got = pickWorkstation(base::Context(), ws, in.r, err);
    EXPECT_EQ(got.ok() ? *got : "error: " + got.error().message(), c.want) << c.typed;
    EXPECT_EQ(err.str(), list) << c.typed;
  }

  std::ostringstream err;
  auto none = pickWorkstation(base::Context(), {}, 0, err);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no workstations available for this client");
  EXPECT_EQ(err.str(), "");
}

TEST(PickWorkstation, InterruptedWhileWaiting) {
  Pipe in;
  base::Context ctx = base::Context::WithCancel(base::Context());
  std::ostringstream err;
  std::thread cancel([&] { ctx.Cancel(); });
  auto got = pickWorkstation(ctx, {Ws("alice/a/shell", true, "")}, in.r, err);
  cancel.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(base::ErrorKind::kCanceled));
}

std::span<const uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Stdio, PipesAndSockets) {
  // Standard input as a pipe, standard output as one end of a socket pair
  // (as cindral runs attach).
  Pipe in;
  int sp[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  // The stream points in_fd at /dev/null when closed: give it a copy.
  int in_fd = ::dup(in.r);
  auto s = stdio(in_fd, sp[0]);

  in.Feed("abc", false);
  uint8_t buf[16];
  auto n = s->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "abc");

  ASSERT_TRUE(s->Write(Span("out")).ok());
  char got[8] = {};
  EXPECT_EQ(::read(sp[1], got, sizeof got), 3);
  EXPECT_EQ(std::string(got, 3), "out");

  // The reader went away: a write error, not the end of the process.
  ::close(sp[1]);
  EXPECT_FALSE(s->Write(Span("lost")).ok());

  // A read waiting for input is woken by Close, which releases the pipe:
  // the writer sees no reader once the test's own read end is gone too.
  std::atomic<bool> returned{false};
  std::thread reader([&] {
    auto r = s->Read(buf);
    EXPECT_FALSE(r.ok());
    returned = true;
  });
  ASSERT_TRUE(s->Close().ok());
  reader.join();
  EXPECT_TRUE(returned);
  ::close(in.r);
  in.r = -1;
  auto old = std::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(::write(in.w, "x", 1), -1);
  std::signal(SIGPIPE, old);
  EXPECT_FALSE(s->Read(buf).ok());
  ::close(in_fd);
  ::close(sp[0]);
}

TEST(Stdio, PipeOutputAndEnd) {
  Pipe in, out;
  int in_fd = ::dup(in.r);
  auto s = stdio(in_fd, out.w);
  in.Feed("", true);
  uint8_t buf[4];
  auto n = s->Read(buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().Is(base::ErrorKind::kEndOfFile));

  // A write larger than the pipe holds goes out whole while the other end
  // reads.
  std::string big(1 << 20, 'z');
  std::string read_back;
  std::thread drain([&] {
    char chunk[65536];
    while (read_back.size() < big.size()) {
      ssize_t r = ::read(out.r, chunk, sizeof chunk);
      if (r <= 0) break;
      read_back.append(chunk, static_cast<size_t>(r));
    }
  });
  auto w = s->Write(Span(big));
  drain.join();
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, big.size());
  EXPECT_EQ(read_back, big);

  // A write deadline that has passed fails the write even with room in
  // the pipe (nothing is taken); a cleared one lets it through again.
  ASSERT_TRUE(s->SetWriteDeadline(base::Clock::now() - std::chrono::seconds(1)).ok());
  auto late = s->Write(Span("late"));
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().Is(base::ErrorKind::kTimeout));
  ASSERT_TRUE(s->SetWriteDeadline(base::TimePoint{}).ok());
  ASSERT_TRUE(s->Write(Span("ok")).ok());
  char two[2];
  EXPECT_EQ(::read(out.r, two, sizeof two), 2);

  // No reader: EPIPE, and the process goes on.
  ::close(out.r);
  out.r = -1;
  EXPECT_FALSE(s->Write(Span("x")).ok());
  (void)s->Close();
  ::close(in_fd);
}

TEST(Stdio, CloseEndsAWriteToAStalledReader) {
  // Output to a pipe (and a FIFO) that nobody reads: the write waits for
  // room, and Close ends it whatever is still unwritten. The descriptor we
  // were given stays blocking.
  testsupport::TempDir dir("attach-stdio");
  const std::string fifo = (dir.path() / "out").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Out {
    const char* name;
    int r, w;
  };
  Pipe p;
  int fr = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  int fw = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fr, 0);
  ASSERT_GE(fw, 0);
  for (const Out& o : {Out{"pipe", p.r, p.w}, Out{"fifo", fr, fw}}) {
    SCOPED_TRACE(o.name);
    Pipe in;
    auto s = stdio(::dup(in.r), o.w);
    std::string big(4 << 20, 'z');
    std::atomic<bool> returned{false};
    base::Result<size_t> w = size_t{0};
    std::thread writer([&] {
      w = s->Write(Span(big));
      returned = true;
    });
    // The pipe fills up (64 KiB on Linux) and stays full.
    for (;;) {
      int queued = 0;
      ASSERT_EQ(::ioctl(o.r, FIONREAD, &queued), 0);
      if (queued >= 65536) break;
      std::this_thread::yield();
    }
    EXPECT_FALSE(returned);
    ASSERT_TRUE(s->Close().ok());
    writer.join();
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(::fcntl(o.w, F_GETFL) & O_NONBLOCK, 0);
  }
  ::close(fr);
  ::close(fw);
}

// A stream that swallows writes, for the relay session below.
class sinkStream : public mux::Stream {
 public:
  base::Status Close() override { return base::Ok(); }
  mux::Addr LocalAddr() const override { return {}; }
  mux::Addr RemoteAddr() const override { return {}; }
  base::Result<size_t> Read(std::span<uint8_t>) override { return base::EndOfFile(); }
  base::Result<size_t> Write(std::span<const uint8_t> d) override { return d.size(); }
  base::Status SetReadDeadline(base::TimePoint) override { return base::Ok(); }
  base::Status SetWriteDeadline(base::TimePoint) override { return base::Ok(); }
};

// A session that notes when a stream was opened on it.
class relaySession : public mux::Session {
 public:
  base::Result<mux::StreamPtr> AcceptStream(const base::Context&) override {
    return base::Error("no");
  }
  base::Status Close() override { return base::Ok(); }
  base::Result<mux::StreamPtr> OpenStream(const base::Context&) override {
    std::lock_guard<std::mutex> l(mu);
    opened.push_back(base::Clock::now());
    return mux::StreamPtr(std::make_unique<sinkStream>());
  }
  std::vector<mux::Bytes> PeerCertificates() const override { return {}; }
  mux::Addr RemoteAddr() const override { return {}; }

  std::mutex mu;
  std::vector<base::TimePoint> opened;
};

struct Sent {
  std::string type;
  std::string payload;
  base::TimePoint at;
};

TEST(OpenBestStream, PunchRequestsThenRelay) {
  // The real schedule scaled down ten times: requests at 0, 120 and 240 ms,
  // the relay after 350 ms.
  AttachTimings t;
  t.DirectWait = 350ms;
  t.PunchReqResend = 120ms;
  t.PollPeriod = 10ms;
  auto tr = mux::NewPeerTransport("127.0.0.1:0");
  ASSERT_TRUE(tr.ok()) << tr.error().message();
  directPeer dp(**tr, tlsutil::CertPool{}, tlsutil::Certificate{});
  relaySession relay;
  std::mutex mu;
  std::vector<Sent> sent;
  SendFunc send = [&](std::string_view type, const base::json::RawMessage* p) {
    std::lock_guard<std::mutex> l(mu);
    sent.push_back({std::string(type), p ? p->text : "", base::Clock::now()});
    return base::Status(base::Ok());
  };
  const base::TimePoint start = base::Clock::now();
  auto st = openBestStream(base::Context(), relay, &dp, send, "alice/ws1/echo", "alice/ws1", t);
  ASSERT_NE(st, nullptr);
  ASSERT_EQ(relay.opened.size(), 1u);
  EXPECT_GE(relay.opened[0] - start, 350ms);
  ASSERT_EQ(sent.size(), 3u);
  for (size_t i = 0; i < sent.size(); i++) {
    EXPECT_EQ(sent[i].type, "punch_req");
    EXPECT_EQ(sent[i].payload, R"({"peer":"alice/ws1"})");
    if (i > 0) {
      EXPECT_GE(sent[i].at - sent[i - 1].at, 120ms);
    }
  }

  // Without direct-peer state: no request, the relay at once.
  sent.clear();
  auto st2 =
      openBestStream(base::Context(), relay, nullptr, send, "alice/ws1/echo", "alice/ws1", t);
  ASSERT_NE(st2, nullptr);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(relay.opened.size(), 2u);

  // Ended during the window: no stream, and no relay stream opened.
  base::Context ctx = base::Context::WithCancel(base::Context());
  std::thread cancel([&] {
    for (;;) {
      {
        std::lock_guard<std::mutex> l(mu);
        if (!sent.empty()) break;
      }
      std::this_thread::yield();
    }
    ctx.Cancel();
  });
  auto st3 = openBestStream(ctx, relay, &dp, send, "alice/ws1/echo", "alice/ws1", t);
  cancel.join();
  EXPECT_EQ(st3, nullptr);
  EXPECT_EQ(relay.opened.size(), 2u);
}

TEST(AttachTarget, InvalidTargetIsRefusedFirst) {
  Pipe in;
  auto local = stdio(::dup(in.r), ::dup(in.w));
  base::Status st = Attach(base::Context(), Config{}, "alice/ws1", *local);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("invalid target \"alice/ws1\": ", 0), 0u)
      << st.error().message();
}

}  // namespace
}  // namespace attach
