// The MCP servers Claude Code and Codex reach from places other than their
// own server lists (account connectors, plugins, project files, a managed
// file another party installed, the `codex` command's list, ChatGPT apps),
// the per-tool client rows of the report, and how the `codex` command is
// found and run. Nothing here writes a file; a source that is missing, too
// large or malformed adds nothing.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/mcp/mcprecords.h"
#include "internal/errs/errs.h"
#include "internal/platform/seam.h"

namespace mcp {

// Hosts reported for the account connectors and for ChatGPT apps.
inline constexpr std::string_view kClaudeAIHost = "claude.ai";
inline constexpr std::string_view kChatGPTHost = "chatgpt.com";

// Limits of one pass.
inline constexpr size_t kClaudeJSONLimit = 64 << 20;
inline constexpr size_t kJSONFileLimit = 1 << 20;
inline constexpr size_t kMaxProjects = 200;

// The client row of an installed tool for the run's mode.
MCPClient clientOf(const std::string& home, const std::string& name, const std::string& mode);

// The servers of the other places, for the tools installed in `run` (its
// client rows), given the servers it already reports and the tools whose
// lockdown switches it applied. Replaceable (tests).
extern platform::Seam<std::vector<MCPServer>(const std::string& home, const MCPSetup& s, const MCPRun& run)> sourcesOf;
std::vector<MCPServer> defaultSourcesOf(const std::string& home, const MCPSetup& s, const MCPRun& run);

// Codex's apps feature: on, off, or not determined.
std::optional<bool> codexApps(const std::string& home);

// The `codex` runs of one pass. Both `features list` and `mcp list --json`
// start at once, in the background, against config.toml as it stands; an
// answer is used while the file still holds the bytes its run started
// against, and a run is started again only once the file changed. Every
// run keeps runTool's deadline and error handling; the destructor waits for
// any still going.
class CodexRuns {
 public:
  explicit CodexRuns(std::string home);
  CodexRuns(const CodexRuns&) = delete;
  CodexRuns& operator=(const CodexRuns&) = delete;
  ~CodexRuns();

  // config.toml may have changed: `mcp list --json`, and with `apps` also
  // `features list`, start again when the file is no longer the one they
  // started against.
  void restartChanged(bool apps);
  // The apps feature as the latest `features list` saw it (config.toml as
  // it was then when that run failed).
  std::optional<bool> apps();
  // The output of `mcp list --json` against config.toml as it is now.
  errs::Result<std::string> mcpList();

 private:
  // config.toml as read: its bytes, or why there are none.
  struct Config {
    bool read = false, missing = false;
    std::string bytes;
    bool same(const Config& o) const { return (read && o.read && bytes == o.bytes) || (missing && o.missing); }
  };
  struct Started {
    Config config;  // when the run began
    std::future<errs::Result<std::string>> out;
    std::optional<errs::Result<std::string>> got;
  };
  Config config() const;
  void start(Started& slot, std::vector<std::string> args, Config config);
  static const errs::Result<std::string>& answer(Started& slot);

  std::string home_;
  Started features_, list_;
  std::vector<std::future<errs::Result<std::string>>> superseded_;
};

// A program on PATH, else in the usual install folders of the person.
errs::Result<std::string> findTool(const std::string& name);
// The program's standard output; an error when it is missing, fails or
// outlives toolDeadline. Replaceable (tests).
extern platform::Seam<errs::Result<std::string>(const std::string& name, const std::vector<std::string>& args)> runTool;
errs::Result<std::string> defaultRunTool(const std::string& name, const std::vector<std::string>& args);
extern std::chrono::milliseconds toolDeadline;  // 15 s; tests shorten it

// Claude Code's machine-wide folder. Replaceable (tests).
extern platform::Seam<std::string()> claudeCodeSystemDir;
std::string ManagedMCPPath();

// The file's top-level object when it is a regular file of at most `limit`
// bytes (0: any size) holding one; nothing otherwise.
std::optional<nlohmann::json> readJSONFileMax(const std::string& path, size_t limit);
std::optional<nlohmann::json> readJSONFile(const std::string& path);

// The server map of a document: its "mcpServers", or the document itself
// when every value is a server; empty otherwise.
nlohmann::json serversIn(const nlohmann::json& doc);

}  // namespace mcp
