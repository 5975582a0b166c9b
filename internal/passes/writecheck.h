// The write check's verdict on one hook event: the findings it records, the
// line it says and whether the action goes ahead. secret-check reads its
// options and hands over its input and output.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/cmdenv/env.h"
#include "internal/secrets/secrets.h"
#include "internal/timeutil/timeutil.h"

namespace passes {

// What the hook reads, says and stamps findings with: streams and the Env's
// clock under checkCmd, plain descriptors under CheckMain.
struct HookIO {
  std::function<bool(std::string&)> read;
  std::function<void(std::string_view)> say;
  std::function<timeutil::Time()> now;
};

// Reads the event only when `modes` ask something of it, records the keys
// it finds for the AI tool `client` (see clientName), and refuses the action
// under "block" (keys) or a skill written outside the organization's
// folders under the skills rule "block": 2 with one line said, else 0. Its
// own trouble never refuses.
int WriteCheck(const secrets::HookModes& modes, std::string_view client, const HookIO& io);

// The AI tool's name for findings: trimmed and lower-cased, and
// "claude_code" for anything empty, longer than 32 or not of a-z and "_".
std::string clientName(std::string_view text);

// Salts the inspection's keys into findings stamped with the Env's clock
// and appends them to the queue. Every failure is silent.
void recordFindings(const secrets::Inspection& inspection, const std::string& client, const cmdenv::Env& env,
                    const std::string& action);

}  // namespace passes
