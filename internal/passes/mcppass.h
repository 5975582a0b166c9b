// The MCP pass bound to the program's services, and what sign-out takes
// back out of the AI tools.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "internal/passes/agentstep.h"
#include "internal/mcp/mcprecords.h"
#include "internal/platform/seam.h"

namespace passes {

// Device management's MCP lockdown ("QuorlinMcpLockdown"); off without a
// managed-key reader.
errs::Result<bool> mcpLockdown(const cmdenv::Env& env);

// The MCP pass for `home` under the policy's "mcp_servers" word: the
// install record's MCP gateway (a missing AI gateway is no obstacle),
// lockdown from the policy or device management, under mcp.lock (30 s).
// Not signed in changes nothing.
errs::Result<mcp::MCPRun> applyMCP(const ctx::Context& c, const std::string& home, std::string_view policy,
                                       passContext& pass);

// The write guard's own step at sign-out (liftSecrets); replaceable.
extern platform::Seam<void(const ctx::Context& c, std::ostream& out, const cmdenv::Env& env)> liftSecretsOnSignOut;

// Takes Claude Desktop's bridge entry out (under mcp.lock); says so only
// when it could not.
void liftDesktopBridge(const ctx::Context& c, std::ostream& out);
// Sign-out: the write guard's step, the bridge entry, and, unless device
// management keeps MCP locked down, the lockdown switches and instruction
// blocks and the servers lockdown set aside. Each takes mcp.lock on its
// own; nothing is nested. Prints a line per thing it could not undo.
void liftOnSignOut(const ctx::Context& c, std::ostream& out, const cmdenv::Env& env);

}  // namespace passes
