// One MCP pass over the AI tools: the gateway entry in every installed
// tool's server list, the lockdown switches, the instruction blocks and the
// inventory of other servers, as one report. The caller holds mcp.lock.
#pragma once

#include <string>
#include <vector>

#include "internal/clients/clients.h"
#include "internal/mcp/mcprecords.h"

namespace mcp {

// Never fails as a whole: every problem is a row. An unreadable
// mcp-state.json gives one failed row and touches nothing.
MCPRun ApplyMCP(const std::string& home, const MCPSetup& s);

// Puts back the servers lockdown set aside, as a pass without lockdown
// would, leaving each tool's gateway entry at the address it holds (the
// last one written) and Claude Desktop alone; no network. Sign-out runs it.
// `base` gives the state file and the headers helper. The tools' rows.
std::vector<clients::Result> PutBackHeld(const std::string& home, const MCPSetup& base);

}  // namespace mcp
