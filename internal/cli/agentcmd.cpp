// agent: the background agent launchd runs, and its lines of status.
#include <limits.h>
#include <signal.h>
#include <stdlib.h>

#include <ostream>

#include "internal/agent/step.h"
#include "internal/cli/agentstep.h"
#include "internal/cli/handlers.h"
#include "internal/cli/update.h"
#include "internal/update/update.h"

namespace cli {

errs::Result<std::string> resolvedProgram() {
  auto [exe, err] = runningProgram();
  if (err) return err;
  char resolved[PATH_MAX];
  if (::realpath(exe.c_str(), resolved) != nullptr) exe = resolved;
  return exe;
}

int agentCmd(const ctx::Context& c, std::ostream& err, Env env) {
  auto [home, herr] = homeFolder();
  if (herr) {
    err << "error: " << herr.Text() << "\n";
    return 1;
  }
  // SIGINT and SIGTERM end the wait at once; a pass under way sees its
  // network calls fail and is saved first.
  auto [sc, cancel] = c.WithCancel();
  ctx::CancelAtEnd at_end{cancel};
  auto on_signal = [cancel = cancel](const platform::SignalEvent& e) {
    if (e.sig == SIGINT || e.sig == SIGTERM) cancel();
  };
  platform::SignalSubscription sub = env.Signals ? env.Signals(on_signal) : platform::OnSignals(on_signal);

  auto [exe, perr] = resolvedProgram();
  if (!perr) update::CleanOld(exe);

  errs::Error run = agentStep(home, env).Run(sc, err);
  if (!run.Is(agent::errUpdatedToANewer)) return 0;
  errs::Error start = perr ? perr : update::Restart(exe);
  if (!start) return 0;
  err << "could not start the new release: " << start.Text() << "\n";
  return 3;
}

}  // namespace cli
