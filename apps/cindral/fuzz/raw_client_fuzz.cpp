// Fuzz entry point for the raw attach's side of the daemon connection: the
// input is everything the daemon sends, from its server hello on. It goes
// through the real handshake on one end of a socket pair, and what follows
// the hello goes, in the pieces a read returns, through the frame parser
// and the attach's own frame handler (terminal output goes to /dev/null).
// A failed handshake prints its message to stderr each time: run libFuzzer
// with -close_fd_mask=2 to keep the log readable.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "frame_parser.h"
#include "msg.h"
#include "raw_client_internal.h"

namespace {

// Standard output (the "terminal") to /dev/null, once.
void QuietTerminal() {
  static bool done = false;
  if (done) return;
  done = true;
  int null = open("/dev/null", O_WRONLY);
  if (null < 0) std::abort();
  if (dup2(null, STDOUT_FILENO) < 0) std::abort();
  close(null);
}

// WriteAll puts the daemon's bytes into the socket; inputs are far below a
// socket buffer's size, and longer ones are cut there.
void WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t w = write(fd, data, size);
    if (w <= 0) return;
    data += w;
    size -= static_cast<size_t>(w);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  QuietTerminal();
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
  int client = sv[0];
  int daemon = sv[1];
  fcntl(daemon, F_SETFL, fcntl(daemon, F_GETFL) | O_NONBLOCK);
  WriteAll(daemon, data, size);
  shutdown(daemon, SHUT_WR);

  uint64_t caps = 0;
  if (raw_client_handshake(client, &caps)) {
    if ((caps & CapRawAttach) == 0) std::abort();  // accepted without raw attach
    attach_state st = {false, 0};
    frame_parser parser;
    frame_parser_init(&parser);
    uint8_t buf[512];
    while (!st.done) {
      ssize_t r = read(client, buf, sizeof buf);
      if (r <= 0) break;
      int rc =
          frame_parser_feed(&parser, buf, static_cast<size_t>(r), raw_client_server_frame, &st);
      if (rc != FRAME_PARSER_OK && rc != FRAME_PARSER_TOO_LARGE) std::abort();
      if (rc != FRAME_PARSER_OK) break;
    }
    frame_parser_reset(&parser);
  }
  close(client);
  close(daemon);
  return 0;
}
