// proc: the child processes cindral starts and waits for.
#pragma once

#include <sys/types.h>

#include <cstddef>

// self_dir writes the directory of the running executable into buf ("."
// when the platform cannot say).
void self_dir(char* buf, size_t size);

// sibling_tool writes "<self_dir>/<name>" when that fits and is executable,
// else the bare name (to be found on PATH).
void sibling_tool(const char* name, char* buf, size_t size);

// wait_for_child waits for pid and returns its exit code: 1 when it died by
// a signal or the wait failed, 0 for a pid of 0 or less.
int wait_for_child(pid_t pid);

// wait_transport_child is wait_for_child for a transport whose input end
// cindral has already closed: a transport that still runs after
// kTransportExitMs is stopped (SIGTERM, then SIGKILL), so no child outlives
// cindral and a stalled ssh or meldrunctl cannot keep it from ending.
int wait_transport_child(pid_t pid);

// retire_child hands over a transport that was replaced by a new one: it
// gets SIGTERM at once and SIGKILL when it is still there kTransportKillMs
// later; reap_retired collects it without waiting.
void retire_child(pid_t pid);
// reap_retired collects the retired children that have ended and kills the
// ones past their time. Returns the milliseconds until it wants to look
// again, or -1 when no retired child is left.
long long reap_retired(void);
// reap_retired_all waits for every retired child, at most kTransportKillMs
// each before SIGKILL.
void reap_retired_all(void);
// signal_retired sends sig to every retired child still running.
void signal_retired(int sig);
// monotonic_ms is the monotonic clock in milliseconds.
long long monotonic_ms(void);

// A transport sees the end of its input as soon as cindral closes its end
// of the socket pair; this leaves it time to pass that on and finish.
constexpr long long kTransportExitMs = 10000;
// After SIGTERM a transport gets this long before SIGKILL.
constexpr long long kTransportKillMs = 2000;
