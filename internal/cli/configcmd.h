// The config command's pieces that other commands use.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "internal/cli/cli.h"
#include "internal/errs/errs.h"
#include "internal/flags/flags.h"

namespace flags {
class FlagSet;
}

namespace cli {

// Saves `address` as this computer's server and says which server is now used.
int setServerCmd(const std::string& address, std::ostream& out, std::ostream& err, ManagedReader managed);

}  // namespace cli
