// tolvane-input: reads one JSON command per line on standard input and
// answers each with one JSON line on standard output, until the end of
// input. The macOS desktop layer is not built here: a test build runs
// against the simulated desktop its environment describes, any other build
// against no desktop at all, which trusts and delivers nothing.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "input-helper/loop.h"
#if TOLVANE_INPUT_SIMULATED
#include "input-helper/simdesktop.h"
#else
#include "input-helper/nodesktop.h"
#endif

namespace {

// A closed standard stream would hand its number to the next file opened
// (the event log), and replies would land in it; /dev/null takes the place
// first.
void fillStandardStreams() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got >= 0 && got != fd) {
      dup2(got, fd);
      close(got);
    }
  }
}

std::unique_ptr<input::Desktop> buildDesktop(std::string& error) {
#if TOLVANE_INPUT_SIMULATED
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  return input::SimDesktop::FromFiles(env("TOLVANE_INPUT_SCENARIO"), env("TOLVANE_INPUT_EVENTS"), error);
#else
  return std::make_unique<input::NoDesktop>();
#endif
}

}  // namespace

int main() {
  fillStandardStreams();
  // A reader that goes away shows up as a failed write, not a signal.
  signal(SIGPIPE, SIG_IGN);
  std::string error;
  auto desktop = buildDesktop(error);
  if (!desktop) {
    std::fprintf(stderr, "tolvane-input: %s\n", error.c_str());
    return 2;
  }
  input::Output out(1);
  input::Context ctx = input::Start(*desktop, out);
  return input::Serve(ctx, 0);
}
