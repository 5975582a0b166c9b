// The MCP pass's heaviest reads: Claude Code's plan over a 12 MiB
// .claude.json with 2,000 projects (nothing to change, and lockdown, which
// sets every project's servers aside), the Codex plan over a 300-line
// config.toml, and the inventory over 200 projects with a `codex` stand-in.
// `run` compares the first with node's JSON.parse + JSON.stringify of the
// same file.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/clients/codextoml.h"
#include "internal/mcp/inventory.h"
#include "internal/mcp/mcp.h"
#include "bench/support/measure.h"
#include "internal/osfs/osfs.h"

namespace {

using nlohmann::json;

// The server URL written into both generated configs and recorded as already written in each
// plan's state, so a plan finds its own entry present.
constexpr const char* kURL = "https://mcp.example.com/mcp";


// Builds a throwaway home under /tmp and points HOME and PATH at it; the destructor deletes the
// whole tree. Each constructor resets HOME and PATH, so the environment follows the most recently
// built Home, while callers pass the home path explicitly.
class Home {
 public:
  // `projects` projects, each with `history` bytes of history.
  Home(int projects, size_t history) : projects_(projects), history_(history) {
    char tmpl[] = "/tmp/mcp_bench_XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl in place; dir_ keeps a copy of the result.
    dir_ = mkdtemp(tmpl);
    home_ = dir_ + "/home";
    setenv("HOME", home_.c_str(), 1);
    setenv("PATH", (dir_ + "/bin").c_str(), 1);
    // Clears both variables so the run does not inherit whatever the caller had set.
    for (const char* v : {"CLAUDE_CONFIG_DIR", "CODEX_HOME"}) unsetenv(v);
    benchsupport::Put(dir_ + "/bin/codex",
        "#!/bin/sh\ncase \"$*\" in\n  'mcp list --json') echo '[{\"name\":\"docs\",\"transport\":{\"type\":\"stdio\","
        "\"command\":\"docs\"}}]';;\n  *) echo 'apps beta true';;\nesac\n",
        0755);
    ClaudeJSON();
    CodexConfig();
  }
  ~Home() { (void)osfs::RemoveAll(dir_); }
  const std::string& home() const { return home_; }
  std::string claudeJSON() const { return home_ + "/.claude.json"; }

 private:
  // With 2,000 projects of 5,600 bytes of history, about 12 MiB.
  void ClaudeJSON() {
    json doc = {{"numStartups", 412}, {"mcpServers", {{"ruvo", mcp::claudeCodeEntry(kURL, "")}}}};
    json& projects = doc["projects"];
    // Four history entries of history_/4 characters each give about history_ bytes per project,
    // e.g. 5600/4 = 1400, times 4 = 5600.
    const std::string filler(history_ / 4, 'x');
    for (int i = 0; i < projects_; ++i) {
      char name[32];
      // %04d yields project-0000 through project-1999, which fits the 32-byte buffer.
      std::snprintf(name, sizeof name, "/src/project-%04d", i);
      const std::string p = home_ + name;
      json history = json::array();
      for (int h = 0; h < 4; ++h) history.push_back({{"display", filler}, {"pastedContents", json::object()}});
      projects[p] = {{"allowedTools", json::array()},
                     {"history", history},
                     {"lastCost", 0.4821},
                     {"mcpServers",
                      {{"db-" + std::to_string(i), {{"command", "npx"}, {"args", {"-y", "pg-mcp", "postgres://localhost/db"}}}},
                       {"web", {{"type", "http"}, {"url", "https://tools.example.com/mcp"}}}}}};
      // Only the first 200 projects get a .mcp.json, so with smallHome's 200 projects every
      // project has one.
      if (i < 200) benchsupport::Put(p + "/.mcp.json", json{{"mcpServers", {{"local", {{"command", "./server"}}}}}}.dump());
    }
    benchsupport::Put(claudeJSON(), doc.dump(2) + "\n");
  }
  // 300 lines: model settings, profiles and twenty servers.
  void CodexConfig() {
    std::string t = "model = \"o4-mini\"\napproval_policy = \"on-request\"\n\n";
    for (int i = 0; i < 20; ++i) {
      t += "[mcp_servers.s" + std::to_string(i) + "]\ncommand = \"npx\"\nargs = [\"-y\", \"pkg-" + std::to_string(i) +
           "\"]\n# note\nstartup_timeout_sec = 20.0\n\n";
    }
    t += "[mcp_servers.ruvo]\nurl = \"" + std::string(kURL) + "\"\n\n";
    while (std::count(t.begin(), t.end(), '\n') < 296) t += "[profiles.p" + std::to_string(t.size()) + "]\nmodel = \"o3\"\n\n";
    benchsupport::Put(home_ + "/.codex/config.toml", t);
  }

  int projects_;
  size_t history_;
  std::string dir_, home_;
};

// Function-local static: it is built on the first call and removes its folder at exit.
Home& home() {
  static Home h(2000, 5600);
  return h;
}

// The inventory's own case: 200 projects with a .mcp.json each.
Home& smallHome() {
  static Home h(200, 400);
  return h;
}

// Finds a tool by name in a list built once. A name not found aborts the process.
const mcp::mcpTool& row(std::string_view name) {
  static auto tools = mcp::mcpTools();
  for (const auto& t : tools) {
    if (t->Name() == name) return *t;
  }
  abort();
}

void BM_ClaudeCodePlan(benchmark::State& state) {
  const bool lockdown = state.range(0) != 0;
  const mcp::MCPSetup s{.URL = kURL, .Lockdown = lockdown};
  mcp::mcpState base;
  // The state says claude_code already holds kURL. It is copied on each iteration so one plan's
  // changes never carry into the next.
  base.written["claude_code"] = kURL;
  for (auto _ : state) {
    mcp::mcpState st = base;
    mcp::mcpPlan p = row("claude_code").plan(home().home(), s, st);
    // Without lockdown the plan must report "unchanged", and with it "configured". Any other
    // status ends the benchmark with the plan's message.
    if (p.result.Status != (lockdown ? "configured" : "unchanged")) state.SkipWithError(p.result.Message.c_str());
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_ClaudeCodePlan)->ArgName("lockdown")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_CodexPlan(benchmark::State& state) {
  const mcp::MCPSetup s{.URL = kURL};
  // Swaps in a function returning no requirement texts.
  clients::codexRequirementTexts = [] { return std::vector<std::string>{}; };
  for (auto _ : state) {
    mcp::mcpState st;
    st.written["codex"] = kURL;
    mcp::mcpPlan p = row("codex").plan(home().home(), s, st);
    if (p.result.Status != "unchanged") state.SkipWithError(p.result.Message.c_str());
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_CodexPlan)->Unit(benchmark::kMicrosecond);

void BM_SourcesOf(benchmark::State& state) {
  mcp::MCPRun run;
  run.Clients = {{.Client = "claude_code", .Mode = "allow"}, {.Client = "codex", .Mode = "allow"}};
  for (auto _ : state) {
    auto rows = mcp::sourcesOf(smallHome().home(), {.URL = kURL}, run);
    // Fewer than 200 rows ends the run.
    if (rows.size() < 200) state.SkipWithError("too few rows");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_SourcesOf)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // `--copy-claude-json DEST` builds the large home and copies its .claude.json to DEST, returning
  // 1 when the read failed. The copy outlives the temporary folder.
  if (argc == 3 && std::string(argv[1]) == "--copy-claude-json") {  // run's node yardstick reads the copy
    auto [data, err] = osfs::ReadFile(home().claudeJSON());
    benchsupport::Put(argv[2], data);
    return err ? 1 : 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
