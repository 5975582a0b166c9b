// The MCP servers Claude Code and Codex reach from places other than their
// own server lists (account connectors, plugins, project files, a managed
// file another party installed, the `codex` command's list, ChatGPT apps),
// the per-tool client rows of the report, and how the `codex` command is
// found and run. The inventory writes nothing but the kept Codex answers
// (`CodexRuns`); a source that is missing, too large or malformed adds
// nothing.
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
#include "internal/toolfiles/toolfiles.h"
#include "internal/platform/seam.h"
#include "internal/timeutil/timeutil.h"

namespace mcp {

// Hosts reported for the account connectors and for ChatGPT apps.
inline constexpr std::string_view kClaudeAIHost = "claude.ai";
inline constexpr std::string_view kChatGPTHost = "chatgpt.com";

// Limits of one pass.
inline constexpr size_t kClaudeJSONLimit = toolfiles::kClaudeJSONCap;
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
// start at once, in the background, against Codex's inputs as they stand:
// config.toml, the other files Codex reads for these answers (the
// machine's requirements.toml, managed_config.toml and config.toml, its
// managed preferences, the project config.toml files from the working
// folder up) and the `codex` program found (its path, size, modification
// and change times). An answer is used while those inputs are still the
// ones its run started against, and a run is started again only once one of
// them changed. With a state folder, each answer that a run gave is kept
// there (kCodexAnswersFile) with its inputs and the time its run started,
// and a later pass whose inputs are the same takes it from there instead of
// starting Codex, for a day at most: a version manager's shim keeps its
// path, size and times when Codex is upgraded behind it. An answer whose
// inputs changed while its run went on is not kept. Of the server list only
// what the inventory reads is kept (each server's name, whether it is on,
// its transport's type, url and command): Codex prints the servers'
// environment and headers in full. Every run keeps runTool's deadline and
// error handling; the destructor waits for any still going.
class CodexRuns {
 public:
  // `now`: the pass's clock, empty for the system's. Kept answers that can
  // no longer be taken (too old, of another form) leave the file at once.
  explicit CodexRuns(std::string home, std::string stateDir = "", std::function<timeutil::Time()> now = {});
  CodexRuns(const CodexRuns&) = delete;
  CodexRuns& operator=(const CodexRuns&) = delete;
  ~CodexRuns();

  // Codex's inputs may have changed (the pass edits config.toml): `mcp
  // list --json`, and with `apps` also `features list`, start again when
  // the inputs are no longer the ones they started against.
  void restartChanged(bool apps);
  // The apps feature as the latest `features list` saw it (config.toml as
  // it was then when that run failed).
  std::optional<bool> apps();
  // The output of `mcp list --json` against Codex's inputs as they are now.
  errs::Result<std::string> mcpList();

 private:
  // config.toml as read: its bytes, or why there are none.
  struct Config {
    bool read = false;
    std::string bytes;
  };
  // Codex's inputs as they stand: config.toml, and a digest of it with
  // everything else the answers depend on.
  struct Inputs {
    Config config;
    std::string digest;
  };
  struct Started {
    std::string args;  // the arguments, joined by spaces: the answer's name in the kept file
    Inputs inputs;     // when the run began
    std::future<errs::Result<std::string>> out;
    std::optional<errs::Result<std::string>> got;
    bool ran = false;  // a run was started (the answer was not a kept one)
    timeutil::Time at;  // when that run started
  };
  Inputs inputs() const;
  void start(Started& slot, Inputs now);
  const errs::Result<std::string>& answer(Started& slot);
  void keep(const Started& slot);
  // The kept answer of `args` when it may still be taken now.
  const nlohmann::json* keptFor(const std::string& args, timeutil::Time now) const;
  void saveKept() const;

  std::string home_, kept_;  // kept_: the kept answers' file, empty for none
  std::function<timeutil::Time()> now_;
  nlohmann::json keptDoc_;   // the kept answers as read
  Started features_, list_;
  std::vector<std::future<errs::Result<std::string>>> superseded_;
};

// The file in the state folder that keeps Codex's answers between passes,
// and how long a kept answer may be taken again.
inline constexpr std::string_view kCodexAnswersFile = "codex-answers.json";
inline constexpr std::chrono::hours kCodexAnswerMaxAge{24};
// Codex is gone: its kept answers are of no use.
void forgetCodexAnswers(const std::string& stateDir);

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
