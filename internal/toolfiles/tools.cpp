#include "internal/toolfiles/tools.h"

#include "internal/osfs/osfs.h"
#include "internal/toolfiles/toolfiles.h"

namespace toolfiles {

namespace {

std::string opencodeDir(const std::string& home) { return osfs::Dir(opencodePath(home)); }
std::string vscodeDir(const std::string& home) { return vscodeUserDir(home, "Code"); }
std::string vscodeInsidersDir(const std::string& home) { return vscodeUserDir(home, "Code - Insiders"); }
std::string cursorDir(const std::string& home) { return osfs::Join(home, ".cursor"); }

bool opencodeInstalled(const std::string& home) {
  return osfs::Exists(opencodeDir(home)) || onPath("opencode");
}
bool desktopInstalled(const std::string& home) {
  return appInstalled(home, "Claude") || appInstalled(home, "Claude_pzs8sxrjxfjjc");
}
bool cursorInstalled(const std::string& home) {
  return appInstalled(home, "Cursor") || onPath("cursor") || dirExists(cursorDir(home));
}
bool vscodeInstalled(const std::string& home) { return dirExists(vscodeDir(home)); }
bool vscodeInsidersInstalled(const std::string& home) { return dirExists(vscodeInsidersDir(home)); }
bool windsurfInstalled(const std::string& home) { return dirExists(windsurfDir(home)); }
bool geminiInstalled(const std::string& home) { return dirExists(geminiDir(home)); }
bool chatGPTInstalled(const std::string& home) { return appInstalled(home, "ChatGPT"); }
bool copilotInstalled(const std::string& home) { return appInstalled(home, "Microsoft 365 Copilot"); }

}  // namespace

const std::vector<Tool>& Tools() {
  static const std::vector<Tool> t = {
      {"claude_code", "Claude Code", claudeInstalled, claudeDir},
      {"codex", "Codex (CLI and app)", codexInstalled, codexHome},
      {"opencode", "OpenCode", opencodeInstalled, opencodeDir},
      {"claude_desktop", "Claude Desktop", desktopInstalled, claudeDesktopDir},
      {"cursor", "Cursor", cursorInstalled, cursorDir},
      {"vscode", "VS Code + GitHub Copilot", vscodeInstalled, vscodeDir},
      {"vscode_insiders", "VS Code Insiders", vscodeInsidersInstalled, vscodeInsidersDir},
      {"windsurf", "Windsurf", windsurfInstalled, windsurfDir, false},
      {"gemini_cli", "Gemini CLI", geminiInstalled, geminiDir, false},
      {"chatgpt_desktop", "ChatGPT desktop", chatGPTInstalled, nullptr, false, true},
      {"microsoft_copilot", "Microsoft 365 Copilot", copilotInstalled, nullptr, false, true},
  };
  return t;
}

const Tool* FindTool(std::string_view name) {
  for (const Tool& t : Tools()) {
    if (t.Name == name) return &t;
  }
  return nullptr;
}

bool GatewayEntry(std::string_view name) { return name == kGatewayEntry || name == kOldGatewayEntry; }

}  // namespace toolfiles
