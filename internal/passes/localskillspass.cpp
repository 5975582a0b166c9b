/*
 * Applies the rule for skills people make to Claude Code's skills folder and turns its stored
 * outcome into a status line. The rule is the stricter of the policy word and the managed
 * QuorlinSkillsLockdown setting. applyLocalSkills reads the names tolvane-quorlin keeps from
 * skills-state.json and passes them with folders under the state dir to localskills::Apply.
 * skillPlaces gathers the watched folders and the lower-cased organization skill names.
 */
#include "internal/passes/localskillspass.h"

#include <ostream>

#include "internal/agent/outcomes.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/passes/skillspass.h"
#include "internal/cmdenv/managedkey.h"
#include "internal/config/config.h"
#include "internal/flags/flags.h"
#include "internal/format/format.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/store/store.h"
#include "internal/toolfiles/toolfiles.h"
#include "internal/toolfiles/tools.h"

namespace passes {

errs::Result<localskills::Mode> managedLocalSkills(const cmdenv::Env& env) {
  auto [value, err] = cmdenv::managedKey(env, "QuorlinSkillsLockdown");
  // When the managed setting cannot be read, the mode is allow, returned together with that error.
  if (err) return {"allow", err};
  return localskills::Parse(value);
}

errs::Result<localskills::Mode> localSkillsMode(std::string_view policy_word, const cmdenv::Env& env) {
  auto [managed, err] = managedLocalSkills(env);
  // A managed read error still yields the mode of the policy word alone, returned with the error.
  // The caller then reports a failed run with that mode.
  if (err) return {localskills::Parse(policy_word), err};
  return localskills::Stricter(policy_word, managed);
}

localskills::Folders localSkillsSetup(const std::string& home, const std::string& state_dir,
                                     const localskills::Mode& rule, std::set<std::string> names) {
  return {toolfiles::ClaudeSkillsDir(home), osfs::Join(state_dir, "held-skills"),
          osfs::Join(state_dir, "local-skills-state.json"), rule, std::move(names)};
}

errs::Result<localskills::Run> applyLocalSkills(const std::string& home, std::string_view policy_word,
                                                const cmdenv::Env& env) {
  auto [rule, merr] = localSkillsMode(policy_word, env);
  // Every early failure returns a Run with the chosen rule and status failed, so the stored
  // outcome still names the mode.
  auto failed = [&rule = rule](const errs::Error& err) -> errs::Result<localskills::Run> {
    return {localskills::Run{rule, "failed", {}, 0, 0, err.Text()}, err};
  };
  if (merr) return failed(merr);
  auto [dir, derr] = store::Dir();
  if (derr) return failed(derr);
  auto [names, nerr] = localskills::QuorlinOwned(osfs::Join(dir, "skills-state.json"));
  // Under allow, an unreadable list of kept names is tolerated, and Apply runs with whatever names
  // came back.
  if (nerr && rule != "allow") {
    return failed(errs::Errorf("could not read which skills tolvane-quorlin keeps: %w", nerr));
  }
  localskills::Run r = localskills::Apply(localSkillsSetup(home, dir, rule, std::move(names)));
  if (r.Status == "failed") return {r, errs::Error::New(r.Message)};
  const toolfiles::Tool* claude = toolfiles::FindTool("claude_code");
  // With a strict rule, nothing found and Claude Code absent, the run reads not_installed instead
  // of a count of zero.
  if (rule != "allow" && r.Count == 0 && !claude->Installed(home)) r.Status = "not_installed";
  return r;
}

localskills::Places skillPlaces(const std::string& home) {
  localskills::Places p;
  p.Home = home;
  p.Watched = {toolfiles::ClaudeSkillsDir(home), osfs::Join(home, ".claude/skills"), toolfiles::CodexSkillsDir(home),
               osfs::Join(home, ".codex/skills"), osfs::Join(home, ".agents/skills")};
  std::vector<std::string> files;
  if (auto [f, err] = skillsStateFile(); !err) files.push_back(f);
  if (auto [f, err] = codexSkillsStateFile(home); !err) files.push_back(f);
  for (const auto& f : files) {
    auto [names, err] = localskills::QuorlinOwned(f);
    // If either state file cannot be read, no organization names are returned at all, even those
    // already gathered from the other file.
    if (err) return {p.Home, p.Watched, {}};
    for (const auto& n : names) p.OrgNames.insert(format::Lower(n));
  }
  return p;
}

std::string localSkillsStatusLine(std::string_view raw) {
  auto r = agent::ReadOutcome<localskills::Run>(raw);
  if (!r || r->Mode.empty()) return "";
  // n leaves out the held skills. For example, Count 5 with HeldCount 2 reports 3 found.
  int64_t n = r->Count - r->HeldCount;
  std::string tail;
  if (r->HeldCount >= 1) {
    tail = format::Sprintf("; %d set aside by an earlier version, run `%s restore-skills` to put them back",
                           r->HeldCount, buildinfo::BinaryName());
  }
  // A failed run shows the tool's message and leaves off the held-skills tail.
  if (r->Status == "failed") {
    return format::Sprintf("Skills people make: the %s rule could not finish: %s", r->Mode, r->Message);
  }
  if (r->Status == "not_installed") {
    return format::Sprintf("Skills people make: %s, Claude Code is not installed", r->Mode) + tail;
  }
  if (r->Mode == "block") {
    return format::Sprintf(
               "Skills people make: block, your AI tools cannot write new skills here (register them with "
               "tolvane instead), %d found",
               n) +
           tail;
  }
  if (r->Mode == "report") return format::Sprintf("Skills people make: report, %d found", n) + tail;
  // Under allow, a line appears only when skills are listed or held; otherwise the status shows
  // nothing.
  if (n > 0) return format::Sprintf("Skills people make: allow, %d listed for your organization (names only)", n) + tail;
  if (r->HeldCount > 0) return "Skills people make: allow" + tail;
  return "";
}

}  // namespace passes
