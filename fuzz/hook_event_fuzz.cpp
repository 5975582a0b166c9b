// Any bytes as a hook event through secret-check, under each rule: it only
// ever lets the action proceed (0) or refuses it (2).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include <unistd.h>

#include "internal/cli/handlers.h"

// One scratch home folder for the whole run, so findings land there.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static char dir[] = "/tmp/hook-event-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr || setenv("HOME", dir, 1) != 0) {
    std::perror("scratch home");
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  for (const char* mode : {"report", "block"}) {
    std::ostringstream out, err;
    cli::Env env;
    env.Stdin = osfs::Input::FromText(input);
    int code = cli::checkCmd(ctx::Context::Background(), {"--mode", mode, "--client", "codex"}, out, err, env);
    if (code != 0 && code != 2) {
      std::fprintf(stderr, "secret-check exited %d\n", code);
      std::abort();
    }
    if ((code == 2) != !err.str().empty()) {
      std::fprintf(stderr, "secret-check wrote to standard error without refusing\n");
      std::abort();
    }
  }
  return 0;
}
