// The per-tool view: one block per AI tool built from the outcome rows of a
// pass (the model adapters, the MCP pass and the write guard's rules), and
// its plain-text form.
#pragma once

#include <iosfwd>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clients/clients.h"
#include "internal/mcp/mcprecords.h"
#include "internal/jsonx/jsonx.h"

namespace cli {

struct ToolRow {
  std::string_view client;
  std::string_view label;
};
// The eleven tools in the order their blocks are shown.
const std::vector<ToolRow>& toolTable();

// One tool's block. A tool that is not installed carries only its client,
// label and `Installed` false.
struct ToolBlock {
  static constexpr std::string_view kJSONName = "cli.ToolBlock";
  std::string Client;
  std::string Label;
  bool Installed = false;
  std::string Models;
  std::string ModelsWhy;
  std::string ModelsAt;
  std::string MCP;
  std::string MCPWhy;
  std::string MCPAt;
  std::vector<std::string> MCPMore;  // finished lines of the tool's further MCP rows
  std::string Instructions;          // the finished line of its instruction row
  std::string Rules;
  bool operator==(const ToolBlock&) const = default;
};
template <class V>
void Fields(V& v, ToolBlock& b) {
  v("client", b.Client);
  v("label", b.Label);
  v("installed", b.Installed);
  v("models", b.Models, jsonx::OmitEmpty);
  v("models_note", b.ModelsWhy, jsonx::OmitEmpty);
  v("models_path", b.ModelsAt, jsonx::OmitEmpty);
  v("mcp", b.MCP, jsonx::OmitEmpty);
  v("mcp_note", b.MCPWhy, jsonx::OmitEmpty);
  v("mcp_path", b.MCPAt, jsonx::OmitEmpty);
  v("mcp_more", b.MCPMore, jsonx::OmitEmpty);
  v("instructions", b.Instructions, jsonx::OmitEmpty);
  v("rules", b.Rules, jsonx::OmitEmpty);
}

// The rules a block's rules line shows.
struct rulesRecord {
  std::string MCPMode;    // the MCP pass's rule word; empty when it did not finish
  std::string PolicyMCP;  // the policy's "mcp_servers"; only setup knows it
  std::string SkillsMode;
  std::string KeysMode;   // what the installed write checks enforce
  std::string KeysRule;   // the keys rule in force
  bool KeysFailed = false;
  std::vector<std::string> Covered;  // tools whose write check is in place (labels or clients)
};

// The rules from the MCP rule word and the stored outcomes of the pass for
// skills people make and of the keys-on-disk pass (JSON texts; one that does
// not decode leaves its members empty).
rulesRecord rulesOf(std::string_view mcp_mode, std::string_view local_skills_json,
                    std::string_view secrets_json);

std::vector<ToolBlock> toolBlocks(const std::vector<clients::Result>& rows, const mcp::MCPRun& mcp,
                                  const rulesRecord& rules);
// The blocks from what the agent state keeps: its "results", "mcp",
// "local_skills" and "secrets" members as JSON texts (empty when absent).
std::vector<ToolBlock> stateToolBlocks(std::string_view results, std::string_view mcp,
                                       std::string_view local_skills, std::string_view secrets);

// A row's status for people: "_" read as a blank, "not set up" when empty.
std::string statusWord(std::string_view status);
// A finished line: the status, the path only after a status that names a
// file we keep, and the message in brackets.
std::string detail(std::string_view status, std::string_view path, std::string_view message);
std::string rulesLine(std::string_view client, const std::set<std::string>& covered, const rulesRecord& r);

void printToolBlocks(std::ostream& out, const std::vector<ToolBlock>& blocks, std::string_view indent);

}  // namespace cli
