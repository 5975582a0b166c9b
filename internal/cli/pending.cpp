// Commands this build does not carry yet. Each answers with a clear error
// instead of pretending to work.
#include <ostream>

#include "internal/cli/handlers.h"

namespace cli {
namespace {

int notAvailable(std::ostream& err, const char* name) {
  err << "error: " << name << " is not available in this build\n";
  return 1;
}

}  // namespace

int logoutCmd(const ctx::Context&, std::ostream&, std::ostream& err, Env) {
  return notAvailable(err, "logout");
}

}  // namespace cli
