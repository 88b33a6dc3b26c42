#include "mux/tcp.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "socket.h"
#include "tls_conn.h"
#include "yamux_session.h"

namespace mux {

using internal::Socket;

base::Result<SessionPtr> TCPDialer::Dial(const base::Context& ctx, const std::string& addr) const {
  if (!TLS) return base::Error("mux: TCPDialer requires a TLS config");
  auto sock = internal::DialTCPSocket(ctx, addr, base::Clock::now() + std::chrono::seconds(10));
  if (!sock.ok()) return base::Wrapf(sock.error(), "mux: dial {}: {}", addr, sock.error());
  auto conn = internal::TLSClientHandshake(ctx, std::move(*sock), *TLS);
  if (!conn.ok()) {
    return base::Wrapf(conn.error(), "mux: tls handshake with {}: {}", addr, conn.error());
  }
  return yamux::NewClient(std::move(*conn), yamux::Config{});
}

namespace {

class TCPStream : public Stream {
 public:
  explicit TCPStream(std::unique_ptr<Socket> s) : s_(std::move(s)) {}
  base::Status Close() override {
    s_->Close();
    return base::Ok();
  }
  Addr LocalAddr() const override { return s_->LocalAddr(); }
  Addr RemoteAddr() const override { return s_->RemoteAddr(); }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    return s_->Read(buf);
  }
  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    size_t written = 0;
    base::Status st = s_->Write(data, written);
    // A deadline that passed mid-way: the part already sent counts, and
    // the next call reports the time-out.
    if (!st.ok() && !(written > 0 && st.error().Is(base::ErrorKind::kTimeout))) return st.error();
    return written;
  }
  // A deadline set while a call blocks wakes it and applies at once.
  base::Status SetReadDeadline(base::TimePoint t) override {
    s_->SetReadDeadline(t);
    return base::Ok();
  }
  base::Status SetWriteDeadline(base::TimePoint t) override {
    s_->SetWriteDeadline(t);
    return base::Ok();
  }
  bool CanCloseWrite() const override { return true; }
  base::Status CloseWrite() override { return s_->ShutdownWrite(); }

 private:
  std::unique_ptr<Socket> s_;
};

// A descriptor held in reserve, so that a listener out of descriptors can
// still take a waiting connection off its queue and close it.
int OpenSpare() {
  return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

class Listener : public TCPListener {
 public:
  explicit Listener(std::unique_ptr<Socket> s) : s_(std::move(s)), spare_(OpenSpare()) {}
  ~Listener() override {
    if (spare_ >= 0) close(spare_);
  }
  base::Result<StreamPtr> Accept(const base::Context& ctx) override {
    auto fd = AcceptFd(ctx);
    if (!fd.ok()) return fd.error();
    auto sock = Socket::Make(*fd);  // closes fd when it fails
    if (!sock.ok()) return base::Wrapf(sock.error(), "accept: {}", sock.error());
    return StreamPtr(std::make_unique<TCPStream>(std::move(*sock)));
  }
  base::Result<int> AcceptFd(const base::Context& ctx) override {
    for (;;) {
      // A closed listener's queue may still hold connections (and not
      // every system lets shutdown() touch a listening socket).
      if (s_->Closed()) return base::Closed();
      int fd = accept(s_->fd(), nullptr, nullptr);
      if (fd >= 0) {
        const int fl = fcntl(fd, F_GETFL);
        if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0 ||
            fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
          const int e = errno;
          close(fd);
          return base::SysError("accept", e);
        }
        return fd;
      }
      int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EMFILE || err == ENFILE) {
        // A waiting connection would stay queued and keep the listener
        // readable, so every wait would return at once: refuse it instead.
        // (The system says EMFILE before it looks at the queue, so there
        // may be nothing to refuse; then wait as usual.)
        if (RefuseOne() != Refusal::kNoneWaiting) return base::SysError("accept", err);
      } else if (err != EAGAIN && err != EWOULDBLOCK) {
        return base::SysError("accept", err);
      }
      BASE_RETURN_IF_ERROR(s_->WaitReadable({}, &ctx));
    }
  }
  Addr LocalAddr() const override { return s_->LocalAddr(); }
  void Close() override { s_->Close(); }

 private:
  enum class Refusal { kRefused, kNoneWaiting, kFailed };
  // Takes one waiting connection off the queue and closes it.
  Refusal RefuseOne() {
    std::lock_guard<std::mutex> l(spare_mu_);
    if (spare_ >= 0) {
      close(spare_);
      spare_ = -1;
    }
    int fd = accept(s_->fd(), nullptr, nullptr);
    int err = errno;
    if (fd >= 0) close(fd);
    spare_ = OpenSpare();
    if (fd >= 0) return Refusal::kRefused;
    return err == EAGAIN || err == EWOULDBLOCK ? Refusal::kNoneWaiting : Refusal::kFailed;
  }

  std::unique_ptr<Socket> s_;
  std::mutex spare_mu_;
  int spare_;
};

}  // namespace

base::Result<StreamPtr> DialTCP(const base::Context& ctx, const std::string& addr) {
  auto sock = internal::DialTCPSocket(ctx, addr, base::Clock::now() + std::chrono::seconds(10));
  if (!sock.ok()) return base::Wrapf(sock.error(), "dial tcp {}: {}", addr, sock.error());
  return StreamPtr(std::make_unique<TCPStream>(std::move(*sock)));
}

base::Result<std::unique_ptr<TCPListener>> TCPListener::Listen(const std::string& addr) {
  auto hp = internal::SplitHostPort(addr);
  if (!hp.ok()) return hp.error();
  auto addrs = internal::Resolve(base::Context(), hp->first, hp->second, SOCK_STREAM, true,
                                 SystemNameLookup);
  if (!addrs.ok()) return base::Wrapf(addrs.error(), "listen tcp {}: {}", addr, addrs.error());
  const internal::ResolvedAddr& ra = addrs->front();
  int fd = socket(ra.ss.ss_family, SOCK_STREAM, 0);
  if (fd < 0) return base::SysError("listen tcp " + addr, errno);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&ra.ss), ra.len) != 0 || listen(fd, 128) != 0) {
    int e = errno;
    close(fd);
    return base::SysError("listen tcp " + addr, e);
  }
  auto sock = Socket::Make(fd);
  if (!sock.ok()) return base::Wrapf(sock.error(), "listen tcp {}: {}", addr, sock.error());
  return std::unique_ptr<TCPListener>(std::make_unique<Listener>(std::move(*sock)));
}

base::Status Stream::WriteAll(std::span<const uint8_t> data) {
  size_t off = 0;
  while (off < data.size()) {
    auto n = Write(data.subspan(off));
    if (!n.ok()) return n.error();
    off += *n;
  }
  return base::Ok();
}

base::Status Stream::ReadFull(std::span<uint8_t> buf) {
  size_t off = 0;
  while (off < buf.size()) {
    auto n = Read(buf.subspan(off));
    if (!n.ok()) {
      if (off > 0 && n.error().Is(base::ErrorKind::kEndOfFile)) return base::UnexpectedEndOfFile();
      return n.error();
    }
    off += *n;
  }
  return base::Ok();
}

}  // namespace mux
