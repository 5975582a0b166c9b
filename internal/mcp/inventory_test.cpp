#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "internal/clients/codextoml.h"
#include "internal/mcp/inventory.h"
#include "internal/mcp/mcp.h"
#include "internal/format/format.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/testsupport/override.h"
#include "internal/testsupport/testsupport.h"

namespace mcp {
namespace {

using nlohmann::json;

// The gateway address used as MCPSetup's URL. The fixture's "own" server has exactly this address
// and is never in the rows while it is the URL, but it appears once the URL is empty.
constexpr const char* kU = "https://gw.example/mcp";

// "source:client/name=transport:target" of each row, "!" after removed
// ones, sorted.
std::string Rows(const std::vector<MCPServer>& rows) {
  std::vector<std::string> out;
  for (const MCPServer& s : rows) {
    // A trailing "!" marks rows whose Removed flag is set, so one string shows both what is
    // reported and what the switches took away.
    out.push_back(s.Source + ":" + s.Client + "/" + s.Name + "=" + s.Transport + ":" + s.Target + (s.Removed ? "!" : ""));
  }
  // Sorting makes each expected string independent of the order in which sourcesOf returns rows.
  std::sort(out.begin(), out.end());
  return format::JoinWords(out, " ");
}

class InventoryTest : public ::testing::Test {
 protected:
  InventoryTest() {
    env_.Set("PATH", bin_.path());
    for (const char* v : {"CLAUDE_CONFIG_DIR", "CODEX_HOME"}) env_.Unset(v);
  }
  void Write(const std::string& path, const json& v) { testsupport::WriteFile(path, v.dump()); }
  std::string P(const std::string& rel) { return work_.Join(rel); }
  // A `codex` stand-in running `script` (POSIX sh, "$*" the arguments).
  void Codex(const std::string& script) { testsupport::WriteFile(bin_.Join("codex"), "#!/bin/sh\n" + script, 0755); }

  // Projects, plugins and a managed file of another party's.
  void ClaudeFixture() {
    const std::string u = kU;
    // The expected rows show only "Gmail", trimmed: the blank entry and the number add no
    // connector row. The p1 project disables "skipme", which never appears, even though its
    // .mcp.json lists it.
    Write(home_.Join(".claude.json"),
          {{"claudeAiMcpEverConnected", {" Gmail ", " ", 5}},
           {"projects", {{P("p1"), {{"disabledMcpjsonServers", {"skipme"}}}}, {P("p2"), json::object()}}}});
    // Covers one server per case: "own" at the gateway address, "sub" on the gateway host under a
    // longer path, "far" on another host, the disabled "skipme", and a stdio "cmd".
    Write(P("p1/.mcp.json"), {{"mcpServers",
                               {{"own", {{"url", u}}},
                                {"sub", {{"url", u + "/tools"}}},
                                {"far", {{"url", "https://far.example/x"}}},
                                {"skipme", {{"command", "x"}}},
                                {"cmd", {{"command", "npx"}}}}}});
    // Because "b" is not a server, the whole file adds nothing for p2.
    Write(P("p2/.mcp.json"), {{"a", {{"command", "x"}}}, {"b", 5}});  // not a server map
    Write(home_.Join(".claude/plugins/installed_plugins.json"),
          {{"plugins",
            {{"alpha@mk", {{{"installPath", P("d1")}}}},
             {"beta@mk", {{"installPath", P("d2")}}},
             {"gamma@mk", {{{"installPath", P("d3")}}}},
             {"@odd", {{"installPath", P("d4")}}}}}});
    // beta is switched off here, so "never" in d2 is not reported. @odd is switched on, which
    // overrides its plugin.json "defaultEnabled": false. gamma is not listed, so its
    // defaultEnabled false leaves it out.
    Write(home_.Join(".claude/settings.json"), {{"enabledPlugins", {{"beta@mk", false}, {"@odd", true}}}});
    // Reported as target "p1": only the program's base name is kept, and its arguments are
    // dropped.
    Write(P("d1/.mcp.json"), {{"p1", {{"command", "/bin/p1 --x"}}}});
    Write(P("d1/.claude-plugin/plugin.json"),
          {{"mcpServers", {"extra.json", "../out.json", {{"p3", {{"url", "https://p3.example"}}}}}}});
    Write(P("d1/extra.json"), {{"mcpServers", {{"p2", {{"url", u + "/x"}}}}}});
    Write(P("out.json"), {{"mcpServers", {{"outside", {{"command", "x"}}}}}});
    Write(P("d2/.mcp.json"), {{"never", {{"command", "x"}}}});
    Write(P("d3/.mcp.json"), {{"never", {{"command", "x"}}}});
    Write(P("d3/.claude-plugin/plugin.json"), {{"defaultEnabled", false}});
    Write(P("d4/.mcp.json"), {{"odd", {{"command", "x"}}}});
    Write(P("d4/.claude-plugin/plugin.json"), {{"defaultEnabled", false}});  // enabledPlugins says true
    // A managed file written by another party. Its row "m" stays unmarked even when the switches
    // are on.
    Write(system_.Join("managed-mcp.json"), {{"mcpServers", {{"m", {{"url", "https://m.example"}}}}}});
  }
  // `off` lists the tools whose lockdown switches this pass applied. Every client row gets mode
  // "allow".
  MCPRun Run(std::vector<std::string> tools, std::set<std::string> off = {}) {
    MCPRun run;
    for (const std::string& t : tools) run.Clients.push_back({.Client = t, .Mode = "allow"});
    run.off = std::move(off);
    return run;
  }

  testsupport::TempHome home_;
  testsupport::TempDir work_;
  testsupport::TempDir system_;
  testsupport::TempDir bin_;
  testsupport::TempDir root_;
  testsupport::EnvGuard env_;
  // Machine-wide paths resolve under root_: FindTool places opt/homebrew there.
  platform::ScopedOverrides over_{{.root = root_.path(), .user = "ada"}};
  testsupport::Override<decltype(claudeCodeSystemDir)> systemDir_{claudeCodeSystemDir,
                                                                  [this] { return system_.path(); }};
  testsupport::Override<std::chrono::milliseconds> deadline_{toolDeadline, std::chrono::milliseconds(300)};
};

TEST_F(InventoryTest, ClaudeCodeSources) {
  ClaudeFixture();
  const std::string all =
      "claudeai:claude_code/Gmail=http:claude.ai managed:claude_code/m=http:m.example "
      "plugin:claude_code/@odd:odd=stdio:x plugin:claude_code/alpha:p1=stdio:p1 plugin:claude_code/alpha:p2=http:gw.example "
      "plugin:claude_code/alpha:p3=http:p3.example project:claude_code/cmd=stdio:npx "
      "project:claude_code/far=http:far.example project:claude_code/sub=http:gw.example";
  const struct {
    std::string name;
    std::string url;
    std::set<std::string> off;
    bool allowList;
    std::string rows;
  } cases[] = {
      {"no switches", kU, {}, false, all},
      {"switches: only the gateway's addresses stay",
       kU,
       {"claude_code"},
       false,
       "claudeai:claude_code/Gmail=http:claude.ai! managed:claude_code/m=http:m.example "
       "plugin:claude_code/@odd:odd=stdio:x! plugin:claude_code/alpha:p1=stdio:p1! "
       "plugin:claude_code/alpha:p2=http:gw.example plugin:claude_code/alpha:p3=http:p3.example! "
       "project:claude_code/cmd=stdio:npx! project:claude_code/far=http:far.example! "
       "project:claude_code/sub=http:gw.example"},
      {"switches without a gateway", "", {"claude_code"}, false,
       "claudeai:claude_code/Gmail=http:claude.ai! managed:claude_code/m=http:m.example "
       "plugin:claude_code/@odd:odd=stdio:x! plugin:claude_code/alpha:p1=stdio:p1! "
       "plugin:claude_code/alpha:p2=http:gw.example! plugin:claude_code/alpha:p3=http:p3.example! "
       "project:claude_code/cmd=stdio:npx! project:claude_code/far=http:far.example! "
       "project:claude_code/own=http:gw.example! project:claude_code/sub=http:gw.example!"},
      {"a project's allow-list keeps its servers and every plugin's", kU, {"claude_code"}, true,
       "claudeai:claude_code/Gmail=http:claude.ai! managed:claude_code/m=http:m.example "
       "plugin:claude_code/@odd:odd=stdio:x plugin:claude_code/alpha:p1=stdio:p1 "
       "plugin:claude_code/alpha:p2=http:gw.example plugin:claude_code/alpha:p3=http:p3.example "
       "project:claude_code/cmd=stdio:npx project:claude_code/far=http:far.example "
       "project:claude_code/sub=http:gw.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)osfs::Remove(P("p1/.claude/settings.local.json"));
    if (c.allowList) Write(P("p1/.claude/settings.local.json"), {{"allowedMcpServers", json::array()}});
    EXPECT_EQ(Rows(sourcesOf(home_.path(), {.URL = c.url}, Run({"claude_code"}, c.off))), c.rows);
  }
  // The fixture's files are all still present, but Claude Code is not a client of this run, so
  // nothing is reported.
  EXPECT_EQ(Rows(sourcesOf(home_.path(), {.URL = kU}, Run({"cursor"}))), "");  // only installed tools
  // The program's own managed file adds nothing.
  testsupport::WriteFile(system_.Join("managed-mcp.json"), ManagedMCP(kU, ""));
  EXPECT_EQ(Rows(sourcesOf(home_.path(), {.URL = kU}, Run({"claude_code"}))).find("managed:"), std::string::npos);
}

TEST_F(InventoryTest, Limits) {
  ClaudeFixture();
  // Only the first 200 projects in byte order are looked at.
  json projects = json::object();
  // Three-digit names make byte order match numeric order, so q200 is the 201st project and falls
  // past kMaxProjects.
  for (int i = 0; i < 201; ++i) projects[P(format::Sprintf("q%03d", i))] = json::object();
  Write(home_.Join(".claude.json"), {{"projects", projects}});
  Write(P("q199/.mcp.json"), {{"seen", {{"command", "x"}}}});
  Write(P("q200/.mcp.json"), {{"unseen", {{"command", "x"}}}});
  std::string rows = Rows(sourcesOf(home_.path(), {.URL = kU}, Run({"claude_code"})));
  EXPECT_NE(rows.find("project:claude_code/seen"), std::string::npos);
  EXPECT_EQ(rows.find("unseen"), std::string::npos);

  // A .claude.json over 64 MiB is not read; plugins still are. A sparse
  // file keeps the test cheap.
  ASSERT_EQ(truncate(home_.Join(".claude.json").c_str(), kClaudeJSONLimit + 1), 0);
  rows = Rows(sourcesOf(home_.path(), {.URL = kU}, Run({"claude_code"})));
  EXPECT_EQ(rows.find("project:"), std::string::npos);
  EXPECT_NE(rows.find("plugin:claude_code/alpha:p1"), std::string::npos);

  Write(P("lim.json"), {{"a", {{"command", "x"}}}});
  // Zero bytes fill the file up to exactly the limit. It is read but fails to parse, which shows
  // the refusal here comes from the content, not the size.
  ASSERT_EQ(truncate(P("lim.json").c_str(), kJSONFileLimit), 0);  // exactly the limit: read (then not JSON)
  EXPECT_FALSE(readJSONFile(P("lim.json")));
  // "{}" plus limit−2 spaces is exactly kJSONFileLimit bytes and is accepted. The next file is one
  // byte longer and is refused even though it is valid JSON.
  testsupport::WriteFile(P("ok.json"), std::string("{}") + std::string(kJSONFileLimit - 2, ' '));
  EXPECT_TRUE(readJSONFile(P("ok.json")));
  testsupport::WriteFile(P("big.json"), std::string("{}") + std::string(kJSONFileLimit - 1, ' '));
  EXPECT_FALSE(readJSONFile(P("big.json")));
  EXPECT_FALSE(readJSONFile(P("missing.json")));
  // A folder is not a regular file, so it yields nothing.
  EXPECT_FALSE(readJSONFile(work_.path()));

  // A single non-server value disqualifies the whole map, and a null "url" does not make an entry
  // a server.
  EXPECT_EQ(serversIn(json{{"a", {{"command", "x"}}}, {"b", 5}}), json::object());
  EXPECT_EQ(serversIn(json{{"a", {{"url", nullptr}}}}), json::object());
  EXPECT_EQ(serversIn(json{{"a", {{"command", "x"}}}}), (json{{"a", {{"command", "x"}}}}));
}

TEST_F(InventoryTest, CodexListingAndApps) {
  testsupport::WriteFile(home_.Join(".codex/config.toml"), "[features]\napps = false\n");
  // The rows keep only "docs" (by program base name) and "web" (sse). "ruvo" is absent, "known" is
  // already reported by the run, "off" is disabled, and "gw" is the gateway address. The unknown
  // "extra" field does not stop "web" from being read.
  const std::string listing =
      R"([{"name":"docs","enabled":true,"transport":{"type":"stdio","command":"/usr/bin/docs"}},)"
      R"({"name":"ruvo","transport":{"type":"streamable_http","url":"https://x"}},)"
      R"({"name":"known","transport":{"type":"stdio","command":"k"}},)"
      R"({"name":"off","enabled":false,"transport":{"command":"o"}},)"
      R"({"name":"gw","transport":{"type":"streamable_http","url":"https://gw.example/mcp"}},)"
      R"({"name":"web","extra":1,"transport":{"type":"sse","url":"https://w.example/s"}}])";
  const struct {
    std::string name, script;
    std::optional<bool> apps;
    std::string rows;
  } cases[] = {
      {"lists",
       "case \"$*\" in\n  'mcp list --json') echo '" + listing +
           "';;\n  'features list') printf 'web_search stable false\\napps beta stage\\napps beta true\\n';;\nesac\n",
       true,
       "chatgpt_app:codex/ChatGPT apps=http:chatgpt.com config:codex/docs=stdio:docs config:codex/web=sse:w.example"},
      {"fails: config.toml decides", "exit 3\n", false, ""},
      {"hangs: config.toml decides", "exec /bin/sleep 5\n", false, ""},
      {"prints something else", "echo '{\"name\":\"x\"}'\n", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Codex(c.script);
    MCPClient client = clientOf(home_.path(), "codex", "report");
    EXPECT_EQ(client.Apps, c.apps);
    MCPRun run = Run({}, {});
    run.Clients.push_back(client);
    // A server the run already reports is not repeated from Codex's list.
    run.Servers.push_back({.Client = "codex", .Name = "known", .Transport = "stdio"});
    EXPECT_EQ(Rows(sourcesOf(home_.path(), {.URL = kU}, run)), c.rows);
  }
  // Off is reported only when this pass's switches turned it off.
  MCPRun run = Run({"codex"}, {"codex"});
  run.Clients[0].Apps = false;
  EXPECT_EQ(Rows(sourcesOf(home_.path(), {.URL = kU}, run)), "chatgpt_app:codex/ChatGPT apps=http:chatgpt.com!");
  // No program and nothing in config.toml: not determined.
  (void)osfs::Remove(bin_.Join("codex"));
  (void)osfs::Remove(home_.Join(".codex/config.toml"));
  EXPECT_EQ(clientOf(home_.path(), "codex", "allow").Apps, std::nullopt);
  // Only Codex gets an Apps value; any other tool's row is just its name and mode.
  EXPECT_EQ(clientOf(home_.path(), "cursor", "allow"), (MCPClient{.Client = "cursor", .Mode = "allow"}));
}

TEST_F(InventoryTest, FindTool) {
  // The first check runs with nothing on PATH and nothing in the install folders, so findTool
  // returns an error.
  EXPECT_TRUE(findTool("codex").err);
  const std::string nvm = home_.Join(".nvm/versions/node");
  testsupport::WriteFile(nvm + "/v18.0.0/bin/codex", "", 0644);  // permission bits are not tested
  testsupport::WriteFile(nvm + "/v22.1.0/bin/codex", "", 0644);
  // Of the two node versions, the v22.1.0 install is chosen over v18.0.0.
  EXPECT_EQ(findTool("codex").value, nvm + "/v22.1.0/bin/codex");
  // The folder named codex under .bun is skipped, and the regular file under .volta then beats the
  // nvm installs.
  testsupport::MakeDirs(home_.Join(".bun/bin/codex"));  // a folder does not count
  testsupport::WriteFile(home_.Join(".volta/bin/codex"), "");
  EXPECT_EQ(findTool("codex").value, home_.Join(".volta/bin/codex"));
  // Homebrew's folder under the overridden root beats the per-user installs.
  testsupport::WriteFile(root_.Join("opt/homebrew/bin/codex"), "");
  EXPECT_EQ(findTool("codex").value, root_.Join("opt/homebrew/bin/codex"));
  Codex("echo \"$PATH\"\n");
  EXPECT_EQ(findTool("codex").value, bin_.Join("codex"));  // PATH wins
  EXPECT_EQ(runTool("codex", {}).value, bin_.path() + ":" + bin_.path() + "\n");
}

}  // namespace
}  // namespace mcp
