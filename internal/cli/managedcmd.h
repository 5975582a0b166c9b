// managed apply's messages for skipped rows.
#pragma once

#include <string>

namespace cli {

// The message a skipped row shows: why nothing was needed, or why a lockdown
// or the key check was not applied.
std::string skippedWhy(const std::string& client, const std::string& status, const std::string& path,
                       const std::string& message, bool locked, bool mcpNotApplied, bool keyCheckSkipped);

}  // namespace cli
