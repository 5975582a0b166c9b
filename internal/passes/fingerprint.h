// The change fingerprint: a short text that changes whenever something the
// pass applies from changed, so the agent applies only then.
#pragma once

#include <string>

#include "internal/passes/agentstep.h"

namespace passes {

// "p=…;s=…;l=…;x=…;i=…;c=…;k=…;m=…" for the AI tools under `home`, from the
// pass's sign-in. Only the sign-in, its token and the policy checksum fail
// it; every other part falls back (the previous skills ETag, "0", allow).
errs::Result<std::string> passFingerprint(const ctx::Context& c, passContext& pass, const std::string& previous);

// Nanoseconds in base 36 with lower-case digits.
std::string base36(int64_t n);

}  // namespace passes
