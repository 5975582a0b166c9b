// secret-check as main runs it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/cli/cli.h"
#include "internal/secrets/secrets.h"

namespace cli {

// secret-check as main runs it, before any stream, thread or command
// environment is set up: standard input read with read(2), the refusal
// written to standard error's descriptor. `rest` are the words after the
// command name.
int CheckMain(const std::vector<std::string>& rest);

}  // namespace cli
