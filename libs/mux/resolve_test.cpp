// Name lookups: IP addresses never reach the resolver, names are looked up
// under the caller's context.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "mux/tcp.h"
#include "socket.h"

namespace mux {
namespace {

using namespace std::chrono_literals;
using base::Context;

// A resolver under the test's control. Names in `answers` resolve at once;
// any other name blocks until Release (or 30 s). Shared, since a lookup
// left behind may outlive the test's stack frame.
struct FakeResolver : std::enable_shared_from_this<FakeResolver> {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::vector<std::string>> answers;
  std::map<std::string, int> calls;
  bool released = false;
  int finished = 0;  // blocked lookups that have returned

  NameLookup Lookup() {
    auto self = shared_from_this();
    return [self](const std::string& host) -> base::Result<std::vector<std::string>> {
      std::unique_lock<std::mutex> l(self->mu);
      self->calls[host]++;
      self->cv.notify_all();
      auto it = self->answers.find(host);
      if (it != self->answers.end()) return it->second;
      self->cv.wait_for(l, 30s, [&] { return self->released; });
      self->finished++;
      self->cv.notify_all();
      return base::Errorf("lookup {}: no such host", host);
    };
  }
  int Calls(const std::string& host) {
    std::lock_guard<std::mutex> l(mu);
    return calls[host];
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu);
    released = true;
    cv.notify_all();
  }
};

TEST(Resolve, IPAddressesNeverReachTheResolver) {
  auto r = std::make_shared<FakeResolver>();
  struct Case {
    const char* name;
    std::string host, port;
    bool passive;
    int family;
  } cases[] = {
      {.name = "IPv4", .host = "127.0.0.1", .port = "80", .passive = false, .family = AF_INET},
      {.name = "IPv6", .host = "::1", .port = "443", .passive = false, .family = AF_INET6},
      {.name = "mapped",
       .host = "::ffff:10.0.0.1",
       .port = "1",
       .passive = false,
       .family = AF_INET6},
      {.name = "empty, passive", .host = "", .port = "0", .passive = true, .family = 0},
      {.name = "empty", .host = "", .port = "9", .passive = false, .family = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = internal::Resolve(Context(), c.host, c.port, SOCK_STREAM, c.passive, r->Lookup());
    ASSERT_TRUE(a.ok()) << a.error().message();
    ASSERT_FALSE(a->empty());
    if (c.family != 0) {
      EXPECT_EQ(a->front().ss.ss_family, c.family);
    }
  }
  // Even under an ended context: nothing waits.
  Context ended = Context::WithCancel(Context());
  ended.Cancel();
  EXPECT_TRUE(internal::Resolve(ended, "192.0.2.1", "1", SOCK_DGRAM, false, r->Lookup()).ok());
  std::lock_guard<std::mutex> l(r->mu);
  EXPECT_TRUE(r->calls.empty());
}

TEST(Resolve, NamesAreLookedUpAndTheirAnswersUsed) {
  auto r = std::make_shared<FakeResolver>();
  r->answers["peer.test"] = {"not an address", "127.0.0.1"};
  auto ln = TCPListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  std::string port = (*ln)->LocalAddr().String.substr((*ln)->LocalAddr().String.rfind(':') + 1);
  auto s = internal::DialTCPSocket(Context(), "peer.test:" + port, base::Clock::now() + 10s,
                                   r->Lookup());
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ((*s)->RemoteAddr().String, "127.0.0.1:" + port);
  EXPECT_EQ(r->Calls("peer.test"), 1);
  // A name the resolver does not know: its error, as it is.
  r->answers["gone.test"] = {};
  auto none = internal::Resolve(Context(), "gone.test", "1", SOCK_STREAM, false, r->Lookup());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "lookup gone.test: no such host");
}

TEST(Resolve, ASlowLookupIsAbandonedWhenTheContextEnds) {
  auto r = std::make_shared<FakeResolver>();
  struct Case {
    const char* name;
    bool cancel;  // else the dial's deadline passes
    base::ErrorKind want;
  } cases[] = {
      {.name = "deadline", .cancel = false, .want = base::ErrorKind::kDeadlineExceeded},
      {.name = "interrupt", .cancel = true, .want = base::ErrorKind::kCanceled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx = Context::WithCancel(Context());
    auto deadline = base::Clock::now() + (c.cancel ? 1h : 100ms);
    std::thread interrupter;
    if (c.cancel) {
      interrupter = std::thread([&] {
        // Once the lookup is under way, as Ctrl-C would come.
        std::unique_lock<std::mutex> l(r->mu);
        r->cv.wait(l, [&] { return r->calls["slow.test"] > 0; });
        l.unlock();
        ctx.Cancel();
      });
    }
    auto s = internal::DialTCPSocket(ctx, "slow.test:80", deadline, r->Lookup());
    if (interrupter.joinable()) interrupter.join();
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().Is(c.want)) << s.error().message();
    EXPECT_NE(s.error().message().find("lookup slow.test"), std::string::npos)
        << s.error().message();
    std::lock_guard<std::mutex> l(r->mu);
    EXPECT_FALSE(r->released);  // the call came back while the lookup still blocked
    r->calls.clear();
  }
  // The lookups left behind end on their own.
  r->Release();
  std::unique_lock<std::mutex> l(r->mu);
  EXPECT_TRUE(r->cv.wait_for(l, 10s, [&] { return r->finished == 2; }));
}

}  // namespace
}  // namespace mux
