// The keys-on-disk pass: the write check installed as a per-user hook where
// device management does not already enforce it, the queued findings kept
// for 7 days, the scan of the tools' files, and the hooks lifted at
// sign-out.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "internal/agent/outcomes.h"
#include "internal/passes/agentstep.h"
#include "internal/cmdenv/env.h"
#include "internal/platform/seam.h"

namespace passes {

using SecretsRun = agent::SecretsOutcome;

// Whether the Claude Desktop application is installed for `home`.
extern platform::Seam<bool(const std::string& home)> claudeDesktopInstalled;

// How long the pass and the lifting at sign-out wait for mcp.lock: 30
// seconds; tests shorten it.
extern std::chrono::milliseconds secretsLockWait;

// Settings file → matcher: the per-user files that carry this program's
// hook, kept in "secrets-hooks.json".
using hookFiles = std::map<std::string, std::string>;
inline constexpr std::string_view kHookFilesName = "secrets-hooks.json";
// Empty when the file is missing or invalid.
hookFiles loadHookFiles(const std::string& dir);
// Writes the record when it changed, deletes it when empty; failures are
// ignored.
void saveHookFiles(const std::string& dir, const hookFiles& files);

// The pass for `home` under the policy's keys and skills words. The record
// is always filled, also with an error.
errs::Result<SecretsRun> applySecrets(const ctx::Context& c, const std::string& home, std::string_view keys_word,
                                      std::string_view skills_word, passContext& pass);

// At sign-out: the hooks taken out, or rewritten to what device management
// still demands. Never fails the sign-out.
void liftSecrets(const ctx::Context& c, const cmdenv::Env& env);

// The status line of a stored record; "" when there is nothing to say.
std::string secretsStatusLine(std::string_view raw);

}  // namespace passes
