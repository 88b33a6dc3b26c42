// A non-blocking socket whose waits go through poll() with a wake-up
// descriptor, so Close and deadlines interrupt reads, writes, connects and
// handshakes promptly.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/wakeup.h"
#include "mux/resolve.h"
#include "mux/stream.h"

namespace mux::internal {

class Socket {
 public:
  // Takes ownership of fd (closing it on failure) and makes it
  // non-blocking. Fails when no descriptor is left for the wake-up.
  static base::Result<std::unique_ptr<Socket>> Make(int fd);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }

  // Waits until the socket is readable (or writable), the deadline passes
  // (kTimeout: "i/o timeout"), Close is called (kClosed), or ctx ends (its
  // error). TimePoint{} means no deadline.
  base::Status WaitReadable(base::TimePoint deadline, const base::Context* ctx = nullptr);
  base::Status WaitWritable(base::TimePoint deadline, const base::Context* ctx = nullptr);

  // One read of at most buf.size() bytes; kEndOfFile at end of stream.
  base::Result<size_t> Read(std::span<uint8_t> buf, base::TimePoint deadline);
  // Writes all of data.
  base::Status Write(std::span<const uint8_t> data, base::TimePoint deadline);

  // The same, bounded by the socket's own read (write) deadline, which may
  // change while the call waits: setting it wakes the call, which then goes
  // by the new value. One reader and one writer at a time.
  base::Result<size_t> Read(std::span<uint8_t> buf);
  base::Status Write(std::span<const uint8_t> data);
  // Write that also counts into written the bytes the kernel took, whether
  // or not the call fails.
  base::Status Write(std::span<const uint8_t> data, size_t& written);
  void SetReadDeadline(base::TimePoint t) { SetDeadline(kRead, t); }
  void SetWriteDeadline(base::TimePoint t) { SetDeadline(kWrite, t); }

  // Ends the sending direction (FIN); reading goes on.
  base::Status ShutdownWrite();
  // Wakes every blocked call; later calls fail with kClosed. The descriptor
  // is closed by the destructor. Idempotent.
  void Close();
  bool Closed() const { return closed_.load(); }

  Addr LocalAddr() const;
  Addr RemoteAddr() const;

 private:
  Socket(int fd, base::Wakeup wake);
  enum Dir { kRead = 0, kWrite = 1, kFixed = -1 };
  // Waits for events; dir kFixed goes by deadline, kRead/kWrite by that
  // direction's adjustable deadline.
  base::Status Wait(short events, base::TimePoint deadline, const base::Context* ctx, Dir dir);
  void SetDeadline(Dir dir, base::TimePoint t);
  base::Result<size_t> ReadUntil(std::span<uint8_t> buf, base::TimePoint deadline, Dir dir);
  base::Status WriteUntil(std::span<const uint8_t> data, base::TimePoint deadline, Dir dir,
                          size_t* written = nullptr);
  // The wake-up was readable and we are not closed: empties it and, if
  // the other direction's waiter still owes a look at a changed deadline,
  // wakes it again.
  void TakeKick();
  void PokeLocked();

  int fd_;
  // One wake-up wakes every waiter. Close's signal is never taken, so all
  // of them see it; a deadline change leaves a signal that the first waiter
  // to wake takes (under kick_mu_), passing it on when it was meant for the
  // other direction.
  base::Wakeup wake_;
  std::atomic<bool> closed_{false};
  std::mutex kick_mu_;
  struct DirState {
    base::TimePoint deadline{};
    uint64_t gen = 0;      // changes of deadline
    uint64_t seen = 0;     // gen when the waiter last read deadline
    bool waiting = false;  // a call of this direction is inside poll()
  } dirs_[2];
  bool kicked_ = false;  // a deadline change's signal is pending
};

// Formats a socket address as "host:port" ("[::1]:443" for IPv6).
std::string FormatSockaddr(const void* sa, unsigned len);

// Splits "host:port" (host may be a bracketed IPv6 literal).
base::Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& addr);

// A socket address with its length.
struct ResolvedAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

// HostLookup resolves a host and a port (a number or a service name) for
// one socket type. An IP address, or an empty host (every address when
// passive, else loopback), is parsed before Start returns and never reaches
// the resolver. A name goes to the NameLookup on a thread of its own; a
// caller that stops waiting (or drops the lookup) leaves that thread to
// finish alone, since no resolver call can be interrupted.
class HostLookup {
 public:
  using Addrs = std::vector<ResolvedAddr>;
  static std::shared_ptr<HostLookup> Start(const std::string& host, const std::string& port,
                                           int socktype, bool passive, NameLookup lookup);
  // The result for an IP address or the empty host; nullopt for a name.
  static std::optional<base::Result<Addrs>> Numeric(const std::string& host,
                                                    const std::string& port, int socktype,
                                                    bool passive);
  // The result if it is there.
  std::optional<base::Result<Addrs>> Poll();
  // Waits for the result; when ctx ends first, returns its error (wrapped
  // as "lookup <host>: ...") at once.
  base::Result<Addrs> Wait(const base::Context& ctx);

 private:
  void Finish(base::Result<Addrs> r);
  std::string host_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::Result<Addrs>> result_;
};

// Start and Wait in one.
base::Result<std::vector<ResolvedAddr>> Resolve(const base::Context& ctx, const std::string& host,
                                                const std::string& port, int socktype, bool passive,
                                                const NameLookup& lookup);

// Opens a TCP connection to addr, giving up at the deadline or when ctx
// ends (the name lookup included). Every resolved address is tried in turn.
base::Result<std::unique_ptr<Socket>> DialTCPSocket(const base::Context& ctx,
                                                    const std::string& addr,
                                                    base::TimePoint deadline,
                                                    const NameLookup& lookup = SystemNameLookup);

base::Error TimeoutError();

}  // namespace mux::internal
