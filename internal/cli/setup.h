// setup and sync: one forced agent pass, shown as the per-tool view, one
// line, or one JSON object.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "internal/agent/state.h"
#include "internal/cli/cli.h"
#include "internal/passes/agentstep.h"
#include "internal/clients/clients.h"
#include "internal/mcp/mcprecords.h"
#include "internal/errs/errs.h"
#include "internal/timeutil/timeutil.h"

namespace cli {

// What a forced pass kept for its output. The outcomes of the skills passes
// are their JSON texts (empty when the pass did not run).
struct passOutcome {
  bool applyRan = false;  // the policy application was started
  errs::Error applyErr;
  int64_t revision = 0;
  timeutil::Time expires;
  std::vector<clients::Result> results;
  std::string policyMCP;  // the policy's "mcp_servers" word
  std::vector<std::string> policyNotes;  // words of the policy this version does not know
  mcp::MCPRun mcp;
  errs::Error mcpErr;
  std::string skills;
  errs::Error skillsErr;
  std::string localSkills;
  errs::Error localSkillsErr;
  agent::State state;  // the state the pass saved
  errs::Error syncErr;  // the save's or the report's failure
};

// The forced pass of setup and sync for the AI tools under `home`, with
// `later` as its later passes, and what it kept for the output.
passOutcome forcedPass(const ctx::Context& c, const std::string& home, const Env& env, const passes::laterPasses& later);

// The output of a pass and its exit status: "setup" or "sync", plain or JSON.
int printPass(const std::string& word, bool json, passOutcome o, std::ostream& out, std::ostream& err);

// The expiry as people read it: "02 Jan 06 15:04 MST" in local time.
std::string localRFC822(const timeutil::Time& t);

}  // namespace cli
