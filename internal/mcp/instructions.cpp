// Instruction blocks in the AI tools' own instruction files.
#include "internal/mcp/instructions.h"

#include <sys/stat.h>

#include <set>

#include <nlohmann/json.hpp>

#include "internal/atomicfile/atomicfile.h"
#include "internal/mcp/mcp.h"
#include "internal/format/format.h"
#include "internal/jsonx/jsonx.h"
#include "internal/osfs/osfs.h"
#include "internal/toolfiles/toolfiles.h"
#include "internal/toolfiles/tools.h"

namespace mcp {

namespace {

// The remainder of the begin line, after the marker and any kBlockKeep. blockSpan and withoutBlock
// match only the kBlockBegin and kBlockEnd prefixes, so this wording sits inside the span they
// remove and can change without stranding blocks already written.
constexpr std::string_view kBeginRest =
    " (written by tolvane Quorlin for your organization; it goes when the organization's MCP rule is lifted) -->";
// Written with LF line endings only. block() turns each LF into the file's own ending, so the body
// matches the rest of the file.
constexpr std::string_view kBlockBody =
    "## Ruvo MCP Gateway\n"
    "Your organization connects its apps, company data and actions through the Ruvo MCP Gateway (the MCP server "
    "named ruvo).\n"
    "For any question about your work apps or company data, or an action in them (mail, calendar, chat, tickets, "
    "docs, CRM, databases), reach for the ruvo tools first: search with tv_search_tools when it is listed, then run "
    "the match it returns.\n";
// What a link that leads nowhere keeps the program from doing.
constexpr std::string_view kLinkPurpose = "keep its instructions there";
// The client of rows about the step itself rather than one tool.
constexpr std::string_view kPassClient = "instructions";
constexpr std::string_view kCursorAdvice =
    "Cursor keeps user rules in its own settings (Cursor Settings > Rules); add the tolvane text there";

bool blank(std::string_view s) { return format::Trim(s).empty(); }

// Unicode code points of UTF-8 text: every byte that does not continue one.
size_t characters(std::string_view s) {
  size_t n = 0;
  // A byte counts unless its top two bits are 10, which marks a continuation byte. For example,
  // "è" is C3 A8: C3 counts and A8 does not, so two bytes give one character.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// eolForm picks the "+eol" marker, which tells withoutBlock that two line endings went in front of
// the block. keep adds kBlockKeep right after the marker, where withoutBlock looks for it.
std::string block(bool eolForm, bool keep, std::string_view eol) {
  std::string text = std::string(eolForm ? kBlockBeginEOL : kBlockBegin) + std::string(keep ? kBlockKeep : "") +
                     std::string(kBeginRest) + "\n" +
                     std::string(kBlockBody) + std::string(kBlockEnd) + "\n";
  // For any other ending, every LF becomes `eol`, including those inside kBlockBody, so a CRLF
  // file stays CRLF throughout.
  if (eol == "\n") return text;
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += eol;
    } else {
      out += c;
    }
  }
  return out;
}

// The line ending of the begin line at `start`: the block's own.
std::string_view blockEOL(std::string_view data, size_t start) {
  size_t nl = data.find('\n', start);
  // The ending is CRLF only when the first LF after `start` has a CR just before it. The nl >
  // start test keeps data[nl - 1] from reading the byte before the block.
  return nl != std::string_view::npos && nl > start && data[nl - 1] == '\r' ? "\r\n" : "\n";
}

bool missingErr(const errs::Error& err) { return err.Is(osfs::ErrNotExist); }

errs::Error replaceIfSame(const std::string& target, const std::optional<std::string>& expected,
                          const std::string& data, bool remove) {
  errs::Error err = mcp::replaceIfSame(target, expected, data, remove, 0644, kInstructionsCap + 1);
  // A file that grew past the cap or stopped being a regular file after it was read is treated as
  // changed meanwhile. Callers then read it again or report changedMessage instead of a size or
  // type error.
  if (err.Is(atomicfile::ErrTooLarge) || err.Is(atomicfile::ErrNotRegular)) return ErrChangedMeanwhile;
  return err;
}

std::string under(const std::string& dir, std::string_view name) { return osfs::Join(dir, name); }

// The tool's own instruction file from the tool table.
auto fileOf(std::string_view tool) { return toolRow(tool).Instructions; }
// Detection from the tool table.
auto installedOf(std::string_view tool) { return toolRow(tool).Installed; }

std::string codexAgents(const std::string& home) { return fileOf("codex")(home); }
std::string codexOverride(const std::string& home) { return under(toolfiles::codexHome(home), "AGENTS.override.md"); }
std::string openCodeAgents(const std::string& home) { return fileOf("opencode")(home); }
// OpenCode's fallback is ~/.claude/CLAUDE.md, not CLAUDE_CONFIG_DIR's.
std::string homeClaude(const std::string& home) { return under(home, ".claude/CLAUDE.md"); }
std::string copilotDir(const std::string& home) { return osfs::Dir(fileOf("vscode")(home)); }

std::vector<std::string> codexOthers(const std::string& home) {
  // Whichever of the two files is not chosen. Any block in it is taken out, so at most one of them
  // holds the block.
  return {codexInstructionsPath(home) == codexAgents(home) ? codexOverride(home) : codexAgents(home)};
}
std::vector<std::string> openCodeOthers(const std::string& home) {
  std::string agents = openCodeAgents(home);
  // When the chosen path is the tool's own file there is nothing else to clean. When the fallback
  // is chosen, a block left in the tool's own file goes.
  if (openCodeInstructionsPath(home) == agents) return {};
  return {agents};
}

// Copilot's file serves both VS Code builds, and a ~/.copilot folder alone
// shows Copilot is in use.
bool vscodeInstalled(const std::string& home) {
  return installedOf("vscode")(home) || installedOf("vscode_insiders")(home) || toolfiles::dirExists(copilotDir(home));
}

using pathMap = std::map<std::string, std::string>;

// The error with the file's path in front, unless it names the file (a
// link's refusal, a system call's error) or its folder (a folder that cannot
// be written) already.
errs::Error namingFile(const std::string& path, const errs::Error& err) {
  const std::string text = err.Text();
  // For example, readInstructions says "CLAUDE.md is not a regular file" with the base name only.
  // That contains neither the full path nor its folder, so it becomes "<path>: CLAUDE.md is not a
  // regular file".
  if (text.find(path) != std::string::npos || text.find(osfs::Dir(path)) != std::string::npos) return err;
  return errs::Errorf("%s: %w", path, err);
}

// The client of a target's rows: none of a tool that is not installed, or
// the status view would show the tool as installed; its files' rows go
// under the pass's own client, "instructions".
std::string rowClient(const std::string& home, const std::string& client) {
  for (const auto& t : instructionsTargets()) {
    // Built the same way as in applyInstructions, so rows for recorded paths and for targets carry
    // the same client name.
    if (t.client == client) return t.installed(home) ? client + "_instructions" : std::string(kPassClient);
  }
  // A recorded client that no target names any more also goes under the pass's own client.
  return std::string(kPassClient);
}

// Unreadable or malformed state counts as empty: the worst outcome is a
// block left for the person to delete, never a pass that stops.
pathMap loadPaths(const std::string& file) {
  pathMap out;
  // A parse failure or a non-object document leaves the map empty. Values that are not strings are
  // skipped one by one, and errs::Ignore drops any read error.
  errs::Ignore(atomicfile::ReadState(file, [&](std::string_view data) -> errs::Error {
    auto [doc, perr] = jsonx::Parse(data);
    if (perr) return perr;
    if (!doc.is_object()) return errs::Error::New("not an object");
    auto p = doc.find("paths");
    if (p == doc.end() || !p->is_object()) return {};
    for (const auto& [path, client] : p->items()) {
      if (client.is_string()) out[path] = client.get<std::string>();
    }
    return {};
  }));
  return out;
}

// One-line canonical text, used only to compare the state before and after a pass. An empty map
// encodes without "paths", so an empty file and a missing one compare equal.
std::string compact(const pathMap& paths) {
  nlohmann::json doc = nlohmann::json::object();
  if (!paths.empty()) doc["paths"] = paths;
  return jsonx::Encode(doc).value;
}

errs::Error savePaths(const std::string& file, const pathMap& paths) {
  // With nothing recorded the file is removed rather than written, so a full lift leaves no state
  // file. A file that is already missing counts as done.
  if (paths.empty()) {
    errs::Error err = osfs::Remove(file);
    if (!missingErr(err)) return err;
    toolfiles::dropBackup(file);
    return {};
  }
  auto [text, err] = jsonx::Encode(nlohmann::json{{"paths", paths}}, {.indent = true, .escape_html = false});
  if (err) return err;
  return toolfiles::writeOwnState(file, text + "\n", 0600, atomicfile::Write);
}

}  // namespace

std::optional<blockRange> blockSpan(std::string_view data) {
  size_t from = 0;
  while (true) {
    size_t end = data.find(kBlockEnd, from);
    if (end == std::string_view::npos) return std::nullopt;
    // The nearest begin marker before the end wins, so an earlier stray begin line stays as the
    // person's text.
    size_t begin = data.substr(from, end - from).rfind(kBlockBegin);
    if (begin == std::string_view::npos) {
      // An end marker with no begin before it is skipped and the search goes on past it. So
      // "x\n<!-- tolvane:end -->\n" yields no block.
      from = end + kBlockEnd.size();
      continue;
    }
    blockRange r{from + begin, end + kBlockEnd.size()};
    // One line ending after the end marker goes with the block, CRLF tested before LF, so removing
    // the span leaves no extra blank line.
    if (data.substr(r.end).starts_with("\r\n")) {
      r.end += 2;
    } else if (data.substr(r.end).starts_with("\n")) {
      r.end += 1;
    }
    return r;
  }
}

unblocked withoutBlock(std::string_view data) {
  unblocked out{std::string(data), false};
  // Repeats until no block is left, so hand-copied duplicates all go. Each round finds the span
  // again in the shortened text.
  while (auto span = blockSpan(out.data)) {
    out.found = true;
    std::string_view all = out.data;
    std::string_view eol = blockEOL(all, span->start);
    std::string before(all.substr(0, span->start));
    const bool eolForm = all.substr(span->start).starts_with(kBlockBeginEOL);
    const std::string_view marker = eolForm ? kBlockBeginEOL : kBlockBegin;
    // `keep` is set if any removed block carried the marker.
    if (all.substr(span->start + marker.size()).starts_with(kBlockKeep)) out.keep = true;
    const std::string two = std::string(eol) + std::string(eol);
    // Exactly what withBlock put in front: two line endings before the
    // "+eol" form, one (after the text's own final LF) before the plain one.
    if (eolForm) {
      // For example, "abc" became "abc\n\n" plus the "+eol" block, so both endings are stripped to
      // give back "abc".
      if (format::HasSuffix(before, two)) before.resize(before.size() - two.size());
    } else if (format::HasSuffix(before, eol) && before.size() > eol.size() &&
               before[before.size() - eol.size() - 1] == '\n') {
      // For example, "abc\n" became "abc\n\n" plus the block, and one ending is stripped because
      // the byte before it is an LF. In "x\n" followed directly by a block, the byte before is
      // 'x', so the LF stays.
      before.resize(before.size() - eol.size());
    }
    out.data = before + std::string(all.substr(span->end));
  }
  return out;
}

std::string withBlock(std::string_view data, bool keep) {
  // Old blocks are stripped first, so the result holds exactly one block, at the end.
  std::string text = withoutBlock(data).data;
  // CRLF when any CRLF appears anywhere. A mixed text such as "one\r\ntwo\nthree" gets CRLF.
  const std::string_view eol = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  keep = keep && blank(text);
  if (text.empty()) return block(false, keep, eol);
  // The text already ends in an LF, so one more ending makes the blank line. The plain marker
  // tells withoutBlock to strip just that one.
  if (text.back() == '\n') return text + std::string(eol) + block(false, keep, eol);
  // No final line ending: two are added, and the "+eol" marker records that both must go.
  return text + std::string(eol) + std::string(eol) + block(true, keep, eol);
}

bool onlyBlock(std::string_view data) {
  unblocked u = withoutBlock(data);
  return u.found && blank(u.data);
}

bool backupOnlyBlock(const std::string& path) {
  // Named as putBlock looks for it: the file's path plus ".tolvane-backup".
  auto [data, err] = readInstructions(path + ".tolvane-backup");
  return !err && onlyBlock(data);
}

errs::Result<std::string> readInstructions(const std::string& path) {
  auto [data, err] = atomicfile::ReadFile(path, kInstructionsCap);
  if (err.Is(atomicfile::ErrNotRegular)) return errs::Error::New(osfs::Base(path) + " is not a regular file");
  if (err.Is(atomicfile::ErrTooLarge)) {
    // For example, with the cap of 1 << 20 a larger file gives "NAME is over 1048576 bytes".
    return errs::Errorf("%s is over %d bytes", osfs::Base(path), static_cast<int>(kInstructionsCap));
  }
  if (err) return err;
  return data;
}

errs::Result<std::string> putBlock(const std::string& path, size_t limit) {
  auto [target, lerr] = toolfiles::writeTarget(path, kLinkPurpose);
  if (lerr) return lerr;
  // Two attempts. A file edited between the read and the replace is read once more, and a second
  // edit gives changedMessage.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto [old, rerr] = readInstructions(target);
    const bool missing = missingErr(rerr);
    if (rerr && !missing) return rerr;
    if (!missing && blank(old)) {
      std::string note = toolfiles::emptyFileNote(target, old, {});
      // A blank file is written only when emptyFileNote has nothing to say or the backup copy
      // holds nothing but the block.
      if (!note.empty() && !backupOnlyBlock(target)) return errs::Error::New(note);
    }
    // A blank file that was there before the block stays when it goes: a
    // block already in place tells whether it was.
    const unblocked mine = withoutBlock(old);
    // A missing file gives false, so lifting removes the file the block created. A blank file
    // already there without a block gives true. A file already holding a block keeps that block's
    // mark.
    const bool keep = !missing && (!mine.found || mine.keep);
    std::string next = withBlock(old, keep);
    // Code points of the whole new text are counted. For example, 5,700 ASCII bytes plus the block
    // pass a 6000 limit and are refused.
    if (limit > 0 && characters(next) > limit) {
      return errs::Errorf("%s would pass the %d characters the tool reads with tolvane's block; shorten it to make room",
                          osfs::Base(path), static_cast<int>(limit));
    }
    // An unchanged file is not rewritten, so its inode stays the same.
    if (!missing && next == old) return std::string(toolfiles::kUnchanged);
    errs::Error err = replaceIfSame(target, missing ? std::nullopt : std::optional<std::string>(old), next, false);
    if (!err) return std::string(toolfiles::kConfigured);
    if (!err.Is(ErrChangedMeanwhile)) return err;
  }
  return errs::Error::New(changedMessage(path));
}

errs::Result<bool> dropBlock(const std::string& path) {
  auto [info, serr] = osfs::Lstat(path);
  // Checked before writeTarget resolves the path. A link is never removed even when its target is
  // left blank.
  const bool link = !serr && S_ISLNK(info.mode);
  auto [target, lerr] = toolfiles::writeTarget(path, kLinkPurpose);
  // A dangling link counts as having no block, so lifting adds no row for it.
  if (lerr.Is(toolfiles::ErrLinkLeadsNowhere)) return false;  // nothing there to take out
  if (lerr) return lerr;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto [old, rerr] = readInstructions(target);
    if (missingErr(rerr)) return false;
    if (rerr) return rerr;
    unblocked u = withoutBlock(old);
    if (!u.found) return false;
    // The file is removed only when it is not a link, the block was not marked kBlockKeep, and
    // nothing but white space is left.
    errs::Error err = replaceIfSame(target, old, u.data, !link && !u.keep && blank(u.data));
    // Any outcome other than a race returns true with its error, since a block was found. Callers
    // look at the error first.
    if (!err.Is(ErrChangedMeanwhile)) return errs::Result<bool>(true, err);
  }
  return errs::Result<bool>(true, errs::Error::New(changedMessage(path)));
}

errs::Result<bool> dropBlocks(const std::vector<std::string>& paths, pathMap& state, std::set<std::string>& seen) {
  bool any = false;
  for (const auto& p : paths) {
    // A path already tried in this pass is passed over, so a file shared by two tools is handled
    // once.
    if (!seen.insert(p).second) continue;
    auto [changed, err] = dropBlock(p);
    any = any || changed;
    // On error the path stays in `state`, so the next pass tries it again.
    if (err) return errs::Result<bool>(any, namingFile(p, err));
    state.erase(p);
  }
  return any;
}

std::string codexInstructionsPath(const std::string& home) {
  std::string override = codexOverride(home);
  auto [data, err] = readInstructions(override);
  // The override is chosen only when it holds text besides a block. One that is blank or holds
  // just the block gives way to AGENTS.md, and codexOthers then takes its block out.
  if (!err && !blank(data) && !onlyBlock(data)) return override;
  return codexAgents(home);
}

std::string openCodeInstructionsPath(const std::string& home) {
  std::string agents = openCodeAgents(home);
  if (auto [data, err] = readInstructions(agents); !err && !onlyBlock(data)) return agents;
  // The fallback is chosen only when the tool's own file is missing, unreadable or holds only the
  // block, and the fallback file itself can be read.
  if (auto [data, err] = readInstructions(homeClaude(home)); err) return agents;
  return homeClaude(home);
}

const std::vector<instructionsTarget>& instructionsTargets() {
  // Built once per process. The vector's order is the order of the rows in each pass.
  static const std::vector<instructionsTarget> targets = {
      {"claude_code", installedOf("claude_code"), fileOf("claude_code"), nullptr, 0},
      {"codex", installedOf("codex"), codexInstructionsPath, codexOthers, 0},
      {"gemini_cli", installedOf("gemini_cli"), fileOf("gemini_cli"), nullptr, 0},
      {"windsurf", installedOf("windsurf"), fileOf("windsurf"), nullptr, 6000},
      {"opencode", installedOf("opencode"), openCodeInstructionsPath, openCodeOthers, 0},
      {"vscode", vscodeInstalled, fileOf("vscode"), nullptr, 0},
  };
  return targets;
}

std::string instructionsStateFile(const std::string& mcpStateFile) {
  return osfs::Join(osfs::Dir(mcpStateFile), "instructions-state.json");
}

void applyInstructions(const std::string& home, MCPRun& run, const MCPSetup& setup) {
  // Blocks are wanted only when lockdown is on and a gateway address is set.
  const bool wanted = setup.Lockdown && !setup.URL.empty();
  const std::string stateFile = instructionsStateFile(setup.StateFile);
  pathMap state = loadPaths(stateFile);
  // Snapshot of the loaded state, so it is saved only when the pass changed it.
  const std::string loaded = compact(state);
  std::set<std::string> written;
  // Every file is taken out of once a pass, and one that cannot take the
  // block is reported once: tools that share a file (OpenCode falling back
  // to ~/.claude/CLAUDE.md) would otherwise each report it again.
  std::set<std::string> seen, refused;
  auto skipped = [&](const std::string& client, const std::string& path, const errs::Error& err) {
    run.Results.push_back({client, std::string(toolfiles::kSkipped), path, err.Text()});
  };
  for (const auto& t : instructionsTargets()) {
    const bool installed = t.installed(home);
    // While blocks are wanted, a tool that is not installed is skipped entirely, and any block in
    // its file stays.
    if (wanted && !installed) continue;
    const std::string client = installed ? t.client + "_instructions" : std::string(kPassClient);
    const std::string path = t.path(home);
    std::vector<std::string> others = t.others ? t.others(home) : std::vector<std::string>{};
    if (wanted) {
      // Other files lose their block first. If that fails, the main file is not written, so two
      // files never both hold the block.
      if (auto [changed, err] = dropBlocks(others, state, seen); err) {
        skipped(client, path, err);
        continue;
      }
      // Already refused for another tool sharing this file. Reporting it again would give a second
      // row.
      if (refused.contains(path)) continue;
      auto [status, err] = putBlock(path, t.limit);
      if (err) {
        refused.insert(path);
        skipped(client, path, err);
        continue;
      }
      written.insert(path);
      // Records the target that wrote the file, so rowClient can name it when the block later
      // goes.
      state[path] = t.client;
      run.Results.push_back({client, status, path, ""});
      continue;
    }
    // When blocks are not wanted, the main path is cleared along with the others.
    others.push_back(path);
    auto [changed, err] = dropBlocks(others, state, seen);
    if (err) {
      skipped(client, path, err);
    } else if (changed) {
      run.Results.push_back({client, std::string(toolfiles::kRemoved), path, ""});
    }
  }
  if (!wanted) {
    // A copy, because `state` loses entries inside the loop.
    const pathMap recorded = state;
    for (const auto& [path, recordedBy] : recorded) {
      // Paths this pass already wrote or tried are left alone, so each file gets at most one row.
      if (written.contains(path) || seen.contains(path)) continue;
      const std::string client = rowClient(home, recordedBy);
      auto [changed, err] = dropBlock(path);
      if (err) {
        skipped(client, path, namingFile(path, err));
        continue;
      }
      state.erase(path);
      if (changed) run.Results.push_back({client, std::string(toolfiles::kRemoved), path, ""});
    }
  }
  if (compact(state) != loaded) {
    if (errs::Error err = savePaths(stateFile, state)) skipped(std::string(kPassClient), stateFile, err);
  }
  // This tool gets no file. When blocks are wanted and it is installed, a manual row carries
  // kCursorAdvice.
  if (wanted && installedOf("cursor")(home)) {
    run.Results.push_back({"cursor_instructions", std::string(toolfiles::kManual), "", std::string(kCursorAdvice)});
  }
}

std::vector<clients::Result> LiftInstructions(const std::string& home, const std::string& stateFile) {
  // URL stays empty, so wanted is false and the pass only takes blocks out.
  MCPSetup setup;
  setup.StateFile = stateFile;
  MCPRun run;
  applyInstructions(home, run, setup);
  return run.Results;
}

}  // namespace mcp
