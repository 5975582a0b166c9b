// tolvane-input: reads one JSON command per line on standard input and
// answers each with one JSON line on standard output, until the end of
// input. On this machine it runs against the simulated desktop that
// TOLVANE_INPUT_SCENARIO describes.
#include <signal.h>

#include <cstdio>

#include "input-helper/loop.h"
#include "input-helper/simdesktop.h"

int main() {
  // A reader that goes away shows up as a failed write, not a signal.
  signal(SIGPIPE, SIG_IGN);
  std::string error;
  auto desktop = input::SimDesktop::FromEnvironment(error);
  if (!desktop) {
    std::fprintf(stderr, "tolvane-input: %s\n", error.c_str());
    return 2;
  }
  input::Output out(1);
  input::Context ctx = input::Start(*desktop, out);
  return input::Serve(ctx, 0);
}
