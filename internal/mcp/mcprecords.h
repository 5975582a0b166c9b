// The input and the report of one MCP pass. The report is kept in the agent's
// state, shown per tool and summarised in the device report.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/clients/clients.h"
#include "internal/jsonx/jsonx.h"
#include "internal/timeutil/timeutil.h"

namespace mcp {

class CodexRuns;

// A JSON file as a plan of the pass left it: what tells its bytes (their
// length and hash) and their parsed form, so a later step of the same pass
// reads the file once more but parses it only when someone changed it
// meanwhile. The bytes themselves are not kept: a long-used .claude.json
// runs to many megabytes.
struct ParsedFile {
  size_t size = 0;
  size_t hash = 0;
  nlohmann::json doc;
  // Whether `bytes` are the ones the file was left with.
  bool holds(std::string_view bytes) const { return bytes.size() == size && std::hash<std::string_view>{}(bytes) == hash; }
  void set(std::string_view bytes) {
    size = bytes.size();
    hash = std::hash<std::string_view>{}(bytes);
  }
};

struct MCPSetup {
  std::string URL;  // the MCP gateway to write; empty takes the program's entries out
  bool Lockdown = false;
  std::string StateFile;      // mcp-state.json; the lockdown switch files sit beside it
  std::string HeadersHelper;  // the shell command Claude Code runs for the gateway's headers
  std::string Mode;           // "allow", "report" or "enforce"
  std::string Bridge;         // this program's absolute path; empty when unknown
  // Sign-out: only the servers lockdown set aside come back; the gateway
  // entry is neither written nor taken out.
  bool HeldOnly = false;
  // The command's clock (tests move it); empty: the system's.
  std::function<timeutil::Time()> Now;
};

struct MCPServer {
  static constexpr std::string_view kJSONName = "mcp.MCPServer";
  std::string Client;
  std::string Name;
  std::string Transport;  // "stdio", "http" or "sse"
  std::string Target;     // omitted when empty
  bool Removed = false;   // omitted when false
  std::string Source;     // omitted when empty
  bool operator==(const MCPServer&) const = default;
};

struct MCPClient {
  static constexpr std::string_view kJSONName = "mcp.MCPClient";
  std::string Client;
  std::string Mode;
  std::string Desktop;        // claude_desktop only; omitted when empty
  std::optional<bool> Apps;   // codex only; omitted when unknown
  bool operator==(const MCPClient&) const = default;
};

struct MCPRun {
  static constexpr std::string_view kJSONName = "mcp.MCPRun";
  bool Lockdown = false;
  std::string Mode;
  std::vector<clients::Result> Results;
  std::vector<MCPServer> Servers;
  std::vector<MCPClient> Clients;
  std::set<std::string> off;  // tools whose lockdown switches this pass applied; never written
  std::shared_ptr<CodexRuns> codex;  // the pass's runs of `codex` while it lasts; never written
  std::shared_ptr<const ParsedFile> claudeJSON;  // .claude.json as the pass left it; never written
};

template <class V>
void Fields(V& v, MCPServer& s) {
  v("client", s.Client);
  v("name", s.Name);
  v("transport", s.Transport);
  v("target", s.Target, jsonx::OmitEmpty);
  v("removed", s.Removed, jsonx::OmitEmpty);
  v("source", s.Source, jsonx::OmitEmpty);
}
template <class V>
void Fields(V& v, MCPClient& c) {
  v("client", c.Client);
  v("mode", c.Mode);
  v("desktop", c.Desktop, jsonx::OmitEmpty);
  v("apps", c.Apps, jsonx::OmitEmpty);
}
// Lists are never null; `off` is the pass's own and never written.
template <class V>
void Fields(V& v, MCPRun& r) {
  v("lockdown", r.Lockdown);
  v("mode", r.Mode);
  v("results", r.Results, jsonx::NonNil);
  v("servers", r.Servers, jsonx::NonNil);
  v("clients", r.Clients, jsonx::NonNil);
}

// A report with the setup's lockdown and the run's mode: "enforce" under
// lockdown, else the setup's mode when it is a rule word, else "allow".
MCPRun NewMCPRun(const MCPSetup& setup);

// JSON forms: fields in declared order, the three lists always present.
nlohmann::ordered_json MCPServerJSON(const MCPServer& s);
nlohmann::ordered_json MCPClientJSON(const MCPClient& c);
nlohmann::ordered_json MCPRunJSON(const MCPRun& run);

// Reads the JSON form back (the agent state, the status view).
errs::Result<MCPRun> ParseMCPRun(std::string_view text);

}  // namespace mcp
