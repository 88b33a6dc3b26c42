// Fuzz entry point for cindral's control path: what a daemon (or whatever
// answers on its socket, through the transport) sends from its server
// hello on. The input's first byte picks the request; the rest is the
// daemon's bytes, read through control_handshake and read_control_frame on
// one end of a socket pair, then handled as the commands handle a reply:
// an error's text printed, a session list printed (text or JSON), the
// capabilities of the hello choosing the list request as `ls` does.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "msg.h"
#include "text.h"
#include "wire.h"

namespace {

FILE* Null() {
  static FILE* f = std::fopen("/dev/null", "w");
  if (f == nullptr) std::abort();
  return f;
}

void WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t w = write(fd, data, size);
    if (w <= 0) return;
    data += w;
    size -= static_cast<size_t>(w);
  }
}

// The daemon's end of the pair drains what the client sends, so the
// client's writes never wait.
void Drain(int fd) {
  uint8_t buf[4096];
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 100000) return 0;
  const uint8_t mode = data[0];
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
  int client = sv[0], daemon = sv[1];
  int big = 1 << 20;
  setsockopt(daemon, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  fcntl(daemon, F_SETFL, fcntl(daemon, F_GETFL) | O_NONBLOCK);
  WriteAll(daemon, data + 1, size - 1);
  shutdown(daemon, SHUT_WR);

  uint64_t caps = 0;
  if (control_handshake(client, (mode & 1) ? &caps : nullptr)) {
    // As `ls`: the titled list when the daemon offers titles.
    uint8_t type = (caps & CapSessionTitles) != 0 ? msgListSessionsV2 : msgListSessions;
    for (int i = 0; i < 64; i++) {
      control_reply reply;
      if (!cindral_write_frame(client, type, nullptr, 0) || !read_control_frame(client, &reply)) {
        break;
      }
      if (reply.length > 0 && reply.payload == nullptr) std::abort();
      if (reply.length > MaxFrame) std::abort();
      if (reply.type == msgError) {
        print_daemon_text(Null(), "cindral: ", reply.payload, reply.length);
      } else {
        int status = print_session_list(Null(), &reply, (mode & 2) != 0);
        if (status != 0 && status != 1) std::abort();
      }
      std::free(reply.payload);
      Drain(daemon);
    }
  }
  close(client);
  close(daemon);
  return 0;
}
