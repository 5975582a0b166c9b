// One value of device management's preferences for this build's domain.
#pragma once

#include <string>
#include <string_view>

#include "internal/cmdenv/env.h"
#include "internal/errs/errs.h"

namespace cmdenv {

// The value of `key` in the managed-preference domain the server address
// resolves to: "" without a key reader; an error that names the key when it
// cannot be read, or the resolver's when the domain cannot be found.
errs::Result<std::string> managedKey(const Env& env, std::string_view key);
// The same in `domain`, already resolved.
errs::Result<std::string> managedKey(const Env& env, const std::string& domain, std::string_view key);

}  // namespace cmdenv
