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

// The server whose install record names the update feed and the MCP gateway:
// the managed server when device management locks it, else the signed-in
// session's server, else the resolved one.
errs::Result<std::string> updateServer(const Env& env);
// The same with the signed-in session from `signed_in`, asked only when
// device management does not lock the server.
using SessionSource = std::function<errs::Result<store::Session>()>;
errs::Result<std::string> updateServer(const Env& env, const SessionSource& signed_in);

}  // namespace cli
