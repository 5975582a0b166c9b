// The personal-plan key: a key the gateway issues so that Claude Code and
// Codex can run on the person's own plan through the organization's
// gateway, kept in "plan-key.json" in the state folder (mode 0600).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/cmdenv/env.h"
#include "internal/httpc/httpc.h"
#include "internal/jsonx/record.h"
#include "internal/store/store.h"
#include "internal/timeutil/timeutil.h"

namespace passes {

// The saved key: one JSON object without indentation or final newline.
struct planKey {
  static constexpr std::string_view kJSONName = "cli.planKey";
  std::string Key;
  timeutil::Time ExpiresAt;
  std::string SignedInAs;   // the identity the key belongs to
  std::string CodexConfig;  // the Codex config.toml the key was last written into
};
template <class V>
void Fields(V& v, planKey& k) {
  v("key", k.Key);
  v("expires_at", k.ExpiresAt);
  v("signed_in_as", k.SignedInAs);
  v("codex_config", k.CodexConfig, jsonx::OmitEmpty);
}

// The sign-in a state or key belongs to: device key, ":" and e-mail.
std::string identity(const store::Session& s);

// "plan-key.json" in the state folder.
errs::Result<std::string> planKeyPath();
// The saved key and whether one is present: the file reads, parses and
// has a key.
std::pair<planKey, bool> loadPlanKey();
// Removes the file; failures are ignored.
void forgetPlanKey();

// One POST of `path` to the gateway with the bearer token and an empty body,
// 15 seconds for all of it; at most the first 64 KiB of the answer are kept.
errs::Result<httpc::Response> planKeyCall(const ctx::Context& c, const httpc::Client& client,
                                          const std::string& gateway, const std::string& token,
                                          std::string_view path);

// A usable key: the saved one while it belongs to this sign-in and has more
// than 14 days left, else a new one from the gateway, saved under
// session.lock only while that sign-in is still saved (else ErrNotSignedIn).
errs::Result<std::string> ensurePlanKey(const ctx::Context& c, const std::string& token, const cmdenv::Env& env,
                                        const store::Session& session);
// Revokes a saved key at the gateway (whatever it answers) and forgets it.
void dropPlanKey(const ctx::Context& c, const std::string& gateway, const std::string& token,
                 const cmdenv::Env& env);
// Records the Codex config file the saved key went into; the caller holds
// session.lock (lockSignedIn), as for writing the key there.
void rememberCodexConfig(const std::string& path);
// Takes the plan-key header out of the Codex config files that may hold it.
void forgetCodexPlanKey();

}  // namespace passes
