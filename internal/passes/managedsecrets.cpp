/*
 * Reads QuorlinSecretsLockdown from device management: "allow" with the error when the read fails,
 * otherwise the value parsed as a rule.
 */
#include "internal/passes/managedsecrets.h"

#include "internal/cmdenv/managedkey.h"

namespace passes {

errs::Result<secrets::Mode> managedSecrets(const cmdenv::Env& env) {
  auto [value, err] = cmdenv::managedKey(env, "QuorlinSecretsLockdown");
  if (err) return {secrets::Mode(secrets::kAllow), err};
  return secrets::ParseMDM(value);
}

}  // namespace passes
