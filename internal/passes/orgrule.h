// The organization's rule for `managed apply`, verified with the gateway's
// signing keys.
#pragma once

#include <string>

#include "internal/cmdenv/env.h"
#include "internal/ctx/ctx.h"
#include "internal/managed/orgrule.h"

namespace passes {

// managed::ResolveOrgRule with the gateway's keys; the recorded rule, with
// a note, when the keys cannot be fetched.
managed::OrgRule orgRule(const ctx::Context& c, const std::string& root, const std::string& server,
                         const std::string& gateway, const cmdenv::Env& env);

}  // namespace passes
