// Helpers of secret-check that tests reach directly.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// secret-check as main runs it, before any stream, thread or command
// environment is set up: standard input read with read(2), the refusal
// written to standard error's descriptor. `rest` are the words after the
// command name.
int CheckMain(const std::vector<std::string>& rest);

}  // namespace cli
