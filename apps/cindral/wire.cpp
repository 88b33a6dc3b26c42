// wire: the daemon's address, connecting and the control-path hello.
#include "wire.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "msg.h"

// connect_unix_socket copies at most kUnixPathMax bytes, terminator included, and this keeps that
// copy inside sun_path.
static_assert(kUnixPathMax <= sizeof(((sockaddr_un*)nullptr)->sun_path),
              "sun_path smaller than the path limit");

// env_nonempty returns the variable's value when it is set and not empty.
static const char* env_nonempty(const char* name);

// An empty variable counts as unset, so cindral_socket_path moves on to its next choice instead of
// building a path from nothing.
static const char* env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && v[0] != '\0') ? v : nullptr;
}

bool cindral_socket_path(char* buf, size_t size) {
  if (buf == nullptr || size == 0) return false;
  int n;
  if (const char* sock = env_nonempty("CINDRAL_SOCKET")) {
    n = std::snprintf(buf, size, "%s", sock);
  } else if (const char* run = env_nonempty("XDG_RUNTIME_DIR")) {
    n = std::snprintf(buf, size, "%s/cindral/daemon.sock", run);
  } else {
    n = std::snprintf(buf, size, "/tmp/cindral-%lu/daemon.sock",
                      static_cast<unsigned long>(getuid()));
  }
  // snprintf returns the length the full path needs, so a result equal to size already means
  // truncation: with 256 bytes, 255 characters fit and 256 do not.
  return n >= 0 && static_cast<size_t>(n) < size;
}

int connect_unix_socket(const char* path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) {
    std::perror("socket");
    return -1;
  }
  size_t len = std::strlen(path);
  // The terminator needs a byte too, so the longest accepted path has 103 characters.
  if (len >= kUnixPathMax) {
    close(fd);
    errno = ENAMETOOLONG;
    return -1;
  }
  sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path, len + 1);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // perror and close may change errno, so the connect error is kept for the caller.
    int saved = errno;
    std::perror("connect");
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

size_t client_hello_build(uint8_t* buf, size_t room) {
  // The body is 4 bytes of magic, 2 of version and 8 of capabilities, 14 in total.
  if (room < kClientHelloLen) return 0;
  size_t off = msg_write_bytes(buf, room, kMagic, sizeof kMagic);
  off += msg_write_u16(buf + off, room - off, ProtocolVersion);
  off += msg_write_u64(buf + off, room - off, kClientCaps);
  return off;
}

bool control_handshake(int fd, uint64_t* caps) {
  uint8_t hello[kClientHelloLen];
  size_t n = client_hello_build(hello, sizeof hello);
  if (!cindral_write_frame(fd, msgClientHello, hello, n)) return false;
  control_reply reply;
  if (!read_control_frame(fd, &reply)) return false;
  bool ok = reply.type == msgServerHello;
  // On a wrong reply type *caps is left untouched; a short hello still succeeds and stores 0.
  if (ok && caps != nullptr) {
    const uint8_t* cur = reply.payload;
    const uint8_t* end = reply.payload + reply.length;
    uint32_t magic;
    uint16_t version;
    uint64_t value = 0;
    if (cur == nullptr || !msg_read_u32(&cur, end, &magic) || !msg_read_u16(&cur, end, &version) ||
        !msg_read_u64(&cur, end, &value)) {
      value = 0;
    }
    *caps = value;
  }
  // The payload is owned here once the frame has been read, so it is freed for a rejected type as
  // well.
  std::free(reply.payload);
  return ok;
}

int control_connect(const char* path) {
  int fd = connect_unix_socket(path);
  if (fd < 0) return -1;
  if (!control_handshake(fd, nullptr)) {
    close(fd);
    return -1;
  }
  return fd;
}
