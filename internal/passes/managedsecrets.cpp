#include "internal/passes/managedsecrets.h"

#include "internal/config/config.h"

namespace passes {

errs::Result<secrets::Mode> managedSecrets(const cmdenv::Env& env) {
  if (!env.ManagedKey) return secrets::Mode(secrets::kAllow);
  auto [resolved, err] = config::Resolve("", env.Managed);
  if (err) return {secrets::Mode(secrets::kAllow), err};
  auto [value, kerr] = env.ManagedKey(resolved.MDMDomain, "QuorlinSecretsLockdown");
  if (kerr) {
    return {secrets::Mode(secrets::kAllow), errs::Errorf("could not read QuorlinSecretsLockdown: %w", kerr)};
  }
  return secrets::ParseMDM(value);
}

}  // namespace passes
