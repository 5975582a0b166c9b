/*
 * Installs pinned npm packages into a shared cache folder once and reuses them, runs the installed
 * tools with no network access, points their environment at a sandbox HOME, and reads server lines
 * out of a Gemini CLI listing. `Ensure` checks for the program, then takes a per-package file
 * lock, checks again, installs into a staging folder and renames it into place. `EnsureAll` calls
 * `Ensure` for each package in turn.
 */
#include "test/interop/interop.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "internal/format/format.h"
#include "internal/osfs/osfs.h"

namespace interop {

namespace {

// Read before any test changes HOME.
const std::string kCache = [] {
  // Order of precedence: TOLVANE_INTEROP_CACHE, then XDG_CACHE_HOME/tolvane-interop, then
  // HOME/.cache/tolvane-interop, with /tmp used when HOME is unset or empty.
  if (const char* c = std::getenv("TOLVANE_INTEROP_CACHE"); c && *c) return std::string(c);
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x) return std::string(x) + "/tolvane-interop";
  const char* h = std::getenv("HOME");
  return std::string(h && *h ? h : "/tmp") + "/.cache/tolvane-interop";
}();

bool executable(const std::string& p) { return ::access(p.c_str(), X_OK) == 0; }

std::string folderName(const Package& p) {
  // For example, "@scope/tool" at "1.2.3" gives "_scope_tool-1.2.3", a single folder name with no
  // path separator.
  std::string n = p.name + "-" + p.version;
  for (char& c : n) {
    if (c == '/' || c == '@') c = '_';
  }
  return n;
}

// Keeps only the last 2000 bytes of npm's output so error messages stay short.
std::string lastLines(const std::string& s) { return s.size() > 2000 ? s.substr(s.size() - 2000) : s; }

}  // namespace

Installed Ensure(const Package& p) {
  const std::string dir = osfs::Join(kCache, folderName(p));
  // A library installs no program: its folder stands for it.
  const std::string bin = p.bin.empty() ? dir + "/node_modules/" + p.name : dir + "/node_modules/.bin/" + p.bin;
  // Quick path with no lock, for when an earlier run already installed the program.
  if (executable(bin)) return {bin, "", ""};
  if (!proc::LookPath("npm").ok()) return {"", "npm is not installed (scripts/bootstrap installs it)", ""};
  if (auto err = osfs::MkdirAll(kCache, 0755)) return {"", "", err.Text()};

  // Test processes run in parallel: one installs, the others wait for it.
  const std::string lockPath = dir + ".lock";
  int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // flock blocks until any other process holding the lock releases it; Unlock closes the
  // descriptor on every return, which releases the lock.
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) return {"", "", "cannot lock " + lockPath};
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock};
  // Checked again, because the process that held the lock may have finished the install in the
  // meantime.
  if (executable(bin)) return {bin, "", ""};

  proc::Options ping;
  ping.timeout = std::chrono::seconds(30);
  // An unreachable registry is reported as a skip rather than an error, so offline machines skip
  // these tests.
  if (auto [out, err] = proc::Run({"npm", "ping", "--loglevel=error", "--fetch-retries=0", "--fetch-timeout=15000"}, ping); err) {
    return {"", "the npm registry cannot be reached (" + std::string(format::Trim(out.err + " " + err.Text())) + ")",
            ""};
  }
  // Installing into a staging folder and renaming it means `dir` never holds a half-finished
  // install that the executable check could accept; leftovers from an interrupted run are removed
  // first.
  const std::string partial = dir + ".partial";
  (void)osfs::RemoveAll(partial);
  proc::Options o;
  o.timeout = std::chrono::minutes(10);
  auto [out, err] = proc::Run({"npm", "install", "--prefix", partial, "--no-audit", "--no-fund", "--loglevel=error",
                               "--no-save", p.name + "@" + p.version},
                              o);
  if (err) return {"", "", "npm install " + p.name + "@" + p.version + ": " + err.Text() + "\n" + lastLines(out.err)};
  (void)osfs::RemoveAll(dir);
  if (::rename(partial.c_str(), dir.c_str()) != 0) return {"", "", "cannot move " + partial + " to " + dir};
  if (!executable(bin)) return {"", "", p.name + " installed no " + bin};
  return {bin, "", ""};
}

proc::Output RunOffline(const std::vector<std::string>& argv, const std::string& dir, bool loopback) {
  // Probed once per process, since `unshare -n` fails where the system does not allow unprivileged
  // network namespaces.
  static const bool netns = [] {
    auto [out, err] = proc::Run({"unshare", "-n", "true"});
    return err.ok();
  }();
  std::vector<std::string> full;
  proc::Options o;
  o.timeout = std::chrono::minutes(2);
  o.dir = dir;
  // A fresh namespace does not share this machine's loopback, so a tool that must reach a loopback
  // server runs with proxies instead.
  if (netns && !loopback) {
    full = {"unshare", "-n"};
  } else {
    // Both upper- and lower-case names are set because tools read either; the proxies point at a
    // closed loopback port, and NO_PROXY exempts loopback itself.
    for (const char* v : {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy", "ALL_PROXY"}) {
      o.env_set.push_back(std::string(v) + "=http://127.0.0.1:9");
    }
    o.env_set.push_back("NO_PROXY=127.0.0.1,localhost");
    o.env_set.push_back("no_proxy=127.0.0.1,localhost");
  }
  full.insert(full.end(), argv.begin(), argv.end());
  auto [out, err] = proc::Run(full, o);
  // With no real exit code (negative), the run error is added to `err` so a failing expectation
  // shows why.
  if (err && out.exit_code < 0) out.err += "\n" + err.Text();
  return out;
}

InstalledAll EnsureAll(const std::vector<Package>& packages) {
  InstalledAll all;
  for (const auto& p : packages) {
    Installed got = Ensure(p);
    // Stops at the first failure and discards the programs gathered so far.
    if (!got.skip.empty()) return {{}, p.name + " not installed: " + got.skip, ""};
    if (!got.error.empty()) return {{}, "", got.error};
    all.bins.push_back(got.bin);
  }
  return all;
}

void SandboxToolEnv(testsupport::EnvGuard& env, const std::string& home) {
  env.Set("HOME", home);
  env.Set("XDG_CONFIG_HOME", home + "/.config");
  // For example, XDG_CACHE_HOME becomes `home`/.xdg/CACHE.
  for (const char* x : {"DATA", "CACHE", "STATE"}) env.Set(std::string("XDG_") + x + "_HOME", home + "/.xdg/" + x);
  env.Set("CODEX_HOME", home + "/.codex");
  for (const char* v : {"CLAUDE_CONFIG_DIR", "OPENCODE_CONFIG", "OPENCODE_CONFIG_CONTENT", "ANTHROPIC_API_KEY",
                        "ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN", "OPENAI_API_KEY", "OPENAI_BASE_URL",
                        "CODEX_API_KEY", "GEMINI_API_KEY", "GOOGLE_API_KEY", "GOOGLE_CLOUD_PROJECT",
                        "GOOGLE_GENAI_USE_VERTEXAI", "GEMINI_CLI_SYSTEM_SETTINGS_PATH",
                        "GEMINI_CLI_SYSTEM_DEFAULTS_PATH"}) {
    env.Unset(v);
  }
  env.Set("DISABLE_AUTOUPDATER", "1");
  env.Set("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
  env.Set("OPENCODE_DISABLE_AUTOUPDATE", "1");
  env.Set("NO_COLOR", "1");
}

std::vector<GeminiServer> GeminiServers(const std::string& text) {
  std::vector<GeminiServer> servers;
  for (const std::string& line : format::Split(text, "\n")) {
    // For "* docs: true x (stdio) - Disconnected", the name is the text between the first space
    // and the first ": " ("docs"), and the status is the text after the last " - "
    // ("Disconnected"); lines missing any of these, or with them out of order, are skipped.
    const size_t space = line.find(' '), colon = line.find(": "), dash = line.rfind(" - ");
    if (space == std::string::npos || colon == std::string::npos || dash == std::string::npos || colon < space ||
        dash < colon) {
      continue;
    }
    servers.push_back({line.substr(space + 1, colon - space - 1), line.substr(dash + 3)});
  }
  return servers;
}

}  // namespace interop
