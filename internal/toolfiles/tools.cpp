/*
 * Builds the fixed table of tools from small path and install-test functions. Each file path is
 * derived from its tool's folder function, so a folder moved by an environment variable moves its
 * files too. Tools() builds the table once and hands out references. FindTool looks entries up by
 * identifier, and GatewayEntry accepts both names of the gateway's entry.
 */
#include "internal/toolfiles/tools.h"

#include "internal/osfs/osfs.h"
#include "internal/toolfiles/toolfiles.h"

namespace toolfiles {

namespace {

// The folder of whatever file opencodePath gives, so a settings file moved by OPENCODE_CONFIG
// moves this folder with it.
std::string opencodeDir(const std::string& home) { return osfs::Dir(opencodePath(home)); }
std::string vscodeDir(const std::string& home) { return vscodeUserDir(home, "Code"); }
std::string vscodeInsidersDir(const std::string& home) { return vscodeUserDir(home, "Code - Insiders"); }
std::string cursorDir(const std::string& home) { return osfs::Join(home, ".cursor"); }

// Takes the folder function rather than a folder, so each file follows that folder's own rules:
// under(geminiDir, home, "settings.json") is ~/.gemini/settings.json.
std::string under(std::string (*folder)(const std::string&), const std::string& home, std::string_view name) {
  return osfs::Join(folder(home), name);
}

std::string vscodeSettings(const std::string& home) { return under(vscodeDir, home, "settings.json"); }
std::string vscodeMCP(const std::string& home) { return under(vscodeDir, home, "mcp.json"); }
std::string vscodeInsidersSettings(const std::string& home) { return under(vscodeInsidersDir, home, "settings.json"); }
std::string vscodeInsidersMCP(const std::string& home) { return under(vscodeInsidersDir, home, "mcp.json"); }
std::string cursorMCP(const std::string& home) { return under(cursorDir, home, "mcp.json"); }
std::string windsurfMCP(const std::string& home) { return under(windsurfDir, home, "mcp_config.json"); }
std::string geminiSettings(const std::string& home) { return under(geminiDir, home, "settings.json"); }

std::string claudeInstructions(const std::string& home) { return under(claudeDir, home, "CLAUDE.md"); }
std::string codexInstructions(const std::string& home) { return under(codexHome, home, "AGENTS.md"); }
// OpenCode's own file stays in ~/.config/opencode wherever OPENCODE_CONFIG
// puts its settings.
std::string opencodeInstructions(const std::string& home) { return osfs::Join(home, ".config/opencode/AGENTS.md"); }
std::string geminiInstructions(const std::string& home) { return under(geminiDir, home, "GEMINI.md"); }
std::string windsurfInstructions(const std::string& home) {
  return under(windsurfDir, home, "memories/global_rules.md");
}
// Lies under the home, not the editor's folder; only the vscode row uses it, and vscode_insiders
// has none.
std::string copilotInstructions(const std::string& home) {
  return osfs::Join(home, ".copilot/copilot-instructions.md");
}

// Any existing entry at the folder counts, not only a folder, as does a program on the PATH.
bool opencodeInstalled(const std::string& home) {
  return osfs::Exists(opencodeDir(home)) || onPath("opencode");
}
// Either of two application names counts.
bool desktopInstalled(const std::string& home) {
  return appInstalled(home, "Claude") || appInstalled(home, "Claude_pzs8sxrjxfjjc");
}
// Any one of three tests suffices: the application, the program on the PATH, or the folder in the
// home.
bool cursorInstalled(const std::string& home) {
  return appInstalled(home, "Cursor") || onPath("cursor") || dirExists(cursorDir(home));
}
// These four test only their folder; a PATH program alone never counts.
bool vscodeInstalled(const std::string& home) { return dirExists(vscodeDir(home)); }
bool vscodeInsidersInstalled(const std::string& home) { return dirExists(vscodeInsidersDir(home)); }
bool windsurfInstalled(const std::string& home) { return dirExists(windsurfDir(home)); }
bool geminiInstalled(const std::string& home) { return dirExists(geminiDir(home)); }
bool chatGPTInstalled(const std::string& home) { return appInstalled(home, "ChatGPT"); }
bool copilotInstalled(const std::string& home) { return appInstalled(home, "Microsoft 365 Copilot"); }

}  // namespace

const std::vector<Tool>& Tools() {
  // Built once on the first call. Unset fields keep their defaults: nullptr paths, ModelsReachable
  // true and MCPByVendor false. Codex uses one file for both Settings and MCP, and so does
  // gemini_cli. The last two rows have no Folder or MCP, so callers must check each pointer before
  // calling it.
  static const std::vector<Tool> t = {
      {.Name = "claude_code", .Label = "Claude Code", .Installed = claudeInstalled, .Folder = claudeDir,
       .Settings = claudeSettings, .MCP = claudeJSON, .Instructions = claudeInstructions},
      {.Name = "codex", .Label = "Codex (CLI and app)", .Installed = codexInstalled, .Folder = codexHome,
       .Settings = CodexConfigPath, .MCP = CodexConfigPath, .Instructions = codexInstructions},
      {.Name = "opencode", .Label = "OpenCode", .Installed = opencodeInstalled, .Folder = opencodeDir,
       .Settings = opencodePath, .MCP = opencodePath, .Instructions = opencodeInstructions},
      {.Name = "claude_desktop", .Label = "Claude Desktop", .Installed = desktopInstalled, .Folder = claudeDesktopDir,
       .MCP = ClaudeDesktopConfig},
      {.Name = "cursor", .Label = "Cursor", .Installed = cursorInstalled, .Folder = cursorDir, .MCP = cursorMCP},
      {.Name = "vscode", .Label = "VS Code + GitHub Copilot", .Installed = vscodeInstalled, .Folder = vscodeDir,
       .Settings = vscodeSettings, .MCP = vscodeMCP, .Instructions = copilotInstructions},
      {.Name = "vscode_insiders", .Label = "VS Code Insiders", .Installed = vscodeInsidersInstalled,
       .Folder = vscodeInsidersDir, .Settings = vscodeInsidersSettings, .MCP = vscodeInsidersMCP},
      {.Name = "windsurf", .Label = "Windsurf", .Installed = windsurfInstalled, .Folder = windsurfDir,
       .MCP = windsurfMCP, .Instructions = windsurfInstructions, .ModelsReachable = false},
      {.Name = "gemini_cli", .Label = "Gemini CLI", .Installed = geminiInstalled, .Folder = geminiDir,
       .Settings = geminiSettings, .MCP = geminiSettings, .Instructions = geminiInstructions,
       .ModelsReachable = false},
      {.Name = "chatgpt_desktop", .Label = "ChatGPT desktop", .Installed = chatGPTInstalled, .ModelsReachable = false,
       .MCPByVendor = true},
      {.Name = "microsoft_copilot", .Label = "Microsoft 365 Copilot", .Installed = copilotInstalled,
       .ModelsReachable = false, .MCPByVendor = true},
  };
  // The reference, and any pointer into it, stays valid for the rest of the program.
  return t;
}

// Exact, case-sensitive match in table order; an empty or unknown name gives nullptr.
const Tool* FindTool(std::string_view name) {
  for (const Tool& t : Tools()) {
    if (t.Name == name) return &t;
  }
  return nullptr;
}

// Either name matches exactly; any other spelling, such as a different case, is no gateway entry.
bool GatewayEntry(std::string_view name) { return name == kGatewayEntry || name == kOldGatewayEntry; }

}  // namespace toolfiles
