// The hook command line and the settings files that carry it.
#include "internal/secrets/hookfile.h"

#include <algorithm>
#include <vector>

#include "internal/atomicfile/atomicfile.h"
#include "internal/format/format.h"
#include "internal/jsonx/jsonx.h"
#include "internal/osfs/osfs.h"
#include "internal/toolfiles/toolfiles.h"

namespace secrets {

namespace {

bool isQuote(char c) { return c == '"' || c == '\''; }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Splits on runs of whitespace with no regard to quotes, so a quoted path with a space becomes
// several words. ParseHook only needs the flag words and their values from it. Empty or
// all-whitespace input gives no words.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Strips every leading and trailing quote character of either kind, matched or not, so "block" and
// 'block' both give block.
std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && isQuote(s.front())) s.remove_prefix(1);
  while (!s.empty() && isQuote(s.back())) s.remove_suffix(1);
  return s;
}

// The search resumes just past the inserted text, so a replacement that itself contains `from` is
// not replaced again. HookExe uses this to turn the shell's '\'' sequence back into a single
// apostrophe.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// One PreToolUse group holding a single command hook. nlohmann objects keep their keys sorted, so
// the written members come out as command, timeout, type.
nlohmann::json hookGroup(std::string_view matcher, std::string_view command) {
  return nlohmann::json{{"matcher", matcher},
                        {"hooks", nlohmann::json::array({nlohmann::json{
                                      {"type", "command"}, {"command", command}, {"timeout", kHookTimeout}}})}};
}

// The compact text of a value, for telling whether it changed: two values
// nlohmann counts equal (10 and 10.0) can still be written differently.
std::string encoded(const nlohmann::json* v) {
  // An absent member encodes as null, so deleting a "hooks" that was an empty object still counts
  // as a change: {} becomes null.
  if (v == nullptr) return "null";
  auto [text, err] = jsonx::Encode(*v);
  // An encoding error gives the empty string, which no successful encoding equals.
  return err ? std::string() : text;
}

// A JSON string literal with "<", ">" and "&" escaped too; TOML basic
// strings read it as the same text.
std::string literal(std::string_view s) {
  auto [text, err] = jsonx::Encode(nlohmann::json(std::string(s)), jsonx::WriteOptions{.escape_html = true});
  return text;
}

// Skills must equal block exactly, so "Block" does not count here or in HookCommand. Keys, by
// contrast, goes through Parse.
bool allowsAll(std::string_view keys, std::string_view skills) { return Parse(keys) == kAllow && skills != kBlock; }

}  // namespace

std::string HookCommand(std::string_view program, std::string_view keys, std::string_view skills,
                        std::string_view client) {
  // The keys word is always normalised to allow, report or block: " Report " becomes report, and
  // an unknown word becomes allow.
  std::vector<std::string> words{std::string(program), "secret-check", "--mode", Parse(keys)};
  if (skills == kBlock) {
    words.emplace_back("--skills");
    words.emplace_back(kBlock);
  }
  words.emplace_back("--client");
  words.emplace_back(client);
  return toolfiles::ShellCommand(words);
}

// Every word is tried as a flag, with the word after it as its value. A later --mode overrides an
// earlier one, and a trailing --mode with no value is ignored. --skills changes the result only
// when followed by block.
HookModes ParseHook(std::string_view command) {
  HookModes m;
  auto words = fields(command);
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    Mode next = Parse(trimQuotes(words[i + 1]));
    if (words[i] == "--mode") {
      m.Keys = next;
    } else if (words[i] == "--skills" && next == kBlock) {
      m.Skills = std::string(kBlock);
    }
  }
  return m;
}

// Each marker needs a space before the subcommand and " --mode " after it, so secret-check without
// --mode is not recognised. " check --mode " cannot match inside "-check", so the two markers
// never overlap.
std::string HookExe(std::string_view command) {
  for (std::string_view word : {std::string_view("secret-check"), std::string_view("check")}) {
    const std::string marker = " " + std::string(word) + " --mode ";
    size_t at = command.find(marker);
    if (at == std::string_view::npos) continue;
    std::string exe(format::Trim(command.substr(0, at)));
    // Only a path wrapped in matching quotes is unwrapped: '/it'\''s/tq' gives /it'\''s/tq, which
    // replaceAll turns into /it's/tq.
    if (exe.size() >= 2 && isQuote(exe.front()) && exe.back() == exe.front()) {
      exe = replaceAll(exe.substr(1, exe.size() - 2), "'\\''", "'");
    }
    // Any program counts before secret-check. The check form also needs a file name starting with
    // tolvane-quorlin.
    if (word == "secret-check") return exe;
    std::string path = exe;
    // Backslashes become slashes only to find the base name: C:\Tools\Tolvane-Quorlin.exe gives
    // tolvane-quorlin.exe and matches. The returned path keeps its backslashes.
    std::replace(path.begin(), path.end(), '\\', '/');
    size_t slash = path.rfind('/');
    std::string name = format::Lower(slash == std::string::npos ? path : path.substr(slash + 1));
    if (format::HasPrefix(name, "tolvane-quorlin")) return exe;
  }
  return "";
}

bool MergeHook(nlohmann::json& settings, std::string_view matcher, std::string_view command) {
  auto found = settings.find("hooks");
  // Recorded before any edit. The result is whether the compact text of "hooks" differs at the
  // end.
  const std::string before = encoded(found == settings.end() ? nullptr : &*found);

  // A "hooks" that is not an object is discarded and replaced, as is a PreToolUse that is not an
  // array.
  nlohmann::json hooks = found != settings.end() && found->is_object() ? *found : nlohmann::json::object();
  nlohmann::json groups = nlohmann::json::array();
  if (auto pre = hooks.find("PreToolUse"); pre != hooks.end() && pre->is_array()) groups = *pre;

  nlohmann::json kept = nlohmann::json::array();
  for (auto& group : groups) {
    auto entries = group.is_object() ? group.find("hooks") : nlohmann::json::iterator();
    // Groups this code does not recognise are kept as they are, in place: non-objects, and objects
    // without a non-empty hooks array.
    if (!group.is_object() || entries == group.end() || !entries->is_array() || entries->empty()) {
      kept.push_back(std::move(group));
      continue;
    }
    nlohmann::json rest = nlohmann::json::array();
    for (auto& entry : *entries) {
      if (entry.is_object()) {
        auto cmd = entry.find("command");
        // Every entry HookExe recognises is dropped from every group, including older entries with
        // another mode or program path.
        if (cmd != entry.end() && cmd->is_string() && !HookExe(cmd->get_ref<const std::string&>()).empty()) {
          continue;
        }
      }
      rest.push_back(std::move(entry));
    }
    // A group that held only this program's entries disappears, rather than staying with an empty
    // hooks array.
    if (rest.empty()) continue;
    *entries = std::move(rest);
    kept.push_back(std::move(group));
  }
  // The new group always goes last. A current group that is already last therefore re-encodes to
  // the same text and reports no change, while one elsewhere moves and reports a change.
  if (!command.empty()) kept.push_back(hookGroup(matcher, command));

  // Empty containers are removed: taking the only group out of {"hooks":{"PreToolUse":[g]}} leaves
  // no hooks member at all.
  if (kept.empty()) {
    hooks.erase("PreToolUse");
  } else {
    hooks["PreToolUse"] = std::move(kept);
  }
  if (hooks.empty()) {
    settings.erase("hooks");
  } else {
    settings["hooks"] = std::move(hooks);
  }
  found = settings.find("hooks");
  return encoded(found == settings.end() ? nullptr : &*found) != before;
}

HookFileResult ApplyHookFile(const std::string& path, std::string_view matcher, std::string_view command) {
  const bool removing = command.empty();
  // rerr stays set only for a missing file, since every other read error returns below. The later
  // !rerr test relies on this.
  auto [data, rerr] = atomicfile::ReadFile(path, atomicfile::kStateFileCap);
  nlohmann::json doc = nlohmann::json::object();
  // A missing file is created only when adding. MergeHook then fills the empty doc with just the
  // hooks member.
  if (rerr.Is(osfs::ErrNotExist)) {
    if (removing) return {std::string(toolfiles::kUnchanged), {}};
  } else if (rerr) {
    return {std::string(toolfiles::kFailed), rerr};
  } else if (format::Trim(data).empty()) {
    // A blank file beside the person's backup copy was likely emptied by
    // accident; it is theirs to restore.
    if (osfs::Lstat(path + ".tolvane-backup").ok()) return {std::string(toolfiles::kSkipped), {}};
    if (removing) return {std::string(toolfiles::kUnchanged), {}};
  } else {
    auto [parsed, perr] = jsonx::ParseKeepNumbers(data);
    // Parsed JSON that is not an object, such as null or an array, is refused like unparsable text
    // when adding and ignored when removing.
    if (perr || !parsed.is_object()) {
      if (removing) return {std::string(toolfiles::kUnchanged), {}};
      return {std::string(toolfiles::kFailed),
              errs::Errorf("%s is not valid JSON; fix it so the key check can be added", osfs::Base(path))};
    }
    doc = std::move(parsed);
  }
  if (!MergeHook(doc, matcher, command)) return {std::string(toolfiles::kUnchanged), {}};
  // A rewrite would lose what the parse cannot keep (bytes that are not
  // UTF-8, a key written twice): the file stays as the person wrote it.
  if (!rerr) {
    // Runs only for a file that was read; a missing file has no bytes to lose.
    if (std::string why = toolfiles::jsonRewriteRefusal(osfs::Base(path), data); !why.empty()) {
      return {std::string(toolfiles::kFailed), errs::Error::New(why)};
    }
  }
  auto [text, eerr] = toolfiles::encodeJSONDoc(doc, true);
  if (eerr) return {std::string(toolfiles::kFailed), eerr};
  // Mode 0600 applies to a new file. The link test shows an existing file keeping its 0644.
  if (auto werr = toolfiles::writeAtomic(path, text, 0600)) return {std::string(toolfiles::kFailed), werr};
  return {std::string(removing ? toolfiles::kRemoved : toolfiles::kConfigured), {}};
}

std::optional<nlohmann::json> ClaudeManaged(std::string_view keys, std::string_view skills,
                                            std::string_view program) {
  if (allowsAll(keys, skills)) return std::nullopt;
  const Mode k = Parse(keys);
  nlohmann::json out = nlohmann::json::object();
  // Merging into an empty object leaves exactly one PreToolUse group in out.
  MergeHook(out, kClaudeMatcher, HookCommand(program, k, skills, kClaudeClient));
  if (k != kAllow) {
    // The commands Claude Code runs must not leave a key in a shell history.
    out["env"] = {{"HISTFILE", "/dev/null"}, {"HISTSIZE", "0"}, {"SAVEHIST", "0"}};
  }
  // Each credential path is denied both itself and everything below it, giving 58 rules for the 29
  // paths.
  if (k == kBlock) {
    nlohmann::json deny = nlohmann::json::array();
    for (std::string_view p : credentialPaths) {
      deny.push_back("Edit(~/" + std::string(p) + ")");
      deny.push_back("Edit(~/" + std::string(p) + "/**)");
    }
    out["permissions"] = {{"deny", std::move(deny)}};
  }
  return out;
}

std::string CodexManagedTOML(std::string_view keys, std::string_view skills, std::string_view program) {
  if (allowsAll(keys, skills)) return "";
  // The JSON-encoded matcher and command serve as TOML basic strings, and the timeout is written
  // as a bare integer.
  return "[[hooks.PreToolUse]]\nmatcher = " + literal(kCodexMatcher) +
         "\n\n[[hooks.PreToolUse.hooks]]\ntype = \"command\"\ncommand = " +
         literal(HookCommand(program, keys, skills, kCodexClient)) + "\ntimeout = " + std::to_string(kHookTimeout) +
         "\n";
}

}  // namespace secrets
