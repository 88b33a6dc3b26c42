// stdio: standard input and output as one interruptible byte stream.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <mutex>
#include <string>

#include "attach/attach.h"
#include "base/quietwrite.h"
#include "base/wakeup.h"

namespace attach {

namespace {

bool isSocket(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

bool isRegular(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// A descriptor of our own for the pipe, FIFO or terminal behind fd, opened
// non-blocking: a write on it never waits for a reader that stopped reading,
// and the flag stays off the descriptor we were given (which a shell or the
// rest of a pipeline may share). -1 where that cannot be had (no /proc, a
// FIFO without a reader, a descriptor already non-blocking, other kinds).
int nonBlockingTwin(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return -1;
  if (!S_ISFIFO(st.st_mode) && !(S_ISCHR(st.st_mode) && ::isatty(fd) == 1)) return -1;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_NONBLOCK) != 0 || (flags & O_ACCMODE) == O_RDONLY) return -1;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  int twin =
      ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (flags & O_APPEND));
  if (twin < 0) return -1;
  struct stat tst {};
  if (fstat(twin, &tst) != 0 || tst.st_dev != st.st_dev || tst.st_ino != st.st_ino) {
    ::close(twin);
    return -1;
  }
  return twin;
}

class stdioStream : public mux::Stream {
 public:
  stdioStream(int in, int out, int out_twin, base::Wakeup wake)
      : in_(in),
        out_(out_twin >= 0 ? out_twin : out),
        out_twin_(out_twin),
        out_chunk_(out_twin >= 0 || isRegular(out) ? SIZE_MAX : PIPE_BUF),
        in_sock_(isSocket(in)),
        writer_(out_),
        wake_(std::move(wake)) {}
  ~stdioStream() override {
    if (out_twin_ >= 0) ::close(out_twin_);
  }

  base::Status Close() override {
    if (closed_.exchange(true)) return base::Ok();
    wake_.Signal();
    // Standard input is released but its descriptor stays taken, so no
    // socket opened later can land on it.
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) {
      if (null != in_) {
        ::dup2(null, in_);
        ::close(null);
      }
    }
    return base::Ok();
  }
  mux::Addr LocalAddr() const override { return {"pipe", "stdio"}; }
  mux::Addr RemoteAddr() const override { return {"pipe", "stdio"}; }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    for (;;) {
      if (closed_) return base::Closed("read /dev/stdin: file already closed");
      if (in_sock_) {
        ssize_t n = ::recv(in_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) return base::EndOfFile();
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          return base::SysError("read /dev/stdin", errno);
        }
      }
      auto ready = waitFd(in_, POLLIN, read_deadline_.load());
      if (!ready.ok()) return ready.error();
      if (in_sock_) continue;
      ssize_t n = ::read(in_, buf.data(), buf.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return base::EndOfFile();
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return base::SysError("read /dev/stdin", errno);
    }
  }

  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    size_t done = 0;
    while (done < data.size()) {
      if (closed_) return base::Closed("write /dev/stdout: file already closed");
      auto rest = data.subspan(done);
      if (!writer_.is_socket() && out_chunk_ != SIZE_MAX) {
        auto ready = waitFd(out_, POLLOUT, write_deadline_.load());
        if (!ready.ok()) return ready.error();
        // A blocking pipe told "writable" takes PIPE_BUF bytes without
        // waiting; more could wait for the reader for ever.
        rest = rest.first(std::min(rest.size(), out_chunk_));
      } else if (auto dl = write_deadline_.load();
                 dl != base::TimePoint{} && base::Clock::now() >= dl) {
        return base::Error("i/o timeout", base::ErrorKind::kTimeout);
      }
      // Our own non-blocking descriptor (or a file, or a socket) is written
      // at once and waited for only when full: a poll before every write
      // was one more system call per chunk of a download.
      // A reader that went away gives EPIPE, which ends this direction
      // like any other error, never SIGPIPE.
      ssize_t n = writer_.Write(rest.data(), rest.size());
      if (n >= 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        auto ready = waitFd(out_, POLLOUT, write_deadline_.load());
        if (!ready.ok()) return ready.error();
        continue;
      }
      if (errno == EINTR) continue;
      return base::SysError("write /dev/stdout", errno);
    }
    return done;
  }

  base::Status SetReadDeadline(base::TimePoint t) override {
    read_deadline_ = t;
    wake_.Signal();
    return base::Ok();
  }
  base::Status SetWriteDeadline(base::TimePoint t) override {
    write_deadline_ = t;
    wake_.Signal();
    return base::Ok();
  }

 private:
  // waitFd waits until fd is ready for events, the stream closes or the
  // deadline passes. The wake-up is level-triggered once closed; a deadline
  // change only makes the waiters look again.
  base::Status waitFd(int fd, short events, base::TimePoint deadline) {
    for (;;) {
      if (closed_) return base::Closed("use of closed file");
      int timeout = -1;
      if (deadline != base::TimePoint{}) {
        auto left = deadline - base::Clock::now();
        if (left <= base::Duration::zero())
          return base::Error("i/o timeout", base::ErrorKind::kTimeout);
        timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
      pollfd fds[2] = {{.fd = fd, .events = events, .revents = 0},
                       {.fd = wake_.fd(), .events = POLLIN, .revents = 0}};
      int n = base::Poll(fds, 2, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::SysError("poll", errno);
      }
      if (fds[0].revents != 0) return base::Ok();
      if (fds[1].revents != 0 && !closed_) {
        // A deadline changed: take the signal and look again. Both
        // directions share the wake-up, so the other one is told too.
        std::lock_guard<std::mutex> l(drain_mu_);
        wake_.Drain();
      }
    }
  }

  const int in_, out_;
  const int out_twin_;      // our own non-blocking descriptor (out_), or -1
  const size_t out_chunk_;  // the most bytes one write(2) is given
  const bool in_sock_;
  const base::QuietWriter writer_;
  base::Wakeup wake_;
  std::mutex drain_mu_;
  std::atomic<bool> closed_{false};
  std::atomic<base::TimePoint> read_deadline_{base::TimePoint{}};
  std::atomic<base::TimePoint> write_deadline_{base::TimePoint{}};
};

// A stream that only fails: stdio without a wake-up descriptor to spare.
class failedStream : public mux::Stream {
 public:
  explicit failedStream(base::Error e) : err_(std::move(e)) {}
  base::Status Close() override { return base::Ok(); }
  mux::Addr LocalAddr() const override { return {"pipe", "stdio"}; }
  mux::Addr RemoteAddr() const override { return {"pipe", "stdio"}; }
  base::Result<size_t> Read(std::span<uint8_t>) override { return err_; }
  base::Result<size_t> Write(std::span<const uint8_t>) override { return err_; }
  base::Status SetReadDeadline(base::TimePoint) override { return base::Ok(); }
  base::Status SetWriteDeadline(base::TimePoint) override { return base::Ok(); }

 private:
  base::Error err_;
};

}  // namespace

mux::StreamPtr stdio(int in_fd, int out_fd) {
  auto wake = base::Wakeup::Open();
  if (!wake.ok()) return std::make_unique<failedStream>(wake.error());
  return std::make_unique<stdioStream>(in_fd, out_fd, nonBlockingTwin(out_fd), std::move(*wake));
}

}  // namespace attach
