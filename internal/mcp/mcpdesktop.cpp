// Claude Desktop starts each MCP server as a local program, so its gateway
// entry runs this program's mcp-bridge; only an entry that runs this
// program from its current or its recorded path counts as the program's.
#include <sys/stat.h>

#include "internal/mcp/mcp.h"
#include "internal/jsonx/jsonx.h"
#include "internal/osfs/osfs.h"

namespace mcp {

namespace {

using nlohmann::json;

constexpr std::string_view kTool = "claude_desktop";
constexpr std::string_view kBridgeKey = "claude_desktop_bridge";

std::string writtenOf(const mcpState& st, std::string_view key) {
  auto it = st.written.find(std::string(key));
  return it == st.written.end() ? "" : it->second;
}

// The entry's "command" when it is a text; nothing when absent or another type.
const json* commandOf(const json& e) {
  if (!e.is_object()) return nullptr;
  auto it = e.find("command");
  return it == e.end() ? nullptr : &*it;
}

// The first of "ruvo" and "tolvane" in the document's servers that is an object.
const json* bridgeIn(const json& doc) {
  auto list = doc.find("mcpServers");
  if (list == doc.end() || !list->is_object()) return nullptr;
  for (std::string_view name : {"ruvo", "tolvane"}) {
    auto it = list->find(name);
    if (it != list->end() && it->is_object()) return &*it;
  }
  return nullptr;
}

bool plainFile(const std::string& path) {
  auto [info, err] = osfs::Stat(path);
  return !err && !S_ISDIR(info.mode);
}

}  // namespace

mcpPlan desktopMCP::plan(const std::string& home, const MCPSetup& s, mcpState& st) const {
  MCPSetup in = s;
  const std::string prev = writtenOf(st, kBridgeKey);
  const addrReader read = [&](const json& e) -> std::string {
    const json* cmd = commandOf(e);
    if (!cmd || !cmd->is_string()) return bridgeAddr(e);
    const std::string c = cmd->get<std::string>();
    return !c.empty() && (c == s.Bridge || c == prev) ? bridgeArgsAddr(e) : "";
  };
  const entryBuilder build = s.Bridge.empty() ? entryBuilder{} : entryBuilder{bridgeEntry};

  // An entry an earlier run wrote keeps its program path while that
  // program is still there, so a new start path does not rewrite the file.
  std::string program = s.Bridge;
  if (!prev.empty() && !s.URL.empty()) {
    auto [data, err] = atomicfile::ReadFile(row.path(home), atomicfile::kStateFileCap);
    auto [doc, perr] = jsonx::ParseKeepNumbers(data);
    const json* e = !err && !perr ? bridgeIn(doc) : nullptr;
    const json* cmd = e ? commandOf(*e) : nullptr;
    if (e && read(*e) == s.URL && cmd && *cmd == prev && plainFile(prev)) program = prev;
  }
  in.HeadersHelper = program;
  mcpPlan p = planWith(home, in, st, build, read);

  if (s.HeldOnly) return p;  // the bridge entry and its record are the lifting's
  const bool settled = p.result.Status == toolfiles::kConfigured || p.result.Status == toolfiles::kUnchanged;
  if (s.URL.empty() || !build) {
    st.written.erase(std::string(kBridgeKey));
  } else if (writtenOf(st, kTool) == s.URL && settled) {
    st.written[std::string(kBridgeKey)] = program;
  }
  if (!s.URL.empty() && !s.Bridge.empty() && settled && p.result.Message.empty()) {
    if (p.result.Status == toolfiles::kConfigured) p.result.Message = "restart Claude Desktop to load the Ruvo MCP Gateway";
    if (toolfiles::desktopMode() == "managed") {
      p.result.Message =
          "used when Claude Desktop is signed in with a Claude account; in your organization's mode tolvane adds it for you";
    }
  }
  return p;
}

clients::Result LiftDesktopBridge(const std::string& home, const std::string& stateFile) {
  const std::string path = toolRow("claude_desktop").MCP(home);
  clients::Result r{std::string(kTool), "", path, ""};
  auto end = [&](std::string_view status, std::string message = "") {
    r.Status = status;
    r.Message = std::move(message);
    return r;
  };
  auto [st, serr] = loadMCPState(stateFile);
  if (serr) return end(toolfiles::kFailed, serr.Text());
  auto [target, terr] = toolfiles::writeTarget(path);
  if (terr) return end(toolfiles::kFailed, terr.Text());
  for (int attempt = 0;; ++attempt) {
    auto [data, rerr] = atomicfile::ReadFile(target, atomicfile::kStateFileCap);
    if (rerr.Is(osfs::ErrNotExist)) return end(toolfiles::kUnchanged);
    if (rerr) return end(toolfiles::kFailed, rerr.Text());
    auto [doc, perr] = jsonx::ParseKeepNumbers(data);
    if (perr || !doc.is_object() || !validUTF8(data)) {
      return end(toolfiles::kSkipped, osfs::Base(path) + " is not a JSON object; tolvane's entry was left in it");
    }

    const std::string prev = writtenOf(st, kBridgeKey);
    bool deleted = false;
    if (auto list = doc.find("mcpServers"); list != doc.end() && list->is_object()) {
      for (std::string_view name : {"ruvo", "tolvane"}) {
        auto it = list->find(name);
        if (it == list->end() || !it->is_object()) continue;
        const json* cmd = commandOf(*it);
        if (!cmd || !cmd->is_string() || cmd->get<std::string>().empty()) continue;
        const bool ours = prev.empty() ? !bridgeAddr(*it).empty() : *cmd == prev && !bridgeArgsAddr(*it).empty();
        if (ours) {
          list->erase(it);
          deleted = true;
        }
      }
    }
    if (!deleted) return end(toolfiles::kUnchanged);
    auto [text, eerr] = toolfiles::encodeJSONDoc(doc, false);
    if (eerr) return end(toolfiles::kFailed, eerr.Text());
    // Claude Desktop may have rewritten its file meanwhile: never lose that.
    beforeReplace(path);
    auto [now, nerr] = atomicfile::ReadFile(target, atomicfile::kStateFileCap);
    if (nerr || now != data) {
      if (attempt == 0) continue;
      return end(toolfiles::kSkipped, changedMessage(path));
    }
    if (auto werr = toolfiles::writeAtomicPrivate(target, text, 0600)) return end(toolfiles::kFailed, werr.Text());
    break;
  }
  if (!st.written.empty()) {
    st.written.erase(std::string(kTool));
    st.written.erase(std::string(kBridgeKey));
    (void)st.save(stateFile);  // the entry is out; a stale record only costs a rewrite later
  }
  return end(toolfiles::kRemoved);
}

}  // namespace mcp
