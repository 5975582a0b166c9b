#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "internal/cli/cli.h"
#include "internal/config/config.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  // The last catch: nothing should throw this far (a failed thread start
  // can), and an exception must end the run with an error, not an abort.
  try {
    cli::SetStartPath(argc > 0 && argv[0] != nullptr ? argv[0] : "");
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    int code = cli::Run(args, std::cout, std::cerr, config::ReadManaged, config::ReadManagedKey);
    std::cout.flush();
    std::cerr.flush();
    return code;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::fprintf(stderr, "error: %s\n", e.what());
  } catch (...) {
    std::cout.flush();
    std::fputs("error: unexpected failure\n", stderr);
  }
  return 1;
}
