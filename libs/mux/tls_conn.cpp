#include "tls_conn.h"

#include <gnutls/gnutls.h>
#if __has_include(<gnutls/socket.h>)
#include <gnutls/socket.h>  // kernel TLS
#endif
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "tlsutil/gnutls_session.h"

namespace mux::internal {

namespace {

// Whether fd has input (or an error or its end) to read now.
bool SocketReadable(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  int rc;
  do {
    rc = poll(&pfd, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

class PlainConn : public Conn {
 public:
  explicit PlainConn(std::unique_ptr<Socket> s) : sock_(std::move(s)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return sock_->Read(buf, {}); }
  base::Result<size_t> TryRead(std::span<uint8_t> buf) override {
    for (;;) {
      if (sock_->Closed()) return base::Closed();
      ssize_t n = recv(sock_->fd(), buf.data(), buf.size(), 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return base::EndOfFile();
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
      return base::SysError("read", errno);
    }
  }
  base::Status Write(std::span<const uint8_t> data, base::TimePoint deadline) override {
    return sock_->Write(data, deadline);
  }
  bool CanTryWrite() const override { return true; }
  base::Result<bool> TryWrite(std::span<const uint8_t> data) override {
    if (sent_ == pending_.size()) {
      pending_.clear();
      sent_ = 0;
      // Nothing left from before: send straight from data, keep the rest.
      size_t off = 0;
      while (off < data.size()) {
        auto n = SendSome(data.subspan(off));
        if (!n.ok()) return n.error();
        if (*n == 0) break;
        off += *n;
      }
      if (off == data.size()) return true;
      pending_.assign(data.begin() + static_cast<std::ptrdiff_t>(off), data.end());
      return false;
    }
    pending_.insert(pending_.end(), data.begin(), data.end());
    while (sent_ < pending_.size()) {
      auto n = SendSome(std::span<const uint8_t>(pending_).subspan(sent_));
      if (!n.ok()) return n.error();
      if (*n == 0) return false;
      sent_ += *n;
    }
    return true;
  }
  base::Status WaitReady(bool want_write, int wake_fd, base::TimePoint deadline) override {
    return PollReady(sock_->fd(), want_write, wake_fd, deadline);
  }
  bool InputPending() const override { return SocketReadable(sock_->fd()); }
  void Close() override { sock_->Close(); }
  Addr LocalAddr() const override { return sock_->LocalAddr(); }
  Addr RemoteAddr() const override { return sock_->RemoteAddr(); }

 private:
  // One send; 0 when the socket takes nothing now.
  base::Result<size_t> SendSome(std::span<const uint8_t> d) {
    for (;;) {
      if (sock_->Closed()) return base::Closed();
#ifdef MSG_NOSIGNAL
      ssize_t n = send(sock_->fd(), d.data(), d.size(), MSG_NOSIGNAL);
#else
      ssize_t n = send(sock_->fd(), d.data(), d.size(), 0);
#endif
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
      return base::SysError("write", errno);
    }
  }

  std::unique_ptr<Socket> sock_;
  std::vector<uint8_t> pending_;  // what TryWrite could not send yet
  size_t sent_ = 0;
};

// After the handshake, records go through buffers of ours: one recv() fills
// many records' worth of input, and the records of one Write leave in one
// send(). GnuTLS itself never blocks on the socket. Where GnuTLS has handed
// a direction's keys to the kernel (kernel TLS), that direction uses the
// socket directly instead.
class TLSConn : public Conn {
 public:
  TLSConn(std::unique_ptr<Socket> s, std::unique_ptr<tlsutil::ClientSession> tls)
      : sock_(std::move(s)), tls_(std::move(tls)) {
    gnutls_session_t ss = tls_->get();
#if GNUTLS_VERSION_NUMBER >= 0x030703 && __has_include(<gnutls/socket.h>)
    unsigned ktls = gnutls_transport_is_ktls_enabled(ss);
    ktls_recv_ = (ktls & GNUTLS_KTLS_RECV) != 0;
    ktls_send_ = (ktls & GNUTLS_KTLS_SEND) != 0;
#endif
    // A kernel TLS direction keeps the socket as its transport.
    auto fd = reinterpret_cast<gnutls_transport_ptr_t>(static_cast<intptr_t>(sock_->fd()));
    gnutls_transport_set_ptr2(ss, ktls_recv_ ? fd : this, ktls_send_ ? fd : this);
    if (!ktls_recv_) {
      rbuf_.resize(kReadBuffer);
      gnutls_transport_set_pull_function(ss, &TLSConn::Pull);
      gnutls_transport_set_pull_timeout_function(ss, &TLSConn::PullTimeout);
    }
    if (!ktls_send_) gnutls_transport_set_push_function(ss, &TLSConn::Push);
  }
  ~TLSConn() override {
    // Both I/O threads have stopped by now (the session joins them), so the
    // GnuTLS session can go with its socket.
    tls_.reset();
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    return Receive(buf, true);
  }
  base::Result<size_t> TryRead(std::span<uint8_t> buf) override {
    return Receive(buf, false);
  }

  bool CanTryWrite() const override {
    return !ktls_send_;
  }
  base::Result<bool> TryWrite(std::span<const uint8_t> data) override {
    BASE_RETURN_IF_ERROR(Seal(data));
    return SendReady();
  }

  bool HasBuffered() const override {
    return rpos_ < rlen_ || gnutls_record_check_pending(tls_->get()) > 0;
  }

  base::Status WaitReady(bool want_write, int wake_fd, base::TimePoint deadline) override {
    if (HasBuffered()) return base::Ok();
    return PollReady(sock_->fd(), want_write, wake_fd, deadline);
  }

  bool InputPending() const override {
    return HasBuffered() || SocketReadable(sock_->fd());
  }

  // Read, or with wait false, what can be had at once.
  base::Result<size_t> Receive(std::span<uint8_t> buf, bool wait) {
    int again_with_input = 0;
    for (;;) {
      if (sock_->Closed()) return base::Closed();
      ssize_t n = gnutls_record_recv(tls_->get(), buf.data(), buf.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return base::EndOfFile();
      if (n == GNUTLS_E_INTERRUPTED) continue;
      if (n == GNUTLS_E_AGAIN) {
        // GnuTLS can give up on a record whose rest already sits in our
        // buffer; offer it again before waiting for the socket.
        if (rpos_ < rlen_ && again_with_input++ < 64) continue;
        if (!wait) return size_t{0};
        BASE_RETURN_IF_ERROR(sock_->WaitReadable({}));
        continue;
      }
      if (n == GNUTLS_E_PREMATURE_TERMINATION) return base::UnexpectedEndOfFile();
      if (sock_->Closed()) return base::Closed();
      return base::Errorf("tls read: {}", gnutls_strerror(static_cast<int>(n)));
    }
  }

  // Full-size records, sent a stretch at a time: each send carries many
  // records, and the kernel starts on the first stretch while the next is
  // sealed.
  base::Status Write(std::span<const uint8_t> data, base::TimePoint deadline) override {
    deadline_ = deadline;
    do {
      size_t n = std::min(data.size(), kSendStretch);
      BASE_RETURN_IF_ERROR(Seal(data.first(n)));
      BASE_RETURN_IF_ERROR(Flush(deadline));
      data = data.subspan(n);
    } while (!data.empty());
    return base::Ok();
  }

  void Close() override {
    sock_->Close();
  }
  Addr LocalAddr() const override {
    return sock_->LocalAddr();
  }
  Addr RemoteAddr() const override {
    return sock_->RemoteAddr();
  }
  std::vector<Bytes> PeerCertificates() const override {
    return tls_->PeerCertificates();
  }

 private:
  // Turns data into records in the output buffer.
  base::Status Seal(std::span<const uint8_t> data) {
    size_t off = 0;
    while (off < data.size()) {
      if (sock_->Closed()) return base::Closed();
      ssize_t n = gnutls_record_send(tls_->get(), data.data() + off, data.size() - off);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n == GNUTLS_E_AGAIN && ktls_send_) {
        // The kernel sends the records itself: wait for room.
        BASE_RETURN_IF_ERROR(sock_->WaitWritable(deadline_));
        continue;
      }
      if (n == GNUTLS_E_INTERRUPTED || n == GNUTLS_E_AGAIN) continue;
      if (sock_->Closed()) return base::Closed();
      return base::Errorf("tls write: {}", gnutls_strerror(static_cast<int>(n)));
    }
    return base::Ok();
  }

  static constexpr size_t kReadBuffer = 256 * 1024;
  static constexpr size_t kSendStretch = 256 * 1024;

  // Sends what the records of this Write (and any alert the reader side
  // produced meanwhile) left in the output buffer.
  base::Status Flush(base::TimePoint deadline) {
    for (;;) {
      auto done = SendReady();
      if (!done.ok()) return done.error();
      if (*done) return base::Ok();
      BASE_RETURN_IF_ERROR(sock_->WaitWritable(deadline));
    }
  }

  // Sends sealed records, the rest of an earlier batch first, as far as the
  // socket takes them without waiting; true once none are left.
  base::Result<bool> SendReady() {
    for (;;) {
      if (sent_ == sending_.size()) {
        sending_.clear();
        sent_ = 0;
        std::lock_guard<std::mutex> lock(wmu_);
        if (wbuf_.empty()) return true;  // even when closed meanwhile: all went out
        sending_.swap(wbuf_);
      }
      if (sock_->Closed()) return base::Closed();
#ifdef MSG_NOSIGNAL
      ssize_t n = send(sock_->fd(), sending_.data() + sent_, sending_.size() - sent_, MSG_NOSIGNAL);
#else
      ssize_t n = send(sock_->fd(), sending_.data() + sent_, sending_.size() - sent_, 0);
#endif
      if (n >= 0) {
        sent_ += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      if (sock_->Closed()) return base::Closed();
      return base::SysError("write", errno);
    }
  }

  static ssize_t Pull(gnutls_transport_ptr_t p, void* data, size_t size) {
    auto* c = static_cast<TLSConn*>(p);
    if (c->rpos_ == c->rlen_) {
      if (c->drained_) {
        // The last recv took less than it could: the socket was empty
        // then. Rather than a recv that most likely finds nothing, the
        // caller waits for the socket (which says at once if more came).
        c->drained_ = false;
        // Both: GnuTLS's stored errno is shared with the sending side,
        // which may clear it meanwhile; the thread's errno is the fallback.
        errno = EAGAIN;
        gnutls_transport_set_errno(c->tls_->get(), EAGAIN);
        return -1;
      }
      ssize_t n;
      do {
        n = recv(c->sock_->fd(), c->rbuf_.data(), c->rbuf_.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        gnutls_transport_set_errno(c->tls_->get(), errno);
        return -1;
      }
      if (n == 0) return 0;
      c->rpos_ = 0;
      c->rlen_ = static_cast<size_t>(n);
      c->drained_ = c->rlen_ < c->rbuf_.size();
    }
    size_t k = std::min(size, c->rlen_ - c->rpos_);
    std::memcpy(data, c->rbuf_.data() + c->rpos_, k);
    c->rpos_ += k;
    return static_cast<ssize_t>(k);
  }

  static int PullTimeout(gnutls_transport_ptr_t p, unsigned int ms) {
    auto* c = static_cast<TLSConn*>(p);
    if (c->rpos_ < c->rlen_) return 1;
    pollfd pfd{c->sock_->fd(), POLLIN, 0};
    int timeout = ms == GNUTLS_INDEFINITE_TIMEOUT ? -1 : static_cast<int>(ms);
    return poll(&pfd, 1, timeout);
  }

  static ssize_t Push(gnutls_transport_ptr_t p, const void* data, size_t size) {
    auto* c = static_cast<TLSConn*>(p);
    std::lock_guard<std::mutex> lock(c->wmu_);
    const auto* b = static_cast<const uint8_t*>(data);
    c->wbuf_.insert(c->wbuf_.end(), b, b + size);
    return static_cast<ssize_t>(size);
  }

  std::unique_ptr<Socket> sock_;
  std::unique_ptr<tlsutil::ClientSession> tls_;
  bool ktls_recv_ = false, ktls_send_ = false;
  base::TimePoint deadline_{};  // of the Write under way (writer thread only)
  // Reader thread only.
  std::vector<uint8_t> rbuf_;
  size_t rpos_ = 0, rlen_ = 0;
  bool drained_ = false;  // the last recv found the socket's queue short of rbuf_
  // Filled by GnuTLS (mostly on the writer thread), drained by Flush.
  std::mutex wmu_;
  std::vector<uint8_t> wbuf_;
  // The records being sent and how far; used by one writing thread at a
  // time.
  std::vector<uint8_t> sending_;
  size_t sent_ = 0;
};

}  // namespace

base::Status PollReady(int fd, bool want_write, int wake_fd, base::TimePoint deadline) {
  pollfd pfds[2] = {{fd, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0},
                    {wake_fd, POLLIN, 0}};
  nfds_t n = wake_fd >= 0 ? 2 : 1;
  for (;;) {
    int timeout = -1;
    if (deadline != base::TimePoint::max()) {
      auto left = deadline - base::Clock::now();
      if (left <= base::Duration::zero()) return TimeoutError();
      // Whole milliseconds, rounded up, so a short wait never spins.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout = static_cast<int>(std::min<int64_t>(ms, 1 << 30));
    }
    int rc = poll(pfds, n, timeout);
    if (rc > 0) return base::Ok();
    if (rc == 0) continue;  // the deadline decides
    if (errno == EINTR) continue;
    return base::SysError("poll", errno);
  }
}

std::unique_ptr<Conn> NewPlainConn(std::unique_ptr<Socket> sock) {
  return std::make_unique<PlainConn>(std::move(sock));
}

base::Result<std::unique_ptr<Conn>> TLSClientHandshake(const base::Context& ctx,
                                                       std::unique_ptr<Socket> sock,
                                                       const tlsutil::Config& cfg) {
  auto cs = tlsutil::ClientSession::New(cfg, tlsutil::Carrier::kTCP);
  if (!cs.ok()) return cs.error();
  std::unique_ptr<tlsutil::ClientSession> tls = std::move(*cs);
  gnutls_transport_set_int(tls->get(), sock->fd());
  for (;;) {
    int rc = gnutls_handshake(tls->get());
    if (rc == GNUTLS_E_SUCCESS) break;
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
      base::Status st = gnutls_record_get_direction(tls->get()) == 0 ? sock->WaitReadable({}, &ctx)
                                                                     : sock->WaitWritable({}, &ctx);
      if (!st.ok()) return st.error();
      continue;
    }
    if (gnutls_error_is_fatal(rc) == 0) continue;  // warning alerts
    return tls->HandshakeError(rc);
  }
  return std::unique_ptr<Conn>(std::make_unique<TLSConn>(std::move(sock), std::move(tls)));
}

}  // namespace mux::internal
