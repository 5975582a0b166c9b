/*
 * Resolves the organization rule for a server. It first fetches the gateway's signing keys. When
 * that fails, it returns the last recorded rule with a note saying why.
 */
#include "internal/cli/orgrule.h"

#include "internal/policy/policy.h"

namespace cli {

managed::OrgRule orgRule(const ctx::Context& c, const std::string& root, const std::string& server,
                         const std::string& gateway, const Env& env) {
  auto [keys, err] = policy::Keys(c, *env.HTTP, gateway);
  if (err) {
    managed::OrgRule r = managed::RecordedOrgRule(root, server, nowOf(env));
    r.Notes.push_back("could not read the AI Gateway's signing keys, so the rule recorded last applies: " +
                      err.Text());
    return r;
  }
  // Signatures are checked against the fetched keys for this gateway, at the environment's current
  // time.
  auto verify = [&keys = keys, &gateway, &env](std::string_view text) { return keys.Verify(text, gateway, nowOf(env)); };
  return managed::ResolveOrgRule(root, server, verify, nowOf(env));
}

}  // namespace cli
