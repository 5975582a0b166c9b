// The conventions for rewriting a file that belongs to an AI tool.
#include <sys/stat.h>

#include <algorithm>

#include "internal/toolfiles/toolfiles.h"
#include "internal/format/format.h"
#include "internal/jsonx/jsonx.h"
#include "internal/osfs/osfs.h"

namespace toolfiles {

namespace {

// emptyFileNote spells this suffix out in its message text, so the two must change together.
constexpr std::string_view kBackupSuffix = ".tolvane-backup";

// Whitespace-only text counts as blank.
bool blank(std::string_view s) { return format::Trim(s).empty(); }

errs::Error write(const std::string& path, std::string_view data, mode_t mode, const atomicfile::WriteFunc& writer,
                  bool backUp) {
  // Parent folders are made with mode 0700 before anything is read or written.
  if (auto err = osfs::MkdirAll(osfs::Dir(path), 0700)) return err;
  auto [target, terr] = writeTarget(path);
  if (terr) return terr;
  if (backUp) {
    // The backup copies what the resolved target holds but sits next to path.
    auto [current, rerr] = atomicfile::ReadFile(target, atomicfile::kStateFileCap);
    const std::string backup = path + std::string(kBackupSuffix);
    // A backup is made only from readable, non-blank content, and only when none exists yet, so
    // the first one survives later writes; Lstat counts even a link at that name.
    if (!rerr && !blank(current) && !osfs::Lstat(backup).ok()) {
      // A failed copy must not stop the change the person asked for.
      (void)atomicfile::WriteMode(backup, current, 0600);
    }
  }
  errs::Error err = writer(target, data, mode);
  if (err.Is(osfs::ErrPermission)) {
    // A permission error may be replaced by folderRefusal's account of the target's folder;
    // otherwise the writer's error is returned as is.
    if (errs::Error why = folderRefusal(osfs::Dir(target))) return why;
  }
  return err;
}

}  // namespace

errs::Error writeWithBackup(const std::string& path, std::string_view data, mode_t mode,
                            const atomicfile::WriteFunc& writer) {
  return write(path, data, mode, writer, true);
}

errs::Error writeOwnState(const std::string& path, std::string_view data, mode_t mode,
                          const atomicfile::WriteFunc& writer) {
  errs::Error err = write(path, data, mode, writer, false);
  // After a successful write of the program's own state any old backup is dropped, so
  // emptyFileNote cannot later point at it.
  if (!err) dropBackup(path);
  return err;
}

void dropBackup(const std::string& path) { (void)osfs::Remove(path + std::string(kBackupSuffix)); }

// writeAtomic and writeAtomicPrivate differ only in the atomicfile writer they pass.
errs::Error writeAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return writeWithBackup(path, data, mode, atomicfile::Write);
}

errs::Error writeAtomicPrivate(const std::string& path, std::string_view data, mode_t mode) {
  return writeWithBackup(path, data, mode, atomicfile::WriteMode);
}

void keepPrivate(const std::string& path) { (void)::chmod(path.c_str(), 0600); }

std::string emptyFileNote(const std::string& path, std::string_view data, const errs::Error& readErr) {
  // A note appears only when the file was read, is blank, and a non-blank backup exists; any other
  // case gives "".
  if (readErr || !blank(data)) return "";
  auto [backup, berr] = atomicfile::ReadFile(path + std::string(kBackupSuffix), atomicfile::kStateFileCap);
  if (berr || blank(backup)) return "";
  const std::string base = osfs::Base(path);
  return format::Sprintf("%s is empty; restore it from %s.tolvane-backup (or delete both), then run setup again",
                         base, base);
}

bool ourCommand(std::string_view cmd) {
  std::string_view s = format::Trim(cmd);
  // The remove_suffix counts, 6 and 11, are the lengths of the two suffix literals and must match
  // them.
  if (format::HasSuffix(s, " token")) {
    s.remove_suffix(6);
  } else if (format::HasSuffix(s, " claude-key")) {
    s.remove_suffix(11);
  } else {
    return false;
  }
  s = format::Trim(s);
  auto quote = [](char c) { return c == '"' || c == '\''; };
  while (!s.empty() && quote(s.front())) s.remove_prefix(1);
  while (!s.empty() && quote(s.back())) s.remove_suffix(1);
  std::string path(s);
  // Backslashes become slashes so a path with either separator gives its last part, which is then
  // compared lowercased.
  std::replace(path.begin(), path.end(), '\\', '/');
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return format::HasPrefix(format::Lower(name), "tolvane-quorlin");
}

StrippedJSON stripJSONC(std::string_view data) {
  StrippedJSON out;
  std::string& o = out.data;
  o.reserve(data.size());
  bool inString = false;
  for (size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    // Inside a string an escape is copied with the next character, so \" does not end the string
    // and comment markers stay text.
    if (inString) {
      o += c;
      if (c == '\\' && i + 1 < data.size()) {
        o += data[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      o += c;
      continue;
    }
    if (c == '/' && i + 1 < data.size() && data[i + 1] == '/') {
      out.comments = true;
      size_t nl = data.find('\n', i + 2);
      if (nl == std::string_view::npos) break;
      // i lands on the line feed after the loop's increment, so the comment goes but the line
      // break stays.
      i = nl - 1;  // the line feed is copied next
      continue;
    }
    if (c == '/' && i + 1 < data.size() && data[i + 1] == '*') {
      size_t end = data.find("*/", i + 2);
      // An unclosed block comment returns the input unchanged with comments set.
      if (end == std::string_view::npos) return {std::string(data), true};
      out.comments = true;
      // A space takes the comment's place so tokens on either side do not run together.
      o += ' ';
      i = end + 1;
      continue;
    }
    // A comma followed only by whitespace before a closing bracket is removed: "[1, 2,\n]" becomes
    // "[1, 2\n]". Comments are never copied, so a comma before one goes too.
    if (c == ']' || c == '}') {
      size_t j = o.size();
      while (j > 0 && (o[j - 1] == ' ' || o[j - 1] == '\t' || o[j - 1] == '\r' || o[j - 1] == '\n')) --j;
      if (j > 0 && o[j - 1] == ',') o.erase(j - 1, 1);
    }
    o += c;
  }
  return out;
}

std::string ShellCommand(const std::vector<std::string>& words) {
  // Control characters are quoted too: a line break must never end the
  // command a tool runs.
  auto special = [](unsigned char c) {
    return c < 0x20 || c == 0x7f || std::string_view(" '\"\\`$!*?;&|<>(){}[]#~").find(static_cast<char>(c)) !=
                                        std::string_view::npos;
  };
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    const std::string& w = words[i];
    // A non-empty word with no special character stays bare; anything else, the empty word
    // included, goes in single quotes.
    if (!w.empty() && std::none_of(w.begin(), w.end(), special)) {
      out += w;
      continue;
    }
    out += '\'';
    for (char c : w) {
      if (c == '\'') {
        // A quote closes the quoted part, adds an escaped quote and reopens: it's becomes
        // 'it'\''s'.
        out += "'\\''";
      } else {
        out += c;
      }
    }
    out += '\'';
  }
  return out;
}

errs::Result<nlohmann::json> parseJSONDoc(std::string_view text) {
  // Blank text reads as an empty object rather than a parse error.
  if (blank(text)) return nlohmann::json::object();
  return jsonx::ParseKeepNumbers(text);
}

JSONRead readJSONDoc(const std::string& path, bool guardEmpty, std::string_view invalid,
                     std::string_view notObject) {
  JSONRead r;
  auto [data, rerr] = atomicfile::ReadFile(path, atomicfile::kStateFileCap);
  // A missing file is not a failure: missing is set and doc is an empty object.
  if (rerr.Is(osfs::ErrNotExist)) {
    r.missing = true;
    r.doc = nlohmann::json::object();
    return r;
  }
  // fail sets status and message and returns a copy of r.
  auto fail = [&](std::string_view status, std::string message) {
    r.status = status;
    r.message = std::move(message);
    return r;
  };
  if (rerr) return fail(kFailed, rerr.Text());
  if (guardEmpty) {
    // rerr is empty here, so only a blank file with a non-blank backup gives the note.
    if (std::string note = emptyFileNote(path, data, rerr); !note.empty()) return fail(kFailed, note);
  }
  auto [doc, perr] = parseJSONDoc(data);
  if (perr) return fail(kFailed, std::string(invalid));
  // JSON that is not an object is the person's to fix; it stays as it is.
  if (!doc.is_object()) {
    // With no notObject text a non-object document fails with the invalid message; with one it is
    // skipped.
    if (notObject.empty()) return fail(kFailed, std::string(invalid));
    return fail(kSkipped, std::string(notObject));
  }
  r.refusal = jsonRewriteRefusal(osfs::Base(path), data);
  r.doc = std::move(doc);
  return r;
}

errs::Result<std::string> encodeJSONDoc(const nlohmann::json& doc, bool escapeHTML) {
  auto [text, err] = jsonx::Encode(doc, jsonx::WriteOptions{.indent = true, .escape_html = escapeHTML});
  if (err) return err;
  // The encoded text gets a trailing line feed.
  return text + "\n";
}

errs::Result<bool> rewriteJSON(const std::string& path, const nlohmann::json& before,
                               const nlohmann::json& after, mode_t mode,
                               const atomicfile::WriteFunc& writer, bool escapeHTML) {
  // An unchanged document returns false without writing, so the file is not touched and no backup
  // is taken.
  if (after == before) return false;
  auto [text, err] = encodeJSONDoc(after, escapeHTML);
  if (err) return err;
  if (auto werr = writeWithBackup(path, text, mode, writer)) return werr;
  return true;
}

}  // namespace toolfiles
