// raw_client: the raw attach loop.
#include "raw_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame_parser.h"
#include "messages.h"
#include "msg.h"
#include "proc.h"
#include "raw_client_internal.h"
#include "text.h"
#include "wire.h"

// How the attach loop ended. LOOP_DROPPED: the transport ended or failed
// (a lost connection that a redial may mend); LOOP_UP: a redial is
// connected again.
enum loop_end { LOOP_DONE, LOOP_LOST, LOOP_SIGNAL, LOOP_DROPPED, LOOP_UP };

// session_ctx is the frame handler's context: the attach_state, and what a
// reconnect needs to know about the daemon's answers.
struct session_ctx {
  attach_state st;
  // A redial waits for the daemon's hello; the next frame must be it.
  bool hello_pending;
  // The hello arrived and offers raw attach; caps holds its capabilities.
  bool hello_ok;
  uint64_t caps;
  // The daemon answered the attach with a frame other than an error.
  bool established;
  // The reconnect status line is shown and the reconnected line is not.
  bool down_shown;
};

// send_queue holds frames accepted for the daemon and not yet written: the
// socket is non-blocking, so a daemon (or a transport) that stops reading
// leaves them here instead of blocking the loop. Keystrokes are read only
// while a whole keyboard read fits; beyond that they wait in the terminal,
// so no byte that was read is ever dropped.
struct send_queue {
  uint8_t buf[kSendQueueBuf];
  size_t len;
};

// Room one keyboard read needs: its input frame and a detach frame.
constexpr size_t kStdinReserve = kFrameHeaderLen + kStdinReadBuf + kFrameHeaderLen;
// A resize frame: header, cols u16, rows u16.
constexpr size_t kResizeFrameLen = kFrameHeaderLen + 4;
static_assert(kSendQueueBuf >= kStdinReserve + kResizeFrameLen, "send queue too small");

// Signals that end an attach; the terminal is restored before they take
// effect.
static const int kStopSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
constexpr size_t kStopSignalCount = sizeof kStopSignals / sizeof kStopSignals[0];

// Set by the SIGWINCH handler; cleared by the loop when it sends a resize.
static volatile sig_atomic_t g_winch = 0;
// Set by the SIGCHLD handler (installed while an attach may reconnect);
// cleared by the loop when it looks at the transport child.
static volatile sig_atomic_t g_child = 0;
// The stop signal that arrived during an attach, or 0.
static volatile sig_atomic_t g_stop_signal = 0;
// The transport child of the current attach, or 0.
static pid_t s_transport_pid = 0;
// A failed handshake through a transport child: reported once the child
// has ended (raw_client_report_deferred), after what it said itself.
static bool s_handshake_failure_deferred = false;
// Write end of the pipe the signal handlers poke, or -1. The loop polls the
// read end, so a signal that lands between the flag checks and the wait
// still wakes the wait.
static volatile sig_atomic_t g_wake_pipe_w = -1;
static int wake_pipe_r = -1;
// Terminal settings of standard input from before raw mode.
static struct termios g_saved_termios;
static bool g_termios_saved = false;

// create_session asks the daemon to create the session; an error reply
// (the session exists) counts as success.
static bool create_session(int fd, const char* session);
// enter_raw_mode saves the terminal settings and puts standard input in
// raw mode.
static bool enter_raw_mode(void);
// on_winch is the SIGWINCH handler.
static void on_winch(int sig);
// on_stop is the handler of the stop signals during an attach.
static void on_stop(int sig);
// wake_loop writes one byte to the wake-up pipe; safe in a signal handler.
static void wake_loop(void);
// install_handlers installs on_winch and on_stop without SA_RESTART, sets
// up the wake-up pipe and saves the stop signals' previous actions in old.
static void install_handlers(struct sigaction* old);
// restore_stop_handlers puts back the stop signals' previous actions.
static void restore_stop_handlers(const struct sigaction* old);
// drain_wake_pipe empties the wake-up pipe.
static void drain_wake_pipe(void);
// send_resize queues the terminal's size, if it has one.
static bool send_resize(send_queue* q);
// queue_frame appends one whole frame to q; false when it does not fit.
static bool queue_frame(send_queue* q, uint8_t type, const void* payload, size_t n);
// queue_flush writes as much of q as the socket takes now; false on a
// write error other than would-block or an interruption.
static bool queue_flush(int fd, send_queue* q);
// queue_drain gives the socket up to kDrainMs to take what q still holds
// once the attach is over; false when a stop signal arrived meanwhile.
static bool queue_drain(int fd, send_queue* q);
// write_terminal writes bytes whole to standard output; false on a write
// error, or when a stop signal arrives while the terminal is not taking
// output (the signal interrupts the write).
static bool write_terminal(const void* bytes, size_t n);
// forward_stdin reads one burst of keystrokes and queues it.
static bool forward_stdin(send_queue* q, attach_state* st);
// restore_terminal puts back the saved settings; only the first call after
// raw mode does anything.
static void restore_terminal(void);
// set_stdin_termios applies t to standard input with TCSAFLUSH. Waiting for
// output to drain can be interrupted by our own handlers (no SA_RESTART);
// that is repeated, not taken as a failure, unless a stop signal arrived:
// then t applies at once and pending input is discarded.
static bool set_stdin_termios(const struct termios* t);
// run_loop runs the attach loop until done, lost or stopped by a signal.
// With watch_child, a transport child that ends once the attach is
// established ends the loop as dropped.
static loop_end run_loop(int fd, session_ctx* c, frame_parser* parser, send_queue* q,
                         bool watch_child);
// session_frame is the loop's frame handler (user is a session_ctx): the
// hello a redial waits for, then raw_client_server_frame.
static bool session_frame(void* user, uint8_t type, const uint8_t* payload, uint32_t length);
// on_child is the SIGCHLD handler.
static void on_child(int sig);
// transport_ended tells whether the current transport child has ended,
// without collecting it.
static bool transport_ended(void);
// discard_stdin reads one burst of keystrokes while the transport is down
// and drops it; the detach key or the end of input sets done.
static void discard_stdin(session_ctx* c);
// redial_delay is the wait before the next attempt after failed ones.
static long long redial_delay(unsigned failed);
// redial_session brings a dropped attach back: the old descriptor and
// transport go, then attempts with backoff until one gets the daemon's
// hello, on which the attach, the grace and the window size are queued
// (LOOP_UP with *fdp set); or a detach (LOOP_DONE), a stop signal, or the
// end of trying (LOOP_LOST).
static loop_end redial_session(int* fdp, const char* session, uint32_t grace, session_ctx* c,
                               frame_parser* parser, send_queue* q, const raw_redial* redial);

bool raw_client_handshake(int fd, uint64_t* caps) {
  uint8_t hello[kClientHelloLen];
  size_t n = client_hello_build(hello, sizeof hello);
  bool ok = cindral_write_frame(fd, msgClientHello, hello, n);
  uint8_t hdr[kFrameHeaderLen];
  uint8_t body[kServerHelloMax];
  uint32_t len = 0;
  if (ok) ok = read_exact(fd, hdr, sizeof hdr);
  if (ok) {
    const uint8_t* cur = hdr + 1;
    ok = msg_read_u32(&cur, hdr + sizeof hdr, &len) && hdr[0] == msgServerHello &&
         len >= kServerHelloMin && len <= kServerHelloMax;
  }
  if (ok) ok = read_exact(fd, body, len);
  if (ok) {
    const uint8_t* cur = body + kHelloCapsOffset;
    ok = msg_read_u64(&cur, body + len, caps);
  }
  if (ok && (*caps & CapRawAttach) == 0) {
    std::fputs(kMsgNoRawAttach, stderr);
    ok = false;
  }
  if (!ok && s_transport_pid > 0) {
    s_handshake_failure_deferred = true;
  } else if (!ok) {
    std::fputs(kMsgHandshakeFailed, stderr);
  }
  return ok;
}

static bool create_session(int fd, const char* session) {
  size_t name_len = std::strlen(session);
  if (name_len > kCreateNameMax) return false;
  uint8_t payload[2 + kCreateNameMax];
  size_t n = msg_write_u16(payload, sizeof payload, static_cast<uint16_t>(name_len));
  n += msg_write_bytes(payload + n, sizeof payload - n, session, name_len);
  if (!cindral_write_frame(fd, msgCreateSession, payload, n)) return false;
  uint8_t hdr[kFrameHeaderLen];
  if (!read_exact(fd, hdr, sizeof hdr)) return false;
  const uint8_t* cur = hdr + 1;
  uint32_t len;
  if (!msg_read_u32(&cur, hdr + sizeof hdr, &len) || len > MaxFrame) return false;
  uint8_t discard[kStdinReadBuf];
  while (len > 0) {
    size_t take = len < sizeof discard ? len : sizeof discard;
    if (!read_exact(fd, discard, take)) return false;
    len -= static_cast<uint32_t>(take);
  }
  return hdr[0] == msgSessionList || hdr[0] == msgError;
}

static bool enter_raw_mode(void) {
  static bool exit_handler_registered = false;
  struct termios t;
  if (tcgetattr(STDIN_FILENO, &t) != 0) return false;
  g_saved_termios = t;
  g_termios_saved = true;
  if (!exit_handler_registered) {
    std::atexit(restore_terminal);
    exit_handler_registered = true;
  }
  t.c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  t.c_cflag |= CS8;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return set_stdin_termios(&t);
}

static bool set_stdin_termios(const struct termios* t) {
  // Once a stop signal arrived, waiting for a terminal that takes no output
  // could last forever: the settings change at once and unread input is
  // discarded (what TCSAFLUSH would do, without the wait).
  while (!g_stop_signal) {
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, t) == 0) return true;
    if (errno != EINTR) return false;
  }
  (void)tcflush(STDIN_FILENO, TCIFLUSH);
  while (tcsetattr(STDIN_FILENO, TCSANOW, t) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

static void restore_terminal(void) {
  if (!g_termios_saved) return;
  (void)set_stdin_termios(&g_saved_termios);
  g_termios_saved = false;
  static const char reset[] = "\x1b[0m\x1b[?25h";
  // After a stop signal the reset is offered once without waiting: a
  // terminal that takes no output must not hold the process.
  const int flags = g_stop_signal ? fcntl(STDOUT_FILENO, F_GETFL) : -1;
  if (flags >= 0) fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK);
  ssize_t ignored = write(STDOUT_FILENO, reset, sizeof reset - 1);
  (void)ignored;
  if (flags >= 0) fcntl(STDOUT_FILENO, F_SETFL, flags);
}

static void wake_loop(void) {
  int w = g_wake_pipe_w;
  if (w >= 0) {
    int saved = errno;
    char b = 1;
    ssize_t ignored = write(w, &b, 1);
    (void)ignored;
    errno = saved;
  }
}

static void on_winch(int) {
  g_winch = 1;
  wake_loop();
}

static void on_child(int) {
  g_child = 1;
  wake_loop();
}

static void on_stop(int sig) {
  g_stop_signal = sig;
  wake_loop();
}

static void install_handlers(struct sigaction* old) {
  if (wake_pipe_r < 0) {
    int p[2];
    if (pipe(p) == 0) {
      for (int i = 0; i < 2; i++) {
        fcntl(p[i], F_SETFL, fcntl(p[i], F_GETFL) | O_NONBLOCK);
        fcntl(p[i], F_SETFD, FD_CLOEXEC);
      }
      wake_pipe_r = p[0];
      g_wake_pipe_w = p[1];
    }
  }
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sa.sa_handler = on_winch;
  sigaction(SIGWINCH, &sa, nullptr);
  g_stop_signal = 0;
  sa.sa_handler = on_stop;
  for (size_t i = 0; i < kStopSignalCount; i++) {
    sigaction(kStopSignals[i], nullptr, &old[i]);
    // A signal the caller chose to ignore (nohup) stays ignored.
    if (old[i].sa_handler != SIG_IGN) sigaction(kStopSignals[i], &sa, nullptr);
  }
}

static void restore_stop_handlers(const struct sigaction* old) {
  for (size_t i = 0; i < kStopSignalCount; i++) sigaction(kStopSignals[i], &old[i], nullptr);
}

static void drain_wake_pipe(void) {
  char buf[64];
  while (wake_pipe_r >= 0 && read(wake_pipe_r, buf, sizeof buf) > 0) {
  }
}

static bool send_resize(send_queue* q) {
  struct winsize ws;
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return true;
  uint8_t payload[4];
  size_t n = msg_write_u16(payload, sizeof payload, ws.ws_col);
  n += msg_write_u16(payload + n, sizeof payload - n, ws.ws_row);
  return queue_frame(q, msgResize, payload, n);
}

static bool queue_frame(send_queue* q, uint8_t type, const void* payload, size_t n) {
  size_t w = msg_write_hdr(q->buf + q->len, sizeof q->buf - q->len, type, payload, n);
  q->len += w;
  return w != 0;
}

static bool queue_flush(int fd, send_queue* q) {
  size_t done = 0;
  while (done < q->len) {
    ssize_t w = write(fd, q->buf + done, q->len - done);
    if (w < 0) {
      if (errno == EINTR) {
        if (g_stop_signal) break;
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return false;
    }
    if (w == 0) return false;
    done += static_cast<size_t>(w);
  }
  if (done > 0) {
    std::memmove(q->buf, q->buf + done, q->len - done);
    q->len -= done;
  }
  return true;
}

static bool queue_drain(int fd, send_queue* q) {
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (g_stop_signal) return false;
    if (!queue_flush(fd, q) || q->len == 0) return true;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long waited =
        (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (waited >= kDrainMs) return true;
    struct pollfd fds[2];
    fds[0] = {fd, POLLOUT, 0};
    fds[1] = {wake_pipe_r, POLLIN, 0};
    // Rounded up, so the wait never ends a moment early and spins.
    int left = static_cast<int>(kDrainMs - waited) + 1;
    if (poll(fds, wake_pipe_r >= 0 ? 2 : 1, left) < 0 && errno != EINTR) return true;
    if (wake_pipe_r >= 0 && (fds[1].revents & POLLIN)) drain_wake_pipe();
  }
}

static bool write_terminal(const void* bytes, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  while (n > 0) {
    // The handlers are installed without SA_RESTART: a stop signal ends a
    // write the terminal does not take, and the flag is seen here.
    if (g_stop_signal) return false;
    ssize_t w = write(STDOUT_FILENO, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

size_t raw_title_osc(char* dst, size_t room, const uint8_t* title, size_t n) {
  if (dst == nullptr || room < n + 5 || (title == nullptr && n > 0)) return 0;
  size_t o = 0;
  std::memcpy(dst, "\x1b]2;", 4);
  o = 4;
  for (size_t i = 0; i < n; i++) {
    if (title[i] >= 0x20 && title[i] != 0x7F) dst[o++] = static_cast<char>(title[i]);
  }
  dst[o++] = '\x07';
  return o;
}

bool raw_client_server_frame(void* user, uint8_t type, const uint8_t* payload, uint32_t length) {
  attach_state* st = static_cast<attach_state*>(user);
  switch (type) {
    case msgTitle: {
      if (length >= kTitleMax) return true;
      char osc[kTitleBuf];
      size_t n = raw_title_osc(osc, sizeof osc, payload, length);
      return n == 0 || write_terminal(osc, n);
    }
    case msgExit: {
      const uint8_t* cur = payload;
      uint32_t status = 0;
      if (cur == nullptr || !msg_read_u32(&cur, payload + length, &status)) status = 0;
      st->status = status;
      st->done = true;
      return true;
    }
    case msgError:
      restore_terminal();
      print_daemon_text(stderr, kMsgDaemonError, payload, length);
      st->done = true;
      st->status = 1;
      return true;
    case msgOutput:
      return write_terminal(payload, length);
    default:
      return true;
  }
}

static bool forward_stdin(send_queue* q, attach_state* st) {
  uint8_t buf[kStdinReadBuf];
  ssize_t r = read(STDIN_FILENO, buf, sizeof buf);
  if (r == 0) {
    st->done = true;
    return true;
  }
  if (r < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
  size_t n = static_cast<size_t>(r);
  const uint8_t* key = static_cast<const uint8_t*>(std::memchr(buf, kDetachKey, n));
  size_t send = key != nullptr ? static_cast<size_t>(key - buf) : n;
  if (send > 0 && !queue_frame(q, msgInput, buf, send)) return false;
  if (key != nullptr) {
    (void)queue_frame(q, msgDetach, nullptr, 0);
    st->done = true;
  }
  return true;
}

static bool session_frame(void* user, uint8_t type, const uint8_t* payload, uint32_t length) {
  session_ctx* c = static_cast<session_ctx*>(user);
  if (c->hello_pending) {
    c->hello_pending = false;
    if (type != msgServerHello || length < kServerHelloMin || length > kServerHelloMax) {
      return false;
    }
    const uint8_t* cur = payload + kHelloCapsOffset;
    if (!msg_read_u64(&cur, payload + length, &c->caps) || (c->caps & CapRawAttach) == 0) {
      return false;
    }
    c->hello_ok = true;
    return true;
  }
  if (type != msgError) {
    c->established = true;
    if (c->down_shown) {
      c->down_shown = false;
      std::fputs(kMsgReconnected, stderr);
    }
  }
  return raw_client_server_frame(&c->st, type, payload, length);
}

static bool transport_ended(void) {
  if (s_transport_pid <= 0) return false;
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  if (waitid(P_PID, static_cast<id_t>(s_transport_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;
  }
  return info.si_pid == s_transport_pid;
}

static loop_end run_loop(int fd, session_ctx* c, frame_parser* parser, send_queue* q,
                         bool watch_child) {
  static uint8_t buf[kSocketReadBuf];
  attach_state* st = &c->st;
  const short ready = POLLIN | POLLHUP | POLLERR | POLLNVAL;
  while (!st->done) {
    if (g_stop_signal) return LOOP_SIGNAL;
    // A resize waits while the queue is full; the flag stays set.
    if (g_winch && sizeof q->buf - q->len >= kResizeFrameLen) {
      g_winch = 0;
      if (!send_resize(q)) return LOOP_LOST;
    }
    if (q->len > 0 && !queue_flush(fd, q)) return LOOP_DROPPED;
    struct pollfd fds[3];
    // Keyboard input is read only while a whole read fits the queue.
    const bool take_input = sizeof q->buf - q->len >= kStdinReserve;
    fds[0] = {take_input ? STDIN_FILENO : -1, POLLIN, 0};
    fds[1] = {fd, static_cast<short>(POLLIN | (q->len > 0 ? POLLOUT : 0)), 0};
    fds[2] = {wake_pipe_r, POLLIN, 0};
    nfds_t nfds = wake_pipe_r >= 0 ? 3 : 2;
    // Transports replaced by a reconnect are collected on the way.
    long long reap = reap_retired();
    if (poll(fds, nfds, reap < 0 ? -1 : static_cast<int>(reap)) < 0) {
      if (errno == EINTR) continue;
      return LOOP_LOST;
    }
    if (nfds == 3 && (fds[2].revents & POLLIN)) drain_wake_pipe();
    if (fds[1].revents & ready) {
      ssize_t r = read(fd, buf, sizeof buf);
      if (r == 0) return LOOP_DROPPED;
      if (r < 0) {
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return LOOP_DROPPED;
      } else if (frame_parser_feed(parser, buf, static_cast<size_t>(r), session_frame, c) != 0) {
        // A write to the terminal that a stop signal cut short is a stop.
        return g_stop_signal ? LOOP_SIGNAL : LOOP_LOST;
      }
    }
    if (!st->done && take_input && (fds[0].revents & ready)) {
      if (!forward_stdin(q, st)) return LOOP_LOST;
    }
    // A transport that ended while something still holds its end of the
    // stream open (a child of its own) has dropped the attach all the
    // same; what it wrote before is read first.
    if (!st->done && watch_child && c->established && g_child) {
      struct pollfd more = {fd, POLLIN, 0};
      if (transport_ended() && poll(&more, 1, 0) == 0) return LOOP_DROPPED;
      if (!transport_ended()) g_child = 0;
    }
  }
  return LOOP_DONE;
}

static void discard_stdin(session_ctx* c) {
  uint8_t buf[kStdinReadBuf];
  ssize_t r = read(STDIN_FILENO, buf, sizeof buf);
  if (r == 0 || (r > 0 && std::memchr(buf, kDetachKey, static_cast<size_t>(r)) != nullptr)) {
    c->st.done = true;
  }
}

static long long redial_delay(unsigned failed) {
  static bool seeded = false;
  if (!seeded) {
    srandom(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(monotonic_ms()));
    seeded = true;
  }
  long long d = kRedialFirstMs;
  for (unsigned i = 1; i < failed && d < kRedialMaxMs; i++) d *= 2;
  if (d > kRedialMaxMs) d = kRedialMaxMs;
  // A quarter either way, so clients that lost the same link do not all
  // come back in step.
  return d * 3 / 4 + random() % (d / 2 + 1);
}

static loop_end redial_session(int* fdp, const char* session, uint32_t grace, session_ctx* c,
                               frame_parser* parser, send_queue* q, const raw_redial* redial) {
  static uint8_t buf[kSocketReadBuf];
  const short ready = POLLIN | POLLHUP | POLLERR | POLLNVAL;
  // What was queued for the lost connection is not sent to the next one:
  // it may have been cut inside a frame, and it was typed for a session
  // whose state the user no longer sees.
  close(*fdp);
  *fdp = -1;
  frame_parser_reset(parser);
  q->len = 0;
  retire_child(s_transport_pid);
  s_transport_pid = 0;
  if (!c->down_shown) {
    std::fputs(kMsgReconnecting, stderr);
    c->down_shown = true;
  }
  const long long start = monotonic_ms();
  long long next = start;
  long long deadline = 0;
  unsigned failed = 0;
  int fd = -1;
  for (;;) {
    if (g_stop_signal) {
      *fdp = fd;
      return LOOP_SIGNAL;
    }
    if (c->st.done) {
      // A detach while down: the attempt under way goes with it.
      if (fd >= 0) close(fd);
      retire_child(s_transport_pid);
      s_transport_pid = 0;
      return LOOP_DONE;
    }
    long long now = monotonic_ms();
    if (fd >= 0 && now >= deadline) {
      close(fd);
      fd = -1;
      frame_parser_reset(parser);
      retire_child(s_transport_pid);
      s_transport_pid = 0;
      next = now + redial_delay(++failed);
    }
    if (fd < 0 && now >= next) {
      if (now - start >= kRedialGiveUpMs) return LOOP_LOST;
      pid_t pid = 0;
      fd = redial->dial(redial->user, &pid);
      if (fd >= 0) {
        s_transport_pid = pid;
        c->hello_pending = true;
        c->hello_ok = false;
        uint8_t hello[kClientHelloLen];
        size_t n = client_hello_build(hello, sizeof hello);
        // A fresh socket pair takes the few bytes at once.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        if (!queue_frame(q, msgClientHello, hello, n) || !queue_flush(fd, q) || q->len != 0) {
          q->len = 0;
          deadline = now;  // given up on the next pass
        } else {
          deadline = now + kRedialAttemptMs;
        }
      } else {
        next = now + redial_delay(++failed);
      }
      continue;
    }
    long long wait = (fd >= 0 ? deadline : next) - now;
    long long reap = reap_retired();
    if (reap >= 0 && reap < wait) wait = reap;
    struct pollfd fds[3];
    fds[0] = {STDIN_FILENO, POLLIN, 0};
    fds[1] = {fd, POLLIN, 0};
    fds[2] = {wake_pipe_r, POLLIN, 0};
    // Rounded up, so the wait never ends a moment early and spins.
    if (poll(fds, wake_pipe_r >= 0 ? 3 : 2, static_cast<int>(wait) + 1) < 0) {
      if (errno == EINTR) continue;
      *fdp = fd;
      return LOOP_LOST;
    }
    if (wake_pipe_r >= 0 && (fds[2].revents & POLLIN)) drain_wake_pipe();
    g_child = 0;
    if (fds[0].revents & ready) discard_stdin(c);
    if (c->st.done || fd < 0 || (fds[1].revents & ready) == 0) continue;
    ssize_t r = read(fd, buf, sizeof buf);
    bool failed_now =
        r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK);
    if (!failed_now && r > 0 &&
        frame_parser_feed(parser, buf, static_cast<size_t>(r), session_frame, c) != 0) {
      failed_now = !g_stop_signal;
    }
    if (failed_now) {
      deadline = monotonic_ms();
      continue;
    }
    if (!c->hello_ok) continue;
    // The daemon is there: the same session again, never a new one.
    bool queued = queue_frame(q, msgAttach, session, std::strlen(session));
    if (queued && grace != 0 && (c->caps & CapKillOnDisconnect) != 0) {
      uint8_t payload[4];
      size_t n = msg_write_u32(payload, sizeof payload, grace);
      queued = queue_frame(q, msgKillOnDisconnect, payload, n);
    }
    // A size one row off first and then the real one (on the loop's first
    // pass), so the program sees a change and redraws even when the size
    // is what the session already has.
    struct winsize ws;
    if (queued && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col != 0 && ws.ws_row != 0) {
      uint8_t payload[4];
      size_t n = msg_write_u16(payload, sizeof payload, ws.ws_col);
      uint16_t rows = ws.ws_row > 1 ? static_cast<uint16_t>(ws.ws_row - 1) : 2;
      n += msg_write_u16(payload + n, sizeof payload - n, rows);
      queued = queue_frame(q, msgResize, payload, n);
    }
    if (!queued) {
      *fdp = fd;
      return LOOP_LOST;
    }
    g_winch = 1;
    *fdp = fd;
    return LOOP_UP;
  }
}

void raw_client_set_transport(pid_t pid) {
  s_transport_pid = pid;
}

pid_t raw_client_transport(void) {
  return s_transport_pid;
}

void raw_client_report_deferred(void) {
  if (s_handshake_failure_deferred) std::fputs(kMsgHandshakeFailed, stderr);
  s_handshake_failure_deferred = false;
}

int raw_client_run_fd_opts(int fd, const char* session, bool create, uint32_t grace) {
  return raw_client_run_fd_redial(fd, session, create, grace, nullptr);
}

int raw_client_run_fd_redial(int fd, const char* session, bool create, uint32_t grace,
                             const raw_redial* redial) {
  std::signal(SIGPIPE, SIG_IGN);
  uint64_t caps = 0;
  if (!raw_client_handshake(fd, &caps)) {
    close(fd);
    return 1;
  }
  if (create && !create_session(fd, session)) {
    std::fprintf(stderr, kMsgCreateFailed, session);
    close(fd);
    return 1;
  }
  if (!cindral_write_frame(fd, msgAttach, session, std::strlen(session))) {
    std::fprintf(stderr, kMsgAttachFailed, session);
    close(fd);
    return 1;
  }
  if (grace != 0 && (caps & CapKillOnDisconnect) != 0) {
    uint8_t payload[4];
    size_t n = msg_write_u32(payload, sizeof payload, grace);
    if (!cindral_write_frame(fd, msgKillOnDisconnect, payload, n)) {
      std::fputs(kMsgArmFailed, stderr);
      close(fd);
      return 1;
    }
  }
  // The handlers go in before raw mode, so no stop signal can end the
  // process with the terminal left raw.
  struct sigaction old_stop[kStopSignalCount];
  install_handlers(old_stop);
  struct sigaction old_child;
  if (redial != nullptr) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_child;
    sa.sa_flags = SA_NOCLDSTOP;
    g_child = 0;
    sigaction(SIGCHLD, &sa, &old_child);
  }
  if (!enter_raw_mode()) {
    restore_stop_handlers(old_stop);
    if (redial != nullptr) sigaction(SIGCHLD, &old_child, nullptr);
    std::fputs(kMsgNotTerminal, stderr);
    close(fd);
    return 1;
  }
  // From here on nothing waits on the socket except poll(), so a daemon
  // that stops reading cannot keep a stop signal from ending the attach.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  g_winch = 1;
  session_ctx ctx;
  std::memset(&ctx, 0, sizeof ctx);
  ctx.caps = caps;
  frame_parser parser;
  frame_parser_init(&parser);
  static send_queue queue;
  queue.len = 0;

  loop_end end;
  for (;;) {
    end = run_loop(fd, &ctx, &parser, &queue, redial != nullptr);
    // Only an attach the daemon took, whose transport went away, comes
    // back; a detach, an exit or error frame and a stop signal end it.
    if (end != LOOP_DROPPED || redial == nullptr || !ctx.established) break;
    end = redial_session(&fd, session, grace, &ctx, &parser, &queue, redial);
    if (end != LOOP_UP) break;
  }
  if (end == LOOP_DROPPED) end = LOOP_LOST;
  // What was accepted (the last keystrokes, a detach) still goes out.
  if (end == LOOP_DONE && fd >= 0 && !queue_drain(fd, &queue)) end = LOOP_SIGNAL;

  if (fd >= 0) close(fd);
  frame_parser_reset(&parser);
  restore_terminal();
  restore_stop_handlers(old_stop);
  if (end == LOOP_SIGNAL) {
    // End the way the signal asked, now that the terminal is back.
    int sig = g_stop_signal;
    std::fflush(nullptr);
    // A hangup is passed on as such: the transport most likely had one
    // from the terminal as well, and takes the two as one.
    const int end_transport = sig == SIGHUP ? SIGHUP : SIGTERM;
    if (s_transport_pid > 0) kill(s_transport_pid, end_transport);
    signal_retired(SIGTERM);
    raise(sig);
    return 128 + sig;
  }
  reap_retired_all();
  if (redial != nullptr) sigaction(SIGCHLD, &old_child, nullptr);
  if (end == LOOP_LOST) {
    std::fputs(kMsgLost, stderr);
    return 1;
  }
  std::fputs(kMsgDetached, stderr);
  return static_cast<int>(ctx.st.status);
}

int raw_client_run_fd_create(int fd, const char* session, bool create) {
  return raw_client_run_fd_opts(fd, session, create, 0);
}

int raw_client_run_fd(int fd, const char* session) {
  return raw_client_run_fd_opts(fd, session, false, 0);
}

int raw_client_run(const char* path, const char* session) {
  int fd = connect_unix_socket(path);
  if (fd < 0) {
    std::fprintf(stderr, kMsgCannotConnect, path);
    return 1;
  }
  return raw_client_run_fd(fd, session);
}
