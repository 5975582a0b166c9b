// The policy application: the organization's verified policy turned into
// changes in the person's AI tools, and the signed copy for managed apply.
// The policy fetch and the gateway check come from cmdenv.
#pragma once

#include <string>
#include <vector>

#include "internal/cmdenv/env.h"
#include "internal/cmdenv/policyfetch.h"
#include "internal/clients/clients.h"
#include "internal/jsonx/record.h"
#include "internal/policy/policy.h"
#include "internal/store/store.h"

namespace passes {

// What one application produced.
struct Applied {
  static constexpr std::string_view kJSONName = "cli.Applied";
  int64_t Revision = 0;
  timeutil::Time Expires;
  std::vector<clients::Result> Results;  // one per adapter in order, then "claude_shell"
  std::string LocalSkills;               // the policy's rule words, as written
  std::string McpServers;
  std::string SecretsOnDisk;
  std::vector<std::string> Notes;        // policyWordNotes of the policy
};
template <class V>
void Fields(V& v, Applied& a) {
  v("revision", a.Revision);
  v("expires", a.Expires);
  v("results", a.Results);
  v("local_skills", a.LocalSkills, jsonx::OmitEmpty);
  v("mcp_servers", a.McpServers, jsonx::OmitEmpty);
  v("secrets_on_disk", a.SecretsOnDisk, jsonx::OmitEmpty);
}

// A note for each rule word of the policy ("mcp_servers", "secrets_on_disk",
// "local_skills") that this version does not know and so reads as "allow",
// naming the field and the word.
std::vector<std::string> policyWordNotes(const policy::Policy& p);

// Fetches, verifies and applies the policy for the saved sign-in to the AI
// tools under `home`.
errs::Result<Applied> applyPolicy(const ctx::Context& c, const std::string& home, const cmdenv::Env& env);
// The same for `session`, already read (its token is refreshed only when it
// must be).
errs::Result<Applied> applyPolicy(const ctx::Context& c, const std::string& home, const cmdenv::Env& env,
                                  const store::Session& session);


// The current user's copy of the signed policy, for managed apply.
void keepSignedPolicy(const std::string& signed_text);
void dropSignedPolicy();
// "policy.jws" in the current user's state folder.
errs::Result<std::string> signedPolicyPath();

// The per-tool rows as the JSON text the agent state stores.
std::string resultsJSON(const std::vector<clients::Result>& rows);

}  // namespace passes
