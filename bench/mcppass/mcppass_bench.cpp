// One whole MCP pass on a typical home: nine tools with files, ten servers
// of the person's in each, a 1 MiB .claude.json and an instant `codex`
// stand-in. Three cases: nothing to change, lockdown turned on, lockdown
// turned off; each timed pass runs under mcp.lock as the program's does,
// and "held_ms" is how long the lock was held.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/clients/codextoml.h"
#include "internal/clients/mcp.h"
#include "internal/clients/mcppass.h"
#include "internal/osfs/osfs.h"
#include "internal/store/store.h"

namespace {

using nlohmann::json;

constexpr const char* kURL = "https://mcp.example.com/mcp";

void put(const std::string& path, const std::string& data, mode_t mode = 0600) {
  (void)osfs::MkdirAll(osfs::Dir(path), 0700);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  chmod(path.c_str(), mode);
}

json servers(const std::string& tool) {
  json s = json::object();
  for (int i = 0; i < 10; ++i) {
    s[tool + "-" + std::to_string(i)] = {{"command", "npx"}, {"args", {"-y", "pkg-" + std::to_string(i)}}};
  }
  return s;
}

class Home {
 public:
  Home() {
    char tmpl[] = "/tmp/mcppass_bench_XXXXXX";
    dir_ = mkdtemp(tmpl);
    home_ = dir_ + "/home";
    setenv("HOME", home_.c_str(), 1);
    setenv("PATH", (dir_ + "/bin").c_str(), 1);
    for (const char* v : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "OPENCODE_CONFIG"}) unsetenv(v);
    put(dir_ + "/bin/codex", "#!/bin/sh\ncase \"$*\" in\n  'mcp list --json') echo '[]';;\n  *) echo 'apps beta true';;\nesac\n",
        0755);
    for (const char* app : {"Claude", "Cursor"}) (void)osfs::MkdirAll(home_ + "/Applications/" + std::string(app) + ".app", 0700);
    for (const char* d : {".claude", ".codex", ".config/opencode", ".cursor", ".codeium/windsurf", ".gemini",
                          "Library/Application Support/Code/User", "Library/Application Support/Code - Insiders/User"}) {
      (void)osfs::MkdirAll(home_ + "/" + d, 0700);
    }
    for (const auto& t : clients::mcpTools()) {
      const auto* row = dynamic_cast<const clients::jsonMCP*>(t.get());
      if (!row) continue;
      json doc = {{row->row.key, servers(row->row.name)}};
      if (row->row.name == "claude_code") {
        // About 1 MiB of the history Claude Code keeps.
        doc["projects"] = json::object();
        for (int p = 0; p < 100; ++p) {
          doc["projects"]["/src/p" + std::to_string(p)] = {{"history", {{{"display", std::string(10400, 'x')}}}}};
        }
      }
      put(row->row.path(home_), doc.dump(2) + "\n");
    }
    std::string toml = "model = \"o4-mini\"\n\n";
    for (int i = 0; i < 10; ++i) {
      toml += "[mcp_servers.codex-" + std::to_string(i) + "]\ncommand = \"npx\"\nargs = [\"-y\", \"pkg\"]\n\n";
    }
    put(home_ + "/.codex/config.toml", toml);
    clients::codexRequirementTexts = [] { return std::vector<std::string>{}; };
  }
  ~Home() { (void)osfs::RemoveAll(dir_); }
  clients::MCPSetup setup(bool lockdown) const {
    return {.URL = kURL, .Lockdown = lockdown, .StateFile = dir_ + "/state/mcp-state.json",
            .HeadersHelper = "/usr/local/bin/tolvane-quorlin mcp-headers", .Mode = lockdown ? "enforce" : "allow",
            .Bridge = "/usr/local/bin/tolvane-quorlin"};
  }
  const std::string& home() const { return home_; }

 private:
  std::string dir_, home_;
};

Home& home() {
  static Home h;
  return h;
}

void check(benchmark::State& state, const clients::MCPRun& run) {
  for (const auto& r : run.Results) {
    if (r.Status == "failed") state.SkipWithError((r.Client + ": " + r.Message).c_str());
  }
}

// One pass under mcp.lock; adds the time the lock was held to `held`.
clients::MCPRun lockedPass(benchmark::State& state, bool lockdown, double& held) {
  auto [lock, err] = store::LockMCP(ctx::Context::Background(), std::chrono::seconds(30));
  if (err) state.SkipWithError(err.Text().c_str());
  const auto start = std::chrono::steady_clock::now();
  clients::MCPRun run = clients::ApplyMCP(home().home(), home().setup(lockdown));
  lock.Release();
  held += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return run;
}

void heldCounter(benchmark::State& state, double held) {
  state.counters["held_ms"] = benchmark::Counter(held, benchmark::Counter::kAvgIterations);
}

void BM_PassNoChange(benchmark::State& state) {
  (void)clients::ApplyMCP(home().home(), home().setup(false));
  double held = 0;
  for (auto _ : state) {
    clients::MCPRun run = lockedPass(state, false, held);
    check(state, run);
    benchmark::DoNotOptimize(run);
  }
  heldCounter(state, held);
}
BENCHMARK(BM_PassNoChange)->Unit(benchmark::kMillisecond);

// Each iteration turns lockdown on and off again; only `on` is timed.
void BM_PassLockdown(benchmark::State& state) {
  const bool on = state.range(0) != 0;
  (void)clients::ApplyMCP(home().home(), home().setup(false));
  double held = 0;
  for (auto _ : state) {
    if (!on) {
      state.PauseTiming();
      (void)clients::ApplyMCP(home().home(), home().setup(true));
      state.ResumeTiming();
    }
    clients::MCPRun run = lockedPass(state, on, held);
    check(state, run);
    if (on) {
      state.PauseTiming();
      (void)clients::ApplyMCP(home().home(), home().setup(false));
      state.ResumeTiming();
    }
  }
  heldCounter(state, held);
}
BENCHMARK(BM_PassLockdown)->ArgName("on")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
