// The AI tools on this computer: finding them and pointing their model
// settings at the organization's gateway (or telling the person what to do).
// The conventions for rewriting a tool's file, the tools' folders and the
// status words of a row come from toolfiles.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/jsonx/record.h"
#include "internal/atomicfile/atomicfile.h"
#include "internal/errs/errs.h"
#include "internal/toolfiles/toolfiles.h"

namespace clients {

// What every adapter receives, filled once per pass.
struct Setup {
  std::string Gateway;                    // model gateway base address, no trailing "/"
  std::string DefaultModel;               // empty when the policy names none
  std::vector<std::string> TokenCommand;  // prints a fresh gateway token: program path, "token"
  std::vector<std::string> Models;        // the models the organization offers
  std::string PlanKey;                    // Claude Code's personal-plan key, or empty
  std::string CodexPlanKey;               // Codex's personal-plan key, or empty
};

// "not set up by your organization": the message of a step that found
// nothing of ours.
inline constexpr std::string_view kNotSetUp = "not set up by your organization";
inline constexpr std::string_view kTakenOut =
    "not set up by your organization; the tolvane settings were taken out";

// One reported row: {"client", "status", "path", "message"}, the last two
// left out when empty.
struct Result {
  static constexpr std::string_view kJSONName = "clients.Result";
  std::string Client;
  std::string Status;
  std::string Path;
  std::string Message;
  bool operator==(const Result&) const = default;
};
template <class V>
void Fields(V& v, Result& r) {
  v("client", r.Client);
  v("status", r.Status);
  v("path", r.Path, jsonx::OmitEmpty);
  v("message", r.Message, jsonx::OmitEmpty);
}
nlohmann::ordered_json ToJSON(const Result& r);

// One AI tool. Adapters hold no state; every call returns exactly one row
// and never fails otherwise.
class Adapter {
 public:
  virtual ~Adapter() = default;
  // Sets the organization's model gateway in the tool, or gives advice.
  virtual Result Apply(const std::string& home, const Setup& s) const = 0;
  virtual bool Installed(const std::string& home) const = 0;
  // The tool's identifier: the row's client and the key of the policy's
  // "clients" map.
  virtual std::string Name() const = 0;
  // Takes the program's model settings out of the tool.
  virtual Result Unset(const std::string& home, const Setup& s) const = 0;
};
using AdapterPtr = std::unique_ptr<const Adapter>;

// The eleven adapters in their fixed order: claude_code, codex, opencode,
// claude_desktop, cursor, vscode, vscode_insiders, windsurf, gemini_cli,
// chatgpt_desktop, microsoft_copilot. `tokenFile` is where OpenCode reads
// the gateway token.
std::vector<AdapterPtr> All(const std::string& tokenFile);
// The Claude Desktop and Cursor adapters on their own (their Installed tests
// serve the MCP and instruction steps).
AdapterPtr ClaudeDesktop();
AdapterPtr Cursor();
// True for the tools whose models cannot go through the gateway at all.
bool ModelsUnreachable(std::string_view name);

// Claude Code: "env", "apiKeyHelper" and "model" in settings.json.
class ClaudeCode final : public Adapter {
 public:
  Result Apply(const std::string& home, const Setup& s) const override;
  bool Installed(const std::string& home) const override;
  std::string Name() const override { return "claude_code"; }
  Result Unset(const std::string& home, const Setup& s) const override;
};

// Codex: its config.toml, edited by lines (codex.cpp).
class Codex final : public Adapter {
 public:
  Result Apply(const std::string& home, const Setup& s) const override;
  bool Installed(const std::string& home) const override;
  std::string Name() const override { return "codex"; }
  Result Unset(const std::string& home, const Setup& s) const override;
};

// OpenCode: the "tolvane" provider in opencode.json, whose key OpenCode
// reads from TokenFile.
class OpenCode final : public Adapter {
 public:
  explicit OpenCode(std::string tokenFile) : TokenFile(std::move(tokenFile)) {}
  Result Apply(const std::string& home, const Setup& s) const override;
  bool Installed(const std::string& home) const override;
  std::string Name() const override { return "opencode"; }
  Result Unset(const std::string& home, const Setup& s) const override;

  std::string TokenFile;
};

// ---- Claude Code's personal-plan header ----

// Whether ANTHROPIC_CUSTOM_HEADERS in `env` holds the plan-key line.
bool hasPlanKey(const nlohmann::json& env);
// Replaces the plan-key line in `env` by one for `key` (none when empty).
void withPlanKey(nlohmann::json& env, const std::string& key);

}  // namespace clients
