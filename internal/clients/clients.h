// The AI tools on this computer: finding them, pointing their model settings
// at the organization's gateway (or telling the person what to do), and the
// conventions every step follows when it rewrites a file that belongs to a
// tool: a one-time backup copy, never overwriting a blank file whose copy
// still has content, and rewriting JSON only when its content changes.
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

// Status words of a Result.
inline constexpr std::string_view kConfigured = "configured";
inline constexpr std::string_view kUnchanged = "unchanged";
inline constexpr std::string_view kRemoved = "removed";
inline constexpr std::string_view kSkipped = "skipped";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kManual = "manual";
inline constexpr std::string_view kNotInstalled = "not_installed";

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

// ---- Tool folders and installed tests ----

// $CLAUDE_CONFIG_DIR when set and not empty, else ~/.claude.
std::string claudeDir(const std::string& home);
// $CODEX_HOME when set and not empty, else ~/.codex.
std::string codexHome(const std::string& home);
// $OPENCODE_CONFIG when set and not empty, else ~/.config/opencode/opencode.json.
std::string opencodePath(const std::string& home);
std::string ClaudeSkillsDir(const std::string& home);
std::string CodexSkillsDir(const std::string& home);
// claudeDir exists, or "claude" is on the PATH (ClaudeCode::Installed).
bool claudeInstalled(const std::string& home);
// codexHome exists, or "codex" is on the PATH (Codex::Installed).
bool codexInstalled(const std::string& home);

// NAME.app exists, of any kind, in /Applications or ~/Applications.
bool appInstalled(const std::string& home, std::string_view app);
// An executable of that name is in one of the PATH's folders.
bool onPath(const std::string& program);
// The path can be examined and is a folder.
bool dirExists(const std::string& path);
// ~/Library/Application Support/APP/User ("Code" or "Code - Insiders").
std::string vscodeUserDir(const std::string& home, std::string_view app);
std::string windsurfDir(const std::string& home);  // ~/.codeium/windsurf
std::string geminiDir(const std::string& home);    // ~/.gemini

// "managed" when a device-management profile configures Claude Desktop,
// else "claude_ai". Replaceable (tests).
extern std::function<std::string()> desktopMode;
std::string defaultDesktopMode();

// Whether Claude Code and Codex are signed in to the person's own plan.
// Both ask the replaceable values below.
bool ClaudePlanLogin(const std::string& home);
bool ChatGPTPlanLogin(const std::string& home);
extern std::function<bool(const std::string& home)> claudePlanLogin;
extern std::function<bool(const std::string& home)> chatGPTPlanLogin;
bool defaultClaudePlanLogin(const std::string& home);
bool defaultChatGPTPlanLogin(const std::string& home);

// ---- Conventions for the tools' files ----

// Creates the file's folder (0700), keeps a one-time ".tolvane-backup" copy
// (0600) of a file with content that has none yet, then writes `data` with
// `writer`: to the file a link names (writeTarget), the link staying. Only the
// main write's error is returned; a refused folder gets folderRefusal's text.
errs::Error writeWithBackup(const std::string& path, std::string_view data, mode_t mode,
                            const atomicfile::WriteFunc& writer);
// writeWithBackup keeping an existing file's mode and owner.
errs::Error writeAtomic(const std::string& path, std::string_view data, mode_t mode);
// writeWithBackup forcing `mode`, for files that hold a secret.
errs::Error writeAtomicPrivate(const std::string& path, std::string_view data, mode_t mode);

// Sets a file that holds a secret back to 0600 on every pass, changed or
// not (through a link too); failures are ignored.
void keepPrivate(const std::string& path);
// The file a write to `path` replaces: `path`, or the regular file its
// symbolic link names when not running as root. A dangling link, a link to
// something else or into a folder the person cannot write is an error that
// says so.
errs::Result<std::string> writeTarget(const std::string& path);
// Whether the running user may create files in `dir` (by its mode bits).
bool folderWritable(const std::string& dir);
// Why files cannot be created in `dir`, with the command that fixes it (a
// folder another user owns, likely from a sudo run, or one without write
// permission); no error when it is writable.
errs::Error folderRefusal(const std::string& dir);

// The note for a file that read as blank while its backup copy has content
// (such a file is never rewritten); empty otherwise.
std::string emptyFileNote(const std::string& path, std::string_view data, const errs::Error& readErr);

// Whether a command line runs this program's "token" or "claude-key".
bool ourCommand(std::string_view cmd);

// Plain JSON from JSON with comments; `comments` tells whether any were met.
struct StrippedJSON {
  std::string data;
  bool comments = false;
};
StrippedJSON stripJSONC(std::string_view data);

// Words quoted for a POSIX shell and joined by spaces.
std::string ShellCommand(const std::vector<std::string>& words);

// ---- The JSON rewrite form ----
//
// A tool's JSON file is parsed into a document whose numbers keep their
// written form, changed, compared with its earlier copy and written whole
// only when it changed: keys sorted at every level, two-space indentation,
// a final line feed.

// The document of a file's text: blank text is an empty object. Any JSON
// value is accepted; callers check that it is an object.
errs::Result<nlohmann::json> parseJSONDoc(std::string_view text);

// A tool's JSON file, read for the rewrite form.
struct JSONRead {
  nlohmann::json doc;   // an object; empty for a missing or blank file
  bool missing = false;  // the file does not exist
  // Set when `doc` cannot be used: the row's status ("failed" or
  // "skipped") and message.
  std::string status;
  std::string message;
  // Why the file must not be rewritten (jsonRewriteRefusal); empty when it may.
  std::string refusal;
};
// Reads and parses `path` (a regular file of at most
// atomicfile::kStateFileCap bytes): a read error other than a missing file
// fails with its text; with `guardEmpty`, a blank file whose backup copy has
// content fails with emptyFileNote; text that is not JSON fails with
// `invalid`; JSON that is not an object fails with `invalid` when
// `notObject` is empty, else is left alone: "skipped" with `notObject`.
JSONRead readJSONDoc(const std::string& path, bool guardEmpty, std::string_view invalid,
                     std::string_view notObject);
// Why a rewrite of the JSON file `name` holding `text` (which parses) would
// change what the person wrote: bytes that are not UTF-8, a lone surrogate
// escape, a key twice in one object; the sentence says what and where. Empty
// when none of these is met.
std::string jsonRewriteRefusal(std::string_view name, std::string_view text);
// The file text of a document. `escapeHTML` writes "<", ">" and "&" as
// \u003c, \u003e and \u0026.
errs::Result<std::string> encodeJSONDoc(const nlohmann::json& doc, bool escapeHTML);
// Writes `after` with writeWithBackup when it differs from `before`;
// gives whether it wrote.
errs::Result<bool> rewriteJSON(const std::string& path, const nlohmann::json& before,
                               const nlohmann::json& after, mode_t mode,
                               const atomicfile::WriteFunc& writer, bool escapeHTML = true);

// ---- Claude Code's personal-plan header ----

// Whether ANTHROPIC_CUSTOM_HEADERS in `env` holds the plan-key line.
bool hasPlanKey(const nlohmann::json& env);
// Replaces the plan-key line in `env` by one for `key` (none when empty).
void withPlanKey(nlohmann::json& env, const std::string& key);

}  // namespace clients
