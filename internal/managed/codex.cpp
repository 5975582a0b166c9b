// Codex's machine-wide requirements file.
#include "internal/clients/codextoml.h"
#include "internal/format/format.h"
#include "internal/managed/managed.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/secrets/hookfile.h"
#include "internal/toolfiles/toml.h"
#include "internal/toolfiles/toolfiles.h"

namespace managed {

namespace {

// If this MDM profile exists, the file is still written, but the row carries advice about the
// profile.
constexpr std::string_view kCodexProfile = "/Library/Managed Preferences/com.openai.codex.plist";

// A file is ours only when readMachineFile trusts it and it starts with the marker, which
// codexRequirements writes as its first line.
bool ours(const MachineFile& f) { return f.trusted && format::HasPrefix(f.data, kCodexMarker); }

Result row(std::string_view status, const std::string& path, std::string message = "") {
  return Result{"codex", std::string(status), path, std::move(message)};
}

}  // namespace

// Builds TOML text: the marker line, two mcp_servers tables with the same identity url when an MCP
// URL is set, then [features] with apps = false for MCP, and hooks = true followed by the hook
// TOML when the key check is on.
std::string codexRequirements(const Lockdown& l) {
  std::string out = std::string(kCodexMarker) + "; removed when your organization lifts its rules\n";
  if (!l.MCPURL.empty()) {
    for (const char* name : {"ruvo", "tolvane"}) {
      out += std::string("[mcp_servers.") + name + "]\nidentity = { url = " + toolfiles::tomlString(l.MCPURL) + " }\n\n";
    }
  }
  out += "[features]\n";
  if (!l.MCPURL.empty()) out += "apps = false\n";
  if (secretsOn(l)) {
    secrets::HookModes m = secrets::NewHookModes(l.SecretsMode, l.SkillsMode);
    out += "hooks = true\n\n" + secrets::CodexManagedTOML(m.Keys, m.Skills, l.HookProgram);
  }
  return out;
}

Result ApplyCodex(const std::string& root, const Lockdown& l) {
  const std::string path = underRoot(root, clients::CodexRequirementsPath());
  MachineFile now = readMachineFile(root, path);
  // A read error fails without touching the file, so a file that could not be read is never taken
  // for a missing one.
  if (now.err) return row(toolfiles::kFailed, path, now.err.Text());
  const bool mine = ours(now);
  const bool on = secretsOn(l);
  // Nothing is asked of this computer: only a file of ours is removed, and a missing file or the
  // organization's own file is left alone.
  if (l.MCPURL.empty() && !on) {
    const std::string notNeeded = "not needed: no MCP lockdown or key check is asked of this computer";
    if (now.missing) return row(toolfiles::kSkipped, path, notNeeded);
    if (!mine) {
      return row(toolfiles::kSkipped, path,
                 notNeeded + "; the requirements.toml here is your organization's own and stays as it is");
    }
    if (auto err = machineFolderSafe(root, osfs::Dir(path))) return row(toolfiles::kFailed, path, err.Text());
    if (auto err = osfs::Remove(path); err && !err.Is(osfs::ErrNotExist)) {
      return row(toolfiles::kFailed, path, err.Text());
    }
    return row(toolfiles::kRemoved, path);
  }
  // The organization's own file is kept, and the message lists what it would need: the server and
  // features lines for MCP, and the exact hook command for the key check.
  if (!now.missing && !mine) {
    std::string msg = "your organization keeps its own requirements.toml";
    if (!l.MCPURL.empty()) {
      msg += "; allow only the Ruvo MCP Gateway there ([mcp_servers.ruvo] identity url) and set [features] apps = "
             "false";
    }
    if (on) {
      secrets::HookModes m = secrets::NewHookModes(l.SecretsMode, l.SkillsMode);
      msg += "; add the check there as a [[hooks.PreToolUse]] running " +
             secrets::HookCommand(l.HookProgram, m.Keys, m.Skills, secrets::kCodexClient);
    }
    return row(toolfiles::kSkipped, path, msg);
  }
  std::string advice;
  if (osfs::Exists(platform::Path(kCodexProfile))) {
    advice = "Codex also has an MDM profile (com.openai.codex); if it sets requirements_toml_base64, put these "
             "requirements there";
  }
  const std::string text = codexRequirements(l);
  // Content and mode are compared before the folder is checked and written, so a matching file
  // stays untouched and reports Unchanged, with the advice kept.
  if (sameMachineFile(now, text, 0644)) return row(toolfiles::kUnchanged, path, advice);
  if (auto err = machineFolderSafe(root, osfs::Dir(path))) return row(toolfiles::kFailed, path, err.Text());
  if (auto err = makeMachineDirs(osfs::Dir(path))) return row(toolfiles::kFailed, path, err.Text());
  if (auto err = writeMode(path, text, 0644)) return row(toolfiles::kFailed, path, err.Text());
  return row(toolfiles::kConfigured, path, advice);
}

secrets::HookModes CodexMachineHook(const std::string& root) {
  // Scans only a file of ours, line by line, for the first line that starts with "command" once
  // trimmed and that names a program HookExe recognizes.
  MachineFile f = readMachineFile(root, underRoot(root, clients::CodexRequirementsPath()));
  if (ours(f)) {
    for (std::string_view rest = f.data; !rest.empty();) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      // A last line without a newline still gets scanned; npos ends the loop after it.
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (format::HasPrefix(format::Trim(line), "command") && !secrets::HookExe(line).empty()) {
        return secrets::ParseHook(line);
      }
    }
  }
  // With no file of ours or no hook line, both modes are allow.
  return secrets::NewHookModes(secrets::kAllow, secrets::kAllow);
}

}  // namespace managed
