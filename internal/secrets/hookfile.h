// The hook command line through which Claude Code and Codex run the write
// check, its entries in the tools' own settings files, and the machine-wide
// settings device management pins. This is the one place the command is
// built, recognised and read back.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/errs/errs.h"
#include "internal/secrets/secrets.h"

namespace secrets {

// The matcher and client word of each tool's hook group. A settings file
// whose group carries the Codex matcher belongs to Codex.
inline constexpr std::string_view kClaudeMatcher = "Write|Edit|MultiEdit|NotebookEdit|Bash|PowerShell";
inline constexpr std::string_view kCodexMatcher = "^(Bash|apply_patch|Edit|Write)$";
inline constexpr std::string_view kClaudeClient = "claude_code";
inline constexpr std::string_view kCodexClient = "codex";
// Seconds the tools give the hook.
inline constexpr int kHookTimeout = 10;

// Folders and files below the home folder that hold credentials: a "block"
// rule denies Claude Code edits to them, and no scan reads below them.
inline constexpr std::array<std::string_view, 29> credentialPaths = {
    ".ssh",
    ".gnupg",
    ".aws",
    ".azure",
    ".kube",
    ".docker",
    ".git-credentials",
    ".config/git/credentials",
    ".netrc",
    ".npmrc",
    ".pypirc",
    ".config/gh",
    ".config/gcloud",
    ".config/op",
    ".op",
    "Library/Keychains",
    "Library/Cookies",
    "Library/Application Support/com.apple.TCC",
    "Library/Application Support/Google/Chrome",
    "Library/Application Support/Chromium",
    "Library/Application Support/BraveSoftware",
    "Library/Application Support/Microsoft Edge",
    "Library/Application Support/Arc",
    "Library/Application Support/Vivaldi",
    "Library/Application Support/com.operasoftware.Opera",
    "Library/Application Support/Firefox",
    "Library/Safari",
    "Library/Containers/com.apple.Safari",
    "Library/Application Support/tolvane",
};

// `program` secret-check --mode KEYS [--skills block] --client CLIENT, each
// word quoted for the shell. The keys word goes through Parse; "--skills
// block" only when skills is exactly "block".
std::string HookCommand(std::string_view program, std::string_view keys, std::string_view skills,
                        std::string_view client);
// The rules in a hook command: the word after the last "--mode" and after
// "--skills", quotation marks trimmed; (allow, allow) when absent.
HookModes ParseHook(std::string_view command);
// The program path of this program's hook command, unquoted; "" for any
// other command. A "check" command counts only when its program is named
// tolvane-quorlin*.
std::string HookExe(std::string_view command);

// Takes this program's entries out of every PreToolUse group of `settings`
// (an object) and, for a non-empty command, appends one group of its own
// last. Groups and members left empty are deleted. Gives whether "hooks"
// changed.
bool MergeHook(nlohmann::json& settings, std::string_view matcher, std::string_view command);

// The outcome for one settings file: a status word of toolfiles and, for
// "failed", why.
struct HookFileResult {
  std::string Status;
  errs::Error Err;
};
// MergeHook applied to one settings file, written only when it changed
// (the person's one-time backup kept, a link written through, an existing
// file's mode and owner kept, a new one 0600). An empty command removes the
// hook. A file that is not a JSON object is never rewritten.
HookFileResult ApplyHookFile(const std::string& path, std::string_view matcher, std::string_view command);

// The machine-wide Claude Code settings for the rules: the hook, shell
// history off under report or block, and edits to credentialPaths denied
// under block. None when keys is "allow" and skills is not "block".
std::optional<nlohmann::json> ClaudeManaged(std::string_view keys, std::string_view skills,
                                            std::string_view program);
// The Codex requirements lines of the hook; "" when keys is "allow" and
// skills is not "block".
std::string CodexManagedTOML(std::string_view keys, std::string_view skills, std::string_view program);

}  // namespace secrets
