// The organization's skills pass for Claude Code and Codex, and the texts
// that report it.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "internal/passes/agentstep.h"
#include "internal/skills/skills.h"

namespace passes {

// "skills-state.json" in the state folder.
errs::Result<std::string> skillsStateFile();
// Codex's state file: one per Codex skills folder, so a changed CODEX_HOME
// starts afresh ("codex-skills-state-" and 12 hex digits of the folder's
// SHA-256).
errs::Result<std::string> codexSkillsStateFile(const std::string& home);

// The sign-in both tools share in one pass: taken from the pass on first
// need; a refused token is renewed and the new one used from then on.
struct skillsSignIn {
  passContext& pass;
  bool tried = false;
  errs::Error err;
  std::string token;

  errs::Error Get(const ctx::Context& c);
  // One forced refresh after the gateway refused `token`.
  errs::Error Renew(const ctx::Context& c);
};

// One tool: its skills folder, its state file, whether it is installed and
// how it sees the answer.
struct skillsTool {
  std::string dir;
  std::function<errs::Result<std::string>()> statePath;
  bool installed = false;
  std::function<skills::Answer(const skills::Answer&)> filter;
};
errs::Result<skills::Outcome> syncSkills(const ctx::Context& c, const skillsTool& tool, skillsSignIn& signin);

// Claude Code's and Codex's skills under `home`, signing in at most once;
// Codex's outcome is nested unless Codex is not installed. Holds
// "skills.lock" so two passes never write the same folders at once.
errs::Result<skills::Result> applySkills(const ctx::Context& c, const std::string& home, passContext& pass);

// The blocks setup shows; returns whether `err` is set.
bool printSkills(std::ostream& out, const errs::Error& err, const skills::Result& r);
void printSkillsIn(std::ostream& out, std::string_view label, const skills::Outcome& r);

// The status line of a stored outcome; empty when there is none.
std::string skillsStatusLine(std::string_view raw);
std::string skillsStatusOf(std::string_view label, const skills::Outcome& r);

}  // namespace passes
