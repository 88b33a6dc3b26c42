// TCP listeners and streams when the process runs out of descriptors.
#include "mux/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace mux {
namespace {

using namespace std::chrono_literals;

// Lowers the soft descriptor limit so that exactly `spare` descriptors are
// left free below it; the old limit comes back on destruction.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(int spare) {
    getrlimit(RLIMIT_NOFILE, &old_);
    int free = 0, fd = 0;
    for (; free < spare; fd++) {
      if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) free++;
    }
    rlimit lim = old_;
    lim.rlim_cur = static_cast<rlim_t>(fd);
    ok_ = setrlimit(RLIMIT_NOFILE, &lim) == 0;
  }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &old_); }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  bool ok_ = false;
};

// What the accept loop got for each connection, in order.
struct AcceptLog {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<base::Result<StreamPtr>> results;

  void Push(base::Result<StreamPtr> r) {
    std::lock_guard<std::mutex> l(mu);
    results.push_back(std::move(r));
    cv.notify_all();
  }
  base::Result<StreamPtr> Next() {
    std::unique_lock<std::mutex> l(mu);
    if (!cv.wait_for(l, 10s, [&] { return !results.empty(); })) {
      return base::Error("no accept result within 10s");
    }
    auto r = std::move(results.front());
    results.pop_front();
    return r;
  }
};

// A client socket made before descriptors run short, connected later.
int ConnectTo(int fd, const std::string& addr) {
  auto colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  return connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

// True when the client's connection was ended by the other side.
bool ClosedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 10000) != 1) return false;
  char b;
  ssize_t n = read(fd, &b, 1);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Runs an accept loop with `spare` descriptors left: depending on where
// they run out (accept itself, or the socket's wake-up after it), a
// different path refuses the connection.
void OutOfDescriptors(int spare) {
  auto ln = TCPListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln.ok()) << ln.error().message();
  const std::string addr = (*ln)->LocalAddr().String;
  constexpr int kClients = 12;
  int clients[kClients];
  for (int& c : clients) {
    c = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(c, 0);
  }
  AcceptLog log;
  std::thread loop;
  struct Cleanup {
    TCPListener& ln;
    std::thread& loop;
    int* clients;
    ~Cleanup() {
      ln.Close();
      if (loop.joinable()) loop.join();
      for (int i = 0; i < kClients; i++) {
        if (clients[i] >= 0) close(clients[i]);
      }
    }
  } cleanup{**ln, loop, clients};
  loop = std::thread([&] {
    // An accept loop as a port forward runs it: failures other than the
    // listener's end are reported and the loop goes on.
    for (;;) {
      auto r = (*ln)->Accept(base::Context());
      if (!r.ok() && r.error().Is(base::ErrorKind::kClosed)) return;
      log.Push(std::move(r));
    }
  });

  std::vector<StreamPtr> served;
  std::vector<int> served_clients;
  int next = 0;
  base::Error refusal;
  // Outcomes kept here are destroyed once the limit is lifted again: the
  // sanitizers' own checks need descriptors too.
  base::Result<StreamPtr> again = base::Error("none"), later = base::Error("none");
  {
    DescriptorLimit limit(spare);
    ASSERT_TRUE(limit.ok());
    // Connect until the listener has no descriptors left for one more.
    bool refused = false;
    while (!refused && next < kClients) {
      int c = clients[next++];
      ASSERT_EQ(ConnectTo(c, addr), 0) << strerror(errno);
      auto r = log.Next();
      if (r.ok()) {
        served.push_back(std::move(*r));
        served_clients.push_back(c);
        continue;
      }
      refused = true;
      refusal = r.error();
      EXPECT_TRUE(ClosedByPeer(c)) << "the refused client is left waiting";
    }
    ASSERT_TRUE(refused) << "descriptors never ran out";
    ASSERT_FALSE(served.empty());
    EXPECT_TRUE(refusal.sys_errno() == EMFILE || refusal.sys_errno() == ENFILE)
        << refusal.message();
    EXPECT_NE(refusal.message().find("accept"), std::string::npos) << refusal.message();

    // A second refusal: the loop neither spins nor stops.
    int c = clients[next++];
    ASSERT_EQ(ConnectTo(c, addr), 0);
    again = log.Next();
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(ClosedByPeer(c));

    // The connections it has still carry data both ways.
    for (size_t i = 0; i < served.size(); i++) {
      ASSERT_EQ(write(served_clients[i], "ping", 4), 4);
      uint8_t buf[4];
      ASSERT_TRUE(served[i]->ReadFull(buf).ok());
      EXPECT_EQ(std::string(buf, buf + 4), "ping");
      ASSERT_TRUE(served[i]->WriteAll(std::span<const uint8_t>(buf, 4)).ok());
      char back[4];
      ASSERT_EQ(read(served_clients[i], back, 4), 4);
    }

    // Once descriptors are free again (three clients that never connected
    // go away), the next connection is served.
    for (int i = kClients - 3; i < kClients; i++) {
      close(clients[i]);
      clients[i] = -1;
    }
    c = clients[next++];
    ASSERT_EQ(ConnectTo(c, addr), 0);
    later = log.Next();
    ASSERT_TRUE(later.ok()) << later.error().message();
  }
}

TEST(TCPListener, OutOfDescriptorsRefusesNewConnectionsAndKeepsServing) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' runtime opens pipes of its own to check pointers (the
  // undefined-behaviour checks' type lookups among them); with none left
  // it reports bad pointers that are fine.
  GTEST_SKIP() << "needs descriptors the sanitizer runtime takes for itself";
#endif
  for (int spare : {4, 5, 6}) {
    SCOPED_TRACE(testing::Message() << spare << " descriptors to spare");
    OutOfDescriptors(spare);
  }
}

}  // namespace
}  // namespace mux

namespace mux {
namespace {

TEST(TCPStream, AWriteCutShortByItsDeadlineReportsWhatWasSent) {
  auto ln = TCPListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  auto a = DialTCP(base::Context(), (*ln)->LocalAddr().String);
  ASSERT_TRUE(a.ok());
  auto b = (*ln)->Accept(base::Context());  // never reads
  ASSERT_TRUE(b.ok());
  // Far more than the kernel's buffers on both sides hold.
  std::vector<uint8_t> data(64 << 20, 'x');
  ASSERT_TRUE((*a)->SetWriteDeadline(base::Clock::now() + 200ms).ok());
  auto n = (*a)->Write(data);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_GT(*n, 0u);
  EXPECT_LT(*n, data.size());
  auto again = (*a)->Write(data);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(base::ErrorKind::kTimeout));
}

}  // namespace
}  // namespace mux
