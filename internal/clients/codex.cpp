// Codex's model settings in its config.toml, edited by lines (codextoml.h),
// the removal of the personal-plan key at sign-out, and the machine-wide
// requirements that name the MCP gateway's table.
#include <chrono>

#include "internal/atomicfile/atomicfile.h"
#include "internal/clients/clients.h"
#include "internal/clients/codextoml.h"
#include "internal/toolfiles/tomlsafe.h"
#include "internal/cryptox/cryptox.h"
#include "internal/format/format.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/proc/proc.h"
#include "internal/toolfiles/tools.h"

namespace clients {

namespace {

// The macOS managed-preferences domain for Codex. Its file is checked with ".plist" appended.
constexpr std::string_view kCodexManagedPrefs = "/Library/Managed Preferences/com.openai.codex";

// Collects up to two requirement texts, in order: the requirements file, then the base64
// "requirements_toml_base64" value from managed preferences. A failed read, a failed or timed-out
// command, or bad base64 just leaves that source out, so the list may be empty.
std::vector<std::string> defaultCodexRequirementTexts() {
  std::vector<std::string> texts;
  if (auto [text, err] = atomicfile::ReadFile(platform::Path(CodexRequirementsPath()), atomicfile::kStateFileCap); !err) {
    texts.push_back(text);
  }
  const std::string prefs = platform::Path(kCodexManagedPrefs);
  if (osfs::Exists(prefs + ".plist")) {
    proc::Options o;
    o.timeout = std::chrono::seconds(10);
    auto [out, err] = proc::Run({platform::Path(platform::kDefaults), "read", prefs, "requirements_toml_base64"}, o);
    if (!err) {
      // Trimming removes the command output's trailing newline before decoding.
      auto [decoded, derr] = cryptox::Base64Decode(format::Trim(out.out));
      if (!derr) texts.push_back(decoded);
    }
  }
  return texts;
}

}  // namespace

// codexGatewayName reads requirement texts through this seam, which starts out holding
// defaultCodexRequirementTexts.
constinit platform::Seam<std::vector<std::string>()> codexRequirementTexts{defaultCodexRequirementTexts};

std::string CodexRequirementsPath() { return "/etc/codex/requirements.toml"; }

bool Codex::Installed(const std::string& home) const { return toolfiles::codexInstalled(home); }

Result Codex::Apply(const std::string& home, const Setup& s) const {
  const std::string path = toolfiles::CodexConfigPath(home);
  auto failed = [&](std::string message) { return Result{Name(), std::string(toolfiles::kFailed), path, std::move(message)}; };
  auto [text, err] = atomicfile::ReadFile(path, atomicfile::kStateFileCap);
  // A missing file is treated as empty text. Any other read error fails the step.
  if (err && !err.Is(osfs::ErrNotExist)) return failed(err.Text());
  if (err) text.clear();
  if (std::string note = toolfiles::emptyFileNote(path, text, err); !note.empty()) return failed(note);
  // codexConfig computes the complete new file text from the old text and the setup.
  auto [next, cerr] = codexConfig(text, s);
  if (cerr) return failed(cerr.Text());
  // Unchanged only when the file existed and the text is identical, so a missing file is always
  // written. With a plan key, an unchanged file is still made private.
  if (!err && next == text) {
    if (!s.CodexPlanKey.empty()) toolfiles::keepPrivate(path);
    return {Name(), std::string(toolfiles::kUnchanged), path, ""};
  }
  // codexCheckEdit compares the old and new text before anything is written. Its error leaves the
  // file as it was.
  if (errs::Error verr = toolfiles::codexCheckEdit(text, next)) return failed(verr.Text());
  // A file that holds a personal-plan key is private from its first byte.
  errs::Error werr = s.CodexPlanKey.empty() ? toolfiles::writeAtomic(path, next, 0600) : toolfiles::writeAtomicPrivate(path, next, 0600);
  if (werr) return failed(werr.Text());
  return {Name(), std::string(toolfiles::kConfigured), path, ""};
}

Result Codex::Unset(const std::string& home, const Setup&) const {
  const std::string path = toolfiles::CodexConfigPath(home);
  auto failed = [&](std::string message) { return Result{Name(), std::string(toolfiles::kFailed), path, std::move(message)}; };
  auto [text, err] = atomicfile::ReadFile(path, atomicfile::kStateFileCap);
  // A missing file is skipped with no path, just like a file holding nothing of ours.
  if (err && err.Is(osfs::ErrNotExist)) return {Name(), std::string(toolfiles::kSkipped), "", std::string(kNotSetUp)};
  if (err) return failed(err.Text());
  codexRemoval r = codexWithout(text);
  if (!r.ours) return {Name(), std::string(toolfiles::kSkipped), "", std::string(kNotSetUp)};
  // Only whitespace left after removal means the file is deleted instead of rewritten.
  if (format::Trim(r.text).empty()) {
    // A linked file that held nothing but ours goes with its link.
    auto [target, terr] = toolfiles::writeTarget(path);
    if (terr) return failed(terr.Text());
    // writeTarget names the file a write would land on. When that differs from path, the target is
    // removed first, then path itself.
    if (target != path) {
      if (errs::Error rerr = osfs::Remove(target)) return failed(rerr.Text());
    }
    if (errs::Error rerr = osfs::Remove(path)) return failed(rerr.Text());
  } else {
    // Otherwise the reduced text passes the same check as an Apply edit and is written with mode
    // 0600.
    if (errs::Error verr = toolfiles::codexCheckEdit(text, r.text)) return failed(verr.Text());
    if (errs::Error werr = toolfiles::writeAtomic(path, r.text, 0600)) return failed(werr.Text());
  }
  return {Name(), std::string(toolfiles::kRemoved), path, std::string(kTakenOut)};
}

// Strips the plan key from the config and from its ".tolvane-backup" copy. Missing files and files
// without the key are left alone, and the first other error is returned.
errs::Error CodexForgetPlanKey(const std::string& path) {
  for (const std::string& p : {path, path + ".tolvane-backup"}) {
    auto [text, err] = atomicfile::ReadFile(p, atomicfile::kStateFileCap);
    if (err && err.Is(osfs::ErrNotExist)) continue;
    if (err) return err;
    codexKeyRemoval r = codexWithoutPlanKey(text);
    if (!r.changed) continue;
    auto [target, terr] = toolfiles::writeTarget(p);
    if (terr) return terr;
    // The write goes to the target writeTarget resolves, not to p directly, with mode 0600.
    if (errs::Error werr = atomicfile::WriteMode(target, r.text, 0600)) return werr;
  }
  return {};
}

// Returns kOldGatewayEntry as soon as one parseable requirements text has an mcp_servers table
// listing the old entry but not the new one. A text listing both, or neither, gives way to the
// next text. When no text decides, the result is kGatewayEntry.
std::string codexGatewayName() {
  for (const std::string& text : codexRequirementTexts()) {
    // Requirements that do not parse say nothing about the name.
    toolfiles::TOMLParsed doc = toolfiles::tomlParse(text);
    if (!doc.table) continue;
    const toml::table* servers = (*doc.table)["mcp_servers"].as_table();
    if (servers && !servers->contains(toolfiles::kGatewayEntry) && servers->contains(toolfiles::kOldGatewayEntry)) {
      return std::string(toolfiles::kOldGatewayEntry);
    }
  }
  return std::string(toolfiles::kGatewayEntry);
}

}  // namespace clients
