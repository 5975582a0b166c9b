// Gemini CLI's machine settings, the VS Code advice, and the rule for a
// machine file the organization may provide itself.
#include "internal/format/format.h"
#include "internal/jsonx/jsonx.h"
#include "internal/managed/managed.h"
#include "internal/osfs/osfs.h"
#include "internal/toolfiles/toolfiles.h"

namespace managed {

namespace {

using nlohmann::json;

Result row(std::string_view client, std::string_view status, const std::string& path, std::string message = "") {
  return Result{std::string(client), std::string(status), path, std::move(message)};
}

}  // namespace

// Defines one server, name, with httpUrl set to mcp_url, and allows only that name.
std::string geminiSystemSettings(const std::string& name, const std::string& mcp_url) {
  json doc = {{"mcp", {{"allowed", json::array({name})}}}, {"mcpServers", {{name, {{"httpUrl", mcp_url}}}}}};
  auto [text, err] = toolfiles::encodeJSONDoc(doc, true);
  return text;  // plain texts always encode
}

// A file is ours only if, once trimmed, it equals exactly what geminiSystemSettings writes for one
// of the two names with its own URL; an extra key, a second server or other formatting makes the
// file foreign. The size checks before that are quick rejects.
bool isOurGeminiSettings(std::string_view data) {
  auto [doc, err] = jsonx::Parse(data);
  if (err || !doc.is_object() || doc.size() != 2) return false;
  auto servers = doc.find("mcpServers");
  auto mcp = doc.find("mcp");
  if (servers == doc.end() || mcp == doc.end() || !servers->is_object() || !mcp->is_object()) return false;
  if (servers->size() != 1) return false;
  for (const char* name : {"ruvo", "tolvane"}) {
    auto s = servers->find(name);
    if (s == servers->end() || !s->is_object()) continue;
    auto url = s->find("httpUrl");
    // An entry with a missing or empty URL is passed over, never matched.
    if (url == s->end() || !url->is_string() || url->get_ref<const std::string&>().empty()) continue;
    if (format::Trim(data) == format::Trim(geminiSystemSettings(name, url->get<std::string>()))) return true;
  }
  return false;
}

// With content, the file is written unless a foreign file is already there, in which case the row
// carries advice. Without content, only a file of ours is removed. A read error fails first,
// without touching anything.
Result applyOwnedFile(const std::string& root, std::string_view client, const std::string& path,
                      const std::function<bool(std::string_view)>& ours,
                      const std::optional<std::string>& content, const std::string& advice) {
  MachineFile now = readMachineFile(root, path);
  if (now.err) return row(client, toolfiles::kFailed, path, now.err.Text());
  // A file root did not make (a person's, a link, a hard link) is never ours.
  const bool mine = now.trusted && ours(now.data);
  const std::string dir = osfs::Dir(path);
  if (content) {
    if (!now.missing && !mine) return row(client, toolfiles::kSkipped, path, advice);
    // The comparison comes before the folder check, so a matching file is never rewritten.
    if (sameMachineFile(now, *content, 0644)) return row(client, toolfiles::kUnchanged, path);
    if (auto err = machineFolderSafe(root, dir)) return row(client, toolfiles::kFailed, path, err.Text());
    if (auto err = makeMachineDirs(dir)) return row(client, toolfiles::kFailed, path, err.Text());
    if (auto err = writeMode(path, *content, 0644)) return row(client, toolfiles::kFailed, path, err.Text());
    return row(client, toolfiles::kConfigured, path);
  }
  const std::string notNeeded = "not needed: no MCP lockdown is asked of this computer";
  if (now.missing) return row(client, toolfiles::kSkipped, path, notNeeded);
  if (!mine) {
    return row(client, toolfiles::kSkipped, path,
               notNeeded + "; the " + osfs::Base(path) + " here is your organization's own and stays as it is");
  }
  if (auto err = machineFolderSafe(root, dir)) return row(client, toolfiles::kFailed, path, err.Text());
  if (auto err = osfs::Remove(path); err && !err.Is(osfs::ErrNotExist)) {
    return row(client, toolfiles::kFailed, path, err.Text());
  }
  return row(client, toolfiles::kRemoved, path);
}

Result ApplyGemini(const std::string& root, const Lockdown& l) {
  std::optional<std::string> content;
  if (!l.MCPURL.empty()) content = geminiSystemSettings("ruvo", l.MCPURL);
  // The advice is built even when the URL is empty, but applyOwnedFile uses it only when there is
  // content to write.
  const std::string advice =
      "Gemini CLI's system settings were not written by tolvane (your organization's own, or a file someone else "
      "created); define only the ruvo server there (httpUrl " +
      l.MCPURL + ") and set mcp.allowed to [\"ruvo\"]";
  return applyOwnedFile(root, "gemini_cli", underRoot(root, kGeminiSystemSettings), isOurGeminiSettings, content,
                        advice);
}

std::string VSCodeAllowedMCP(const std::string& mcp_url) {
  auto [text, err] =
      jsonx::Encode(ClaudeCodeMCPPolicy(mcp_url)["allowedMcpServers"], jsonx::WriteOptions{.escape_html = true});
  return text;
}

// Never writes anything; it always returns a skipped row with an empty path, and only the message
// changes with the MCP URL.
Result ApplyVSCode(const std::string&, const Lockdown& l) {
  if (l.MCPURL.empty()) {
    return row("vscode", toolfiles::kSkipped, "",
               "not needed: no MCP lockdown is asked of this computer (on this OS VS Code takes its policy from "
               "your MDM)");
  }
  return row("vscode", toolfiles::kSkipped, "",
             "VS Code reads its policies from your MDM here: set ChatAllowedMcpServers to " +
                 VSCodeAllowedMCP(l.MCPURL) +
                 " (macOS: domain com.microsoft.VSCode, the MCP gateway page's MDM packs have the profile; "
                 "Windows: the VS Code ADMX policy)");
}

}  // namespace managed
