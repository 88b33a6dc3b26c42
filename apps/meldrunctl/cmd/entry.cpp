// The program's entry: standard descriptors, signals, the Process record,
// the dispatcher and the final error line.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <iostream>

#include "base/context.h"
#include "base/termtext.h"
#include "run.h"

namespace meldrunctl {

namespace {

// A standard descriptor that is closed at start stays unusable: it is held
// by /dev/null opened the wrong way round, so writing to a closed standard
// output fails (and is reported) instead of landing in the first socket the
// command opens.
void HoldClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    int held = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (held >= 0 && held != fd) {
      dup2(held, fd);
      close(held);
    }
  }
}

// A closed terminal ends the commands that run until interrupted the way
// SIGTERM does, through their context, so their connections are closed
// properly (a peer then frees what it held for them at once). The signal
// thread takes a process-wide SIGTERM; the handler only sends one, once: a
// hangup often comes twice (from the terminal, and from the cindral that
// runs this as its transport), and a second SIGTERM would count as the
// user insisting, ending the process before its connections are closed.
volatile sig_atomic_t g_hangup_forwarded = 0;

void HangupAsTerminate(int) {
  if (g_hangup_forwarded) return;
  g_hangup_forwarded = 1;
  kill(getpid(), SIGTERM);
}

void ForwardHangup() {
  struct sigaction old {};
  sigaction(SIGHUP, nullptr, &old);
  if (old.sa_handler == SIG_IGN) return;  // nohup: stays ignored
  struct sigaction sa {};
  sa.sa_handler = HangupAsTerminate;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &sa, nullptr);
}

}  // namespace

int Main(int argc, char** argv, const Limits& limits) {
  HoldClosedStandardDescriptors();
  Words args(argv + 1, argv + argc);
  // Interrupts reach the commands that run until stopped through a context,
  // never through work in a signal handler.
  const bool until_interrupted = UsesSignalContext(args);
  if (until_interrupted) {
    base::InstallSignalHandling();
    ForwardHangup();
  }
  Process p{
      .in = std::cin,
      .out = std::cout,
      .err = std::cerr,
      .getenv = ProcessGetenv,
      .ctx = until_interrupted ? base::SignalContext() : base::Context::Background(),
      .limits = limits,
  };
  base::Status st = run(args, p);
  std::cout.flush();
  if (!st.ok()) {
    // An error can carry text from outside (a Console, a daemon, a peer):
    // it is one line that cannot steer the terminal.
    std::cerr << "meldrunctl: " << base::TerminalSafe(st.error().message()) << "\n";
    std::cerr.flush();
    return 1;
  }
  if (!std::cout) {
    std::cerr << "meldrunctl: write /dev/stdout: failed\n";
    return 1;
  }
  return 0;
}

}  // namespace meldrunctl
