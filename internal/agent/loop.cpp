// The background agent's loop and its six-hourly release check.
#include <ostream>

#include "internal/agent/step.h"
#include "internal/platform/memory.h"
#include "internal/platform/platform.h"

namespace agent {
namespace {

// The check time as the notice shows it: RFC 3339 in its own zone, whole
// seconds.
std::string checkTime(timeutil::Time t) {
  t.nsec = 0;
  return timeutil::FormatRFC3339Nano(t);
}

}  // namespace

std::tuple<State, bool, bool> Step::update(const ctx::Context& c, State s) const {
  timeutil::Time now = nowFunc();
  if (!updateFunc || (s.UpdateCheckedAt && now.Sub(*s.UpdateCheckedAt) < kUpdateEvery)) return {s, false, false};
  auto [release, err] = updateFunc(c);
  s.UpdateCheckedAt = now;
  s.UpdateError.clear();
  if (!release.Latest.empty()) s.UpdateLatest = release.Latest;
  if (err) s.UpdateError = err.Text();
  return {s, true, release.Replaced && !err};
}

errs::Error Step::Run(const ctx::Context& c, std::ostream& notices) const {
  auto line = [&](const std::string& text) { notices << text << '\n' << std::flush; };
  State current = Load().value;  // unreadable: start afresh
  const int limit = platform::AgentPassLimit();
  for (int pass = 1;; ++pass) {
    State next = Once(c, current);
    auto [reported, rerr] = report(c, current, std::move(next));
    if (rerr) line("could not report to your organization: " + rerr.Text());
    auto [checked, ran, updated] = update(c, std::move(reported));
    if (ran && !checked.UpdateError.empty()) line("could not update: " + checked.UpdateError);
    if (auto serr = Save(checked)) line("could not save the agent state: " + serr.Text());
    // The policy's notes are said once, not on every pass they stand.
    const bool standingNotes = checked.LastError == checked.PolicyNotes && current.PolicyNotes == checked.PolicyNotes;
    if (!checked.LastError.empty() && !standingNotes) line(checkTime(checked.CheckedAt) + " " + checked.LastError);
    if (updated) {
      line("updated to " + checked.UpdateLatest + "; restarting");
      return errUpdatedToANewer;
    }
    if (limit > 0 && pass >= limit) return {};
    // The pass's heap (TLS set-up, the policy, the tools' files) is free now.
    platform::GiveBackMemory();
    if (!c.Sleep(platform::AgentInterval())) return {};
    current = std::move(checked);
  }
}

}  // namespace agent
