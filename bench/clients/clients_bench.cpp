// One application of the model settings over all eleven adapters on a
// typical HOME (Claude Code, Codex and OpenCode with settings of the
// person's own, Claude Desktop, Cursor, VS Code and Gemini CLI present),
// as the pass runs it: Installed, then Apply, for every tool. "Unchanged"
// finds everything already set; "Everything" starts each round from the
// person's own files, so every file is backed up and rewritten.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "internal/clients/clients.h"
#include "bench/support/measure.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"

namespace {

const char* kClaudeSettings = R"J({
  "permissions": {"allow": ["Bash(npm run test:*)", "Bash(git status)", "Read(~/.zshrc)"], "deny": ["Read(./.env)"]},
  "env": {"DISABLE_TELEMETRY": "1", "ANTHROPIC_CUSTOM_HEADERS": "x-team: platform"},
  "hooks": {"PostToolUse": [{"matcher": "Write|Edit", "hooks": [{"type": "command", "command": "npx prettier --write"}]}]},
  "includeCoAuthoredBy": false,
  "cleanupPeriodDays": 30,
  "statusLine": {"type": "command", "command": "~/.claude/statusline.sh"}
}
)J";

const char* kOpenCodeConfig = R"J({
  "$schema": "https://opencode.ai/config.json",
  "theme": "tokyonight",
  "autoupdate": true,
  "provider": {"anthropic": {"options": {"timeout": 600000}}},
  "mcp": {"fs": {"type": "local", "command": ["npx", "-y", "@modelcontextprotocol/server-filesystem", "/Users/ada"]}}
}
)J";

const char* kCodexConfig = "model = \"o4-mini\"\napproval_policy = \"on-request\"\n\n[mcp_servers.docs]\ncommand = \"npx\"\n";


class Home {
 public:
  Home() {
    char tmpl[] = "/tmp/clients_bench_XXXXXX";
    dir_ = mkdtemp(tmpl);
    home_ = dir_ + "/home";
    for (const char* d : {"Applications/Claude.app", "Applications/Cursor.app", ".gemini",
                          "Library/Application Support/Code/User", "bin"}) {
      (void)osfs::MkdirAll(osfs::Join(home_, d), 0700);
    }
    Reset();
    setenv("HOME", home_.c_str(), 1);
    setenv("PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", 1);
    for (const char* v : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "OPENCODE_CONFIG"}) unsetenv(v);
  }
  ~Home() { (void)osfs::RemoveAll(dir_); }
  // The person's own files, as before the first application.
  void Reset() {
    benchsupport::Put(home_ + "/.claude/settings.json", kClaudeSettings);
    benchsupport::Put(home_ + "/.config/opencode/opencode.json", kOpenCodeConfig);
    benchsupport::Put(home_ + "/.codex/config.toml", kCodexConfig);
    for (const char* f : {"/.claude/settings.json", "/.config/opencode/opencode.json", "/.codex/config.toml"}) {
      std::remove((home_ + f + ".tolvane-backup").c_str());
    }
  }
  const std::string& home() const { return home_; }
  std::string root() const { return dir_ + "/root"; }

 private:
  std::string dir_, home_;
};

clients::Setup setup() {
  return {.Gateway = "https://gateway.example.com",
          .DefaultModel = "claude-sonnet-4-5",
          .TokenCommand = {"/Applications/Tolvane Quorlin.app/Contents/MacOS/tolvane-quorlin", "token"},
          .Models = {"claude-sonnet-4-5", "claude-opus-4-1", "gpt-5", "gpt-5-mini", "gemini-2.5-pro"}};
}

int applyAll(const std::string& home, const clients::Setup& s) {
  int written = 0;
  for (const auto& a : clients::All("/state/opencode-token")) {
    if (!a->Installed(home)) continue;
    if (a->Apply(home, s).Status == "configured") ++written;
  }
  return written;
}

void BM_ApplyAllUnchanged(benchmark::State& state) {
  Home h;
  platform::ScopedOverrides over({.root = h.root()});
  const clients::Setup s = setup();
  applyAll(h.home(), s);
  for (auto _ : state) benchmark::DoNotOptimize(applyAll(h.home(), s));
}
BENCHMARK(BM_ApplyAllUnchanged)->Unit(benchmark::kMicrosecond);

void BM_ApplyAllEverything(benchmark::State& state) {
  Home h;
  platform::ScopedOverrides over({.root = h.root()});
  const clients::Setup s = setup();
  for (auto _ : state) {
    state.PauseTiming();
    h.Reset();
    state.ResumeTiming();
    benchmark::DoNotOptimize(applyAll(h.home(), s));
  }
}
BENCHMARK(BM_ApplyAllEverything)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
