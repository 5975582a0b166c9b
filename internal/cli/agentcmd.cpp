// agent: the background agent launchd runs, and its lines of status.
#include <signal.h>

#include <ostream>

#include <nlohmann/json.hpp>

#include "internal/agent/state.h"
#include "internal/agent/step.h"
#include "internal/passes/agentstep.h"
#include "internal/cli/handlers.h"
#include "internal/flags/flags.h"
#include "internal/passes/localskillspass.h"
#include "internal/passes/plankey.h"
#include "internal/passes/secretspass.h"
#include "internal/passes/skillspass.h"
#include "internal/cli/tools.h"
#include "internal/passes/selfupdate.h"
#include "internal/format/format.h"
#include "internal/jsonx/jsonx.h"
#include "internal/platform/memory.h"
#include "internal/update/update.h"

namespace cli {

int agentCmd(const ctx::Context& c, const Words& rest, std::ostream& out, std::ostream& err, Env env) {
  // launchd runs it and restarts it after a failure: words it does not read
  // never fail it; help is answered.
  if (helpAsked(rest)) {
    printUsage(flags::FlagSet("agent"), err);
    return 2;
  }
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

  auto [exe, perr] = passes::resolvedProgram();
  if (!perr) update::CleanOld(exe);

  // Every pass makes requests over TLS. Loading libcurl touches pages of
  // its dozens of libraries that no request needs again (symbol tables,
  // relocations, start-up code); given back now, they add nothing to the
  // first pass's peak.
  if (env.HTTP) (void)env.HTTP->Load();
  platform::GiveBackMemory();

  errs::Error run = passes::agentStep(home, env).Run(sc, err);
  if (!run.Is(agent::errUpdatedToANewer)) return 0;
  errs::Error start = perr ? perr : update::Restart(exe);
  if (!start) return 0;
  err << "could not start the new release: " << start.Text() << "\n";
  return 3;
}

namespace {

// How long ago, to the minute (half a minute rounds up): "1h5m0s", "2m0s",
// "0s".
std::string agoText(timeutil::Time from, timeutil::Time now) {
  int64_t ns = now.Sub(from).count();
  constexpr int64_t kMinute = 60'000'000'000;
  int64_t half = kMinute / 2;
  int64_t minutes = ns >= 0 ? (ns + half) / kMinute : -((-ns + half) / kMinute);
  return timeutil::FormatDuration(std::chrono::minutes(minutes));
}

}  // namespace

nlohmann::ordered_json agentStatus(const store::Session& session) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["installed"] = passes::agentInstalled();
  auto [state, err] = agent::Load();
  if (err || session.Email.empty() || state.SignedInAs != passes::identity(session)) return out;
  if (auto [text, eerr] = agent::EncodeState(state); !eerr) out["state"] = jsonx::Raw(text);
  return out;
}

void agentStatusLines(std::ostream& out, timeutil::Time now, const store::Session& session) {
  if (!passes::agentInstalled()) {
    out << "agent:     not installed (run install-agent to keep tools signed in)\n";
    return;
  }
  auto [s, err] = agent::Load();
  if (err) {
    out << "agent:     installed, not run yet\n";
    return;
  }
  out << "agent:     last check " << agoText(s.CheckedAt, now) << " ago";
  if (s.AppliedAt) {
    out << format::Sprintf(", policy revision %d applied %s ago", s.Revision, agoText(*s.AppliedAt, now));
  }
  out << "\n";
  // Under the first line, each only when it has something to say.
  for (const std::string& line :
       {passes::localSkillsStatusLine(s.LocalSkills), passes::secretsStatusLine(s.Secrets), passes::skillsStatusLine(s.Skills),
        s.LastError.empty() ? std::string() : "last error: " + s.LastError}) {
    if (!line.empty()) out << std::string(11, ' ') << line << "\n";
  }
  if (s.SignedInAs.empty() || s.SignedInAs != passes::identity(session)) return;
  auto blocks = stateToolBlocks(s.Results, s.MCP, s.LocalSkills, s.Secrets);
  if (blocks.empty()) return;
  out << "\nYour AI tools (as of the last check):\n";
  printToolBlocks(out, blocks, "  ");
}

}  // namespace cli
