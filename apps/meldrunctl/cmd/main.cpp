// meldrunctl: manage Quorvel from the Console.
#include <iostream>

#include "base/context.h"
#include "run.h"

int main(int argc, char** argv) {
  // Interrupts reach the mesh commands through a context, never through work
  // in a signal handler.
  base::InstallSignalHandling();
  meldrunctl::Words args(argv + 1, argv + argc);
  meldrunctl::Io io{std::cout, std::cerr};
  base::Status st = meldrunctl::run(args, io, meldrunctl::ProcessGetenv);
  std::cout.flush();
  if (!st.ok()) {
    std::cerr << "meldrunctl: " << st.error().message() << "\n";
    std::cerr.flush();
    return 1;
  }
  if (!std::cout) {
    std::cerr << "meldrunctl: write /dev/stdout: failed\n";
    return 1;
  }
  return 0;
}
