// raw_client: raw pass-through attach of the user's terminal to one daemon
// session. Keystrokes go to the session as input frames, output frames go
// to the terminal unchanged; Ctrl-\ detaches. The terminal is restored on
// every path once raw mode was entered.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Detach key: Ctrl-\ (FS).
constexpr uint8_t kDetachKey = 0x1C;
// Longest session name raw attach will create.
constexpr size_t kCreateNameMax = 63;
// Titles of this many bytes or more are ignored.
constexpr uint32_t kTitleMax = 96;
// Room for the title escape: ESC ] 2 ; title BEL, with titles under kTitleMax.
constexpr size_t kTitleBuf = 104;
// Socket reads and keyboard reads take at most this much at a time.
constexpr size_t kSocketReadBuf = 16384;
constexpr size_t kStdinReadBuf = 4096;
// Frames for the daemon that its socket has not taken yet: a few keyboard
// reads. When it is full, keystrokes wait in the terminal's own buffer.
constexpr size_t kSendQueueBuf = 16384;
// After a detach or the end of input, the daemon's socket gets this long to
// take the frames still queued before the connection is closed anyway.
constexpr long long kDrainMs = 2000;

// raw_client_run connects to the daemon socket at path and runs
// raw_client_run_fd. Prints "cindral: cannot connect to daemon at <path>"
// and returns 1 when the connection fails.
int raw_client_run(const char* path, const char* session);
// raw_client_run_fd is raw_client_run_fd_opts without create or grace.
int raw_client_run_fd(int fd, const char* session);
// raw_client_run_fd_create is raw_client_run_fd_opts without grace.
int raw_client_run_fd_create(int fd, const char* session, bool create);
// raw_client_run_fd_opts runs a whole attach on fd, which it closes on
// every path: handshake, optional create, attach, kill-on-disconnect when
// grace is non-zero and the daemon supports it, raw mode and the loop.
// Returns 1 on failure or a lost connection, otherwise 0 or the status of
// the session's exit frame.
int raw_client_run_fd_opts(int fd, const char* session, bool create, uint32_t grace);

// raw_redial starts the transport of an attach once more after the one it
// had was lost: dial returns the new descriptor and sets *pid, or returns
// -1 when it could not be started.
struct raw_redial {
  int (*dial)(void* user, pid_t* pid);
  void* user;
};

// Reconnecting: the first attempt goes at once, each later one waits twice
// as long as the one before, from kRedialFirstMs up to kRedialMaxMs, give
// or take a quarter. An attempt without the daemon's hello after
// kRedialAttemptMs is given up; after kRedialGiveUpMs without success the
// attach ends as lost.
constexpr long long kRedialFirstMs = 250;
constexpr long long kRedialMaxMs = 2000;
constexpr long long kRedialAttemptMs = 15000;
constexpr long long kRedialGiveUpMs = 600000;

// raw_client_run_fd_redial is raw_client_run_fd_opts that, with redial not
// null, reconnects an established attach (the daemon answered the attach
// with anything but an error) whose transport ended or failed: the
// terminal stays as it is, a status line says so, the transport is started
// again by redial and the same session attached again (never created),
// with the grace armed again and the window size sent so the program
// redraws. Keystrokes are not sent while the transport is down; the detach
// key (and the end of input) still ends the attach as a detach. The
// transport child at the end is raw_client_transport(); the ones replaced
// on the way are collected before it returns.
int raw_client_run_fd_redial(int fd, const char* session, bool create, uint32_t grace,
                             const raw_redial* redial);

// raw_client_transport is the transport child of the attach as it stands
// (the last one set or started by a redial), or 0.
pid_t raw_client_transport(void);

// raw_client_set_transport names the child process that carries the
// attach's descriptor (0: none). A stop signal ends cindral by the signal
// itself; that child is sent SIGTERM first (SIGHUP after a hangup) so it
// does not outlive cindral.
void raw_client_set_transport(pid_t pid);

// With a transport child set, a failed handshake is not reported at once:
// the child (meldrunctl attach, ssh) says why on the same standard error
// when it ends. raw_client_report_deferred, called after waiting for the
// child, writes the handshake message then, after the child's own words.
void raw_client_report_deferred(void);

// raw_title_osc writes ESC ] 2 ; title BEL into dst, dropping C0 controls
// and DEL from the title. Returns the length, or 0 when room < n + 5.
size_t raw_title_osc(char* dst, size_t room, const uint8_t* title, size_t n);
