// install-agent and uninstall-agent, and the Env's agent installer.
#include <ostream>

#include "internal/agent/launchd.h"
#include "internal/cli/handlers.h"
#include "internal/flags/flags.h"
#include "internal/platform/platform.h"

namespace cli {

// Takes no options. Env's InstallAgent is used when set, and the package's installAgent otherwise;
// any error exits 1.
int installAgentCmd(const ctx::Context& c, const Words& rest, std::ostream& out, std::ostream& err, Env env) {
  flags::FlagSet fs("install-agent");
  if (!parseOptions(fs, rest, err)) return 2;
  if (auto e = env.InstallAgent ? env.InstallAgent() : installAgent()) {
    err << "error: " << e.Text() << "\n";
    return 1;
  }
  out << "The background agent is running and starts at every login.\n";
  return 0;
}

int uninstallAgentCmd(const ctx::Context& c, const Words& rest, std::ostream& out, std::ostream& err, Env env) {
  flags::FlagSet fs("uninstall-agent");
  if (!parseOptions(fs, rest, err)) return 2;
  auto [home, herr] = homeFolder();
  // When the home folder cannot be found, that error is reported and agent::Uninstall is never
  // called.
  errs::Error e = herr ? herr : agent::Uninstall(home);
  if (e) {
    err << "error: " << e.Text() << "\n";
    return 1;
  }
  out << "The background agent is stopped and removed.\n";
  return 0;
}

}  // namespace cli
