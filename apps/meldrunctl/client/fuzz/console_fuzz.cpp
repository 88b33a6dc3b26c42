// Fuzz entry: whole Console answers, as bytes on the wire, to the client's
// own requests: libcurl reads them from a server on 127.0.0.1, then the
// client's checks run as they do for a real Console: the status (an error
// status's line and body turned into a message), the body limits, a body
// cut short, the shape limits (objects, strings), the decoding into the
// request's records and the answer's own checks. The first byte picks the
// request; the rest is the answer, written as it is, after which the
// server ends its side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/termtext.h"
#include "client/client.h"

namespace {

// Answers each connection with the current answer's bytes, then ends its
// side and waits for the client to close (so the client's end, on
// loopback, is the one that lingers).
class Server {
 public:
  Server() {
    ::signal(SIGPIPE, SIG_IGN);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
      std::abort();
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    std::thread([this] { Loop(); }).detach();
  }
  const std::string& url() const { return url_; }
  void SetAnswer(std::string a) {
    std::lock_guard<std::mutex> l(mu_);
    answer_ = std::move(a);
  }

 private:
  void Loop() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      Serve(c);
      ::close(c);
    }
  }
  static bool Readable(int c) {
    pollfd p{c, POLLIN, 0};
    return ::poll(&p, 1, 5000) > 0;
  }
  void Serve(int c) {
    std::string in;
    char buf[4096];
    size_t head;
    while ((head = in.find("\r\n\r\n")) == std::string::npos) {
      if (!Readable(c)) return;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    // The request body, by its Content-Length.
    size_t want = 0;
    size_t cl = in.find("Content-Length: ");
    if (cl != std::string::npos && cl < head) want = std::strtoul(in.c_str() + cl + 16, nullptr, 10);
    while (in.size() - head - 4 < want) {
      if (!Readable(c)) return;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    std::string a;
    {
      std::lock_guard<std::mutex> l(mu_);
      a = answer_;
    }
    for (size_t off = 0; off < a.size();) {
      ssize_t n = ::write(c, a.data() + off, a.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::shutdown(c, SHUT_WR);
    while (Readable(c) && ::read(c, buf, sizeof buf) > 0) {
    }
  }

  int fd_ = -1;
  std::string url_;
  std::mutex mu_;
  std::string answer_;
};

// What the client reports goes to a terminal: whatever the Console sent,
// its message must be one that cannot steer it (as TerminalSafe leaves it).
void CheckMessage(const std::string& m) {
  if (base::TerminalSafe(m) != m) std::abort();
}
void Check(const base::Status& s) {
  if (!s.ok()) CheckMessage(s.error().message());
}
template <typename T>
void Check(const base::Result<T>& r) {
  if (!r.ok()) CheckMessage(r.error().message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static Server server;
  server.SetAnswer(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  client::Client c(server.url(), "tok", std::chrono::milliseconds(5000));
  switch (data[0] % 17) {
    case 0: Check(c.Topology()); break;
    case 1: Check(c.Users()); break;
    case 2: Check(c.Exports()); break;
    case 3: Check(c.Grants()); break;
    case 4: Check(c.Exposures()); break;
    case 5: Check(c.Takedowns()); break;
    case 6: Check(c.Reports()); break;
    case 7: Check(c.Audits(10)); break;
    case 8: Check(c.Usage()); break;
    case 9: Check(c.Updates()); break;
    case 10: Check(c.Info()); break;
    case 11: Check(c.NewToken("ann", "box", "", 3600)); break;
    case 12: Check(c.AddExposure(0, "box:22", "tcp")); break;
    case 13: Check(c.CA()); break;
    case 14: Check(c.Health()); break;
    case 15: Check(c.CreateUser("ann", "ann@example.org")); break;
    case 16: Check(c.Do("GET", "/api/v0/topology", std::nullopt, nullptr)); break;
  }
  return 0;
}
