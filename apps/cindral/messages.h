// messages: cindral's fixed user-facing texts, in one place. Formats take
// the arguments their callers pass; "%s" in usage lines is the program name
// as invoked.
#pragma once

#ifndef CINDRAL_VERSION
#define CINDRAL_VERSION "0.0.0-dev"
#endif
// The build's version, set by CMake.
constexpr const char kVersion[] = CINDRAL_VERSION;

// The public Console's web address: the default for browser login.
constexpr const char kDefaultConsoleURL[] = "https://console.quorvel.net";
// Every join token the Console mints begins with this prefix; usage shows it
// followed by an ellipsis (U+2026).
#define CINDRAL_JOIN_TOKEN_SAMPLE "qvjt_\xE2\x80\xA6"

// Raw attach.
constexpr const char kMsgCannotConnect[] = "cindral: cannot connect to daemon at %s\n";
constexpr const char kMsgNoRawAttach[] =
    "cindral: daemon does not support raw attach; upgrade cindral-daemon\n";
constexpr const char kMsgHandshakeFailed[] = "cindral: protocol handshake failed\n";
constexpr const char kMsgCreateFailed[] = "cindral: failed to create session '%s'\n";
constexpr const char kMsgAttachFailed[] = "cindral: failed to attach to '%s'\n";
constexpr const char kMsgArmFailed[] = "cindral: failed to arm kill-on-disconnect\n";
constexpr const char kMsgNotTerminal[] = "cindral: stdin is not a terminal\n";
// An error frame during an attach: this, the daemon's text, a newline.
constexpr const char kMsgDaemonError[] = "\ncindral: ";
constexpr const char kMsgLost[] = "\ncindral: connection to daemon lost\n";
constexpr const char kMsgDetached[] = "\n[cindral: detached]\n";
// Reconnecting an attach (raw mode: the lines end in CR LF).
constexpr const char kMsgReconnecting[] =
    "\r\n[cindral: connection lost, reconnecting\xe2\x80\xa6 Ctrl-\\ detaches]\r\n";
constexpr const char kMsgReconnected[] = "[cindral: reconnected]\r\n";

// Command line.
constexpr const char kMsgSocketTooLong[] = "socket path too long\n";
// An error reply to list, new or kill: this, the daemon's text, a newline.
constexpr const char kMsgErrorReply[] = "";
constexpr const char kUsageAttach[] = "usage: %s attach [session]\n";
constexpr const char kUsageProxy[] = "usage: %s proxy --stdio [--socket path]\n";
constexpr const char kUsageList[] = "usage: %s list [--target USER/DAEMON/APP] [--json]\n";
constexpr const char kUsageNew[] = "usage: %s new <name>\n";
constexpr const char kUsageNewCommand[] = "usage: %s new <name> [-- command ...]\n";
constexpr const char kUsageKill[] = "usage: %s kill <name> [--target USER/DAEMON/APP]\n";
constexpr const char kUsageCompletion[] = "usage: %s completion bash|zsh|fish\n";

// Remote and Console-backed attach.
constexpr const char kUsageConnect[] =
    "usage: %s connect [--socket path] [--start-daemon] host [session]\n";
constexpr const char kUsageLogin[] = "usage: %s login [--console-url %s]\n";
constexpr const char kUsageEnrollLong[] =
    "usage: %s enroll --console HOST:PORT --ca CA.pem --token " CINDRAL_JOIN_TOKEN_SAMPLE
    " [--name term] [--state-dir DIR]\n";
constexpr const char kUsageEnrollShort[] =
    "usage: %s enroll --console HOST:PORT --ca CA.pem --token " CINDRAL_JOIN_TOKEN_SAMPLE
    " [--name term]\n";
// enroll given both --token and --token-file.
constexpr const char kMsgTokenTwice[] = "cindral: give --token or --token-file, not both\n";
// A --token value too long to hand to meldrunctl through a pipe at once.
constexpr const char kMsgTokenTooLong[] = "cindral: join token too long\n";
constexpr const char kUsageAttachRemote[] =
    "usage: %s attach-remote --target USER/DAEMON/APP [--create] [--kill-grace SECONDS] "
    "[session]\n";
constexpr const char kMsgConnectConsoleArgs[] = "invalid connect-console arguments\n";
constexpr const char kMsgInvalidLima[] = "invalid Lima target: %s\n";
constexpr const char kMsgLimaTwoSessions[] =
    "session must be specified either in the Lima URL or as an argument\n";
constexpr const char kMsgTransportStart[] = "failed to start ssh transport to %s\n";
constexpr const char kMsgTransportStatus[] = "ssh transport exited with status %d\n";
constexpr const char kMsgNoConfigDir[] = "cannot determine client config dir\n";
constexpr const char kMsgNoStateDir[] = "cannot determine state dir; set CINDRAL_STATE_DIR\n";
constexpr const char kMsgMeldrunAttachStart[] = "cindral: failed to start meldrunctl attach\n";
constexpr const char kMsgBadKillGrace[] = "cindral: invalid --kill-grace (seconds, max 86400)\n";
constexpr const char kMsgNeedTarget[] = "attach-remote requires --target\n";
constexpr const char kMsgNoWorkstations[] =
    "cindral: no online workstations (enrolled? console reachable?)\n";
constexpr const char kMsgInvalidSelection[] = "cindral: invalid selection\n";
constexpr const char kMsgPickerTitle[] = "Available workstations:\n";
// A picker row: this with its number, then the target made terminal-safe.
constexpr const char kMsgPickerRowStart[] = "  %zu) ";
constexpr const char kMsgPickerPrompt[] = "select workstation [1]: ";
constexpr const char kMsgLoginScreen[] =
    "\x1b[2J\x1b[HCindral Terminal login\n\nConsole URL [%s]: ";
constexpr const char kMsgLoginPress[] = "\nPress Enter to log in";

// The full usage text; every line's %s is the program name.
constexpr const char* const kUsageLines[] = {
    "Usage:\n",
    "  %s daemon              start the cindral daemon\n",
    "  %s attach [session]    attach to a session (raw passthrough; render in a stock terminal, "
    "e.g. Ghostty)\n",
    "  %s connect [--socket path] [--start-daemon] host [session]\n",
    "  %s login               browser-approved Meldrun Console login\n",
    "  %s enroll --console H:P --ca CA.pem --token " CINDRAL_JOIN_TOKEN_SAMPLE " [--name term]\n",
    "                          enroll this Terminal as a Meldrun client (one-time)\n",
    "                          (--token-file FILE, - for standard input, keeps the token out of ps)\n",
    "  %s connect-console [--console-url URL] [--target USER/DAEMON/APP] [--create] [--here] "
    "[session]\n",
    "                          attach through Meldrun; no --target shows a picker\n",
    "                          (console/CA persisted at enroll; override with\n",
    "                          --console/--ca or CINDRAL_CONSOLE/CINDRAL_CA env)\n",
    "                          (connect, connect-console: --no-reconnect ends on a lost "
    "connection)\n",
    "  %s proxy --stdio [--socket path]\n",
    "  %s list [--target USER/DAEMON/APP] [--json]\n",
    "                          list sessions (local, or a workstation's)\n",
    "  %s new <name> [-- command ...]\n",
    "  %s kill <name> [--target USER/DAEMON/APP]\n",
    "  %s completion bash|zsh|fish\n",
    "                          print the shell completion script (see cindral(1))\n",
    "  %s --version           print the build's version\n",
};
