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

// Puts back the servers lockdown set aside, Claude Desktop's included, as a
// pass without lockdown would, but leaves each tool's gateway entry as the
// file holds it: none is written back where the person took it out; no
// network. Sign-out runs it after lifting Claude Desktop's bridge entry.
// `base` gives the state file and the headers helper. The tools' rows.
std::vector<clients::Result> PutBackHeld(const std::string& home, const MCPSetup& base);

// Removes the ".tolvane-backup" copies that earlier releases made of the
// MCP state file, the off files and the instruction-block state beside it:
// frozen at their first rewrite, they kept servers set aside then, keys
// included. Sign-out runs it; every save removes its own file's copy too.
void DropStateBackups(const std::string& stateFile);

}  // namespace mcp
