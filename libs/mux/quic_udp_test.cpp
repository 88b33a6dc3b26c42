// UDPBatch on loopback: runs of packets sent at once arrive as the packets
// they were, whether the kernel segments and coalesces them or the batch
// falls back to one packet per call.
#include "quic_udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "mux/testing/quic.h"

namespace mux::quic {
namespace {

struct Sock {
  int fd = -1;
  sockaddr_in addr{};
  Sock() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  ~Sock() { close(fd); }
};

TEST(UDPBatch, RunsArriveAsTheirPackets) {
  struct Case {
    const char* name;
    bool refuse_options, refuse_segments, refuse_many;
  };
  const Case cases[] = {
      {"what the system offers", false, false, false},
      {"options refused", true, false, false},
      {"segmented sends refused, no recvmmsg", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sock tx, rx;
    auto ops = std::make_shared<RefusingSocketOps>();
    ops->refuse_options = c.refuse_options;
    ops->refuse_segments = c.refuse_segments;
    ops->refuse_many = c.refuse_many;
    UDPBatch out(tx.fd, ops), in(rx.fd, ops);
    if (c.refuse_options) {
      EXPECT_FALSE(out.segmenting());
      EXPECT_FALSE(in.coalescing());
    }
    // Two runs: 20 packets of 1000 bytes and a last of 300; then 3 of 1200.
    std::vector<std::string> want;
    std::vector<uint8_t> run;
    for (int i = 0; i < 21; i++) {
      std::string p(i < 20 ? 1000 : 300, static_cast<char>('a' + i));
      p[0] = static_cast<char>(0x40 | i);
      want.push_back(p);
      run.insert(run.end(), p.begin(), p.end());
    }
    auto* to = reinterpret_cast<const sockaddr*>(&rx.addr);
    EXPECT_EQ(out.Send(to, sizeof rx.addr, run, 1000), run.size());
    run.clear();
    for (int i = 0; i < 3; i++) {
      std::string p(1200, static_cast<char>('A' + i));
      want.push_back(p);
      run.insert(run.end(), p.begin(), p.end());
    }
    EXPECT_EQ(out.Send(to, sizeof rx.addr, run, 1200), run.size());

    std::vector<std::string> got;
    std::vector<Received> batch;
    while (got.size() < want.size()) {
      pollfd p{rx.fd, POLLIN, 0};
      if (poll(&p, 1, 5000) != 1) break;  // a lost datagram: the check below reports it
      while (in.Receive(batch)) {
        for (auto& r : batch) {
          got.emplace_back(reinterpret_cast<const char*>(r.data.data()), r.data.size());
          EXPECT_EQ(r.fromlen, sizeof(sockaddr_in));
          EXPECT_EQ(reinterpret_cast<const sockaddr_in&>(r.from).sin_port, tx.addr.sin_port);
        }
      }
      EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
    }
    EXPECT_EQ(got, want);

    if (c.refuse_options) {
      EXPECT_EQ(ops->segmented + ops->segmented_refused, 0);
    }
    if (c.refuse_segments) {
      // Refused once, and not tried again: the batch remembers.
      EXPECT_LE(ops->segmented_refused, 1);
      EXPECT_EQ(ops->segmented, 0);
      EXPECT_FALSE(out.segmenting());
    }
    if (c.refuse_segments || c.refuse_options) {
      EXPECT_EQ(ops->singles, 24);
    }
    if (c.refuse_many) {
      // Tried once where the system has the call, then no more.
      EXPECT_LE(ops->many, 1);
      EXPECT_FALSE(in.receiving_many());
    }
    if (!c.refuse_options && !c.refuse_segments && out.segmenting()) {
      // A kernel that took the option segments: two runs, two calls.
      EXPECT_EQ(ops->segmented, 2);
      EXPECT_EQ(ops->singles, 0);
    }
  }
}

TEST(UDPBatch, FilledSaysWhetherMoreMayWait) {
  // Datagrams sent one by one, without coalescing (one buffer each): a
  // recvmmsg batch is filled exactly when it took as many as its 16
  // buffers, however the datagrams were spread over the calls; one
  // datagram per call is always filled.
  struct Case {
    const char* name;
    bool refuse_many;
    int sent;
  };
  const Case cases[] = {
      {"recvmmsg, fewer than its buffers", false, 3},
      {"recvmmsg, more than its buffers", false, 40},
      {"one per call", true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sock tx, rx;
    auto ops = std::make_shared<RefusingSocketOps>();
    ops->refuse_options = true;  // no coalescing
    ops->refuse_many = c.refuse_many;
    UDPBatch in(rx.fd, ops);
    for (int i = 0; i < c.sent; i++) {
      uint8_t b[100] = {static_cast<uint8_t>(i)};
      ASSERT_EQ(sendto(tx.fd, b, sizeof b, 0, reinterpret_cast<const sockaddr*>(&rx.addr),
                       sizeof rx.addr),
                static_cast<ssize_t>(sizeof b));
    }
    std::vector<Received> batch;
    size_t got = 0;
    while (got < static_cast<size_t>(c.sent)) {
      pollfd p{rx.fd, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 5000), 1);
      ASSERT_TRUE(in.Receive(batch));
      EXPECT_EQ(in.filled(), c.refuse_many || batch.size() == 16) << batch.size();
      got += batch.size();
    }
    EXPECT_EQ(got, static_cast<size_t>(c.sent));
    EXPECT_FALSE(in.Receive(batch));  // all taken
  }
}

}  // namespace
}  // namespace mux::quic
