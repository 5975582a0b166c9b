// `sync` with nothing to change, as a person runs it, against the local test
// gateway over a HOME with every AI tool installed: the real program, a
// process per run, each case in turns with its yardstick so a changing
// load falls on both. Cases:
// - Codex: the npm-installed Codex CLI (the interop tests' copy) on PATH,
//   beside no `codex` on PATH;
// - .claude.json: 12 MiB (2,000 projects with their history, as a
//   long-used Claude Code keeps it) beside a small one;
// - both together.
// Wall time is the median of the runs, peak the most resident of any run.
// OTHER_BIN=PATH (a release build with the test hooks, such as one from
// before a change) runs in the same turns and is shown beside this build.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/support/child.h"
#include "bench/support/gatewayhome.h"
#include "bench/support/measure.h"
#include "bench/support/realcodex.h"
#include "internal/testsupport/testsupport.h"

namespace {

using nlohmann::json;

const benchsupport::RealCodex kCodex = benchsupport::FindRealCodex();

// About 12 MiB: 2,000 projects of about 6 KiB each.
std::string bigClaudeJSON(const std::string& home) {
  json doc = {{"numStartups", 412}, {"mcpServers", {{"mine", {{"command", "npx"}, {"args", {"-y", "my-mcp"}}}}}}};
  json& projects = doc["projects"];
  const std::string filler(1400, 'x');
  for (int i = 0; i < 2000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/src/project-%04d", i);
    json history = json::array();
    for (int h = 0; h < 4; ++h) history.push_back({{"display", filler}, {"pastedContents", json::object()}});
    projects[home + name] = {{"allowedTools", json::array()},
                             {"history", history},
                             {"lastCost", 0.4821},
                             {"mcpServers", {{"db-" + std::to_string(i), {{"command", "npx"}, {"args", {"-y", "pg"}}}}}}};
  }
  return doc.dump(2) + "\n";
}

struct Sample {
  std::vector<double> wall;
  double peak = 0;
};

}  // namespace

int main() {
  const std::string self = std::getenv("QUORLIN_BIN") ? std::getenv("QUORLIN_BIN") : TOLVANE_QUORLIN_BIN;
  const char* other = std::getenv("OTHER_BIN");
  const int runs = std::getenv("RUNS") ? std::atoi(std::getenv("RUNS")) : 15;
  if (kCodex.launcher.empty()) {
    std::printf("skipped: no npm Codex under %s (the interop tests install it)\n", kCodex.dir.c_str());
    return 0;
  }
  benchsupport::GatewayHome sandbox(
      "/usr/bin:/bin", {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "OPENCODE_CONFIG", "TOLVANE_QUORLIN_SERVER_URL"});
  testgateway::Gateway& gw = sandbox.gw;
  testsupport::InstallDefaults(sandbox.root.path());
  std::string record = benchsupport::InstallRecord(gw);
  record.insert(record.size() - 1, R"(,"mcp_gateway_url":"https://mcp.example.com/mcp")");
  gw.SetRoutes({
      {.host = "app.test", .path = "/chat-backend/desktop/client-config", .json = record},
      {.host = "gateway.test", .path = "/.well-known/jwks.json", .handler = "jwks"},
      {.host = "gateway.test", .path = "/quorlin/policy", .handler = "policy",
       .params = benchsupport::EveryToolPolicy(86400)},
  });
  // Two homes, one per .claude.json, each signed in and brought to the
  // state a sync leaves by a first sync.
  const std::string npm = sandbox.root.Join("npm-bin");
  testsupport::MakeDirs(npm);
  if (::symlink(kCodex.launcher.c_str(), (npm + "/codex").c_str()) != 0) return 1;
  const std::string plain = sandbox.root.Join("bin") + ":/usr/bin:/bin";
  std::map<std::string, std::string> homes;
  for (const char* which : {"small", "12 MiB"}) {
    const std::string home = sandbox.root.Join(std::string("home-") + (which[0] == 's' ? "small" : "big"));
    testsupport::MakeDirs(home);
    for (const char* d : {".claude", ".codex", ".config/opencode", ".gemini", ".codeium/windsurf", ".cursor",
                          "Library/Application Support/Code/User",
                          "Library/Application Support/Code - Insiders/User"}) {
      testsupport::MakeDirs(home + "/" + d);
    }
    benchsupport::Put(home + "/.claude.json",
                      which[0] == 's' ? R"({"numStartups":3,"mcpServers":{"mine":{"command":"npx"}}})" "\n"
                                      : bigClaudeJSON(home));
    benchsupport::Put(home + "/.codex/config.toml", "model = \"o4-mini\"\n\n[mcp_servers.mine]\ncommand = \"npx\"\n");
    setenv("HOME", home.c_str(), 1);
    if (!benchsupport::SignIn(gw)) return 1;
    homes[which] = home;
  }
  // Offline, as the interop tests run Codex.
  for (const char* v : {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy", "ALL_PROXY"}) {
    setenv(v, "http://127.0.0.1:9", 1);
  }
  for (const char* v : {"NO_PROXY", "no_proxy"}) setenv(v, "app.test,gateway.test,127.0.0.1,localhost", 1);

  struct Case {
    std::string name, home, path;
  };
  const std::vector<Case> cases = {
      {"no codex, small .claude.json (yardstick)", homes["small"], plain},
      {"npm Codex on PATH", homes["small"], npm + ":" + plain},
      {"12 MiB .claude.json", homes["12 MiB"], plain},
      {"npm Codex and 12 MiB .claude.json", homes["12 MiB"], npm + ":" + plain},
  };
  std::vector<std::string> bins{self};
  if (other != nullptr && *other != 0) bins.push_back(other);
  auto run = [&](const std::string& bin, const Case& c) {
    setenv("HOME", c.home.c_str(), 1);
    setenv("PATH", c.path.c_str(), 1);
    return benchsupport::measured({bin, "sync"}, true);
  };
  for (const auto& bin : bins) {
    for (const auto& c : cases) run(bin, c);  // each home as a sync leaves it; answers kept where a build keeps them
  }
  std::vector<std::vector<Sample>> got(bins.size(), std::vector<Sample>(cases.size()));
  for (int r = 0; r < runs; ++r) {
    for (size_t b = 0; b < bins.size(); ++b) {
      for (size_t i = 0; i < cases.size(); ++i) {
        benchsupport::Usage u = run(bins[b], cases[i]);
        got[b][i].wall.push_back(u.wall_ms);
        got[b][i].peak = std::max(got[b][i].peak, u.rss_mb);
      }
    }
  }
  std::printf("sync with nothing to change (all 11 AI tools installed; policy over loopback TLS), %d runs\n", runs);
  std::printf("%-42s %-6s %10s %10s %11s\n", "case", "build", "median ms", "x yard", "peak MiB");
  for (size_t i = 0; i < cases.size(); ++i) {
    for (size_t b = 0; b < bins.size(); ++b) {
      const double med = benchsupport::Median(got[b][i].wall), yard = benchsupport::Median(got[b][0].wall);
      std::printf("%-42s %-6s %10.1f %10.2f %11.1f\n", cases[i].name.c_str(), b == 0 ? "this" : "other", med,
                  med / yard, got[b][i].peak);
    }
  }
  return 0;
}
