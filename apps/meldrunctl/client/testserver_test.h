// A tiny HTTP/1.1 server on 127.0.0.1 for the client's tests: it records
// each request and answers with raw bytes the test chooses, so status lines
// without reason phrase, endless bodies and slow answers can be produced.
// One connection at a time; every answer closes its connection.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace client::testing {

struct Request {
  std::string method;
  std::string target;                                        // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  // The value of a header, or "" when absent; has() tells absent from empty.
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return "";
  }
  bool has(const std::string& name) const {
    for (const auto& h : headers) {
      if (h.first == name) return true;
    }
    return false;
  }
};

struct Response {
  std::string raw;                     // written as it is
  std::chrono::milliseconds delay{0};  // before anything is written
  bool endless = false;                // after raw, keep writing body bytes until the peer goes
};

// Builds "HTTP/1.1 <status>" with Content-Length, Connection: close and body.
inline Response Answer(const std::string& status, const std::string& body,
                       const std::string& extra_headers = "") {
  return Response{"HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body};
}

class TestServer {
 public:
  using Handler = std::function<Response(const Request&)>;

  explicit TestServer(Handler h) : handler_(std::move(h)) {
    ::signal(SIGPIPE, SIG_IGN);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (::pipe(wake_) != 0) std::abort();
    thread_ = std::thread([this] { Loop(); });
  }
  ~TestServer() {
    stop_ = true;
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
    thread_.join();
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  std::vector<Request> requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

 private:
  // Waits until fd is ready for events or the server stops; false on stop.
  bool Wait(int fd, short events, int timeout_ms = -1) {
    pollfd p[2] = {{fd, events, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(p, 2, timeout_ms);
    if (stop_ || (p[1].revents & POLLIN)) return false;
    return n > 0;
  }

  void Loop() {
    while (!stop_) {
      if (!Wait(fd_, POLLIN)) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      Serve(c);
      ::close(c);
    }
  }

  void Serve(int c) {
    std::string in;
    char buf[4096];
    size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!Wait(c, POLLIN, 5000)) return;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    Request req;
    std::string head = in.substr(0, head_end);
    size_t eol = head.find("\r\n");
    std::string line = head.substr(0, eol);
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t content_length = 0;
    size_t pos = eol == std::string::npos ? head.size() : eol + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string h = head.substr(pos, e - pos);
      size_t colon = h.find(':');
      std::string name = h.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = colon == std::string::npos ? "" : h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "content-length") content_length = std::stoul(value);
      req.headers.emplace_back(name, value);
      pos = e + 2;
    }
    req.body = in.substr(head_end + 4);
    while (req.body.size() < content_length) {
      if (!Wait(c, POLLIN, 5000)) return;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      req.body.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      requests_.push_back(req);
    }
    Response resp = handler_(req);
    if (resp.delay.count() > 0) {
      // Ends early when the client gives up (the socket becomes readable
      // with end of file) or the server stops.
      pollfd p[2] = {{c, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      ::poll(p, 2, static_cast<int>(resp.delay.count()));
      if (p[0].revents != 0 || p[1].revents != 0) return;
    }
    if (!WriteAll(c, resp.raw)) return;
    if (resp.endless) {
      std::string chunk(64 * 1024, 'x');
      while (WriteAll(c, chunk)) {
      }
    }
  }

  bool WriteAll(int c, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      if (!Wait(c, POLLOUT, 5000)) return false;
      ssize_t n = ::write(c, s.data() + off, s.size() - off);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Request> requests_;
};

}  // namespace client::testing
