// remote: connect over ssh and Lima, attach through meldrunctl, and the
// client identity the mesh needs (state directory, login, enrolment, the
// workstation picker).
#include "remote.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "messages.h"
#include "platform.h"
#include "proc.h"
#include "raw_client.h"
#include "text.h"

// The prefix of a Lima target.
static constexpr char kLimaPrefix[] = "lima://";
// What the far side runs first when asked to start the daemon; its own
// failure (a daemon already running) must not stop the proxy.
static constexpr char kStartDaemon[] = "cindral-daemon --daemonize >/dev/null 2>&1 || true; ";
static constexpr char kProxyCommand[] = "exec cindral-proxy --stdio";
// The Cindral terminal application, system-wide and per user.
static constexpr char kAppPath[] = "/Applications/Cindral.app";
static constexpr char kUserAppPath[] = "%s/Applications/Cindral.app";
// Room for the answers typed at the login screen and the picker.
static constexpr size_t kLineBuf = 512;
static constexpr size_t kChoiceBuf = 16;
// The picker's words: target, two middle columns, state.
static constexpr size_t kPickStateBuf = 32;
// Argument vectors built here have at most this many words.
static constexpr size_t kArgvMax = 24;

// copy_text copies src into buf; false when it does not fit.
static bool copy_text(char* buf, size_t size, const char* src);
// empty is true for a null or empty text.
static bool empty(const char* s);
// read_line reads one line from fd a byte at a time (so nothing after it is
// taken from a child's input), keeping at most size - 1 bytes and the line
// feed. -1 at end of input with nothing read, else the length.
static ssize_t read_line(int fd, char* buf, size_t size);
// cut_line ends text at its first carriage return or line feed.
static void cut_line(char* text);
// exec_child replaces a forked child with argv[0], searched on PATH when it
// has no "/"; on failure prints "exec <what>: reason", reports errno on
// report_fd (when >= 0) and exits 127.
[[noreturn]] static void exec_child(char* const* argv, const char* what, int report_fd);
// spawn_on_pair starts argv with its standard input and output on one end
// of a new socket pair. Returns the other end and sets *pid, or -1: the
// socket pair failed (reason printed after pair_what), the fork failed, or
// the program could not be started (reason printed by the child, which is
// reaped). The parent learns of a failed exec through a close-on-exec pipe.
static int spawn_on_pair(char* const* argv, const char* pair_what, const char* exec_what,
                         pid_t* pid, bool quiet);
// spawn_remote_transport starts ssh to host (lima_instance null) or
// limactl shell into lima_instance, running command on the far side. A
// redial's ssh asks for nothing on the terminal (the attach owns it) and
// keeps its complaints off it.
static int spawn_remote_transport(const char* host, const char* lima_instance, const char* command,
                                  pid_t* pid, bool redial);
// remote_dial is what a reconnect of connect needs to start the transport
// again; dial_remote is its raw_redial dial.
struct remote_dial {
  const char* host;
  const char* lima;
  const char* command;
};
static int dial_remote(void* user, pid_t* pid);
// mesh_dial is the same for attach-remote; dial_mesh its dial.
struct mesh_dial {
  const char* control;
  const char* ca;
  const char* dir;
  const char* target;
};
static int dial_mesh(void* user, pid_t* pid);
// spawn_mesh_attach is spawn_meldrun_attach with the child's standard
// error on /dev/null when quiet.
static int spawn_mesh_attach(const char* control, const char* ca, const char* state_dir,
                             const char* target, bool direct, pid_t* pid, bool quiet);
// ensure_logged_in runs the login flow unless dir holds a login; true when
// it holds one afterwards.
static bool ensure_logged_in(const char* url, const char* dir);
// run_login_flow shows the login screen and runs meldrunctl client login;
// returns its status.
static int run_login_flow(const char* url, const char* dir);
// run_remote_raw attaches this terminal to session through meldrunctl
// attach with the direct path allowed, reconnecting unless no_reconnect.
static int run_remote_raw(const char* control, const char* ca, const char* dir, const char* target,
                          const char* session, bool create, uint32_t grace, bool no_reconnect);
// pick_workstation lists the online workstations and asks for one; false
// when there is none, the choice is bad or input ended.
static bool pick_workstation(const char* control, const char* ca, const char* dir, char* target,
                             size_t size);
// cindral_app_installed is true when the Cindral application is installed
// (only ever on a platform with the hand-off).
static bool cindral_app_installed(void);
// mesh_env holds the options attach-remote and connect-console share.
struct mesh_env {
  const char* console;
  const char* console_url;
  const char* ca;
  const char* state_dir;
  const char* target;
};
// mesh_env_init takes the defaults from the environment.
static void mesh_env_init(mesh_env* e);
// mesh_opt consumes argv[*i] when it is one of the five value options: 1
// when consumed, 0 when not one of them, -1 when its value is missing.
static int mesh_opt(mesh_env* e, int argc, char** argv, int* i);
// mesh_identity resolves the state directory into dir, completes the
// Console URL into url and makes sure a login exists. no_dir_msg (may be
// null) is printed when no directory can be formed.
static bool mesh_identity(mesh_env* e, char* dir, char* url, const char* no_dir_msg);

static bool copy_text(char* buf, size_t size, const char* src) {
  size_t n = std::strlen(src);
  if (n >= size) return false;
  std::memcpy(buf, src, n + 1);
  return true;
}

static bool empty(const char* s) {
  return s == nullptr || s[0] == '\0';
}

static ssize_t read_line(int fd, char* buf, size_t size) {
  size_t n = 0;
  bool any = false;
  while (n + 1 < size) {
    char c;
    ssize_t r = read(fd, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    any = true;
    buf[n++] = c;
    if (c == '\n') break;
  }
  buf[n] = '\0';
  return any ? static_cast<ssize_t>(n) : -1;
}

static void cut_line(char* text) {
  text[std::strcspn(text, "\r\n")] = '\0';
}

char* shell_quote_word(const char* word) {
  size_t quotes = 0;
  for (const char* p = word; *p != '\0'; p++)
    if (*p == '\'') quotes++;
  size_t n = std::strlen(word);
  char* out = static_cast<char*>(std::malloc(n + 3 * quotes + 3));
  if (out == nullptr) return nullptr;
  char* w = out;
  *w++ = '\'';
  for (const char* p = word; *p != '\0'; p++) {
    if (*p == '\'') {
      std::memcpy(w, "'\\''", 4);
      w += 4;
    } else {
      *w++ = *p;
    }
  }
  *w++ = '\'';
  *w = '\0';
  return out;
}

char* build_remote_proxy_command(const char* socket_path, bool start_daemon) {
  char* quoted = nullptr;
  if (socket_path != nullptr) {
    quoted = shell_quote_word(socket_path);
    if (quoted == nullptr) return nullptr;
  }
  size_t n = (start_daemon ? std::strlen(kStartDaemon) : 0) + std::strlen(kProxyCommand) +
             (quoted != nullptr ? std::strlen(" --socket ") + std::strlen(quoted) : 0) + 1;
  char* out = static_cast<char*>(std::malloc(n));
  if (out != nullptr) {
    std::snprintf(out, n, "%s%s%s%s", start_daemon ? kStartDaemon : "", kProxyCommand,
                  quoted != nullptr ? " --socket " : "", quoted != nullptr ? quoted : "");
  }
  std::free(quoted);
  return out;
}

bool parse_lima_target(const char* host, char* instance, size_t isize, char* session,
                       size_t ssize) {
  if (std::strncmp(host, kLimaPrefix, std::strlen(kLimaPrefix)) != 0) return false;
  const char* rest = host + std::strlen(kLimaPrefix);
  const char* slash = std::strchr(rest, '/');
  size_t ilen = slash != nullptr ? static_cast<size_t>(slash - rest) : std::strlen(rest);
  // An instance that begins with "-" would reach limactl as an option.
  if (ilen == 0 || ilen >= isize || rest[0] == '-') return false;
  std::memcpy(instance, rest, ilen);
  instance[ilen] = '\0';
  if (slash == nullptr) return copy_text(session, ssize, "default");
  if (slash[1] == '\0') return false;
  return copy_text(session, ssize, slash + 1);
}

bool default_client_state_dir(char* buf, size_t size) {
  const char* home = std::getenv("HOME");
  if (empty(home)) return false;
  int n = std::snprintf(buf, size, "%s/.config/cindral", home);
  return n > 0 && static_cast<size_t>(n) < size;
}

bool legacy_client_state_dir(char* buf, size_t size) {
  const char* home = std::getenv("HOME");
  if (empty(home)) return false;
  int n = std::snprintf(buf, size, "%s/.config/cindral/client", home);
  return n > 0 && static_cast<size_t>(n) < size;
}

bool state_dir_has_login(const char* dir) {
  static const char* const kFiles[] = {"cert.pem", "key.pem", "settings.json", "ca.pem"};
  for (const char* f : kFiles) {
    char path[kRemotePathBuf];
    int n = std::snprintf(path, sizeof path, "%s/%s", dir, f);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path || access(path, R_OK) != 0) return false;
  }
  return true;
}

bool resolve_client_state_dir(const char* explicit_dir, char* buf, size_t size) {
  if (!empty(explicit_dir)) return copy_text(buf, size, explicit_dir);
  if (!default_client_state_dir(buf, size)) return false;
  if (state_dir_has_login(buf)) return true;
  char legacy[kRemotePathBuf];
  if (legacy_client_state_dir(legacy, sizeof legacy) && state_dir_has_login(legacy)) {
    return copy_text(buf, size, legacy);
  }
  return true;
}

void console_url_from_control(const char* control, char* buf, size_t size) {
  if (empty(control)) {
    std::snprintf(buf, size, "%s", kDefaultConsoleURL);
    return;
  }
  char host[kRemoteURLBuf];
  std::snprintf(host, sizeof host, "%s", control);
  char* colon = std::strrchr(host, ':');
  if (colon != nullptr) *colon = '\0';
  std::snprintf(buf, size, "https://%s", host);
}

uint32_t default_kill_grace(const char* session) {
  return std::strncmp(session, "gui-", 4) == 0 ? kGuiKillGrace : 0;
}

bool parse_kill_grace(const char* text, uint32_t* out) {
  if (text[0] == '\0') return false;
  uint32_t v = 0;
  for (const char* p = text; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<uint32_t>(*p - '0');
    if (v > kKillGraceMax) return false;
  }
  *out = v;
  return true;
}

bool picker_parse_line(const char* line, char* target, size_t size) {
  const char* words[4];
  size_t lens[4];
  const char* p = line;
  for (int w = 0; w < 4; w++) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
    if (*p == '\0') return false;
    words[w] = p;
    while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') p++;
    lens[w] = static_cast<size_t>(p - words[w]);
  }
  if (lens[3] >= kPickStateBuf || lens[3] != 6 || std::strncmp(words[3], "online", 6) != 0)
    return false;
  // A target never begins with "-"; one that did would reach meldrunctl
  // attach as an option instead of a target.
  if (lens[0] >= size || words[0][0] == '-') return false;
  std::memcpy(target, words[0], lens[0]);
  target[lens[0]] = '\0';
  return true;
}

size_t picker_parse_choice(const char* line, size_t count) {
  if (line[0] == '\0' || line[0] == '\n' || line[0] == '\r') return count >= 1 ? 1 : 0;
  size_t v = 0;
  const char* p = line;
  for (; *p >= '0' && *p <= '9'; p++) {
    v = v * 10 + static_cast<size_t>(*p - '0');
    if (v > count) return 0;
  }
  if (p == line || v < 1) return 0;
  return v;
}

void resolve_meldrunctl(char* buf, size_t size) {
  sibling_tool("meldrunctl", buf, size);
}

static void exec_child(char* const* argv, const char* what, int report_fd) {
  std::signal(SIGPIPE, SIG_DFL);
  execvp(argv[0], argv);
  int err = errno;
  char label[64];
  std::snprintf(label, sizeof label, "exec %s", what);
  std::perror(label);
  if (report_fd >= 0) (void)!write(report_fd, &err, sizeof err);
  _exit(127);
}

static int spawn_on_pair(char* const* argv, const char* pair_what, const char* exec_what,
                         pid_t* pid, bool quiet) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
    std::perror(pair_what);
    return -1;
  }
  int report[2];
  if (pipe(report) != 0) {
    close(sv[0]);
    close(sv[1]);
    return -1;
  }
  fcntl(report[1], F_SETFD, FD_CLOEXEC);
  std::fflush(nullptr);
  pid_t child = fork();
  if (child < 0) {
    close(sv[0]);
    close(sv[1]);
    close(report[0]);
    close(report[1]);
    return -1;
  }
  if (child == 0) {
    close(sv[0]);
    close(report[0]);
    if (dup2(sv[1], STDIN_FILENO) < 0 || dup2(sv[1], STDOUT_FILENO) < 0) _exit(127);
    if (sv[1] != STDIN_FILENO && sv[1] != STDOUT_FILENO) close(sv[1]);
    if (quiet) {
      // A reconnect's attempts keep their complaints off the terminal.
      int null_fd = open("/dev/null", O_WRONLY);
      if (null_fd >= 0 && null_fd != STDERR_FILENO) {
        dup2(null_fd, STDERR_FILENO);
        close(null_fd);
      }
    }
    exec_child(argv, exec_what, report[1]);
  }
  close(sv[1]);
  close(report[1]);
  // No later child may hold our end: the transport must see its input end
  // when we close it.
  fcntl(sv[0], F_SETFD, FD_CLOEXEC);
  int err = 0;
  ssize_t r;
  do {
    r = read(report[0], &err, sizeof err);
  } while (r < 0 && errno == EINTR);
  close(report[0]);
  if (r > 0) {
    // The program could not be started; the child said why.
    close(sv[0]);
    (void)wait_for_child(child);
    return -1;
  }
  *pid = child;
  return sv[0];
}

static int spawn_remote_transport(const char* host, const char* lima_instance, const char* command,
                                  pid_t* pid, bool redial) {
  if (lima_instance != nullptr) {
    // limactl hands the words after "--" to the guest as they are.
    const char* argv[] = {"limactl", "shell", lima_instance, "--", "sh", "-lc", command, nullptr};
    return spawn_on_pair(const_cast<char* const*>(argv), "socketpair", "limactl", pid, redial);
  }
  // ssh joins its command words into one line for the remote user's shell,
  // so the command goes once more into quotes. "--" keeps a host that
  // begins with "-" from being read as one of ssh's options.
  char* quoted = shell_quote_word(command);
  if (quoted == nullptr) return -1;
  const char* argv[] = {"ssh", "--", host, "sh", "-lc", quoted, nullptr};
  // A redial cannot prompt for a password: the attach reads the terminal.
  const char* redial_argv[] = {
      "ssh", "-o",  "BatchMode=yes", "-o",   "ConnectTimeout=10", "--", host,
      "sh",  "-lc", quoted,          nullptr};
  int fd = spawn_on_pair(const_cast<char* const*>(redial ? redial_argv : argv), "socketpair", "ssh",
                         pid, redial);
  std::free(quoted);
  return fd;
}

static int dial_remote(void* user, pid_t* pid) {
  const remote_dial* d = static_cast<const remote_dial*>(user);
  return spawn_remote_transport(d->host, d->lima, d->command, pid, true);
}

static int dial_mesh(void* user, pid_t* pid) {
  const mesh_dial* d = static_cast<const mesh_dial*>(user);
  return spawn_mesh_attach(d->control, d->ca, d->dir, d->target, true, pid, true);
}

int cmd_connect(int argc, char** argv) {
  bool start = false;
  bool no_reconnect = false;
  const char* socket_path = nullptr;
  int i = 2;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; i++) {
    if (std::strcmp(argv[i], "--start-daemon") == 0) {
      start = true;
    } else if (std::strcmp(argv[i], "--no-reconnect") == 0) {
      no_reconnect = true;
    } else if (std::strcmp(argv[i], "--socket") == 0 && i + 1 < argc) {
      socket_path = argv[++i];
    } else {
      std::fprintf(stderr, kUsageConnect, argv[0]);
      return 1;
    }
  }
  if (i >= argc) {
    std::fprintf(stderr, kUsageConnect, argv[0]);
    return 1;
  }
  const char* host = argv[i];
  const char* session_arg = i + 1 < argc ? argv[i + 1] : nullptr;
  const char* session = session_arg != nullptr ? session_arg : "default";
  char instance[kRemotePathBuf];
  char lima_session[kRemotePathBuf];
  const char* lima = nullptr;
  if (std::strncmp(host, kLimaPrefix, std::strlen(kLimaPrefix)) == 0) {
    if (!parse_lima_target(host, instance, sizeof instance, lima_session, sizeof lima_session)) {
      std::fprintf(stderr, kMsgInvalidLima, host);
      return 1;
    }
    if (session_arg != nullptr && std::strcmp(lima_session, "default") != 0) {
      std::fputs(kMsgLimaTwoSessions, stderr);
      return 1;
    }
    if (session_arg == nullptr) session = lima_session;
    lima = instance;
    start = true;
  }
  const char* shown = lima != nullptr ? lima : host;
  char* command = build_remote_proxy_command(socket_path, start);
  pid_t pid = 0;
  int fd = command != nullptr ? spawn_remote_transport(host, lima, command, &pid, false) : -1;
  if (fd < 0) {
    std::free(command);
    std::fprintf(stderr, kMsgTransportStart, shown);
    return 1;
  }
  remote_dial dial = {host, lima, command};
  raw_redial redial = {dial_remote, &dial};
  raw_client_set_transport(pid);
  int status = raw_client_run_fd_redial(fd, session, false, 0, no_reconnect ? nullptr : &redial);
  pid = raw_client_transport();
  raw_client_set_transport(0);
  std::free(command);
  int child = wait_transport_child(pid);
  raw_client_report_deferred();
  if (status != 0) return status;
  if (child != 0) {
    std::fprintf(stderr, kMsgTransportStatus, child);
    return 1;
  }
  return 0;
}

int spawn_meldrun_attach(const char* control, const char* ca, const char* state_dir,
                         const char* target, bool direct, pid_t* pid) {
  return spawn_mesh_attach(control, ca, state_dir, target, direct, pid, false);
}

static int spawn_mesh_attach(const char* control, const char* ca, const char* state_dir,
                             const char* target, bool direct, pid_t* pid, bool quiet) {
  char path[kRemotePathBuf];
  resolve_meldrunctl(path, sizeof path);
  const char* argv[kArgvMax];
  size_t n = 0;
  argv[n++] = path;
  argv[n++] = "attach";
  argv[n++] = target;
  if (!direct) argv[n++] = "-direct=false";
  if (!empty(control)) {
    argv[n++] = "-console";
    argv[n++] = control;
  }
  if (!empty(ca)) {
    argv[n++] = "-ca";
    argv[n++] = ca;
  }
  argv[n++] = "-state-dir";
  argv[n++] = state_dir;
  argv[n] = nullptr;
  return spawn_on_pair(const_cast<char* const*>(argv), "meldrun attach transport", "meldrunctl",
                       pid, quiet);
}

static int run_remote_raw(const char* control, const char* ca, const char* dir, const char* target,
                          const char* session, bool create, uint32_t grace, bool no_reconnect) {
  pid_t pid = 0;
  int fd = spawn_meldrun_attach(control, ca, dir, target, true, &pid);
  if (fd < 0) {
    std::fputs(kMsgMeldrunAttachStart, stderr);
    return 1;
  }
  mesh_dial dial = {control, ca, dir, target};
  raw_redial redial = {dial_mesh, &dial};
  raw_client_set_transport(pid);
  int status =
      raw_client_run_fd_redial(fd, session, create, grace, no_reconnect ? nullptr : &redial);
  pid = raw_client_transport();
  raw_client_set_transport(0);
  int child = wait_transport_child(pid);
  raw_client_report_deferred();
  return status != 0 ? status : child;
}

static int run_login_flow(const char* url_in, const char* dir) {
  char url[kRemoteURLBuf];
  std::snprintf(url, sizeof url, "%s", empty(url_in) ? kDefaultConsoleURL : url_in);
  std::fprintf(stderr, kMsgLoginScreen, url);
  char line[kLineBuf];
  if (read_line(STDIN_FILENO, line, sizeof line) >= 0) {
    cut_line(line);
    if (line[0] != '\0') std::snprintf(url, sizeof url, "%s", line);
  }
  std::fputs(kMsgLoginPress, stderr);
  (void)read_line(STDIN_FILENO, line, sizeof line);
  char path[kRemotePathBuf];
  resolve_meldrunctl(path, sizeof path);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    const char* argv[] = {path,   "client",     "login", "-console-url", url, "-name",
                          "term", "-state-dir", dir,     nullptr};
    exec_child(const_cast<char* const*>(argv), "meldrunctl", -1);
  }
  return wait_for_child(pid);
}

static bool ensure_logged_in(const char* url, const char* dir) {
  if (state_dir_has_login(dir)) return true;
  if (run_login_flow(url, dir) != 0) return false;
  return state_dir_has_login(dir);
}

int cmd_login(int argc, char** argv) {
  const char* url = std::getenv("CINDRAL_CONSOLE_URL");
  for (int i = 2; i < argc; i++) {
    if (std::strcmp(argv[i], "--console-url") == 0 && i + 1 < argc) {
      url = argv[++i];
    } else {
      std::fprintf(stderr, kUsageLogin, argv[0], kDefaultConsoleURL);
      return 1;
    }
  }
  char dir[kRemotePathBuf];
  if (!resolve_client_state_dir(std::getenv("CINDRAL_STATE_DIR"), dir, sizeof dir)) {
    std::fputs(kMsgNoConfigDir, stderr);
    return 1;
  }
  return run_login_flow(url, dir);
}

// token_on_stdin makes a pipe holding token (and then its end) this
// process's standard input, so that the meldrunctl it becomes reads the
// token there instead of from its argument vector, which anyone may list.
static bool token_on_stdin(const char* token) {
  int fds[2];
  if (pipe(fds) != 0) {
    std::perror("join token pipe");
    return false;
  }
  // The whole token must fit the pipe at once: nobody reads it before the
  // exec.
  (void)fcntl(fds[1], F_SETFL, O_NONBLOCK);
  size_t n = std::strlen(token);
  ssize_t w;
  do {
    w = write(fds[1], token, n);
  } while (w < 0 && errno == EINTR);
  close(fds[1]);
  if (w < 0 || static_cast<size_t>(w) != n) {
    close(fds[0]);
    std::fputs(kMsgTokenTooLong, stderr);
    return false;
  }
  if (fds[0] != STDIN_FILENO) {
    if (dup2(fds[0], STDIN_FILENO) < 0) {
      std::perror("join token pipe");
      close(fds[0]);
      return false;
    }
    close(fds[0]);
  }
  return true;
}

int cmd_enroll(int argc, char** argv) {
  const char* console = std::getenv("CINDRAL_CONSOLE");
  const char* ca = std::getenv("CINDRAL_CA");
  const char* state = std::getenv("CINDRAL_STATE_DIR");
  const char* token = nullptr;
  const char* token_file = nullptr;
  const char* name = "term";
  for (int i = 2; i < argc; i++) {
    const char** slot = nullptr;
    if (std::strcmp(argv[i], "--console") == 0)
      slot = &console;
    else if (std::strcmp(argv[i], "--ca") == 0)
      slot = &ca;
    else if (std::strcmp(argv[i], "--state-dir") == 0)
      slot = &state;
    else if (std::strcmp(argv[i], "--token") == 0)
      slot = &token;
    else if (std::strcmp(argv[i], "--token-file") == 0)
      slot = &token_file;
    else if (std::strcmp(argv[i], "--name") == 0)
      slot = &name;
    if (slot == nullptr || i + 1 >= argc) {
      std::fprintf(stderr, kUsageEnrollLong, argv[0]);
      return 1;
    }
    *slot = argv[++i];
  }
  char dir[kRemotePathBuf];
  if (!resolve_client_state_dir(state, dir, sizeof dir)) {
    std::fputs(kMsgNoStateDir, stderr);
    return 1;
  }
  if (empty(console) || empty(ca) || (empty(token) && empty(token_file))) {
    std::fprintf(stderr, kUsageEnrollShort, argv[0]);
    return 1;
  }
  if (!empty(token) && !empty(token_file)) {
    std::fputs(kMsgTokenTwice, stderr);
    return 1;
  }
  // A token given on our command line reaches meldrunctl through its
  // standard input; a token file is meldrunctl's to read.
  if (empty(token_file)) {
    if (!token_on_stdin(token)) return 1;
    token_file = "-";
  }
  char path[kRemotePathBuf];
  resolve_meldrunctl(path, sizeof path);
  const char* args[] = {path,          "client",   "enroll", "-console", console,
                        "-ca",         ca,         "-token-file", token_file, "-name",
                        name,          "-state-dir", dir,      nullptr};
  std::fflush(nullptr);
  std::signal(SIGPIPE, SIG_DFL);
  execvp(path, const_cast<char* const*>(args));
  std::signal(SIGPIPE, SIG_IGN);
  std::perror("exec meldrunctl");
  return 1;
}

static void mesh_env_init(mesh_env* e) {
  e->console = std::getenv("CINDRAL_CONSOLE");
  e->console_url = std::getenv("CINDRAL_CONSOLE_URL");
  e->ca = std::getenv("CINDRAL_CA");
  e->state_dir = std::getenv("CINDRAL_STATE_DIR");
  e->target = nullptr;
}

static int mesh_opt(mesh_env* e, int argc, char** argv, int* i) {
  const char** slot = nullptr;
  const char* a = argv[*i];
  if (std::strcmp(a, "--console") == 0)
    slot = &e->console;
  else if (std::strcmp(a, "--console-url") == 0)
    slot = &e->console_url;
  else if (std::strcmp(a, "--ca") == 0)
    slot = &e->ca;
  else if (std::strcmp(a, "--state-dir") == 0)
    slot = &e->state_dir;
  else if (std::strcmp(a, "--target") == 0)
    slot = &e->target;
  else
    return 0;
  if (*i + 1 >= argc) return -1;
  *slot = argv[++*i];
  return 1;
}

static bool mesh_identity(mesh_env* e, char* dir, char* url, const char* no_dir_msg) {
  if (!resolve_client_state_dir(e->state_dir, dir, kRemotePathBuf)) {
    if (no_dir_msg != nullptr) std::fputs(no_dir_msg, stderr);
    return false;
  }
  if (empty(e->console_url)) {
    console_url_from_control(e->console, url, kRemoteURLBuf);
  } else {
    std::snprintf(url, kRemoteURLBuf, "%s", e->console_url);
  }
  e->console_url = url;
  return ensure_logged_in(url, dir);
}

int cmd_attach_remote(int argc, char** argv) {
  mesh_env e;
  mesh_env_init(&e);
  const char* session = "default";
  bool create = false;
  bool grace_set = false;
  bool no_reconnect = false;
  uint32_t grace = 0;
  for (int i = 2; i < argc; i++) {
    int r = mesh_opt(&e, argc, argv, &i);
    if (r == 1) continue;
    if (r == 0 && std::strcmp(argv[i], "--create") == 0) {
      create = true;
    } else if (r == 0 && std::strcmp(argv[i], "--no-reconnect") == 0) {
      no_reconnect = true;
    } else if (r == 0 && std::strcmp(argv[i], "--kill-grace") == 0 && i + 1 < argc) {
      if (!parse_kill_grace(argv[++i], &grace)) {
        std::fputs(kMsgBadKillGrace, stderr);
        return 1;
      }
      grace_set = true;
    } else if (r == 0 && argv[i][0] != '-') {
      session = argv[i];
    } else {
      std::fprintf(stderr, kUsageAttachRemote, argv[0]);
      return 1;
    }
  }
  if (!grace_set) grace = default_kill_grace(session);
  char dir[kRemotePathBuf];
  char url[kRemoteURLBuf];
  if (!mesh_identity(&e, dir, url, nullptr)) return 1;
  if (e.target == nullptr) {
    std::fputs(kMsgNeedTarget, stderr);
    return 1;
  }
  return run_remote_raw(e.console, e.ca, dir, e.target, session, create, grace, no_reconnect);
}

static bool cindral_app_installed(void) {
  if (!platform_app_handoff()) return false;
  if (access(kAppPath, F_OK) == 0) return true;
  const char* home = std::getenv("HOME");
  if (home == nullptr) return false;
  char path[kRemotePathBuf];
  int n = std::snprintf(path, sizeof path, kUserAppPath, home);
  return n > 0 && static_cast<size_t>(n) < sizeof path && access(path, F_OK) == 0;
}

static bool pick_workstation(const char* control, const char* ca, const char* dir, char* target,
                             size_t size) {
  char path[kRemotePathBuf];
  resolve_meldrunctl(path, sizeof path);
  const char* words[8];
  size_t n = 0;
  words[n++] = path;
  words[n++] = "workstations";
  words[n++] = "-state-dir";
  words[n++] = dir;
  if (!empty(control)) {
    words[n++] = "-console";
    words[n++] = control;
  }
  if (!empty(ca)) {
    words[n++] = "-ca";
    words[n++] = ca;
  }
  char command[kPickerCommandMax];
  size_t len = 0;
  for (size_t w = 0; w < n; w++) {
    char* q = shell_quote_word(words[w]);
    if (q == nullptr) return false;
    int r = std::snprintf(command + len, sizeof command - len, "%s%s", w == 0 ? "" : " ", q);
    std::free(q);
    if (r < 0 || len + static_cast<size_t>(r) >= sizeof command) return false;
    len += static_cast<size_t>(r);
  }
  std::fflush(nullptr);
  FILE* pipe = popen(command, "r");
  if (pipe == nullptr) {
    std::perror("meldrunctl workstations");
    return false;
  }
  std::fputs(kMsgPickerTitle, stderr);
  static char targets[kPickerMax][kRemoteTargetBuf];
  size_t count = 0;
  char line[kLineBuf];
  bool header = true;
  while (count < kPickerMax && std::fgets(line, sizeof line, pipe) != nullptr) {
    bool whole = std::strchr(line, '\n') != nullptr;
    // The rest of an over-long line is dropped, not read as a row.
    if (!whole) {
      int c;
      while ((c = std::fgetc(pipe)) != EOF && c != '\n') {
      }
    }
    if (header) {
      header = false;
      continue;
    }
    if (!picker_parse_line(line, targets[count], sizeof targets[count])) continue;
    std::fprintf(stderr, kMsgPickerRowStart, count + 1);
    print_title_safe(stderr, reinterpret_cast<const uint8_t*>(targets[count]),
                     std::strlen(targets[count]));
    std::fputc('\n', stderr);
    count++;
  }
  pclose(pipe);
  if (count == 0) {
    std::fputs(kMsgNoWorkstations, stderr);
    return false;
  }
  std::fputs(kMsgPickerPrompt, stderr);
  std::fflush(stderr);
  char answer[kChoiceBuf];
  if (read_line(STDIN_FILENO, answer, sizeof answer) < 0) return false;
  size_t choice = picker_parse_choice(answer, count);
  if (choice == 0) {
    std::fputs(kMsgInvalidSelection, stderr);
    return false;
  }
  return copy_text(target, size, targets[choice - 1]);
}

int cmd_connect_console(int argc, char** argv) {
  mesh_env e;
  mesh_env_init(&e);
  const char* session = "default";
  bool create = false;
  bool here = false;
  bool no_reconnect = false;
  for (int i = 2; i < argc; i++) {
    int r = mesh_opt(&e, argc, argv, &i);
    if (r == 1) continue;
    if (r == 0 && std::strcmp(argv[i], "--raw") == 0) continue;
    if (r == 0 && std::strcmp(argv[i], "--no-reconnect") == 0) {
      no_reconnect = true;
      continue;
    }
    if (r == 0 && std::strcmp(argv[i], "--here") == 0) {
      here = true;
    } else if (r == 0 && std::strcmp(argv[i], "--create") == 0) {
      create = true;
    } else if (r == 0 && argv[i][0] != '-' && i == argc - 1) {
      session = argv[i];
    } else {
      std::fputs(kMsgConnectConsoleArgs, stderr);
      return 1;
    }
  }
  char dir[kRemotePathBuf];
  char url[kRemoteURLBuf];
  if (!mesh_identity(&e, dir, url, kMsgNoConfigDir)) return 1;
  char picked[kRemoteTargetBuf];
  if (e.target == nullptr) {
    if (!pick_workstation(e.console, e.ca, dir, picked, sizeof picked)) return 1;
    e.target = picked;
  }
  uint32_t grace = default_kill_grace(session);
  if (!here && cindral_app_installed()) {
    const char* args[kArgvMax];
    size_t n = 0;
    for (const char* w : {"open", "-na", "Cindral", "--args", "-e"}) args[n++] = w;
    args[n++] = argv[0];
    args[n++] = "attach-remote";
    if (!empty(e.console)) {
      args[n++] = "--console";
      args[n++] = e.console;
    }
    args[n++] = "--console-url";
    args[n++] = e.console_url;
    if (!empty(e.ca)) {
      args[n++] = "--ca";
      args[n++] = e.ca;
    }
    args[n++] = "--state-dir";
    args[n++] = dir;
    args[n++] = "--target";
    args[n++] = e.target;
    if (create) args[n++] = "--create";
    if (no_reconnect) args[n++] = "--no-reconnect";
    args[n++] = session;
    args[n] = nullptr;
    std::fflush(nullptr);
    std::signal(SIGPIPE, SIG_DFL);
    execvp("open", const_cast<char* const*>(args));
    std::signal(SIGPIPE, SIG_IGN);
    // No application after all: attach here.
  }
  return run_remote_raw(e.console, e.ca, dir, e.target, session, create, grace, no_reconnect);
}
