// Machine-wide settings under device management: the files `managed apply`
// writes as root for every account, their read-backs, and what the Claude
// Desktop profile says about where Claude Desktop signs in.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/clients/clients.h"
#include "internal/errs/errs.h"
#include "internal/platform/seam.h"
#include "internal/secrets/secrets.h"

namespace managed {

// The "bootstrapUrl" of Claude Desktop's managed preferences, first in the
// account's own folder under /Library/Managed Preferences (when `account`
// is not empty), then in the computer-wide one; empty when neither sets it.
std::string claudeDesktopBootstrapURL(const std::string& account);

// ---- The frame every machine-wide file shares ----

// "lock" or "report" (anything but "lock", any case, trimmed).
using Mode = std::string;
inline constexpr std::string_view kLock = "lock";
inline constexpr std::string_view kReport = "report";
Mode ParseMode(std::string_view text);

// What the machine must enforce besides the mode.
struct Lockdown {
  std::string MCPURL;       // empty: no MCP lockdown
  std::string SecretsMode;  // the keys rule
  std::string SkillsMode;   // the rule for skills people make
  std::string HookProgram;  // empty: no key check can be installed
};
// A key check is installed and asks for something.
bool secretsOn(const Lockdown& l);

// One outcome row, as the tools' rows.
using Result = clients::Result;

// The machine path under `root` (the fake root of `managed apply --root`),
// else where this build keeps system paths. A root that resolves to "/"
// counts as none.
std::string underRoot(const std::string& root, std::string_view machine_path);
// Writes the file crash-safely with exactly `mode`, owned by the running
// account; "write PATH: ..." on failure.
errs::Error writeMode(const std::string& path, std::string_view data, mode_t mode);
// "/Library/Application Support/" + the program name (a machine path).
std::string StateDir();

// Machine paths of the Claude Code and Codex files.
inline constexpr std::string_view kClaudeCodeDir = "/Library/Application Support/ClaudeCode";
inline constexpr std::string_view kDropInDir = "managed-settings.d";
inline constexpr std::string_view kDropInName = "50-tolvane-quorlin.json";
inline constexpr std::string_view kCodexMarker = "# written by tolvane-quorlin";

// The account machine files and folders must belong to: root, or under a
// fake root the account running (a person's dry run writes as that person).
uid_t machineOwner(const std::string& root);
// Whether root may write below `dir`: from the walk's base (the fake root,
// the test root, or "/") down to `dir`, every existing folder is a folder
// (or a link machineOwner owns to one) that machineOwner owns and no group
// or other may write. Missing folders are fine: they are made 0755. The
// error names the first folder that fails.
errs::Error machineFolderSafe(const std::string& root, const std::string& dir);
// Where folder walks stop: the fake root, else the test root, else "/".
std::string walkBase(const std::string& root);
// Makes `dir` and its missing parents 0755 whatever the umask, once
// machineFolderSafe passed.
errs::Error makeMachineDirs(const std::string& dir);

// A machine file read without following a link and without blocking on a
// FIFO, at most 2 MiB; trusted when machineOwner (root) owns it.
struct MachineFile {
  bool missing = false;
  errs::Error err;       // a read error other than a missing file
  bool regular = false;  // a regular file within the cap, read whole
  bool trusted = false;  // and machineOwner owns it under one name only
  uid_t uid = 0;
  mode_t perm = 0;
  std::string data;      // filled when regular; trust it only when trusted
};
inline constexpr size_t kMachineReadCap = 2 << 20;
MachineFile readMachineFile(const std::string& root, const std::string& path);
// Whether the file is `data` exactly: trusted, of that mode.
bool sameMachineFile(const MachineFile& f, std::string_view data, mode_t perm);

// ---- Claude Code ----

// The drop-in's settings, or none when nothing is asked.
std::optional<nlohmann::json> dropIn(const Mode& mode, const std::string& gateway, const Lockdown& l);
// The four MCP members of the drop-in for the MCP gateway address.
nlohmann::json ClaudeCodeMCPPolicy(const std::string& mcp_url);
// The drop-in row ("claude_code").
std::vector<Result> Apply(const std::string& root, const Mode& mode, const std::string& gateway,
                          const Lockdown& l);
// The machine MCP list row ("claude_code_mcp").
Result ApplyMCP(const std::string& root, bool on, const std::string& mcp_url, const std::string& program);
// Makes `inner` (and its parents) and lets every account read and search
// `folder` and `inner`.
errs::Error readableDirs(const std::string& folder, const std::string& inner);
// The first command of ours in the drop-in's PreToolUse hooks; "" when
// there is none or the drop-in is not a file root owns.
std::string secretsHookCommand(const std::string& root);
secrets::HookModes MachineHook(const std::string& root);
struct HookInPlace {
  secrets::HookModes Modes;
  std::string Program;
};
HookInPlace SecretsHookInPlace(const std::string& root);
// What another account cannot read of Claude Code's managed settings.
std::vector<std::string> ClaudeCodeSettingsProblems(const std::string& root);

// ---- Codex ----

std::string codexRequirements(const Lockdown& l);
Result ApplyCodex(const std::string& root, const Lockdown& l);
secrets::HookModes CodexMachineHook(const std::string& root);

// ---- Gemini CLI, VS Code and the Claude Desktop helper ----

inline constexpr std::string_view kGeminiSystemSettings = "/Library/Application Support/GeminiCli/settings.json";
// {"mcp": {"allowed": [name]}, "mcpServers": {name: {"httpUrl": url}}} in the
// machine files' JSON form.
std::string geminiSystemSettings(const std::string& name, const std::string& mcp_url);
// Exactly what geminiSystemSettings gives for "ruvo" or "tolvane".
bool isOurGeminiSettings(std::string_view data);
// A file the organization may provide too: written (0644) or removed only
// when it is ours (`ours` over a file root owns); else skipped with
// `advice`. No content means remove.
Result applyOwnedFile(const std::string& root, std::string_view client, const std::string& path,
                      const std::function<bool(std::string_view)>& ours,
                      const std::optional<std::string>& content, const std::string& advice);
Result ApplyGemini(const std::string& root, const Lockdown& l);
// The allowed-server list of ClaudeCodeMCPPolicy as compact JSON.
std::string VSCodeAllowedMCP(const std::string& mcp_url);
// Advice only: VS Code takes machine policies from device management.
Result ApplyVSCode(const std::string& root, const Lockdown& l);

// StateDir + "/claude-desktop-headers" (a machine path).
std::string ClaudeDesktopHelperPath();
// The script Claude Desktop's profile runs for its request headers.
std::string ClaudeDesktopHelper(const std::string& program);
Result ApplyClaudeDesktopHelper(const std::string& root, bool set_up, const std::string& program);

// Whether only root can change the program at `program`: the path and the
// path its links resolve to, and every folder above each, owned by root and
// (links aside) not writable by group or others. Under a fake `root` the
// account running counts as root does (machineOwner). A test build stops
// at the test root.
errs::Error defaultInstallLocationSafe(const std::string& root, const std::string& program);
extern platform::Seam<errs::Error(const std::string& root, const std::string& program)> installLocationSafe;

// A key of a plist through defaults; "" when the file is missing or the
// read fails.
std::string plistValue(const std::string& path, const std::string& key);
// Whether a device-management profile sets Claude Desktop's bootstrap
// address, for the computer or for any account.
bool defaultClaudeDesktopProfileSet();
extern platform::Seam<bool()> claudeDesktopProfileSet;

}  // namespace managed
