/*
 * Builds the per-tool view shown by setup and status. toolBlocks indexes the adapter rows and the
 * MCP rows by client, walks the tool table in order and makes one block for each tool that has any
 * row. Each installed block gets a rules line from a rulesRecord, which rulesOf decodes from the
 * stored outcomes of the local-skills and keys passes. stateToolBlocks does the same from the JSON
 * texts the agent state keeps. printToolBlocks writes each installed block and gathers the tools
 * that are not installed into one final line.
 */
#include "internal/cli/tools.h"

#include <map>
#include <ostream>

#include "internal/agent/outcomes.h"
#include "internal/format/format.h"
#include "internal/jsonx/record.h"
#include "internal/toolfiles/tools.h"

namespace cli {
namespace {

// The labels the keys-on-disk pass reports for the tools it covers.
const std::map<std::string, std::string, std::less<>>& clientOfLabel() {
  // Lets the Covered entries name a tool by its label as well as by its client key.
  static const std::map<std::string, std::string, std::less<>> m = {
      {"Claude Code", "claude_code"}, {"Claude Desktop", "claude_desktop"}, {"Codex", "codex"}};
  return m;
}
// Tools whose MCP servers only the vendor's administrators set.
bool adminConsoleTool(std::string_view client) {
  // A client with no tool entry counts as not set through a vendor console.
  const toolfiles::Tool* t = toolfiles::FindTool(client);
  return t != nullptr && t->MCPByVendor;
}
// The one tool whose skills rule is always shown.
bool skillsCheckedTool(std::string_view client) { return client == "claude_code"; }

// Returns a unless it is empty, otherwise b.
std::string firstNonEmpty(std::string_view a, std::string_view b) { return std::string(a.empty() ? b : a); }
// An empty rule word reads as "allow".
std::string ruleWord(std::string_view w) { return w.empty() ? "allow" : std::string(w); }

}  // namespace

const std::vector<ToolRow>& toolTable() {
  // Built once on first use, in the order toolfiles::Tools() returns.
  static const std::vector<ToolRow> t = [] {
    std::vector<ToolRow> rows;
    for (const toolfiles::Tool& tool : toolfiles::Tools()) rows.push_back({tool.Name, tool.Label});
    return rows;
  }();
  return t;
}

// For example, "not_installed" becomes "not installed".
std::string statusWord(std::string_view status) {
  if (status.empty()) return "not set up";
  std::string s(status);
  for (char& ch : s) {
    if (ch == '_') ch = ' ';
  }
  return s;
}

std::string detail(std::string_view status, std::string_view path, std::string_view message) {
  std::string line(status);
  // Paths and messages may carry names from the tools' files.
  if (!path.empty() && (status == toolfiles::kConfigured || status == toolfiles::kUnchanged ||
                        status == toolfiles::kRemoved)) {
    line += "  ";
    line += format::Visible(path);
  }
  if (!message.empty()) {
    line += "  (";
    line += format::Visible(message);
    line += ")";
  }
  return line;
}

// A text that does not decode leaves its fields empty; KeysFailed is set only for status "failed".
rulesRecord rulesOf(std::string_view mcp_mode, std::string_view local_skills_json,
                    std::string_view secrets_json) {
  rulesRecord r;
  r.MCPMode = std::string(mcp_mode);
  r.SkillsMode = agent::OutcomeOf<agent::LocalSkillsOutcome>(local_skills_json).Mode;
  auto secrets = agent::OutcomeOf<agent::SecretsOutcome>(secrets_json);
  r.KeysMode = secrets.Mode;
  r.KeysRule = secrets.Rule;
  r.KeysFailed = secrets.Status == "failed";
  r.Covered = std::move(secrets.Covered);
  return r;
}

std::string rulesLine(std::string_view client, const std::set<std::string>& covered, const rulesRecord& r) {
  const bool isCovered = covered.count(std::string(client)) > 0;
  std::string mcp;
  if (adminConsoleTool(client)) {
    mcp = "set in the vendor's admin console";
  } else if (!r.MCPMode.empty()) {
    mcp = r.MCPMode;
  } else {
    // If the MCP pass did not finish, the policy's word is shown with a note; Trim removes the
    // leading blank left when PolicyMCP is empty.
    mcp = std::string(format::Trim(r.PolicyMCP + " (not applied: the MCP pass did not finish)"));
  }

  std::string skills = ruleWord(r.SkillsMode);
  // The skills rule is shown for the checked tool, or for a covered tool when the mode is "block".
  // For example, "report" on an uncovered second tool reads "not checked in this tool".
  if (!skillsCheckedTool(client) && !(skills == "block" && isCovered)) skills = "not checked in this tool";

  // The rule in force decides the case, and an empty word becomes "allow". A failed check adds a
  // note, and an uncovered tool is marked as not checked. For a covered tool the enforced mode is
  // shown first: rule "report" with an empty mode prints "report".
  std::string word = firstNonEmpty(r.KeysRule, r.KeysMode);
  if (word.empty()) word = "allow";
  std::string keys;
  if (r.KeysFailed && word != "allow") {
    keys = word + " (the last check did not finish)";
  } else if (word != "allow" && !isCovered) {
    keys = "not checked before writes in this tool";
  } else if (word != "allow") {
    keys = firstNonEmpty(r.KeysMode, r.KeysRule);
  } else {
    keys = "allow";
  }
  return format::Sprintf("other MCP servers: %s; skills people make: %s; keys on disk: %s", mcp, skills, keys);
}

std::vector<ToolBlock> toolBlocks(const std::vector<clients::Result>& rows, const mcp::MCPRun& mcp,
                                  const rulesRecord& rules) {
  std::map<std::string, const clients::Result*, std::less<>> adapters;
  // A later row for the same client replaces the earlier one.
  for (const auto& row : rows) adapters[row.Client] = &row;  // a later row of a name counts
  std::map<std::string, const clients::Result*, std::less<>> mcpMain;
  std::map<std::string, std::vector<std::string>, std::less<>> mcpMore;
  for (const auto& row : mcp.Results) {
    // The first MCP row of a client becomes its main line, and each later row becomes a finished
    // extra line.
    auto [it, first] = mcpMain.emplace(row.Client, &row);
    if (!first) mcpMore[row.Client].push_back(detail(statusWord(row.Status), row.Path, row.Message));
  }
  std::set<std::string> covered;
  for (const auto& c : rules.Covered) {
    auto it = clientOfLabel().find(c);
    // Labels are turned into client keys; anything not in the map is kept as it is.
    covered.insert(it != clientOfLabel().end() ? it->second : c);
  }
  auto find = [](const auto& m, const std::string& key) -> const clients::Result* {
    auto it = m.find(key);
    return it == m.end() ? nullptr : it->second;
  };

  std::vector<ToolBlock> blocks;
  for (const auto& tool : toolTable()) {
    const std::string client(tool.client);
    const clients::Result* adapter = find(adapters, client);
    const clients::Result* main = find(mcpMain, client);
    // The instructions row shares the MCP index under the client key with "_instructions"
    // appended.
    const clients::Result* instructions = find(mcpMain, client + "_instructions");
    // A tool with no row of any kind gets no block, not even a "not installed" one.
    if (!adapter && !main && !instructions) continue;

    ToolBlock b;
    b.Client = client;
    b.Label = std::string(tool.label);
    // The main MCP row decides whether the tool is installed; without one, the adapter row
    // decides; an installed instructions row can still turn false into true.
    if (main) {
      b.Installed = main->Status != toolfiles::kNotInstalled;
    } else {
      b.Installed = adapter && adapter->Status != toolfiles::kNotInstalled;
    }
    if (!b.Installed && instructions && instructions->Status != toolfiles::kNotInstalled) b.Installed = true;
    if (b.Installed) {
      if (adapter) {
        b.Models = statusWord(adapter->Status);
        // A manual status shows as "not possible" for clients whose models cannot be reached.
        if (adapter->Status == toolfiles::kManual && clients::ModelsUnreachable(client)) b.Models = "not possible";
        b.ModelsAt = adapter->Path;
        b.ModelsWhy = adapter->Message;
      }
      if (main) {
        b.MCP = statusWord(main->Status);
        b.MCPAt = main->Path;
        b.MCPWhy = main->Message;
        if (auto it = mcpMore.find(client); it != mcpMore.end()) b.MCPMore = it->second;
      }
      if (instructions) {
        b.Instructions = detail(statusWord(instructions->Status), instructions->Path, instructions->Message);
      }
      // Only installed tools get a rules line; the blocks of tools that are not installed keep
      // their defaults.
      b.Rules = rulesLine(client, covered, rules);
    }
    blocks.push_back(std::move(b));
  }
  return blocks;
}

std::vector<ToolBlock> stateToolBlocks(std::string_view results, std::string_view mcp,
                                       std::string_view local_skills, std::string_view secrets) {
  // MCP text that is empty or does not parse leaves the run empty, so the empty mode makes the
  // rules line fall back to the policy word and its note.
  mcp::MCPRun run;
  if (!mcp.empty()) {
    auto [parsed, err] = mcp::ParseMCPRun(mcp);
    if (!err) run = std::move(parsed);
  }
  return toolBlocks(agent::ResultRows(results), run, rulesOf(run.Mode, local_skills, secrets));
}

// Tools that are not installed are listed once, in table order, joined with ", ".
void printToolBlocks(std::ostream& out, const std::vector<ToolBlock>& blocks, std::string_view indent) {
  std::vector<std::string> missing;
  for (const auto& b : blocks) {
    if (!b.Installed) {
      missing.push_back(b.Label);
      continue;
    }
    out << indent << b.Label << "\n";
    if (!b.Models.empty()) out << indent << "  models  " << detail(b.Models, b.ModelsAt, b.ModelsWhy) << "\n";
    if (!b.MCP.empty()) out << indent << "  MCP     " << detail(b.MCP, b.MCPAt, b.MCPWhy) << "\n";
    for (const auto& line : b.MCPMore) out << indent << "  MCP     " << line << "\n";
    if (!b.Instructions.empty()) out << indent << "  instructions  " << b.Instructions << "\n";
    out << indent << "  rules   " << b.Rules << "\n";
  }
  if (!missing.empty()) out << indent << "not installed: " << format::JoinWords(missing, ", ") << "\n";
}

}  // namespace cli
