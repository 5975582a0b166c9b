// The rows of the MCP pass, the gateway entries they write and the
// machine-wide MCP file for Claude Code.
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "internal/mcp/mcp.h"
#include "internal/format/format.h"
#include "internal/jsonx/jsonx.h"
#include "internal/osfs/osfs.h"
#include "internal/toolfiles/tools.h"

namespace mcp {

namespace {

using nlohmann::json;

// Asks the tool table's row whether the tool is present under this home. toolRow aborts on a name
// the table lacks, so only table names may be passed.
bool tableInstalled(std::string_view tool, const std::string& home) { return toolRow(tool).Installed(home); }

// The tool's MCP file from the tool table.
auto mcpFile(std::string_view tool) { return toolRow(tool).MCP; }

// Returns the string under key. It returns empty when obj is not an object, when the key is
// absent, or when the value is not a string, so {"url":7} reads as empty.
std::string text(const json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

std::unique_ptr<jsonMCP> row(jsonRow r) { return std::make_unique<jsonMCP>(std::move(r)); }

// Builds an entry maker that copies the fixed extra fields and stores the address under key. The
// second argument is ignored. For example, urlEntry("serverUrl") gives {"serverUrl": addr}, and
// the extras {"type":"http"} give {"type":"http","url":addr}.
entryBuilder urlEntry(std::string key, json extra = json::object()) {
  return [key = std::move(key), extra = std::move(extra)](const std::string& addr, const std::string&) {
    json e = extra;
    e[key] = addr;
    return e;
  };
}

}  // namespace

// Looks up a tool row by name. A miss aborts the process instead of returning, so callers never
// handle null.
const toolfiles::Tool& toolRow(std::string_view name) {
  const toolfiles::Tool* t = toolfiles::FindTool(name);
  if (t == nullptr) std::abort();  // the MCP rows name only tools of the table
  return *t;
}

// Builds an http entry at addr. headersHelper is added only for a non-empty helper, so
// claudeCodeEntry(u, "") gives just type and url.
json claudeCodeEntry(const std::string& addr, const std::string& helper) {
  json e = {{"type", "http"}, {"url", addr}};
  if (!helper.empty()) e["headersHelper"] = helper;
  return e;
}

std::string entryURL(const json& entry) {
  // Takes the first non-empty string among the three address keys the rows write, in this order.
  // So {"url":"","serverUrl":"s","httpUrl":"h"} gives "s".
  for (const char* k : {"url", "serverUrl", "httpUrl"}) {
    if (std::string v = text(entry, k); !v.empty()) return v;
  }
  return "";
}

bool ourName(std::string_view name) { return toolfiles::GatewayEntry(name); }

// Erases the entry under the old gateway name only when it is an object whose address, read by the
// row's reader, equals a non-empty member of addrs. An entry with no readable address never
// matches, even when addrs holds "".
void dropLegacy(json& list, const addrReader& read, const std::vector<std::string>& addrs) {
  if (!list.is_object()) return;
  auto it = list.find(std::string(toolfiles::kOldGatewayEntry));
  if (it == list.end() || !it->is_object()) return;
  const std::string a = read(*it);
  if (a.empty()) return;
  for (const std::string& x : addrs) {
    if (!x.empty() && x == a) {
      list.erase(it);
      return;
    }
  }
}

// Reports for the claude_desktop row use "desktop" as their source; every other tool uses
// "config".
std::string defaultSource(std::string_view tool) { return tool == "claude_desktop" ? "desktop" : "config"; }

// A row with its own address reader uses it (claude_desktop uses bridgeAddr). Every other row
// reads through entryURL.
std::string jsonMCP::entryAddr(const json& entry) const { return row.addr ? row.addr(entry) : entryURL(entry); }

bool codexMCP::Installed(const std::string& home) const { return tableInstalled("codex", home); }

bool adminApp::Installed(const std::string& home) const { return toolfiles::appInstalled(home, app_); }

// Admin-managed apps never write. Whatever the setup or state, the plan carries only a manual
// status, no path, and the row's advice text.
mcpPlan adminApp::plan(const std::string&, const MCPSetup&, mcpState&) const {
  mcpPlan p;
  p.result = {name_, std::string(toolfiles::kManual), "", message_};
  return p;
}

// The push order is the pass order that the tests check. The two admin rows end up at indexes 9
// and 10.
std::vector<mcpToolPtr> mcpTools() {
  std::vector<mcpToolPtr> t;
  // Only this row sets projects. Its entry adds a helper via claudeCodeEntry instead of urlEntry.
  t.push_back(row({.name = "claude_code",
                   .path = mcpFile("claude_code"),
                   .key = "mcpServers",
                   .entry = claudeCodeEntry,
                   .installed = [](const std::string& h) { return tableInstalled("claude_code", h); },
                   .projects = true}));
  t.push_back(std::make_unique<codexMCP>());
  t.push_back(row({.name = "opencode",
                   .path = mcpFile("opencode"),
                   .key = "mcp",
                   .entry = urlEntry("url", {{"type", "remote"}, {"enabled", true}}),
                   .installed = [](const std::string& h) { return tableInstalled("opencode", h); }}));
  // claude_desktop has its own type. It writes a command entry through bridgeEntry instead of a
  // URL entry, carries manual text with a %s, and reads addresses back through bridgeAddr.
  t.push_back(std::make_unique<desktopMCP>(jsonRow{
      .name = "claude_desktop",
      .path = mcpFile("claude_desktop"),
      .key = "mcpServers",
      .entry = bridgeEntry,
      .installed = [](const std::string& h) {
        // Counts as present when the MCP file alone exists, even if the table's own check says no.
        return osfs::Exists(toolRow("claude_desktop").MCP(h)) || tableInstalled("claude_desktop", h);
      },
      .manual = "add %s in Claude Desktop: Settings > Connectors > Add custom connector",
      .onlyName = true,
      .addr = bridgeAddr}));
  t.push_back(row({.name = "cursor",
                   .path = mcpFile("cursor"),
                   .key = "mcpServers",
                   .entry = urlEntry("url"),
                   // A plain file named .cursor counts too: Cursor made it.
                   .installed = [](const std::string& h) {
                     return osfs::Exists(toolRow("cursor").Folder(h)) || tableInstalled("cursor", h);
                   }}));
  // The two variants share one row shape and differ only in name. app is captured by value so that
  // each lambda checks its own name.
  for (const char* app : {"vscode", "vscode_insiders"}) {
    t.push_back(row({.name = app,
                     .path = mcpFile(app),
                     .key = "servers",
                     .entry = urlEntry("url", {{"type", "http"}}),
                     .installed = [app](const std::string& h) { return tableInstalled(app, h); },
                     .jsonc = true}));
  }
  t.push_back(row({.name = "windsurf",
                   .path = mcpFile("windsurf"),
                   .key = "mcpServers",
                   .entry = urlEntry("serverUrl"),
                   .installed = [](const std::string& h) { return tableInstalled("windsurf", h); },
                   .jsonc = true}));
  t.push_back(row({.name = "gemini_cli",
                   .path = mcpFile("gemini_cli"),
                   .key = "mcpServers",
                   .entry = urlEntry("httpUrl"),
                   .installed = [](const std::string& h) { return tableInstalled("gemini_cli", h); },
                   .jsonc = true}));
  t.push_back(std::make_unique<adminApp>(
      "microsoft_copilot", "Microsoft 365 Copilot",
      "managed by your Microsoft 365 admin: agents and connectors are set in the Microsoft 365 admin center"));
  t.push_back(std::make_unique<adminApp>(
      "chatgpt_desktop", "ChatGPT",
      "chat and work modes use your ChatGPT workspace admin's apps; Codex mode follows Codex's MCP settings"));
  return t;
}

std::string ManagedMCP(const std::string& addr, const std::string& helper) {
  json doc = {{"_tolvane_quorlin", "written by tolvane-quorlin; removed when your organization lifts MCP lockdown"},
              {"mcpServers", {{std::string(toolfiles::kGatewayEntry), claudeCodeEntry(addr, helper)}}}};
  auto [out, err] = toolfiles::encodeJSONDoc(doc, true);
  return out;  // plain texts always encode
}

// Any parseable object holding the marker key counts, whatever the marker's value (even null).
// Arrays, strings, empty text and broken JSON do not.
bool IsManagedMCP(std::string_view data) {
  auto [doc, err] = jsonx::Parse(data);
  return !err && doc.is_object() && doc.contains("_tolvane_quorlin");
}

// ---- Claude Desktop's bridge entry ----

json bridgeEntry(const std::string& addr, const std::string& program) {
  // Runs program as "mcp-bridge --url addr" and repeats addr under url. bridgeArgsAddr accepts
  // that url only when it equals args[2].
  return {{"command", program}, {"args", {"mcp-bridge", "--url", addr}}, {"url", addr}};
}

bool bridgeBinary(std::string_view command) {
  std::string c(command);
  std::replace(c.begin(), c.end(), '\\', '/');
  // Only absolute paths count once backslashes are turned into slashes: either a leading slash, or
  // a colon at index 1 after a drive letter. "bin/x" and a bare name are refused.
  const bool absolute = (!c.empty() && c[0] == '/') || (c.size() > 2 && c[1] == ':');
  if (!absolute) return false;
  // Keeps the text after the last slash, lowercases it and drops one ".exe". An upper-case Windows
  // file name with .exe therefore still equals one of the two accepted names, while a "-dev"
  // suffix does not.
  std::string base = c.substr(c.rfind('/') == std::string::npos ? 0 : c.rfind('/') + 1);
  std::transform(base.begin(), base.end(), base.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (format::HasSuffix(base, ".exe")) base.resize(base.size() - 4);
  return base == "tolvane-quorlin" || base == "tolvane-quorlin-staging";
}

std::string bridgeArgsAddr(const json& entry) {
  if (!entry.is_object()) return "";
  // Any key besides command, args and url (for example "env") means this is not a bare bridge
  // entry, so the result is empty.
  for (const auto& [k, v] : entry.items()) {
    if (k != "command" && k != "args" && k != "url") return "";
  }
  auto args = entry.find("args");
  // args must be exactly three items: "mcp-bridge", "--url" and the address. A fourth item such as
  // "-v" rejects the entry.
  if (args == entry.end() || !args->is_array() || args->size() != 3) return "";
  if ((*args)[0] != "mcp-bridge" || (*args)[1] != "--url") return "";
  const std::string u = (*args)[2].is_string() ? (*args)[2].get<std::string>() : "";
  if (auto url = entry.find("url"); url != entry.end() && !(url->is_string() && *url == u)) return "";
  return u;
}

// An entry without command is a plain URL entry read by entryURL. A non-string command, or a
// binary other than the program's own, gives empty, so only the program's bridge entries yield an
// address.
std::string bridgeAddr(const json& entry) {
  if (!entry.is_object()) return "";
  auto cmd = entry.find("command");
  if (cmd == entry.end()) return entryURL(entry);
  if (!cmd->is_string()) return "";
  return bridgeBinary(cmd->get<std::string>()) ? bridgeArgsAddr(entry) : "";
}

}  // namespace mcp
