/*
 * Adds or removes a marked alias that makes a plain claude command run this program with claude as
 * its first argument. It covers the zsh and bash start-up files and a fish function file. For each
 * start-up file, CloudAlias reads the text and strips any earlier block with stripBlock. It then
 * either appends a fresh block or keeps the stripped text, writing only when the result differs.
 * The fish file is written or removed only when it is absent or starts with the fish marker. Every
 * changed path is joined into one claude_shell row.
 */
#include "internal/clients/shellalias.h"

#include <array>
#include <vector>

#include "internal/atomicfile/atomicfile.h"
#include "internal/format/format.h"
#include "internal/osfs/osfs.h"

namespace clients {

namespace {

// This order sets the order of paths in the row. Only .zshrc is created when missing; the bash
// files are edited only if they exist.
constexpr std::array<std::string_view, 3> kStartupFiles = {".zshrc", ".bashrc", ".bash_profile"};

// POSIX shells: every word in single quotes, a quote inside as '\''.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// fish reads backslashes inside single quotes: \\ and \' are its escapes.
std::string fishQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string_view trimTrailingNewlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

std::string_view trimLeadingNewlines(std::string_view s) {
  while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  return s;
}

Result failed(const errs::Error& err) { return {"claude_shell", "failed", "", err.Text()}; }

}  // namespace

strippedBlock stripBlock(std::string_view text) {
  size_t begin = text.find(kAliasBegin);
  if (begin == std::string_view::npos) return {std::string(text), false};
  // The end is searched only after the first begin marker, so an end marker before any begin is
  // ignored.
  size_t end = text.find(kAliasEnd, begin + kAliasBegin.size());
  if (end == std::string_view::npos) return {std::string(text), false};
  // A begin marker whose end went missing stays with the person's lines.
  begin = text.rfind(kAliasBegin, end - kAliasBegin.size());
  size_t stop = end + kAliasEnd.size();
  // Skips the end marker and one following line feed. The text before the block loses its trailing
  // line feeds and gets exactly one back, so "a\n\n\n" + block + "b\n" becomes "a\nb\n".
  if (stop < text.size() && text[stop] == '\n') stop++;
  std::string out(trimTrailingNewlines(text.substr(0, begin)));
  out += '\n';
  out += text.substr(stop);
  return {out, true};
}

Result CloudAlias(const std::string& home, const std::string& program, bool wanted) {
  // The program is quoted once for the command, and that whole command is quoted again as the
  // alias value, because the value is parsed again when the alias runs. For /a/b the line reads
  // alias claude=''\''/a/b'\'' claude'.
  const std::string p = shellQuote(program);
  const std::string block =
      format::Sprintf("%s\nalias claude=%s\n%s\n", kAliasBegin, shellQuote(p + " claude"), kAliasEnd);
  std::vector<std::string> changed;
  for (std::string_view name : kStartupFiles) {
    std::string path = osfs::Join(home, name);
    auto [text, err] = atomicfile::ReadFile(path, atomicfile::kStateFileCap);
    if (err) {
      if (!err.Is(osfs::ErrNotExist)) return failed(err);
      // A missing file is skipped, except a wanted .zshrc, which then starts from empty text.
      if (!wanted || name != ".zshrc") continue;
      text.clear();
    }
    strippedBlock s = stripBlock(text);
    std::string next;
    if (wanted) {
      // One blank line separates the person's text from the new block. Because the old block was
      // stripped first, rerunning gives the same text.
      next = std::string(trimTrailingNewlines(s.text)) + "\n\n" + block;
    } else if (!s.found) {
      continue;
    } else {
      next = s.text;
    }
    // A file holding only the block becomes empty on removal, and a new .zshrc starts with the
    // marker line.
    next = std::string(trimLeadingNewlines(next));
    // Existing files that already match are left untouched; a file that was missing is always
    // written.
    if (!err && next == text) continue;
    if (auto werr = toolfiles::writeAtomic(path, next, 0644)) return failed(werr);
    changed.push_back(path);
  }

  const std::string fishDir = osfs::Join(home, ".config/fish");
  const std::string fishFile = osfs::Join(fishDir, "functions/claude.fish");
  auto [fish, ferr] = atomicfile::ReadFile(fishFile, atomicfile::kStateFileCap);
  // missing is true only for not-found. Any other read error leaves both flags false, so the fish
  // file is then neither written nor removed.
  const bool missing = ferr && ferr.Is(osfs::ErrNotExist);
  const bool ours = !ferr && format::HasPrefix(fish, kFishMarker);
  // Nothing is written for fish unless its config folder exists.
  if (wanted && (missing || ours) && osfs::Lstat(fishDir).ok()) {
    std::string content = format::Sprintf("%s\nfunction claude --wraps claude\n    %s claude $argv\nend\n",
                                          kFishMarker, fishQuote(program));
    if (content != fish) {
      if (auto merr = osfs::MkdirAll(osfs::Dir(fishFile), 0755)) return failed(merr);
      if (auto werr = toolfiles::writeAtomic(fishFile, content, 0644)) return failed(werr);
      changed.push_back(fishFile);
    }
  } else if (!wanted && ours) {
    // Only a file starting with the marker is removed; a person's own function is never touched.
    if (auto rerr = osfs::Remove(fishFile)) return failed(rerr);
    changed.push_back(fishFile);
  }

  if (changed.empty()) return {"claude_shell", "unchanged", "", ""};
  std::string paths = format::JoinWords(changed, ", ");
  if (wanted) return {"claude_shell", "configured", paths, "open a new terminal, then claude opens your cloud session"};
  return {"claude_shell", "removed", paths, ""};
}

}  // namespace clients
