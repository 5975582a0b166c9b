// Sign-in for the commands: the sign-in client of an environment, the
// device this computer describes itself as, and the OpenCode token file.
#pragma once

#include <string>

#include "internal/auth/auth.h"
#include "internal/cli/cli.h"

namespace cli {

// This computer as the device sign-in describes it, without a device key.
auth::Device laptop();

// "opencode-token" in the state folder.
errs::Result<std::string> tokenFile();
// Rewrites the token file with `token` when it exists; failures are ignored.
void writeTokenFile(const std::string& token);

}  // namespace cli
