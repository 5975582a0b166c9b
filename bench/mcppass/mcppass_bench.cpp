// One whole MCP pass on a typical home: nine tools with files, ten servers
// of the person's in each, a 1 MiB .claude.json and an instant `codex`
// stand-in. Three cases: nothing to change, lockdown turned on, lockdown
// turned off; each timed pass runs under mcp.lock as the program's does,
// and "held_ms" is how long the lock was held. Each case runs again with
// the real Codex CLI the interop tests install (`codex=1` its npm launcher,
// `codex=2` the native program it starts), offline; "codex_ms" is the time
// during which at least one of the pass's runs of `codex` was under way
// (they overlap), "codex_runs" how many it started, "codex_share" that
// time's part of the pass, and "of_aim" the pass against its budget (100 ms
// with nothing to change, 300 ms with lockdown).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/clients/codextoml.h"
#include "internal/mcp/inventory.h"
#include "internal/mcp/mcp.h"
#include "internal/mcp/mcppass.h"
#include "bench/support/measure.h"
#include "bench/support/realcodex.h"
#include "internal/osfs/osfs.h"
#include "internal/store/store.h"

namespace {

using nlohmann::json;

constexpr const char* kURL = "https://mcp.example.com/mcp";


json servers(const std::string& tool) {
  json s = json::object();
  for (int i = 0; i < 10; ++i) {
    s[tool + "-" + std::to_string(i)] = {{"command", "npx"}, {"args", {"-y", "pkg-" + std::to_string(i)}}};
  }
  return s;
}

using benchsupport::RealCodex;

// Read before the benchmark's HOME replaces the person's.
const RealCodex kRealCodex = benchsupport::FindRealCodex();
const std::string kPATH = getenv("PATH") ? getenv("PATH") : "";

// The pass's runs of `codex`, timed around the program's own runner; a
// run that failed would time nothing worth reporting. The runs overlap, so
// the time counted is that during which at least one was under way.
std::mutex codexMu;
double codexMs = 0;
int codexRuns = 0, codexActive = 0;
std::chrono::steady_clock::time_point codexBusySince;
std::string codexFailed;

errs::Result<std::string> timedRun(const std::string& name, const std::vector<std::string>& args) {
  if (name != "codex") return mcp::defaultRunTool(name, args);
  {
    std::lock_guard<std::mutex> l(codexMu);
    if (codexActive++ == 0) codexBusySince = std::chrono::steady_clock::now();
  }
  auto out = mcp::defaultRunTool(name, args);
  std::lock_guard<std::mutex> l(codexMu);
  if (--codexActive == 0) {
    codexMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - codexBusySince).count();
  }
  ++codexRuns;
  if (out.err) codexFailed = out.err.Text();
  return out;
}

class Home {
 public:
  Home() {
    char tmpl[] = "/tmp/mcppass_bench_XXXXXX";
    dir_ = mkdtemp(tmpl);
    home_ = dir_ + "/home";
    mcp::runTool = timedRun;
    setenv("HOME", home_.c_str(), 1);
    setenv("PATH", (dir_ + "/bin").c_str(), 1);
    for (const char* v : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "OPENCODE_CONFIG"}) unsetenv(v);
    benchsupport::Put(dir_ + "/bin/codex", "#!/bin/sh\ncase \"$*\" in\n  'mcp list --json') echo '[]';;\n  *) echo 'apps beta true';;\nesac\n",
        0755);
    for (const char* app : {"Claude", "Cursor"}) (void)osfs::MkdirAll(home_ + "/Applications/" + std::string(app) + ".app", 0700);
    for (const char* d : {".claude", ".codex", ".config/opencode", ".cursor", ".codeium/windsurf", ".gemini",
                          "Library/Application Support/Code/User", "Library/Application Support/Code - Insiders/User"}) {
      (void)osfs::MkdirAll(home_ + "/" + d, 0700);
    }
    for (const auto& t : mcp::mcpTools()) {
      const auto* row = dynamic_cast<const mcp::jsonMCP*>(t.get());
      if (!row) continue;
      json doc = {{row->row.key, servers(row->row.name)}};
      if (row->row.name == "claude_code") {
        // About 1 MiB of the history Claude Code keeps.
        doc["projects"] = json::object();
        for (int p = 0; p < 100; ++p) {
          doc["projects"]["/src/p" + std::to_string(p)] = {{"history", {{{"display", std::string(10400, 'x')}}}}};
        }
      }
      benchsupport::Put(row->row.path(home_), doc.dump(2) + "\n");
    }
    std::string toml = "model = \"o4-mini\"\n\n";
    for (int i = 0; i < 10; ++i) {
      toml += "[mcp_servers.codex-" + std::to_string(i) + "]\ncommand = \"npx\"\nargs = [\"-y\", \"pkg\"]\n\n";
    }
    benchsupport::Put(home_ + "/.codex/config.toml", toml);
    clients::codexRequirementTexts = [] { return std::vector<std::string>{}; };
    for (const auto& [sub, target] : {std::pair{"/npm", kRealCodex.launcher}, std::pair{"/native", kRealCodex.native}}) {
      if (target.empty()) continue;
      (void)osfs::MkdirAll(dir_ + sub, 0700);
      (void)symlink(target.c_str(), (dir_ + sub + "/codex").c_str());
    }
  }
  ~Home() { (void)osfs::RemoveAll(dir_); }
  // Puts the chosen `codex` first on PATH (0: the stand-in alone; 1 and 2:
  // the real one, with the person's PATH after it for node) and leads the
  // network nowhere; false when that one is not installed.
  bool useCodex(int which) const {
    for (const char* v : {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy", "ALL_PROXY"}) {
      if (which == 0) {
        unsetenv(v);
      } else {
        setenv(v, "http://127.0.0.1:9", 1);
      }
    }
    if (which == 0) return setenv("PATH", (dir_ + "/bin").c_str(), 1) == 0;
    if ((which == 1 ? kRealCodex.launcher : kRealCodex.native).empty()) return false;
    setenv("PATH", (dir_ + (which == 1 ? "/npm:" : "/native:") + kPATH).c_str(), 1);
    return true;
  }
  mcp::MCPSetup setup(bool lockdown) const {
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

void check(benchmark::State& state, const mcp::MCPRun& run) {
  if (!codexFailed.empty()) state.SkipWithError(("codex: " + codexFailed).c_str());
  for (const auto& r : run.Results) {
    if (r.Status == "failed") state.SkipWithError((r.Client + ": " + r.Message).c_str());
  }
}

// One pass under mcp.lock; adds the time the lock was held to `held`.
mcp::MCPRun lockedPass(benchmark::State& state, bool lockdown, double& held) {
  auto [lock, err] = store::LockMCP(ctx::Context::Background(), std::chrono::seconds(30));
  if (err) state.SkipWithError(err.Text().c_str());
  const auto start = std::chrono::steady_clock::now();
  mcp::MCPRun run = mcp::ApplyMCP(home().home(), home().setup(lockdown));
  lock.Release();
  held += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return run;
}

void heldCounter(benchmark::State& state, double held, double aimMs) {
  state.counters["held_ms"] = benchmark::Counter(held, benchmark::Counter::kAvgIterations);
  state.counters["codex_ms"] = benchmark::Counter(codexMs, benchmark::Counter::kAvgIterations);
  state.counters["codex_runs"] = benchmark::Counter(codexRuns, benchmark::Counter::kAvgIterations);
  if (held > 0) state.counters["codex_share"] = codexMs / held;
  if (state.iterations() > 0) state.counters["of_aim"] = held / static_cast<double>(state.iterations()) / aimMs;
}

// A pass outside the timing, its runs of `codex` not counted.
void untimed(bool lockdown) {
  const double ms = codexMs;
  const int runs = codexRuns;
  (void)mcp::ApplyMCP(home().home(), home().setup(lockdown));
  codexMs = ms;
  codexRuns = runs;
}

// Chooses the case's `codex` and clears the counts; false (the case
// skipped, saying why) when the real one is not installed.
bool chooseCodex(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  if (!home().useCodex(which)) {
    state.SkipWithError(("skipped: no real codex " + std::string(which == 1 ? "launcher" : "program") + " under " +
                         kRealCodex.dir + " (the interop tests install it)")
                            .c_str());
    return false;
  }
  return true;
}

void resetCounts() {
  codexMs = 0;
  codexRuns = 0;
  codexFailed.clear();
}

void BM_PassNoChange(benchmark::State& state) {
  if (!chooseCodex(state)) return;
  (void)mcp::ApplyMCP(home().home(), home().setup(false));
  double held = 0;
  resetCounts();
  for (auto _ : state) {
    mcp::MCPRun run = lockedPass(state, false, held);
    check(state, run);
    benchmark::DoNotOptimize(run);
  }
  heldCounter(state, held, 100);
}
BENCHMARK(BM_PassNoChange)->ArgName("codex")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// Each iteration turns lockdown on and off again; only `on` is timed, and
// only the timed pass's runs of `codex` are counted.
void BM_PassLockdown(benchmark::State& state) {
  if (!chooseCodex(state)) return;
  const bool on = state.range(1) != 0;
  (void)mcp::ApplyMCP(home().home(), home().setup(false));
  double held = 0;
  resetCounts();
  for (auto _ : state) {
    if (!on) {
      state.PauseTiming();
      untimed(true);
      state.ResumeTiming();
    }
    mcp::MCPRun run = lockedPass(state, on, held);
    check(state, run);
    if (state.error_occurred()) break;
    if (on) {
      state.PauseTiming();
      untimed(false);
      state.ResumeTiming();
    }
  }
  heldCounter(state, held, 300);
}
BENCHMARK(BM_PassLockdown)
    ->ArgNames({"codex", "on"})
    ->ArgsProduct({{0, 1, 2}, {1, 0}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
