// The step for skills people make, its rule, restore-skills and the status
// line.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "internal/cmdenv/env.h"
#include "internal/localskills/localskills.h"

namespace passes {

// The rule device management demands ("QuorlinSkillsLockdown"); "allow"
// without a key reader.
errs::Result<localskills::Mode> managedLocalSkills(const cmdenv::Env& env);
// The stricter of the policy's word and device management's; the policy's
// alone, with the error, when device management cannot be read.
errs::Result<localskills::Mode> localSkillsMode(std::string_view policy_word, const cmdenv::Env& env);
// Where the step and restore-skills work.
localskills::Folders localSkillsSetup(const std::string& home, const std::string& state_dir,
                                     const localskills::Mode& rule, std::set<std::string> names);
errs::Result<localskills::Run> applyLocalSkills(const std::string& home, std::string_view policy_word,
                                                const cmdenv::Env& env);
// The skills places of the person whose home is `home`, for the write
// test; the organization's folder names from both skills state files (none
// when either cannot be read: every folder then counts as a person's).
localskills::Places skillPlaces(const std::string& home);

// The status line of a stored outcome; empty when there is nothing to say.
std::string localSkillsStatusLine(std::string_view raw);

}  // namespace passes
