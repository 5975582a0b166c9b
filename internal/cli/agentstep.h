// The agent pass bound to the program's services.
#pragma once

#include <functional>
#include <string>

#include "internal/agent/step.h"
#include "internal/cli/cli.h"
#include "internal/httpc/httpc.h"

namespace cli {

// The pass for the AI tools under `home`: the sign-in check, the policy
// application, the device report and the release check. Services not in
// this build are left unset and the pass skips them: the MCP pass, the
// skills passes, the keys-on-disk pass and the change fingerprint (without
// which only time, expiry and identity make the application due).
agent::Step agentStep(const std::string& home, const Env& env);

// The sign-in check: moves a refresh token still in session.json into the
// keychain (when session.lock is free), gets a fresh token, refreshes the
// token file, and returns the identity.
errs::Result<std::string> signInCheck(const ctx::Context& c, const Env& env);

// Sends the device report of `state` through `send` (the report's own
// post): nothing when the state belongs to another sign-in than the saved
// one; the session's error or the token's otherwise, else send's.
using ReportPost = std::function<errs::Error(const ctx::Context& c, const httpc::Client& http,
                                             const std::string& gateway, const std::string& token)>;
errs::Error sendReport(const ctx::Context& c, const Env& env, const agent::State& state, const ReportPost& send);

// The release check: nothing (and no error) for a copy that does not update
// itself.
errs::Result<agent::Release> selfUpdate(const ctx::Context& c, const Env& env);

}  // namespace cli
