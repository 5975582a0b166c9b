// The organization's policy as commands fetch it: a fresh token, one forced
// refresh when the gateway refuses it, and the check that the policy's
// gateway is the signed-in one.
#pragma once

#include <string>

#include "internal/cmdenv/env.h"
#include "internal/policy/policy.h"
#include "internal/store/store.h"

namespace cmdenv {

// The access token used and the verified policy.
struct fetchedPolicy {
  std::string Token;
  policy::Verified Verified;
};
// A fresh token and the verified policy; when the gateway refuses the token,
// one forced refresh and one more fetch.
errs::Result<fetchedPolicy> fetchPolicy(const ctx::Context& c, const Env& env, const store::Session& session);

// The gateway the tools are pointed at: the policy's address without
// trailing "/" when it is https on the signed-in gateway's host, the
// signed-in address when the policy names none, else an error.
errs::Result<std::string> sameGateway(const std::string& policy_gateway, const std::string& signed_in);

}  // namespace cmdenv
