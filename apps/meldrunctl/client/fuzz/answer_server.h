// A server on 127.0.0.1 for fuzz targets of HTTP clients: each
// connection gets the next of the current answers' bytes as they are.
//
// The clients follow redirects, so an answer could send them anywhere:
// the server isolates the process (isolate.h) where the system allows it,
// and Allowed refuses answers that could name another place (any
// "location", in any case) in every case.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "isolate.h"

namespace fuzzing {

// Whether answer may be served: nothing in it reads "location".
inline bool Allowed(std::string_view answer) {
  std::string lower(answer);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("location") == std::string::npos;
}

// Answers each connection with the current answer's bytes, then ends its
// side and waits for the client to close (so the client's end, on
// loopback, is the one that lingers).
class Server {
 public:
  Server() {
    Isolate();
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
  // The answers for the next connections, in turn; the last one repeats.
  void SetAnswers(std::vector<std::string> a) {
    std::lock_guard<std::mutex> l(mu_);
    answers_ = std::move(a);
    next_ = 0;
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
      if (!answers_.empty()) a = answers_[std::min(next_++, answers_.size() - 1)];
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
  std::vector<std::string> answers_;
  size_t next_ = 0;
};

}  // namespace fuzzing
