// One pass of the agent: the ten functions it calls, and the pass itself,
// which decides whether the policy application is due, runs the later
// passes after a good application, and records everything in the state.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <tuple>
#include <string>
#include <string_view>

#include "internal/agent/state.h"
#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/timeutil/timeutil.h"

namespace agent {

// What one policy application produced, as the pass records it. `Outcome`
// is the JSON text of the per-tool result rows; the rule words are the
// policy's as written, which the later passes follow.
struct Application {
  int64_t Revision = 0;
  timeutil::Time Expires;
  std::string Outcome;
  // What to say of the policy itself (words it does not know), joined with
  // "; "; it stands in LastError until the next application.
  std::string Notes;
  std::string LocalSkills;
  std::string McpServers;
  std::string SecretsOnDisk;
};

// What one release check found.
struct Release {
  std::string Latest;     // the newest release number the feed names
  bool Replaced = false;  // the program file was replaced
};

// Step::Sync's error when only the agent's state could not be saved.
inline const errs::Error ErrNotSaved{errs::kSentinel, "could not save the agent's state"};

// The pass's services. An outcome crosses as its JSON text; a later pass
// gets the application it follows and returns its outcome together with its
// error (both may be set). A Step is
// a plain value: copying it copies the function references.
struct Step {
  using Func = std::function<errs::Result<std::string>(const ctx::Context&, const Application&)>;

  // Always set.
  std::function<errs::Result<std::string>(const ctx::Context&)> signInFunc;  // the identity
  std::function<errs::Result<Application>(const ctx::Context&)> applyFunc;
  std::function<timeutil::Time()> nowFunc;
  // Each of these may be unset; the pass then skips the step.
  std::function<errs::Error(const ctx::Context&, const State&)> reportFunc;
  Func mcpFunc;
  Func skillsFunc;
  Func localSkillsFunc;
  Func secretsFunc;
  std::function<errs::Result<Release>(const ctx::Context&)> updateFunc;
  std::function<errs::Result<std::string>(const ctx::Context&, const std::string& previous)>
      fingerprintFunc;

  // One pass from `previous` to the next state. Never fails: every problem
  // ends up in the next state's LastError.
  State Once(const ctx::Context& c, const State& previous) const;
  // Sends the device report when one is due (or still owed); the next state
  // with its pending flag settled, and the sender's error.
  errs::Result<State> report(const ctx::Context& c, const State& previous, State next) const;
  // The forced pass of setup and sync: applies whatever the state says,
  // reports whatever changed, keeps the agent's process id, saves. Returns
  // the state and the report's error (naming Save's too when both failed);
  // Save's alone wraps ErrNotSaved, so a sent report is not called unsent.
  errs::Result<State> Sync(const ctx::Context& c) const;
  // The immediate report after a sign-in with `identity`; nothing when the
  // saved state belongs to another sign-in or cannot be read.
  errs::Error ReportNow(const ctx::Context& c, const std::string& identity) const;

  // The background agent: a pass, its report, the release check and a save
  // every minute, until `c` ends (no error) or an update replaced the
  // program (errUpdatedToANewer). Notices go to `notices`, one per line.
  errs::Error Run(const ctx::Context& c, std::ostream& notices) const;
  // The release check when it is due: the state, whether the check ran, and
  // whether it replaced the program.
  std::tuple<State, bool, bool> update(const ctx::Context& c, State s) const;
};

// How Run ends after the program file was replaced.
inline const errs::Error errUpdatedToANewer{errs::kSentinel, "updated to a newer release; restarting"};
// How often the release check runs.
inline constexpr timeutil::Duration kUpdateEvery = std::chrono::hours(6);

// The minimum age of an application, and how close an expiry may come,
// before the application is due again.
inline constexpr timeutil::Duration kApplyEvery = std::chrono::minutes(30);

// Whether a report is due because something it carries changed.
bool changed(const State& previous, const State& next);
// The fields of a state that a report carries, as one text.
std::string reportKey(const State& s);
// The secrets summary a report carries of the stored "secrets" JSON, as
// JSON text ("null" when there is none). Defined with the device report.
std::string secretsKey(const std::string& secrets_json);

// The tools whose row in the outcome failed: "client (message)", joined
// with ", "; empty when none failed or the outcome is not a list of rows.
std::string failedTools(std::string_view outcome);
// The "results" member of an outcome, as compact JSON text; empty when the
// outcome has none.
std::string mcpResults(std::string_view outcome);

}  // namespace agent
