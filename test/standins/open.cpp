// Stand-in for macOS's open: records its arguments and succeeds.
//   TOLVANE_STANDIN_OPEN_LOG=FILE  where each call appends one line (the
//                                  arguments joined by tabs); default
//                                  "open-calls.log" beside this program.
#include <string>
#include <vector>

#include "standin_common.h"

int main(int argc, char** argv) {
  std::string log = standin::Env("TOLVANE_STANDIN_OPEN_LOG");
  if (log.empty()) log = standin::InvokedDir(argv[0]) + "/open-calls.log";
  standin::AppendLine(log, standin::JoinTabs(std::vector<std::string>(argv + 1, argv + argc)));
  return 0;
}
