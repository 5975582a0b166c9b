// Claude Code's machine-wide files: the drop-in settings, the machine MCP
// list, the read-back of the key-check hook, and whether every account can
// read the managed settings.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/format/format.h"
#include "internal/jsonx/jsonx.h"
#include "internal/managed/managed.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/secrets/hookfile.h"
#include "internal/toolfiles/tools.h"
#include "internal/toolfiles/toolfiles.h"

namespace managed {

namespace {

using nlohmann::json;

// The machine MCP list and whether a text is ours. Kept here rather than
// taken from the MCP tool table, whose object file would bring the Codex
// TOML writer (and libm's log10) into the static release link.
constexpr std::string_view kMCPMarker = "_tolvane_quorlin";

// Builds the machine MCP list: a marker key, which isManagedMCP looks for, and one http server
// under the gateway entry name that points at addr and runs helper for its headers.
std::string managedMCP(const std::string& addr, const std::string& helper) {
  json doc = {{kMCPMarker, "written by tolvane-quorlin; removed when your organization lifts MCP lockdown"},
              {"mcpServers",
               {{std::string(toolfiles::kGatewayEntry), {{"type", "http"}, {"url", addr}, {"headersHelper", helper}}}}}};
  auto [out, err] = toolfiles::encodeJSONDoc(doc, true);
  return out;  // plain texts always encode
}

// Any parseable JSON object that carries the marker key counts as ours; neither the marker's value
// nor the other keys are checked.
bool isManagedMCP(std::string_view data) {
  auto [doc, err] = jsonx::Parse(data);
  return !err && doc.is_object() && doc.contains(kMCPMarker);
}

// The program our machine MCP list's headers helper runs, unquoted as
// ShellCommand quoted it; "" when the list names none.
std::string helperProgram(std::string_view data) {
  // Walks mcpServers, then the gateway entry, and gives "" at the first step that is missing or
  // not an object.
  auto [doc, err] = jsonx::Parse(data);
  if (err || !doc.is_object()) return "";
  const json* entry = &doc;
  for (const std::string key : {std::string("mcpServers"), std::string(toolfiles::kGatewayEntry)}) {
    if (!entry->is_object() || !entry->contains(key)) return "";
    entry = &(*entry)[key];
  }
  if (!entry->is_object() || !entry->contains("headersHelper") || !(*entry)["headersHelper"].is_string()) return "";
  std::string_view cmd = (*entry)["headersHelper"].get_ref<const std::string&>();
  constexpr std::string_view kSuffix = " mcp-headers";
  // The command must end in " mcp-headers", the argument that ApplyMCP puts after the program;
  // anything else names no program here.
  if (!format::HasSuffix(cmd, kSuffix)) return "";
  std::string_view exe = cmd.substr(0, cmd.size() - kSuffix.size());
  // A program that is not wrapped in single quotes, or is shorter than two characters, comes back
  // as it stands.
  if (exe.size() < 2 || exe.front() != '\'' || exe.back() != '\'') return std::string(exe);
  std::string out;
  exe = exe.substr(1, exe.size() - 2);
  // Undoes shell single quoting: once the outer quotes are stripped, each four-character run '\''
  // stands for one quote. Example: 'it'\''s' strips to it'\''s; the run at index 2 adds one quote
  // and moves at on by three, which gives it's.
  for (size_t at = 0; at < exe.size(); ++at) {
    if (exe.substr(at).starts_with("'\\''")) {
      out += '\'';
      at += 3;
    } else {
      out += exe[at];
    }
  }
  return out;
}

// If this MDM profile exists, Apply still writes the drop-in, but it adds advice because the
// profile outranks the file.
constexpr std::string_view kClaudeCodeProfile = "/Library/Managed Preferences/com.anthropic.claudecode.plist";

std::string dropInPath(const std::string& root) {
  return underRoot(root, std::string(kClaudeCodeDir) + "/" + std::string(kDropInDir) + "/" +
                             std::string(kDropInName));
}

Result row(std::string_view client, std::string_view status, const std::string& path, std::string message = "") {
  return Result{std::string(client), std::string(status), path, std::move(message)};
}

Result failed(std::string_view client, const std::string& path, const errs::Error& err) {
  return row(client, toolfiles::kFailed, path, err.Text());
}

// Writes `data` (mode 0644) unless the file already is exactly that.
Result writeRow(const std::string& root, std::string_view client, const std::string& path, std::string_view data,
                std::string message) {
  // Compares the current content and mode first, so an identical file reports Unchanged and is not
  // written again.
  MachineFile now = readMachineFile(root, path);
  if (sameMachineFile(now, data, 0644)) return row(client, toolfiles::kUnchanged, path, std::move(message));
  if (auto err = writeMode(path, data, 0644)) return failed(client, path, err);
  return row(client, toolfiles::kConfigured, path, std::move(message));
}

// "-rw-------" for 0600: the permission bits only.
std::string permText(mode_t m) {
  std::string s = "-";
  const char* letters = "rwx";
  for (int shift = 6; shift >= 0; shift -= 3) {
    for (int bit = 0; bit < 3; ++bit) s += (m >> (shift + 2 - bit)) & 1 ? letters[bit] : '-';
  }
  return s;
}

// A folder needs read and execute for others (05) so that any account can list and enter it; a
// file needs read for others (04) only.
bool readableByAll(mode_t m, bool folder) { return folder ? (m & 05) == 05 : (m & 04) == 04; }

std::string notReadable(const std::string& path, mode_t m) {
  return path + ": not readable by every account (mode " + permText(m) + ")";
}

// A problem with one settings file, or "".
std::string fileProblem(const std::string& path) {
  struct stat st {};
  // lstat shows a link as itself, so it fails the regular-file test; a missing file is not a
  // problem.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return "";
    return path + ": " + osfs::FromErrno("lstat", path, errno).Text();
  }
  if (!S_ISREG(st.st_mode)) return path + ": not a regular file";
  if (st.st_size > static_cast<off_t>(kMachineReadCap)) return path + ": larger than 2 MB";
  if (!readableByAll(st.st_mode, false)) return notReadable(path, st.st_mode);
  // O_NOFOLLOW refuses a link swapped in after the lstat, and O_NONBLOCK keeps a FIFO from
  // blocking the open; fstat then confirms that the opened object is regular.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return path + ": " + osfs::FromErrno("open", path, errno).Text();
  std::string data;
  struct stat fst {};
  bool regular = ::fstat(fd, &fst) == 0 && S_ISREG(fst.st_mode);
  char buf[65536];
  // Stops at end of file or at the first chunk past the cap, so a file that grew after the lstat
  // is caught without being read in full.
  while (regular && data.size() <= kMachineReadCap) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!regular) return path + ": not a regular file";
  if (data.size() > kMachineReadCap) return path + ": larger than 2 MB";
  // The text is trimmed before parsing; empty text, or JSON that is not an object, counts as a
  // problem.
  auto [doc, err] = jsonx::Parse(format::Trim(data));
  if (err || !doc.is_object()) return path + ": not a JSON object";
  return "";
}

}  // namespace

json ClaudeCodeMCPPolicy(const std::string& mcp_url) {
  std::string trimmed = mcp_url;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  json list = json::array();
  if (trimmed != mcp_url) list.push_back({{"serverUrl", mcp_url}});
  list.push_back({{"serverUrl", trimmed}});
  list.push_back({{"serverUrl", trimmed + "/*"}});
  return {{"allowedMcpServers", std::move(list)},
          {"allowManagedMcpServersOnly", true},
          {"disableClaudeAiConnectors", true},
          {"parentSettingsBehavior", "merge"}};
}

// Returns nullopt when lock mode is off, no MCP URL is set and the key check is off; Apply then
// removes the drop-in. Otherwise each part is merged into one object.
std::optional<json> dropIn(const Mode& mode, const std::string& gateway, const Lockdown& l) {
  std::optional<json> out;
  if (mode == kLock) {
    out = json{{"allowedProviders", json::array({"customEndpoint"})},
               {"env", {{"ANTHROPIC_BASE_URL", gateway}, {"CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY", "1"}}}};
  }
  if (!l.MCPURL.empty()) {
    if (!out) out = json::object();
    // update replaces any top-level key of the same name.
    out->update(ClaudeCodeMCPPolicy(l.MCPURL));
  }
  if (secretsOn(l)) {
    secrets::HookModes m = secrets::NewHookModes(l.SecretsMode, l.SkillsMode);
    auto check = secrets::ClaudeManaged(m.Keys, m.Skills, l.HookProgram);
    if (!out) out = json::object();
    for (auto& [name, value] : check->items()) {
      // The check's env keys are merged into the existing env, so lock mode's base URL and
      // discovery flag are kept; the check's other keys replace outright.
      if (name == "env" && out->contains("env")) {
        (*out)["env"].update(value);
      } else {
        (*out)[name] = value;
      }
    }
  }
  return out;
}

errs::Error readableDirs(const std::string& folder, const std::string& inner) {
  // makeMachineDirs runs first. Each of the two folders that still lacks read and execute for
  // others then gets 055 added to its own bits. Example: 0700 becomes 0755. A folder that stat
  // cannot see is passed over.
  if (auto err = makeMachineDirs(inner)) return err;
  for (const std::string& d : {folder, inner}) {
    struct stat st {};
    if (::stat(d.c_str(), &st) != 0) continue;
    if (!readableByAll(st.st_mode, true) && ::chmod(d.c_str(), (st.st_mode & 07777) | 055) != 0) {
      return osfs::FromErrno("chmod", d, errno);
    }
  }
  return {};
}

std::vector<Result> Apply(const std::string& root, const Mode& mode, const std::string& gateway,
                          const Lockdown& l) {
  const std::string path = dropInPath(root);
  const std::string folder = underRoot(root, kClaudeCodeDir);
  std::optional<json> settings = dropIn(mode, gateway, l);
  // With nothing to write, a drop-in that lstat cannot see is reported as skipped, and one that
  // exists is removed once its folder passes the check.
  if (!settings) {
    if (!osfs::Lstat(path).ok()) {
      return {row("claude_code", toolfiles::kSkipped, path,
                  "not needed: QuorlinEnforce is not lock, and no MCP lockdown or key check is asked of this "
                  "computer")};
    }
    if (auto err = machineFolderSafe(root, osfs::Dir(path))) return {failed("claude_code", path, err)};
    // A file that disappears before Remove still counts as removed.
    if (auto err = osfs::Remove(path); err && !err.Is(osfs::ErrNotExist)) return {failed("claude_code", path, err)};
    return {row("claude_code", toolfiles::kRemoved, path)};
  }
  auto [data, eerr] = toolfiles::encodeJSONDoc(*settings, true);
  if (eerr) return {failed("claude_code", path, eerr)};
  if (auto err = machineFolderSafe(root, osfs::Dir(path))) return {failed("claude_code", path, err)};
  // Other accounts must be able to read both the settings folder and the drop-in folder, or the
  // client cannot load the drop-in for them.
  if (auto err = readableDirs(folder, osfs::Dir(path))) return {failed("claude_code", path, err)};
  std::string advice;
  if (osfs::Exists(platform::Path(kClaudeCodeProfile))) {
    advice = "Claude Code also has an MDM policy; put these keys in that profile, it outranks this file";
  }
  return {writeRow(root, "claude_code", path, data, advice)};
}

Result ApplyMCP(const std::string& root, bool on, const std::string& mcp_url, const std::string& program) {
  const std::string folder = underRoot(root, kClaudeCodeDir);
  const std::string path = osfs::Join(folder, "managed-mcp.json");
  // now.err is checked first, so an unreadable file is never taken for a missing one.
  MachineFile now = readMachineFile(root, path);
  // Only a missing file may be taken for none: the organization's own file
  // must never be overwritten because it could not be read.
  if (now.err) return failed("claude_code_mcp", path, now.err);
  // A file that readMachineFile does not trust never counts as ours, whatever it holds.
  const bool ours = now.trusted && isManagedMCP(now.data);
  if (on && !mcp_url.empty()) {
    if (!now.missing && !ours) {
      return row("claude_code_mcp", toolfiles::kSkipped, path,
                 "your organization keeps its own managed-mcp.json; add the Ruvo MCP Gateway there");
    }
    // Every account's Claude Code runs the headers helper: the program must
    // sit where no other account can change it.
    if (auto err = installLocationSafe(root, program)) {
      // A list of ours whose helper runs a program another account can
      // replace would run it for every account: it goes.
      const std::string inPlace = ours ? helperProgram(now.data) : "";
      // If no list of ours is in place, nothing is removed. If the list's helper is this same
      // program, the check's error is reused. Otherwise the program in place is checked on its
      // own; an empty inPlace is passed on to that check as well.
      errs::Error bad = !ours ? errs::Error() : inPlace == program ? err : installLocationSafe(root, inPlace);
      if (bad) {
        errs::Error why = errs::Errorf("its MCP headers helper runs %s: %w", inPlace, bad);
        errs::Error rerr = machineFolderSafe(root, folder);
        if (!rerr) rerr = osfs::Remove(path);
        if (rerr && !rerr.Is(osfs::ErrNotExist)) {
          return failed("claude_code_mcp", path,
                        errs::Errorf("could not remove the MCP list in place (%v): %w", why, rerr));
        }
        // The removal succeeded, but the row is still a failure because no list is set up on this
        // run.
        return failed("claude_code_mcp", path, errs::Errorf("removed the MCP list in place: %v", why));
      }
      // The location is unsafe, but the list in place, if any, has a helper that passed the check,
      // so the list is left as it is and only this run fails.
      return failed("claude_code_mcp", path,
                    errs::Errorf("the MCP headers helper would run %s: %w", program, err));
    }
    // ShellCommand quotes the program; helperProgram reverses that quoting when it reads the list
    // back.
    const std::string data = managedMCP(mcp_url, toolfiles::ShellCommand({program, "mcp-headers"}));
    if (auto err = machineFolderSafe(root, folder)) return failed("claude_code_mcp", path, err);
    // Passing the same folder twice makes sure that folder exists and that every account can read
    // it.
    if (auto err = readableDirs(folder, folder)) return failed("claude_code_mcp", path, err);
    return writeRow(root, "claude_code_mcp", path, data, "");
  }
  const std::string notNeeded = "not needed: no MCP lockdown is asked of this computer";
  // Lockdown is off or no URL is set: only a list of ours is removed, and a missing file or the
  // organization's own file is left alone.
  if (now.missing) return row("claude_code_mcp", toolfiles::kSkipped, path, notNeeded);
  if (!ours) {
    return row("claude_code_mcp", toolfiles::kSkipped, path,
               notNeeded + "; the managed-mcp.json here is your organization's own and stays as it is");
  }
  if (auto err = machineFolderSafe(root, folder)) return failed("claude_code_mcp", path, err);
  if (auto err = osfs::Remove(path); err && !err.Is(osfs::ErrNotExist)) return failed("claude_code_mcp", path, err);
  return row("claude_code_mcp", toolfiles::kRemoved, path);
}

std::string secretsHookCommand(const std::string& root) {
  // Only a trusted drop-in is read. Parts of the wrong type are skipped rather than reported, and
  // the first PreToolUse command that HookExe recognizes is returned.
  MachineFile f = readMachineFile(root, dropInPath(root));
  if (!f.trusted) return "";
  auto [doc, err] = jsonx::Parse(f.data);
  if (err || !doc.is_object()) return "";
  auto hooks = doc.find("hooks");
  if (hooks == doc.end() || !hooks->is_object()) return "";
  auto pre = hooks->find("PreToolUse");
  if (pre == hooks->end() || !pre->is_array()) return "";
  for (const auto& group : *pre) {
    if (!group.is_object() || !group.contains("hooks") || !group["hooks"].is_array()) continue;
    for (const auto& entry : group["hooks"]) {
      if (!entry.is_object() || !entry.contains("command") || !entry["command"].is_string()) continue;
      const std::string& cmd = entry["command"].get_ref<const std::string&>();
      if (!secrets::HookExe(cmd).empty()) return cmd;
    }
  }
  return "";
}

secrets::HookModes MachineHook(const std::string& root) { return secrets::ParseHook(secretsHookCommand(root)); }

HookInPlace SecretsHookInPlace(const std::string& root) {
  // No hook command in place gives an empty HookInPlace.
  std::string cmd = secretsHookCommand(root);
  if (cmd.empty()) return {};
  return {secrets::ParseHook(cmd), secrets::HookExe(cmd)};
}

std::vector<std::string> ClaudeCodeSettingsProblems(const std::string& root) {
  std::vector<std::string> out;
  const std::string folder = underRoot(root, kClaudeCodeDir);
  struct stat st {};
  // If the settings folder cannot be stat'ed, nothing is reported. If other accounts cannot read
  // it, that one problem is returned, because nothing below it can be read by them.
  if (::stat(folder.c_str(), &st) != 0) return out;
  if (!readableByAll(st.st_mode, true)) return {notReadable(folder, st.st_mode)};
  if (std::string p = fileProblem(osfs::Join(folder, "managed-settings.json")); !p.empty()) out.push_back(p);
  const std::string inner = osfs::Join(folder, kDropInDir);
  if (::stat(inner.c_str(), &st) != 0) return out;
  if (!readableByAll(st.st_mode, true)) {
    out.push_back(notReadable(inner, st.st_mode));
    return out;
  }
  auto [names, err] = osfs::ReadDir(inner);
  if (err) {
    out.push_back(inner + ": " + err.Text());
    return out;
  }
  // Sorted so that the problems come out in the same order on every run.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // Only visible *.json names are checked; dotfiles and other names are passed over.
    if (name.empty() || name[0] == '.' || !format::HasSuffix(name, ".json")) continue;
    if (std::string p = fileProblem(osfs::Join(inner, name)); !p.empty()) out.push_back(p);
  }
  return out;
}

}  // namespace managed
