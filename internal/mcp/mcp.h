// The AI tools whose MCP server lists the MCP pass keeps: one row per tool
// in the pass's fixed order, the memory the pass keeps between runs
// (mcp-state.json), and the plan of one tool's server list.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/atomicfile/atomicfile.h"
#include "internal/clients/clients.h"
#include "internal/mcp/mcprecords.h"
#include "internal/errs/errs.h"
#include "internal/platform/seam.h"
#include "internal/toolfiles/tools.h"

namespace mcp {

// ---- The MCP state ----

// A server set aside under lockdown: its own value as it stood in the
// tool's file, and its description with the source it had then.
struct mcpHeld {
  nlohmann::json def;  // numbers kept as written
  MCPServer report;
  // Codex: the table's own lines, put back as written while they still
  // decode to `def` (so a float stays a float and comments survive).
  std::string text;
};

// tool id -> project key ("" for the top-level list) -> server name -> record.
using mcpHeldMap = std::map<std::string, std::map<std::string, std::map<std::string, mcpHeld>>>;

struct mcpState {
  // tool id -> the gateway address last written into its list; also
  // "claude_desktop_bridge" -> the program path in Claude Desktop's entry.
  std::map<std::string, std::string> written;
  mcpHeldMap held;

  // Indented JSON with sorted keys and a final line feed, written 0600 with
  // the one-time backup copy; empty maps are left out.
  errs::Error save(const std::string& path) const;
  void hold(const std::string& tool, const std::string& project, const std::string& name, mcpHeld rec);
  bool holds(const std::string& tool, const std::string& project, const std::string& name) const;
  // Drops the record and any map it leaves empty.
  void release(const std::string& tool, const std::string& project, const std::string& name);
  // Every server held for the tool, marked removed, with the tool's own
  // source when the record has none.
  std::vector<MCPServer> heldReports(const std::string& tool) const;
};

#ifdef TOLVANE_TEST_HOOKS
// Asked before each save of the state; an error it gives fails that save
// (tests run as root, where permissions cannot).
extern platform::Seam<errs::Error(const std::string& path)> stateSaveFault;
#endif

// A missing or blank file is an empty state; a file that is not the state's
// form fails with "mcp-state.json is unreadable; fix or remove it".
errs::Result<mcpState> loadMCPState(const std::string& path);
// The state's text as save writes it.
errs::Result<std::string> encodeMCPState(const mcpState& st);
// A deep copy through the state's JSON form.
mcpState cloneState(const mcpState& st);
// The new state plus every record the old one held that the new one does
// not: the pass saves this before it changes a tool's file, so a crash
// never loses a held server.
mcpState unionState(const mcpState& old, const mcpState& now);

// ---- The rows ----

// One tool's plan: its row, the servers that stay in its file and are not
// the program's, and the file's new text when it must be written. `leave`:
// the plan could not be carried out, so its state changes are dropped.
struct mcpPlan {
  clients::Result result;
  std::vector<MCPServer> servers;
  std::string data;
  bool write = false;
  bool leave = false;
  // The file as the plan read it; nothing when it was missing. The write
  // checks it so a change made meanwhile (Claude Code rewrites .claude.json
  // on every start) is never lost.
  std::optional<std::string> read;
  size_t cap = atomicfile::kStateFileCap;  // the read's cap, which the write's check takes too
  // The document as the plan left it (rows with `share` only; none when
  // the plan failed or was left).
  std::shared_ptr<nlohmann::json> doc;
};

class mcpTool {
 public:
  virtual ~mcpTool() = default;
  virtual bool Installed(const std::string& home) const = 0;
  virtual std::string Name() const = 0;
  // `st` is the pass's private copy; the plan changes it in place.
  virtual mcpPlan plan(const std::string& home, const MCPSetup& s, mcpState& st) const = 0;
};
using mcpToolPtr = std::unique_ptr<const mcpTool>;

using entryBuilder = std::function<nlohmann::json(const std::string& addr, const std::string& extra)>;
using addrReader = std::function<std::string(const nlohmann::json& entry)>;

// The fields of a tool whose server list is a JSON object in a JSON file.
struct jsonRow {
  std::string name;
  std::function<std::string(const std::string& home)> path;
  std::string key;               // the servers object, at the top (and in each project)
  entryBuilder entry;            // absent: the row cannot write the gateway entry
  std::function<bool(const std::string& home)> installed;
  bool projects = false;         // per-project lists under "projects"
  std::string manual;            // advice with one "%s" for the address
  bool jsonc = false;            // comments and trailing commas allowed
  bool onlyName = false;         // only "ruvo" and "tolvane" can be the program's
  addrReader addr;               // absent: entryURL
  size_t cap = atomicfile::kStateFileCap;  // the most of the file read
  bool share = false;            // the plan hands its parsed document on (mcpPlan::doc)
};

class jsonMCP : public mcpTool {
 public:
  explicit jsonMCP(jsonRow r) : row(std::move(r)) {}
  bool Installed(const std::string& home) const override { return row.installed(home); }
  std::string Name() const override { return row.name; }
  mcpPlan plan(const std::string& home, const MCPSetup& s, mcpState& st) const override;
  std::string entryAddr(const nlohmann::json& entry) const;

  jsonRow row;

 protected:
  // The JSON plan with the entry builder and address reader given.
  mcpPlan planWith(const std::string& home, const MCPSetup& s, mcpState& st, const entryBuilder& build,
                   const addrReader& read) const;
};

// Claude Desktop: a JSON row whose entry runs this program's mcp-bridge.
class desktopMCP final : public jsonMCP {
 public:
  using jsonMCP::jsonMCP;
  mcpPlan plan(const std::string& home, const MCPSetup& s, mcpState& st) const override;
};

// Codex's config.toml.
class codexMCP final : public mcpTool {
 public:
  bool Installed(const std::string& home) const override;
  std::string Name() const override { return "codex"; }
  mcpPlan plan(const std::string& home, const MCPSetup& s, mcpState& st) const override;
};

// A tool whose MCP servers only an administrator sets.
class adminApp final : public mcpTool {
 public:
  adminApp(std::string name, std::string app, std::string message)
      : name_(std::move(name)), app_(std::move(app)), message_(std::move(message)) {}
  bool Installed(const std::string& home) const override;
  std::string Name() const override { return name_; }
  mcpPlan plan(const std::string& home, const MCPSetup& s, mcpState& st) const override;

 private:
  std::string name_, app_, message_;
};

// The file changed between the plan's read and its write.
inline const errs::Error ErrChangedMeanwhile{errs::kSentinel, "the file changed while tolvane was updating it"};
// Writes the plan's text to its row's path, through a symbolic link (which
// stays), unless the file no longer holds what the plan read.
errs::Error writePlan(const mcpPlan& p);
// Replaces `target` with `data` (mode for a new file; an existing one keeps
// its own), or removes it, only while it still holds `expected` (nothing: it
// was missing), read with `cap`; ErrChangedMeanwhile otherwise.
errs::Error replaceIfSame(const std::string& target, const std::optional<std::string>& expected,
                          std::string_view data, bool remove, unsigned mode, size_t cap);
// Called just before that last read (tests edit the file there).
extern platform::Seam<void(const std::string& path)> beforeReplace;
// Plans the row on a copy of `st` and writes its file; when the file changed
// meanwhile, plans once more, and when it changed again the row is
// "skipped" and nothing of the plan is kept. `st` takes the plan's changes
// only when the plan stands.
mcpPlan planAndWrite(const mcpTool& t, const std::string& home, const MCPSetup& s, mcpState& st);
// "<base> changed while tolvane was updating it; it is tried again in the next pass".
std::string changedMessage(const std::string& path);

// The eleven rows, built afresh: claude_code, codex, opencode,
// claude_desktop, cursor, vscode, vscode_insiders, windsurf, gemini_cli,
// microsoft_copilot, chatgpt_desktop.
std::vector<mcpToolPtr> mcpTools();

// The tool table's row of a tool the MCP pass names; the rows take their
// files and detection from it.
const toolfiles::Tool& toolRow(std::string_view name);
// Claude Code's gateway entry; "headersHelper" only when `helper` is set.
nlohmann::json claudeCodeEntry(const std::string& addr, const std::string& helper);
// The first non-empty text of "url", "serverUrl", "httpUrl".
std::string entryURL(const nlohmann::json& entry);
// "ruvo" and the older "tolvane".
bool ourName(std::string_view name);
// Deletes a "tolvane" entry whose address is one of the non-empty `addrs`;
// whether it did.
bool dropLegacy(nlohmann::json& list, const addrReader& read, const std::vector<std::string>& addrs);
// "desktop" for Claude Desktop, "config" for the others.
std::string defaultSource(std::string_view tool);

// The machine-wide MCP file for Claude Code, and whether bytes are one.
std::string ManagedMCP(const std::string& addr, const std::string& helper);
bool IsManagedMCP(std::string_view data);

// ---- Claude Desktop's bridge entry ----

// {"command": program, "args": ["mcp-bridge", "--url", addr], "url": addr}.
nlohmann::json bridgeEntry(const std::string& addr, const std::string& program);
// The command names this program by an absolute path.
bool bridgeBinary(std::string_view command);
// The address of a well-formed bridge entry, else empty.
std::string bridgeArgsAddr(const nlohmann::json& entry);
// Claude Desktop's address reader.
std::string bridgeAddr(const nlohmann::json& entry);
// Takes the program's bridge entry out of Claude Desktop's file at sign-out
// (under mcp.lock): "removed", "unchanged", "skipped" or "failed".
clients::Result LiftDesktopBridge(const std::string& home, const std::string& stateFile);

// ---- Codex's server tables ----

// One top-level expression of a TOML text: its kind, its key parts (quotes
// and escapes decoded) and its bytes, from the start of its line to the end
// of its last line (a multi-line value included, comments after it not).
struct tomlExpr {
  enum Kind { KeyValue, Table, ArrayTable } kind = KeyValue;
  std::vector<std::string> parts;
  size_t start = 0, end = 0;
};
errs::Result<std::vector<tomlExpr>> tomlExprs(std::string_view text);

// A stretch of config.toml that belongs to the server list: a run of one
// server's expressions. `server` is the server's name, "" for a bare
// [mcp_servers] header; `whole` marks a value holding the whole list.
struct codexSpan {
  size_t start = 0, end = 0;
  std::string server;
  bool whole = false;
  bool operator==(const codexSpan&) const = default;
};
errs::Result<std::vector<codexSpan>> codexSpans(std::string_view text);

// ---- Server descriptions ----

// The held value is an object whose address is one of the non-empty `addrs`.
bool heldIsOurs(const addrReader& read, const std::vector<std::string>& addrs, const nlohmann::json& def);
// Strict UTF-8: a file that is not is refused, never rewritten with its
// bytes replaced.
bool validUTF8(std::string_view s);
// Same JSON text with keys sorted (numbers compared by value).
bool equalJSON(const nlohmann::json& a, const nlohmann::json& b);
// `entry` is nullptr for a value that is not an object.
MCPServer describeJSON(const std::string& tool, const std::string& name, const nlohmann::json* entry);
MCPServer describe(const std::string& tool, const std::string& name, const std::string& addr,
                   const std::string& type, const std::string& command);
std::string programName(std::string_view command);
std::string hostOf(std::string_view addr);
// The text when it is a short plain host or program name, else empty.
std::string safeTarget(std::string_view text);
// Servers of the tools' own files first, then by client, name and the rest.
void sortServers(std::vector<MCPServer>& servers);

}  // namespace mcp
