// tolvane-input: reads one JSON command per line on standard input and
// answers each with one JSON line on standard output, until the end of
// input. On this machine it runs against the simulated desktop that
// TOLVANE_INPUT_SCENARIO describes.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "input-helper/loop.h"
#include "input-helper/simdesktop.h"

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

}  // namespace

int main() {
  fillStandardStreams();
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
