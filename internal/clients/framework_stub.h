// TEMPORARY until the adapter framework is merged: the pieces of it the
// Codex editor uses. Deleted at the merge.
#pragma once
#include <string>
#include <vector>
#include "internal/format/format.h"
#include "internal/atomicfile/atomicfile.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/jsonx/jsonx.h"
namespace clients {
// No overview is given for this file.
struct Setup {
  std::string Gateway;
  std::string DefaultModel;
  std::vector<std::string> TokenCommand;
  std::vector<std::string> Models;
  std::string PlanKey;
  std::string CodexPlanKey;
};
// Rows compare field by field, so a test can check a whole row in one comparison.
struct Result {
  std::string Client, Status, Path, Message;
  bool operator==(const Result&) const = default;
};
// Decides whether a configured command line runs this program's own helper. The text must end in "
// token" or " claude-key", with the leading space and matched case-sensitively. What comes before,
// once quotes are stripped and backslashes turned to slashes, must have a last path part starting,
// ignoring case, with the helper's name. A quoted C:\x\helper.exe followed by " token" becomes
// C:/x/helper.exe, and only helper.exe is compared.
inline bool ourCommand(std::string_view cmd) {
  std::string s(format::Trim(cmd));
  // 6 and 11 are the lengths of the two suffixes with their space. A bare "token" with nothing
  // before it does not end in " token", so it is rejected.
  if (format::HasSuffix(s, " token")) s.resize(s.size() - 6);
  else if (format::HasSuffix(s, " claude-key")) s.resize(s.size() - 11);
  else return false;
  std::string_view t = format::Trim(s);
  while (!t.empty() && (t.front() == '"' || t.front() == '\'')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '"' || t.back() == '\'')) t.remove_suffix(1);
  std::string p(t);
  // Backslashes are folded to slashes so one rfind finds the last part of either path style. With
  // no slash at all, the whole string is the name.
  for (char& c : p) if (c == '\\') c = '/';
  auto slash = p.rfind('/');
  if (slash != std::string::npos) p = p.substr(slash + 1);
  return format::HasPrefix(format::Lower(p), "tolvane-quorlin");
}
inline nlohmann::ordered_json ToJSON(const Result& r) {
  nlohmann::ordered_json o;
  o["client"] = r.Client;
  o["status"] = r.Status;
  // Empty path and message are left out, so the object has client and status, then at most these
  // two keys, in this order.
  if (!r.Path.empty()) o["path"] = r.Path;
  if (!r.Message.empty()) o["message"] = r.Message;
  return o;
}
// Makes the parent directory with mode 0700, then writes the file through the given writer and
// returns its error. Before that, when the current file is readable and non-blank and no backup
// exists yet, its text is copied to a backup beside it with mode 0600. An existing backup is never
// overwritten, so it keeps the earliest text. A failed backup is ignored.
inline errs::Error writeWithBackup(const std::string& path, std::string_view data, mode_t mode,
                                   const atomicfile::WriteFunc& writer) {
  if (auto err = osfs::MkdirAll(osfs::Dir(path), 0700)) return err;
  auto [cur, rerr] = osfs::ReadFile(path);
  if (!rerr && !format::Trim(cur).empty() && !osfs::Exists(path + ".tolvane-backup")) {
    (void)atomicfile::WriteMode(path + ".tolvane-backup", cur, 0600);
  }
  return writer(path, data, mode);
}
inline errs::Error writeAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return writeWithBackup(path, data, mode, atomicfile::Write);
}
inline errs::Error writeAtomicPrivate(const std::string& path, std::string_view data, mode_t mode) {
  return writeWithBackup(path, data, mode, atomicfile::WriteMode);
}
// Returns a hint only when the file read without error, is blank, and its backup holds text. Every
// other case returns an empty string, meaning nothing to report.
inline std::string emptyFileNote(const std::string& path, std::string_view data, const errs::Error& readErr) {
  if (readErr || !format::Trim(data).empty()) return "";
  auto [b, berr] = osfs::ReadFile(path + ".tolvane-backup");
  if (berr || format::Trim(b).empty()) return "";
  std::string base = osfs::Base(path);
  return format::Sprintf("%s is empty; restore it from %s.tolvane-backup (or delete both), then run setup again", base, base);
}
// A non-empty CODEX_HOME wins. If it is unset or empty, .codex under the given home is used.
inline std::string codexHome(const std::string& home) {
  auto v = platform::Getenv("CODEX_HOME");
  if (v && !v->empty()) return *v;
  return osfs::Join(home, ".codex");
}
}  // namespace clients
