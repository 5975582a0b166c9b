// The conventions every step follows when it rewrites a file that belongs
// to an AI tool (a one-time backup copy, never overwriting a blank file
// whose copy still has content, rewriting JSON only when its content
// changes, quoting command lines), and where each tool keeps its files.
// Anything that edits a tool's files uses these, so the model settings and
// the write guard's hook entries are written the same way.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/atomicfile/atomicfile.h"
#include "internal/errs/errs.h"
#include "internal/platform/seam.h"

namespace toolfiles {

// Status words of a tool's row (clients::Result).
inline constexpr std::string_view kConfigured = "configured";
inline constexpr std::string_view kUnchanged = "unchanged";
inline constexpr std::string_view kRemoved = "removed";
inline constexpr std::string_view kSkipped = "skipped";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kManual = "manual";
inline constexpr std::string_view kNotInstalled = "not_installed";

// Claude Code's .claude.json keeps every project's history and grows past
// the other state files' cap on a long-used install; every reader of it
// takes this one cap, so no step gives up on a file another step reads.
inline constexpr size_t kClaudeJSONCap = size_t{64} << 20;

// ---- Tool folders and installed tests ----

// $CLAUDE_CONFIG_DIR when set and not empty, else ~/.claude.
std::string claudeDir(const std::string& home);
// $CODEX_HOME when set and not empty, else ~/.codex.
std::string codexHome(const std::string& home);
// $OPENCODE_CONFIG when set and not empty, else ~/.config/opencode/opencode.json.
std::string opencodePath(const std::string& home);
// Claude Code's settings.json in claudeDir.
std::string claudeSettings(const std::string& home);
// Claude Code's .claude.json: in $CLAUDE_CONFIG_DIR when set and not empty,
// else in the home (not in ~/.claude).
std::string claudeJSON(const std::string& home);
// Codex's config.toml in codexHome.
std::string CodexConfigPath(const std::string& home);
// claude_desktop_config.json in claudeDesktopDir.
std::string ClaudeDesktopConfig(const std::string& home);
std::string ClaudeSkillsDir(const std::string& home);
std::string CodexSkillsDir(const std::string& home);
// claudeDir exists, or "claude" is on the PATH (clients::ClaudeCode::Installed).
bool claudeInstalled(const std::string& home);
// codexHome exists, or "codex" is on the PATH (clients::Codex::Installed).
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
// ~/Library/Application Support/Claude
std::string claudeDesktopDir(const std::string& home);

// "managed" when a device-management profile configures Claude Desktop,
// else "claude_ai". Replaceable (tests).
extern platform::Seam<std::string()> desktopMode;
std::string defaultDesktopMode();

// Whether Claude Code and Codex are signed in to the person's own plan.
// Both ask the replaceable values below.
bool ClaudePlanLogin(const std::string& home);
bool ChatGPTPlanLogin(const std::string& home);
extern platform::Seam<bool(const std::string& home)> claudePlanLogin;
extern platform::Seam<bool(const std::string& home)> chatGPTPlanLogin;
bool defaultClaudePlanLogin(const std::string& home);
bool defaultChatGPTPlanLogin(const std::string& home);

// ---- Conventions for the tools' files ----

// Creates the file's folder (0700), keeps a one-time ".tolvane-backup" copy
// (0600) of a file with content that has none yet, then writes `data` with
// `writer`: to the file a link names (writeTarget), the link staying. Only the
// main write's error is returned; a refused folder gets folderRefusal's text.
errs::Error writeWithBackup(const std::string& path, std::string_view data, mode_t mode,
                            const atomicfile::WriteFunc& writer);
// writeWithBackup without the copy, for this program's own state files in
// its state folder: a one-time copy would keep what the state later drops
// (the servers lockdown set aside, keys included). A copy an earlier release
// made is removed once the write succeeds.
errs::Error writeOwnState(const std::string& path, std::string_view data, mode_t mode,
                          const atomicfile::WriteFunc& writer);
// Removes the ".tolvane-backup" copy beside `path`, if there is one.
void dropBackup(const std::string& path);
// writeWithBackup keeping an existing file's mode and owner.
errs::Error writeAtomic(const std::string& path, std::string_view data, mode_t mode);
// writeWithBackup forcing `mode`, for files that hold a secret.
errs::Error writeAtomicPrivate(const std::string& path, std::string_view data, mode_t mode);

// Sets a file that holds a secret back to 0600 on every pass, changed or
// not (through a link too); failures are ignored.
void keepPrivate(const std::string& path);
// A symbolic link whose target does not exist (wrapped by writeTarget's
// refusal of it).
inline const errs::Error ErrLinkLeadsNowhere{errs::kSentinel, "the link leads nowhere"};
// The file a write to `path` replaces, the one rule for links to a tool's
// files: `path` itself when it is no link or when running as root (root's
// write replaces the link, never follows it into a folder someone else
// controls); otherwise the regular file the link finally names. A link that
// leads nowhere (ErrLinkLeadsNowhere), to something other than a regular
// file or into a folder the person cannot write is an error that says so.
// `purpose`, what the program keeps in the file, words the refusal of a link
// that leads nowhere: "<base> is a link that leads nowhere; fix it so
// tolvane can <purpose>"; without one it names where the link points and
// asks for setup to run again.
errs::Result<std::string> writeTarget(const std::string& path, std::string_view purpose = {});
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

}  // namespace toolfiles
