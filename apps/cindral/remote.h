// remote: reaching session daemons on other machines. Every transport is a
// child process (ssh, limactl or meldrunctl attach) whose standard input and
// output are one end of a Unix socket pair; cindral speaks the session
// protocol on the other end. Also the client identity the mesh needs: the
// state directory, login, enrolment and the workstation picker.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Buffers: paths, Console URLs, a picked target.
constexpr size_t kRemotePathBuf = 1024;
constexpr size_t kRemoteURLBuf = 512;
constexpr size_t kRemoteTargetBuf = 256;
// Longest kill grace: one day.
constexpr uint32_t kKillGraceMax = 86400;
// Sessions of the GUI helper get this grace unless one is given.
constexpr uint32_t kGuiKillGrace = 600;
// The picker offers at most this many workstations.
constexpr size_t kPickerMax = 16;
// The picker's command line must be shorter than this.
constexpr size_t kPickerCommandMax = 2048;

// shell_quote_word returns word as one single-quoted sh word ('...' with
// each ' written as '\''), malloc'd; the caller frees it. Null when memory
// runs out. Whatever the word holds, sh reads it back as exactly that word.
char* shell_quote_word(const char* word);

// build_remote_proxy_command returns the far side's command line, malloc'd:
// the daemon start when start_daemon, then exec cindral-proxy --stdio, then
// --socket and the quoted socket_path when that is not null.
char* build_remote_proxy_command(const char* socket_path, bool start_daemon);

// parse_lima_target splits "lima://INSTANCE[/SESSION]" into instance and
// session ("default" without a "/"). False when the instance or a given
// session is empty, a buffer is too small, or the instance begins with "-"
// (limactl would read it as an option).
bool parse_lima_target(const char* host, char* instance, size_t isize, char* session, size_t ssize);

// default_client_state_dir writes "$HOME/.config/cindral"; false when HOME
// is unset or empty or the path does not fit.
bool default_client_state_dir(char* buf, size_t size);
// legacy_client_state_dir writes "$HOME/.config/cindral/client", likewise.
bool legacy_client_state_dir(char* buf, size_t size);
// state_dir_has_login is true when cert.pem, key.pem, settings.json and
// ca.pem in dir are all readable.
bool state_dir_has_login(const char* dir);
// resolve_client_state_dir picks the client state directory: the explicit
// value when non-empty, else the default one, else the legacy one when only
// it holds a login. False only when no path can be formed.
bool resolve_client_state_dir(const char* explicit_dir, char* buf, size_t size);

// console_url_from_control forms the Console's web URL from its control
// address: "https://" and the address without its port; the default public
// URL for an empty or null address.
void console_url_from_control(const char* control, char* buf, size_t size);

// default_kill_grace is 600 for sessions named "gui-..." and 0 otherwise.
uint32_t default_kill_grace(const char* session);
// parse_kill_grace reads a whole unsigned decimal number up to
// kKillGraceMax; false for anything else (empty, signs, spaces, units).
bool parse_kill_grace(const char* text, uint32_t* out);

// picker_parse_line takes one row of `meldrunctl workstations`: true with
// its first word in target when it has at least four words, the fourth is
// "online" and the first does not begin with "-".
bool picker_parse_line(const char* line, char* target, size_t size);
// picker_parse_choice reads the answer to the picker's prompt: an empty
// line is 1, otherwise the leading decimal digits. Returns the choice when
// it is from 1 to count, else 0.
size_t picker_parse_choice(const char* line, size_t count);

// resolve_meldrunctl writes the meldrunctl beside the running cindral when
// it is there and executable, else the bare name.
void resolve_meldrunctl(char* buf, size_t size);

// spawn_meldrun_attach starts meldrunctl attach towards target with its
// standard input and output on a socket pair; control, ca may be null or
// empty. Returns cindral's end and sets *pid, or -1 (the reason printed
// where the system gave one).
int spawn_meldrun_attach(const char* control, const char* ca, const char* state_dir,
                         const char* target, bool direct, pid_t* pid);

// The commands of this module: argv as main received it. Each returns the
// exit status.
int cmd_connect(int argc, char** argv);
int cmd_login(int argc, char** argv);
int cmd_enroll(int argc, char** argv);
int cmd_attach_remote(int argc, char** argv);
int cmd_connect_console(int argc, char** argv);
