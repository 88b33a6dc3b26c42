// main: cindral's entry point, dispatch and the session commands (daemon,
// attach, proxy, list, new, kill); list and kill reach a workstation's
// daemon with --target.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "completion.h"
#include "messages.h"
#include "msg.h"
#include "proc.h"
#include "raw_client.h"
#include "remote.h"
#include "text.h"
#include "wire.h"

// Paths are built in buffers of this size.
constexpr size_t kPathBuf = 1024;
// The proxy copies in pieces of this size.
constexpr size_t kProxyBuf = 16384;
// Session names of a create request carry a u16 length.
constexpr size_t kNameLenMax = 65535;

// remote_opts are the options that choose a workstation's daemon instead of
// the local one (list, kill).
struct remote_opts {
  const char* console;
  const char* ca;
  const char* state_dir;
  const char* target;
};

// print_usage prints the full usage text to standard error.
static void print_usage(const char* prog);
// print_usage_to prints the full usage text to out.
static void print_usage_to(FILE* out, const char* prog);
// usage_line prints one command's usage line and returns the status 1.
static int usage_line(const char* format, const char* prog);
// exec_daemon replaces the process with cindral-daemon; returns 1 on failure.
static int exec_daemon(char** argv);
// cmd_attach runs `attach [--raw] [session]`.
static int cmd_attach(int argc, char** argv, const char* sock);
// proxy_stdio runs `proxy --stdio [--socket path]`.
static int proxy_stdio(int argc, char** argv, const char* sock);
// pump_stdio_to_socket copies from one descriptor to another until end of
// input; false on a read error other than an interruption or a failed write.
static bool pump_stdio_to_socket(int from, int to);
// remote_opts_init takes the defaults from the environment.
static void remote_opts_init(remote_opts* o);
// remote_opt consumes argv[*i] when it is one of the four remote options;
// returns 1 when consumed, 0 when not one of them, -1 when its value is
// missing.
static int remote_opt(remote_opts* o, int argc, char** argv, int* i);
// cmd_list runs `list`.
static int cmd_list(int argc, char** argv, const char* sock);
// list_sessions_local lists the local daemon's sessions.
static int list_sessions_local(const char* sock, bool json);
// list_sessions_remote lists a workstation's sessions through meldrunctl
// attach.
static int list_sessions_remote(const remote_opts* o, bool json);
// list_sessions_fd runs the list exchange on a connected descriptor, which
// it closes.
static int list_sessions_fd(int fd, bool json);
// remote_control_request sends one request to a workstation's daemon
// through meldrunctl attach and reads the reply; false on any failure.
static bool remote_control_request(const remote_opts* o, uint8_t type, const void* payload,
                                   size_t n, control_reply* reply);
// cmd_new runs `new NAME [-- command ...]`.
static int cmd_new(int argc, char** argv, const char* sock);
// cmd_kill runs `kill NAME`.
static int cmd_kill(int argc, char** argv, const char* sock);
// control_request sends one request over a fresh control connection and
// reads the reply into *reply. False when connecting, the handshake, the
// send or the read fails.
static bool control_request(const char* sock, uint8_t type, const void* payload, size_t n,
                            control_reply* reply);
// reply_status turns the reply to a create or kill into the exit status:
// 0 for a session list, the error text printed for an error; frees it.
static int reply_status(control_reply* reply);
// finish_stdin_child ends the proxy's input copier once the daemon's stream
// is over: its status when it already finished, 0 when it was still waiting
// for input and had to be stopped.
static int finish_stdin_child(pid_t pid);

static void print_usage(const char* prog) {
  print_usage_to(stderr, prog);
}

static void print_usage_to(FILE* out, const char* prog) {
  for (const char* line : kUsageLines) std::fprintf(out, line, prog);
}

static int usage_line(const char* format, const char* prog) {
  std::fprintf(stderr, format, prog);
  return 1;
}

static int exec_daemon(char** argv) {
  char path[kPathBuf];
  sibling_tool("cindral-daemon", path, sizeof path);
  if (std::strchr(path, '/') != nullptr) {
    execv(path, argv);
  }
  execvp("cindral-daemon", argv);
  std::perror("exec cindral-daemon");
  return 1;
}

static int cmd_attach(int argc, char** argv, const char* sock) {
  const char* session = "default";
  // After "--" every argument is a session name, so a session whose name
  // begins with "-" (new takes any name) can be reached.
  bool options = true;
  for (int i = 2; i < argc; i++) {
    if (options && std::strcmp(argv[i], "--") == 0) {
      options = false;
      continue;
    }
    if (options && std::strcmp(argv[i], "--raw") == 0) continue;
    if (options && argv[i][0] == '-') return usage_line(kUsageAttach, argv[0]);
    session = argv[i];
  }
  return raw_client_run(sock, session);
}

static bool pump_stdio_to_socket(int from, int to) {
  static uint8_t buf[kProxyBuf];
  for (;;) {
    ssize_t r = read(from, buf, sizeof buf);
    if (r == 0) return true;
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (!cindral_write_all(to, buf, static_cast<size_t>(r))) return false;
  }
}

static int proxy_stdio(int argc, char** argv, const char* sock) {
  bool stdio = false;
  const char* path = sock;
  for (int i = 2; i < argc; i++) {
    if (std::strcmp(argv[i], "--stdio") == 0) {
      stdio = true;
    } else if (std::strcmp(argv[i], "--socket") == 0 && i + 1 < argc) {
      path = argv[++i];
    } else {
      return usage_line(kUsageProxy, argv[0]);
    }
  }
  if (!stdio) return usage_line(kUsageProxy, argv[0]);
  int fd = connect_unix_socket(path);
  if (fd < 0) return 1;
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    close(fd);
    return 1;
  }
  if (pid == 0) {
    // The child only reads standard input: it must not keep standard output
    // open behind the parent's back.
    close(STDOUT_FILENO);
    if (!pump_stdio_to_socket(STDIN_FILENO, fd)) _exit(1);
    shutdown(fd, SHUT_WR);
    _exit(0);
  }
  close(STDIN_FILENO);
  bool ok = pump_stdio_to_socket(fd, STDOUT_FILENO);
  close(fd);
  // End of the daemon's stream ends ours, even while the far side keeps its
  // input open; then nothing the child could still read has anywhere to go.
  close(STDOUT_FILENO);
  int child = finish_stdin_child(pid);
  return ok ? child : 1;
}

static void remote_opts_init(remote_opts* o) {
  o->console = std::getenv("CINDRAL_CONSOLE");
  o->ca = std::getenv("CINDRAL_CA");
  o->state_dir = std::getenv("CINDRAL_STATE_DIR");
  o->target = nullptr;
}

static int remote_opt(remote_opts* o, int argc, char** argv, int* i) {
  const char** slot = nullptr;
  const char* a = argv[*i];
  if (std::strcmp(a, "--console") == 0)
    slot = &o->console;
  else if (std::strcmp(a, "--ca") == 0)
    slot = &o->ca;
  else if (std::strcmp(a, "--state-dir") == 0)
    slot = &o->state_dir;
  else if (std::strcmp(a, "--target") == 0)
    slot = &o->target;
  else
    return 0;
  if (*i + 1 >= argc) return -1;
  *slot = argv[++*i];
  return 1;
}

static int cmd_list(int argc, char** argv, const char* sock) {
  remote_opts o;
  remote_opts_init(&o);
  bool json = false;
  for (int i = 2; i < argc; i++) {
    int r = remote_opt(&o, argc, argv, &i);
    if (r == 1) continue;
    if (r == 0 && std::strcmp(argv[i], "--json") == 0) {
      json = true;
      continue;
    }
    return usage_line(kUsageList, argv[0]);
  }
  if (o.target != nullptr) return list_sessions_remote(&o, json);
  return list_sessions_local(sock, json);
}

static int list_sessions_local(const char* sock, bool json) {
  int fd = connect_unix_socket(sock);
  if (fd < 0) return 1;
  return list_sessions_fd(fd, json);
}

static int list_sessions_remote(const remote_opts* o, bool json) {
  char dir[kPathBuf];
  if (!resolve_client_state_dir(o->state_dir, dir, sizeof dir)) return 1;
  pid_t pid = 0;
  int fd = spawn_meldrun_attach(o->console, o->ca, dir, o->target, false, &pid);
  if (fd < 0) {
    std::fputs(kMsgMeldrunAttachStart, stderr);
    return 1;
  }
  int status = list_sessions_fd(fd, json);
  (void)wait_transport_child(pid);
  return status;
}

static int list_sessions_fd(int fd, bool json) {
  uint64_t caps = 0;
  if (!control_handshake(fd, &caps)) {
    close(fd);
    return 1;
  }
  uint8_t type = (caps & CapSessionTitles) != 0 ? msgListSessionsV2 : msgListSessions;
  control_reply reply;
  bool ok = cindral_write_frame(fd, type, nullptr, 0) && read_control_frame(fd, &reply);
  close(fd);
  if (!ok) return 1;
  if (reply.type == msgError) {
    print_daemon_text(stderr, kMsgErrorReply, reply.payload, reply.length);
    std::free(reply.payload);
    return 1;
  }
  int status = print_session_list(stdout, &reply, json);
  std::free(reply.payload);
  return status;
}

static bool remote_control_request(const remote_opts* o, uint8_t type, const void* payload,
                                   size_t n, control_reply* reply) {
  char dir[kPathBuf];
  if (!resolve_client_state_dir(o->state_dir, dir, sizeof dir)) return false;
  pid_t pid = 0;
  int fd = spawn_meldrun_attach(o->console, o->ca, dir, o->target, false, &pid);
  if (fd < 0) {
    std::fputs(kMsgMeldrunAttachStart, stderr);
    return false;
  }
  bool ok = control_handshake(fd, nullptr) && cindral_write_frame(fd, type, payload, n) &&
            read_control_frame(fd, reply);
  close(fd);
  (void)wait_transport_child(pid);
  return ok;
}

static bool control_request(const char* sock, uint8_t type, const void* payload, size_t n,
                            control_reply* reply) {
  int fd = control_connect(sock);
  if (fd < 0) return false;
  bool ok = cindral_write_frame(fd, type, payload, n) && read_control_frame(fd, reply);
  close(fd);
  return ok;
}

static int reply_status(control_reply* reply) {
  int status = 1;
  if (reply->type == msgSessionList) {
    status = 0;
  } else if (reply->type == msgError) {
    print_daemon_text(stderr, kMsgErrorReply, reply->payload, reply->length);
  }
  std::free(reply->payload);
  reply->payload = nullptr;
  return status;
}

static int cmd_new(int argc, char** argv, const char* sock) {
  if (argc < 3) return usage_line(kUsageNew, argv[0]);
  const char* name = argv[2];
  char* command = nullptr;
  size_t command_len = 0;
  if (argc > 3) {
    if (std::strcmp(argv[3], "--") != 0 || argc < 5) return usage_line(kUsageNewCommand, argv[0]);
    if (!shell_command_from_args(argc - 4, argv + 4, &command, &command_len)) return 1;
  }
  size_t name_len = std::strlen(name);
  if (name_len > kNameLenMax || command_len > MaxFrame || 2 + name_len + command_len > MaxFrame) {
    std::free(command);
    return 1;
  }
  size_t n = 2 + name_len + command_len;
  uint8_t* payload = static_cast<uint8_t*>(std::malloc(n));
  if (payload == nullptr) {
    std::free(command);
    return 1;
  }
  size_t off = msg_write_u16(payload, n, static_cast<uint16_t>(name_len));
  off += msg_write_bytes(payload + off, n - off, name, name_len);
  off += msg_write_bytes(payload + off, n - off, command, command_len);
  std::free(command);
  control_reply reply;
  bool ok = control_request(sock, msgCreateSession, payload, off, &reply);
  std::free(payload);
  return ok ? reply_status(&reply) : 1;
}

static int cmd_kill(int argc, char** argv, const char* sock) {
  remote_opts o;
  remote_opts_init(&o);
  const char* name = nullptr;
  // After "--" the argument is the name even when it begins with "-".
  bool options = true;
  for (int i = 2; i < argc; i++) {
    if (options && std::strcmp(argv[i], "--") == 0) {
      options = false;
      continue;
    }
    int r = options ? remote_opt(&o, argc, argv, &i) : 0;
    if (r == 1) continue;
    if (r == 0 && (!options || argv[i][0] != '-') && name == nullptr) {
      name = argv[i];
      continue;
    }
    return usage_line(kUsageKill, argv[0]);
  }
  if (name == nullptr) return usage_line(kUsageKill, argv[0]);
  control_reply reply;
  bool ok = o.target != nullptr
                ? remote_control_request(&o, msgKillSession, name, std::strlen(name), &reply)
                : control_request(sock, msgKillSession, name, std::strlen(name), &reply);
  if (!ok) return 1;
  return reply_status(&reply);
}

static int finish_stdin_child(pid_t pid) {
  int status;
  pid_t r;
  do {
    r = waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) {
    kill(pid, SIGTERM);
    (void)wait_for_child(pid);
    return 0;
  }
  if (r != pid) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const char* prog = argc > 0 && argv[0] != nullptr ? argv[0] : "cindral";
  if (argc < 2) {
    print_usage(prog);
    return 1;
  }
  const char* cmd = argv[1];
  if (std::strcmp(cmd, "--version") == 0 || std::strcmp(cmd, "version") == 0) {
    std::printf("%s\n", kVersion);
    return 0;
  }
  // Help asked for goes to standard output; usage after a mistake stays on
  // standard error with status 1.
  if (std::strcmp(cmd, "--help") == 0 || std::strcmp(cmd, "help") == 0 ||
      std::strcmp(cmd, "-h") == 0) {
    print_usage_to(stdout, prog);
    return 0;
  }
  if (std::strcmp(cmd, "completion") == 0) {
    if (argc == 3 && completion_print(stdout, argv[2])) return 0;
    return usage_line(kUsageCompletion, prog);
  }
  char sock[kSocketPathBuf];
  if (!cindral_socket_path(sock, sizeof sock)) {
    std::fputs(kMsgSocketTooLong, stderr);
    return 1;
  }
  if (std::strcmp(cmd, "daemon") == 0) return exec_daemon(argv);
  if (std::strcmp(cmd, "attach") == 0) return cmd_attach(argc, argv, sock);
  if (std::strcmp(cmd, "connect") == 0) return cmd_connect(argc, argv);
  if (std::strcmp(cmd, "login") == 0) return cmd_login(argc, argv);
  if (std::strcmp(cmd, "enroll") == 0) return cmd_enroll(argc, argv);
  if (std::strcmp(cmd, "attach-remote") == 0) return cmd_attach_remote(argc, argv);
  if (std::strcmp(cmd, "connect-console") == 0) return cmd_connect_console(argc, argv);
  if (std::strcmp(cmd, "proxy") == 0) return proxy_stdio(argc, argv, sock);
  if (std::strcmp(cmd, "list") == 0) return cmd_list(argc, argv, sock);
  if (std::strcmp(cmd, "new") == 0) return cmd_new(argc, argv, sock);
  if (std::strcmp(cmd, "kill") == 0) return cmd_kill(argc, argv, sock);
  print_usage(prog);
  return 1;
}
