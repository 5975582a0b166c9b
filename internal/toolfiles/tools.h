// The eleven AI tools the program knows, in their fixed order: each tool's
// identifier, the label a person reads, how it is found on this computer,
// the folder it keeps its settings in and the files the program reads or
// changes there. Every per-tool list (the model adapters, the per-tool view,
// the MCP and instruction steps, the lockdown switches, the key scan) reads
// this one table; a new fact about every tool is a new column here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace toolfiles {

struct Tool {
  // The identifier: an adapter's Name, a row's client and the key of the
  // policy's "clients" map.
  std::string_view Name;
  std::string_view Label;
  // Whether the tool is installed for the person whose home is `home`.
  bool (*Installed)(const std::string& home) = nullptr;
  // The folder of the tool's own settings; nullptr for the applications
  // that keep none the program reads.
  std::string (*Folder)(const std::string& home) = nullptr;
  // The file of its own settings (model settings, hooks, the lockdown
  // switches); nullptr where the program changes none.
  std::string (*Settings)(const std::string& home) = nullptr;
  // The file holding its MCP server list; nullptr where the vendor's
  // administrators keep the list.
  std::string (*MCP)(const std::string& home) = nullptr;
  // The person's own instruction file the tool reads in every session;
  // nullptr where there is none (VS Code's serves its Insiders build too).
  std::string (*Instructions)(const std::string& home) = nullptr;
  // False for the tools whose models can never go through the gateway.
  bool ModelsReachable = true;
  // The tools whose MCP servers only the vendor's administrators set.
  bool MCPByVendor = false;
};

// claude_code, codex, opencode, claude_desktop, cursor, vscode,
// vscode_insiders, windsurf, gemini_cli, chatgpt_desktop, microsoft_copilot.
const std::vector<Tool>& Tools();
// The tool of that identifier; nullptr for any other name.
const Tool* FindTool(std::string_view name);

// The name of the MCP gateway's entry in a tool's server list, and the
// older name some machines' requirements still allow.
inline constexpr std::string_view kGatewayEntry = "ruvo";
inline constexpr std::string_view kOldGatewayEntry = "tolvane";
// Whether an entry name is the MCP gateway's, under either name.
bool GatewayEntry(std::string_view name);

}  // namespace toolfiles
