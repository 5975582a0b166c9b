// The keys rule device management demands.
#pragma once

#include "internal/cmdenv/env.h"
#include "internal/secrets/secrets.h"

namespace passes {

// "QuorlinSecretsLockdown" of this build's managed-preference domain;
// "allow" without a key reader, and "allow" with the error when the domain
// or the key cannot be read or the value is not a rule word.
errs::Result<secrets::Mode> managedSecrets(const cmdenv::Env& env);

}  // namespace passes
