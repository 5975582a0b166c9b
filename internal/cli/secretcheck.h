// Helpers of secret-check that tests reach directly.
#pragma once

#include <string>
#include <string_view>

#include "internal/cli/cli.h"
#include "internal/secrets/secrets.h"

namespace cli {

// The AI tool's name for findings: trimmed and lower-cased, and
// "claude_code" for anything empty, longer than 32 or not of a-z and "_".
std::string clientName(std::string_view text);

// Salts the inspection's keys into findings stamped with the Env's clock
// and appends them to the queue. Every failure is silent.
void recordFindings(const secrets::Inspection& inspection, const std::string& client, const Env& env,
                    const std::string& action);

}  // namespace cli
