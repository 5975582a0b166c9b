/*
 * Resolves the organization's rule by checking the copies with the gateway's signing keys at the
 * command's clock time; when the keys cannot be fetched, it returns the last recorded rule with a
 * note that carries the fetch error.
 */
#include "internal/passes/orgrule.h"

#include "internal/policy/policy.h"

namespace passes {

managed::OrgRule orgRule(const ctx::Context& c, const std::string& root, const std::string& server,
                         const std::string& gateway, const cmdenv::Env& env) {
  auto [keys, err] = policy::Keys(c, *env.HTTP, gateway);
  if (err) {
    managed::OrgRule r = managed::RecordedOrgRule(root, server, cmdenv::nowOf(env));
    r.Notes.push_back("could not read the AI Gateway's signing keys, so the rule recorded last applies: " +
                      err.Text());
    return r;
  }
  auto verify = [&keys = keys, &gateway, &env](std::string_view text) { return keys.Verify(text, gateway, cmdenv::nowOf(env)); };
  return managed::ResolveOrgRule(root, server, verify, cmdenv::nowOf(env));
}

}  // namespace passes
