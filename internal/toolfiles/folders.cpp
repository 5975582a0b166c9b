// Where each AI tool keeps its files, whether it is installed, and whether
// it is signed in to the person's own plan.
#include <sys/stat.h>

#include <chrono>

#include "internal/toolfiles/toolfiles.h"
#include "internal/format/format.h"
#include "internal/jsonx/jsonx.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/proc/proc.h"

namespace toolfiles {

namespace {

// An unset variable and one set to the empty string both give the fallback, so an exported but
// empty override behaves like no override.
std::string envOr(const char* name, const std::string& fallback) {
  auto v = platform::Getenv(name);
  return v && !v->empty() ? *v : fallback;
}

// A lookup of the system tools must not hang a pass.
constexpr std::chrono::seconds kToolTimeout{10};

}  // namespace

std::string claudeDir(const std::string& home) { return envOr("CLAUDE_CONFIG_DIR", osfs::Join(home, ".claude")); }

std::string codexHome(const std::string& home) { return envOr("CODEX_HOME", osfs::Join(home, ".codex")); }

std::string opencodePath(const std::string& home) {
  return envOr("OPENCODE_CONFIG", osfs::Join(home, ".config/opencode/opencode.json"));
}

std::string claudeSettings(const std::string& home) { return osfs::Join(claudeDir(home), "settings.json"); }

// Unlike claudeSettings, this file lives directly in the override folder, or in home when there is
// none, not inside the .claude folder.
std::string claudeJSON(const std::string& home) { return osfs::Join(envOr("CLAUDE_CONFIG_DIR", home), ".claude.json"); }

std::string CodexConfigPath(const std::string& home) { return osfs::Join(codexHome(home), "config.toml"); }

std::string ClaudeDesktopConfig(const std::string& home) {
  return osfs::Join(claudeDesktopDir(home), "claude_desktop_config.json");
}

std::string ClaudeSkillsDir(const std::string& home) { return osfs::Join(claudeDir(home), "skills"); }

std::string CodexSkillsDir(const std::string& home) { return osfs::Join(codexHome(home), "skills"); }

// Either the config folder existing or the command being found on PATH counts as installed. The
// folder is checked first, so the PATH search is skipped when the folder exists.
bool claudeInstalled(const std::string& home) { return osfs::Exists(claudeDir(home)) || onPath("claude"); }

bool codexInstalled(const std::string& home) { return osfs::Exists(codexHome(home)) || onPath("codex"); }

// Lstat does not follow links, so a link named after the bundle counts even when its target is
// gone. Both the system Applications folder and the person's ~/Applications are checked.
bool appInstalled(const std::string& home, std::string_view app) {
  const std::string bundle = std::string(app) + ".app";
  return osfs::Lstat(osfs::Join(platform::Path(platform::kApplications), bundle)).ok() ||
         osfs::Lstat(osfs::Join(osfs::Join(home, "Applications"), bundle)).ok();
}

// An empty name, or a name containing a slash, is refused rather than tried as a path, so only a
// PATH search can answer true.
bool onPath(const std::string& program) {
  if (program.empty() || program.find('/') != std::string::npos) return false;
  return proc::LookPath(program).ok();
}

// Stat follows links, so a link to a folder counts as a folder. Any Stat error gives false.
bool dirExists(const std::string& path) {
  auto [info, err] = osfs::Stat(path);
  return !err && S_ISDIR(info.mode);
}

std::string vscodeUserDir(const std::string& home, std::string_view app) {
  return osfs::Join(osfs::Join(osfs::Join(home, "Library/Application Support"), app), "User");
}

std::string windsurfDir(const std::string& home) { return osfs::Join(home, ".codeium/windsurf"); }

std::string geminiDir(const std::string& home) { return osfs::Join(home, ".gemini"); }

std::string claudeDesktopDir(const std::string& home) {
  return osfs::Join(home, "Library/Application Support/Claude");
}

// Candidates are the per-user managed-preferences file for the app's domain, then the machine-wide
// one, and only those whose .plist exists are asked. For each, the defaults tool reads two keys
// under the time limit. The first non-blank value returns "managed". A failed read counts as no
// answer, and no answer at all gives "claude_ai".
std::string defaultDesktopMode() {
  constexpr std::string_view kDomain = "com.anthropic.claudefordesktop";
  const std::string base = platform::Path(platform::kManagedPreferences);
  std::vector<std::string> candidates;
  // With no user name known, only the machine-wide file is tried.
  if (std::string user = platform::UserName(); !user.empty()) {
    candidates.push_back(osfs::Join(osfs::Join(base, user), kDomain));
  }
  candidates.push_back(osfs::Join(base, kDomain));
  for (const std::string& c : candidates) {
    if (!osfs::Exists(c + ".plist")) continue;
    for (const char* key : {"inferenceProvider", "bootstrapUrl"}) {
      proc::Options o;
      o.timeout = kToolTimeout;
      auto [out, err] = proc::Run({platform::Path(platform::kDefaults), "read", c, key}, o);
      if (!err && !format::Trim(out.out).empty()) return "managed";
    }
  }
  return "claude_ai";
}

constinit platform::Seam<std::string()> desktopMode{defaultDesktopMode};

// A non-empty string at claudeAiOauth.accessToken in the credentials file is enough to return
// true. A missing file, unparsable JSON or any other shape falls through to the keychain lookup.
bool defaultClaudePlanLogin(const std::string& home) {
  auto [data, rerr] = atomicfile::ReadFile(osfs::Join(claudeDir(home), ".credentials.json"), atomicfile::kStateFileCap);
  if (!rerr) {
    auto [doc, perr] = jsonx::Parse(data);
    if (!perr && doc.is_object()) {
      auto oauth = doc.find("claudeAiOauth");
      if (oauth != doc.end() && oauth->is_object()) {
        auto token = oauth->find("accessToken");
        if (token != oauth->end() && token->is_string() && !token->get_ref<const std::string&>().empty()) {
          return true;
        }
      }
    }
  }
  // Only whether the item exists is asked; its secret is never read.
  proc::Options o;
  o.timeout = kToolTimeout;
  auto [out, err] = proc::Run(
      {platform::Path(platform::kSecurity), "find-generic-password", "-s", "Claude Code-credentials"}, o);
  // A run error and a non-zero exit both count as not signed in.
  return !err && out.exit_code == 0;
}

// Signed in to a plan means auth.json holds a tokens object with a non-empty access_token or
// refresh_token. If OPENAI_API_KEY is present and is neither null nor the empty string, the answer
// is false even when tokens are there. A missing or unparsable file gives false.
bool defaultChatGPTPlanLogin(const std::string& home) {
  auto [data, rerr] = atomicfile::ReadFile(osfs::Join(codexHome(home), "auth.json"), atomicfile::kStateFileCap);
  if (rerr) return false;
  auto [doc, perr] = jsonx::Parse(data);
  if (perr || !doc.is_object()) return false;
  auto tokens = doc.find("tokens");
  if (tokens == doc.end() || !tokens->is_object()) return false;
  auto apiKey = doc.find("OPENAI_API_KEY");
  if (apiKey != doc.end() && !apiKey->is_null() && !(apiKey->is_string() && apiKey->get_ref<const std::string&>().empty())) {
    return false;
  }
  for (const char* name : {"access_token", "refresh_token"}) {
    auto t = tokens->find(name);
    if (t != tokens->end() && t->is_string() && !t->get_ref<const std::string&>().empty()) return true;
  }
  return false;
}

// ClaudePlanLogin and ChatGPTPlanLogin call whatever these seams hold, which starts as the default
// checks above.
constinit platform::Seam<bool(const std::string&)> claudePlanLogin{defaultClaudePlanLogin};
constinit platform::Seam<bool(const std::string&)> chatGPTPlanLogin{defaultChatGPTPlanLogin};

bool ClaudePlanLogin(const std::string& home) { return claudePlanLogin(home); }

bool ChatGPTPlanLogin(const std::string& home) { return chatGPTPlanLogin(home); }

}  // namespace toolfiles
