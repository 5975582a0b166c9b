// The instruction blocks: while the organization locks MCP servers down,
// each AI tool's own instruction file carries a short block telling it to
// reach for the organization's MCP gateway first. The block is put in and
// taken out without touching the person's text (line endings, links, size
// limits), and instructions-state.json remembers where blocks were written
// so sign-out can take every one out. Callers hold mcp.lock.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clients/clients.h"
#include "internal/mcp/mcprecords.h"
#include "internal/errs/errs.h"

namespace mcp {

inline constexpr std::string_view kBlockBegin = "<!-- tolvane:begin";
inline constexpr std::string_view kBlockBeginEOL = "<!-- tolvane:begin +eol";
// Follows the begin marker (and "+eol") when the file was there, blank,
// before the block: taking the block out then keeps the file.
inline constexpr std::string_view kBlockKeep = " +keep";
inline constexpr std::string_view kBlockEnd = "<!-- tolvane:end -->";
// Instruction files are read up to this size.
inline constexpr size_t kInstructionsCap = 1 << 20;

// The first complete block: from the last begin marker before the first
// end marker to the end marker and the line ending right after it.
struct blockRange {
  size_t start = 0, end = 0;
};
std::optional<blockRange> blockSpan(std::string_view data);

// The bytes without any block, and the separators withBlock put before
// them; `found` tells whether there was one.
struct unblocked {
  std::string data;
  bool found = false;
  bool keep = false;  // a block was marked kBlockKeep
};
unblocked withoutBlock(std::string_view data);
// The bytes with exactly one block at the end, one blank line after the
// person's text, in the file's line ending (CRLF when the text has one).
// `keep` marks the block kBlockKeep when the person's text is blank.
std::string withBlock(std::string_view data, bool keep = false);
// At least one block, and nothing but white space besides.
bool onlyBlock(std::string_view data);
// onlyBlock on the file's ".tolvane-backup" copy; false when unreadable.
bool backupOnlyBlock(const std::string& path);

// An instruction file of at most kInstructionsCap bytes; a missing file is
// an error wrapping osfs::ErrNotExist.
errs::Result<std::string> readInstructions(const std::string& path);

// Puts the block in the file: "configured" or "unchanged". `limit` counts
// the characters of the whole new text; 0 is none.
errs::Result<std::string> putBlock(const std::string& path, size_t limit);
// Takes every block out: whether it changed or removed the file. A file
// left blank is removed unless `path` is a link or the block was marked
// kBlockKeep (the file was there before it).
errs::Result<bool> dropBlock(const std::string& path);
// dropBlock on each path in order, each handled one leaving `state`; a path
// already in `seen` is passed over, and each one tried joins it. The first
// error stops it, with the path in front unless it names the file or its
// folder already. Whether any changed.
errs::Result<bool> dropBlocks(const std::vector<std::string>& paths, std::map<std::string, std::string>& state,
                              std::set<std::string>& seen);

// One place a tool reads its instructions from.
struct instructionsTarget {
  std::string client;
  bool (*installed)(const std::string& home) = nullptr;
  std::string (*path)(const std::string& home) = nullptr;
  std::vector<std::string> (*others)(const std::string& home) = nullptr;
  size_t limit = 0;
};
// claude_code, codex, gemini_cli, windsurf, opencode, vscode.
const std::vector<instructionsTarget>& instructionsTargets();
std::string codexInstructionsPath(const std::string& home);
std::string openCodeInstructionsPath(const std::string& home);
// instructions-state.json beside the MCP pass's state file.
std::string instructionsStateFile(const std::string& mcpStateFile);

// Puts the blocks in (lockdown on and a gateway address) or takes them out,
// appending a row per outcome to `run`: one per file, however many tools
// read it, and none under a tool that is not installed ("instructions"
// instead).
void applyInstructions(const std::string& home, MCPRun& run, const MCPSetup& setup);
// Takes every block out (sign-out); the rows.
std::vector<clients::Result> LiftInstructions(const std::string& home, const std::string& stateFile);

}  // namespace mcp
