#include "internal/agent/step.h"

#include <unistd.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "internal/agent/outcomes.h"
#include "internal/atomicfile/atomicfile.h"
#include "internal/format/format.h"
#include "internal/jsonx/jsonx.h"
#include "internal/platform/memory.h"
#include "internal/platform/platform.h"
#include "internal/store/store.h"

namespace agent {
namespace {

// A later pass's outcome, stored whenever it is JSON.
struct Later {
  const Step::Func* func;
  std::string State::*field;
  const char* label;
};

}  // namespace

State Step::Once(const ctx::Context& c, const State& previous) const {
  // A write killed before its rename leaves its temporary file, which may
  // hold a token, in the state folder for good.
  if (auto [dir, derr] = store::Dir(); !derr) atomicfile::RemoveStaleTemps(dir, atomicfile::kStaleTempAge);
  State next = previous;
  timeutil::Time now = nowFunc ? nowFunc() : platform::Now();
  next.CheckedAt = now;
  next.AgentPID = ::getpid();
  next.LastError.clear();

  errs::Result<std::string> signed_in =
      signInFunc ? signInFunc(c) : errs::Result<std::string>(errs::Error::New("no sign-in check"));
  if (signed_in.err) {
    next.SignedIn = !signed_in.err.Is(store::ErrNotSignedIn);
    next.LastError = signed_in.err.Text();
    if (!next.SignedIn) {
      next.AppliedAt.reset();
      next.SignedInAs.clear();
    }
    return next;
  }
  const std::string& identity = signed_in.value;
  next.SignedIn = true;
  next.SignedInAs = identity;
  bool same_identity = identity == previous.SignedInAs;
  if (!same_identity) next.AppliedAt.reset();

  // Times are compared by adding, never by subtracting: a zero time read
  // from the file is far enough back to overflow a difference.
  bool due = !previous.AppliedAt || !same_identity ||
             !now.Before(previous.AppliedAt->Add(kApplyEvery)) ||
             (previous.Expires && previous.Expires->Before(now.Add(kApplyEvery)));

  errs::Result<std::string> fingerprint;
  if (fingerprintFunc) {
    fingerprint = fingerprintFunc(c, previous.Fingerprint);
    // A fingerprint that could not be computed never makes the application due.
    if (!due && fingerprint.ok() && fingerprint.value != previous.Fingerprint) due = true;
  }
  if (!due) {
    next.LastError = next.PolicyNotes;  // the application this pass stands on
    return next;
  }
  // The stages of a due pass (the policy's application, MCP, skills, keys
  // on disk) each run code of their own: the code pages one stage touched
  // are dropped before the next, so the pass's peak is its largest stage
  // rather than their sum.
  platform::DropCleanPages();

  errs::Result<Application> applied =
      applyFunc ? applyFunc(c) : errs::Result<Application>(errs::Error::New("no policy application"));
  if (applied.err) {
    next.LastError = applied.err.Text();
    return next;
  }
  if (auto [results, err] = compactJSON(applied.value.Outcome); !err) next.Results = std::move(results);
  next.Revision = applied.value.Revision;
  next.Expires = applied.value.Expires;
  next.PolicyNotes = applied.value.Notes;
  // A problem comes first; the policy's notes are said either way.
  auto withNotes = [&next](std::string text) {
    if (next.PolicyNotes.empty()) return text;
    return text.empty() ? next.PolicyNotes : text + "; " + next.PolicyNotes;
  };

  platform::DropCleanPages();
  std::vector<std::string> problems;
  if (mcpFunc) {
    auto [outcome, err] = mcpFunc(c, applied.value);
    auto [text, jerr] = compactJSON(outcome);
    if (err || jerr) {
      problems.push_back("MCP: " + (err ? err : jerr).Text());
    } else {
      next.MCP = text;
      if (std::string failed = failedTools(mcpResults(text)); !failed.empty()) {
        problems.push_back("could not set up MCP in " + failed);
      }
    }
  }
  for (const Later& later : {Later{&skillsFunc, &State::Skills, "skills: "},
                             Later{&localSkillsFunc, &State::LocalSkills, "local skills: "},
                             Later{&secretsFunc, &State::Secrets, "keys on disk: "}}) {
    if (!*later.func) continue;
    platform::DropCleanPages();
    auto [outcome, err] = (*later.func)(c, applied.value);
    if (auto [text, jerr] = compactJSON(outcome); !jerr) next.*later.field = std::move(text);
    if (err) problems.push_back(later.label + err.Text());
  }
  if (!problems.empty()) {
    next.LastError = withNotes(format::JoinWords(problems, "; "));
    return next;
  }
  if (std::string failed = failedTools(next.Results); !failed.empty()) {
    next.LastError = withNotes("could not set up " + failed);
    return next;
  }

  next.LastError = next.PolicyNotes;
  next.AppliedAt = now;
  if (fingerprintFunc) {
    // Computed again so that it includes what this pass itself changed.
    const std::string& before = fingerprint.ok() ? fingerprint.value : previous.Fingerprint;
    auto [after, err] = fingerprintFunc(c, before);
    if (!err) {
      next.Fingerprint = std::move(after);
    } else if (fingerprint.ok()) {
      next.Fingerprint = fingerprint.value;
    }
  }
  return next;
}

errs::Result<State> Step::report(const ctx::Context& c, const State& previous, State next) const {
  if (!reportFunc || !next.SignedIn) return next;
  if (!next.ReportPending && !changed(previous, next)) return next;
  next.ReportPending = true;
  if (auto err = reportFunc(c, next)) return {next, err};
  next.ReportPending = false;
  return next;
}

errs::Result<State> Step::Sync(const ctx::Context& c) const {
  State loaded = Load().value;  // unreadable: start afresh
  State forced = loaded;
  forced.AppliedAt.reset();
  State next = Once(c, forced);
  next.AgentPID = loaded.AgentPID;
  next.ReportPending = true;
  auto [reported, rerr] = report(c, loaded, std::move(next));
  if (auto serr = Save(reported)) {
    if (rerr) return {reported, errs::Errorf("%v (%v: %v)", rerr, ErrNotSaved, serr)};
    return {reported, errs::Errorf("%w: %v", ErrNotSaved, serr)};
  }
  return {reported, rerr};
}

errs::Error Step::ReportNow(const ctx::Context& c, const std::string& identity) const {
  auto [s, err] = Load();
  if (err || s.SignedInAs.empty() || s.SignedInAs != identity) return {};
  s.ReportPending = true;
  auto [reported, rerr] = report(c, s, s);
  errs::Error serr = Save(reported);
  return rerr ? rerr : serr;
}

bool changed(const State& previous, const State& next) { return reportKey(previous) != reportKey(next); }

std::string reportKey(const State& s) {
  std::string applied;
  if (s.AppliedAt) {
    timeutil::Time utc = *s.AppliedAt;
    utc.offset = 0;
    applied = timeutil::FormatRFC3339Nano(utc);
  }
  return format::Sprintf("%s|%d|%s|%s|%s|%s|%s|%s|%s", s.SignedInAs, s.Revision, applied, s.LastError,
                         s.Results, s.MCP, s.Skills, s.LocalSkills, secretsKey(s.Secrets));
}

std::string failedTools(std::string_view outcome) {
  std::vector<std::string> failed;
  for (const auto& row : ResultRows(outcome)) {
    if (row.Status != "failed") continue;
    failed.push_back(row.Message.empty() ? row.Client : row.Client + " (" + row.Message + ")");
  }
  return format::JoinWords(failed, ", ");
}

std::string mcpResults(std::string_view outcome) {
  auto [v, err] = jsonx::ParseKeepNumbers(outcome);
  if (err || !v.is_object()) return "";
  jsonx::ObjectReader r(v, "agent.mcpResults");
  const nlohmann::json* results = r.Find("results");
  if (results == nullptr) return "";
  auto [text, eerr] = jsonx::Encode(*results);
  return eerr ? "" : text;
}

}  // namespace agent
