// test_util: helpers shared by cindral's unit tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// Frame builds a frame by hand: type, big-endian u32 length, payload.
inline Bytes Frame(uint8_t type, const Bytes& payload) {
  Bytes out = {type, static_cast<uint8_t>(payload.size() >> 24),
               static_cast<uint8_t>(payload.size() >> 16),
               static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline Bytes Str(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// SocketPair is a connected pair of Unix stream sockets, closed on scope exit.
struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() {
    std::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
  }
  ~SocketPair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  // Release gives up ownership of one end.
  int Release(int i) {
    int f = fd[i];
    fd[i] = -1;
    return f;
  }
};

// ReadAll reads until end of stream.
inline Bytes ReadAll(int fd) {
  Bytes out;
  uint8_t buf[65536];
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

inline void WriteAllOrFail(int fd, const Bytes& b) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t w = write(fd, b.data() + off, b.size() - off);
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

// CaptureFd redirects a descriptor (standard error, standard input) to a
// temporary file, or from /dev/null, for the life of the object.
class CaptureFd {
 public:
  explicit CaptureFd(int target, bool from_dev_null = false) : target_(target) {
    std::fflush(nullptr);
    saved_ = dup(target);
    if (from_dev_null) {
      file_ = std::fopen("/dev/null", "r");
    } else {
      file_ = std::tmpfile();
    }
    dup2(fileno(file_), target);
  }
  ~CaptureFd() {
    Restore();
    if (file_ != nullptr) std::fclose(file_);
  }
  // Text returns what was written so far and restores the descriptor.
  std::string Text() {
    Restore();
    std::string s;
    std::rewind(file_);
    int c;
    while ((c = std::fgetc(file_)) != EOF) s.push_back(static_cast<char>(c));
    return s;
  }

 private:
  void Restore() {
    if (saved_ >= 0) {
      std::fflush(nullptr);
      dup2(saved_, target_);
      close(saved_);
      saved_ = -1;
    }
  }
  int target_;
  int saved_ = -1;
  FILE* file_ = nullptr;
};

// MemOut is an in-memory FILE* for printers.
class MemOut {
 public:
  MemOut() : f_(open_memstream(&buf_, &len_)) {}
  ~MemOut() {
    if (f_ != nullptr) std::fclose(f_);
    std::free(buf_);
  }
  FILE* f() { return f_; }
  std::string Text() {
    std::fflush(f_);
    return std::string(buf_, len_);
  }

 private:
  char* buf_ = nullptr;
  size_t len_ = 0;
  FILE* f_;
};
