/*
 * Drives ApplyMCP and PutBackHeld against a temporary home whose .claude.json holds one server,
 * "mine", then checks the rows, the reported servers and each file's contents. The fixture unsets
 * the config-dir variables, points PATH at a temp dir, and replaces the desktopMode and sourcesOf
 * hooks; its destructor restores them and beforeReplace. rows and servers flatten a run into one
 * string, so each expectation is a single comparison. Under TOLVANE_TEST_HOOKS, a subclass makes
 * one chosen save of mcp-state.json fail and checks which servers stay held afterwards.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <optional>

#include "internal/clients/instructions.h"
#include "internal/clients/inventory.h"
#include "internal/clients/mcp.h"
#include "internal/clients/mcppass.h"
#include "internal/clients/offswitch.h"
#include "internal/format/format.h"
#include "internal/jsonx/jsonx.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/testsupport/override.h"
#include "internal/testsupport/testsupport.h"

namespace clients {
namespace {

using nlohmann::json;
using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::WriteFile;

// kU is the gateway URL that the written gateway entry's url must equal; kH is the headers helper
// path.
constexpr const char* kU = "https://gw.example/mcp";
constexpr const char* kH = "/bin/helper";

// One "client status" pair per row, comma-joined, in result order.
std::string rows(const MCPRun& run) {
  std::vector<std::string> out;
  for (const auto& r : run.Results) out.push_back(r.Client + " " + r.Status);
  return format::JoinWords(out, ", ");
}
std::string servers(const MCPRun& run) {
  std::vector<std::string> out;
  // A trailing ! marks a server reported as removed, as lockdown does to "mine".
  for (const auto& s : run.Servers) out.push_back(s.Client + ":" + s.Name + (s.Removed ? "!" : ""));
  return format::JoinWords(out, " ");
}

class MCPPassTest : public ::testing::Test {
 protected:
  MCPPassTest() {
    env_.Set("PATH", bin_.path());
    for (const char* v : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "OPENCODE_CONFIG"}) env_.Unset(v);
    // The desktop mode is fixed, and sourcesOf returns the test's extra list, so a test can inject
    // servers by filling extra.
    desktopMode = [] { return std::string("claude_ai"); };
    sourcesOf = [this](const std::string&, const MCPSetup&, const MCPRun&) { return extra; };
    testsupport::MakeDirs(home_.Join(".claude"));
    testsupport::MakeDirs(home_.Join(".config/tolvane"));
    // numStartups 3 is an unrelated key; its survival shows the tool file is edited, not replaced.
    WriteFile(claudeJSON(home_.path()), R"({"mcpServers":{"mine":{"command":"echo"}},"numStartups":3})");
  }
  // Puts the hooks back so one test's stubs do not carry into the next.
  ~MCPPassTest() override {
    desktopMode = defaultDesktopMode;
    sourcesOf = defaultSourcesOf;
    beforeReplace = [](const std::string&) {};
  }
  // Lockdown gives enforce mode and otherwise allow. Passing an empty url turns the gateway off.
  MCPSetup setup(bool lockdown, const std::string& url = kU) const {
    return MCPSetup{url, lockdown, state(), kH, lockdown ? "enforce" : "allow", ""};
  }
  std::string state() const { return home_.Join(".config/tolvane/mcp-state.json"); }
  json claude() const { return json::parse(ReadFile(claudeJSON(home_.path()))); }

  testsupport::TempHome home_;
  testsupport::TempDir root_;
  testsupport::TempDir bin_;
  testsupport::EnvGuard env_;
  platform::ScopedOverrides over_{{.root = root_.path(), .user = "ada"}};
  std::vector<MCPServer> extra;
};

// claude_code is the one installed tool in these tests; every other tool gives this row, in the
// order mcpTools lists them.
const std::string kNotInstalled =
    "codex not_installed, opencode not_installed, claude_desktop not_installed, cursor not_installed, vscode "
    "not_installed, vscode_insiders not_installed, windsurf not_installed, gemini_cli not_installed, "
    "microsoft_copilot not_installed, chatgpt_desktop not_installed";

// A lockdown pass holds "mine" in the state file, leaves only the gateway entry, and adds settings
// and an instruction block. A second identical pass changes nothing. Lifting lockdown restores the
// server, empties settings, leaves only the person's text in CLAUDE.md and drops held from the
// state.
TEST_F(MCPPassTest, LockdownAndBack) {
  WriteFile(home_.Join(".claude/CLAUDE.md"), "my rules");
  MCPRun run = ApplyMCP(home_.path(), setup(true));
  EXPECT_EQ(rows(run), "claude_code configured, " + kNotInstalled + ", claude_code_instructions configured");
  EXPECT_EQ(servers(run), "claude_code:mine!");
  EXPECT_TRUE(run.off.contains("claude_code"));
  // Only the gateway entry, named ruvo, is left, while numStartups survives.
  EXPECT_EQ(claude()["mcpServers"].size(), 1u);
  EXPECT_EQ(claude()["mcpServers"]["ruvo"]["url"], kU);
  EXPECT_EQ(claude()["numStartups"], 3);
  EXPECT_NE(ReadFile(state()).find("\"mine\""), std::string::npos);
  EXPECT_EQ(json::parse(ReadFile(home_.Join(".claude/settings.json")))["disableClaudeAiConnectors"], true);
  EXPECT_NE(ReadFile(home_.Join(".claude/CLAUDE.md")).find("tolvane:begin"), std::string::npos);

  // Again: nothing to do.
  run = ApplyMCP(home_.path(), setup(true));
  EXPECT_EQ(rows(run), "claude_code unchanged, " + kNotInstalled + ", claude_code_instructions unchanged");

  run = ApplyMCP(home_.path(), setup(false));
  EXPECT_EQ(rows(run), "claude_code configured, " + kNotInstalled + ", claude_code_instructions removed");
  EXPECT_EQ(servers(run), "claude_code:mine");
  EXPECT_EQ(claude()["mcpServers"]["mine"], json::parse(R"({"command":"echo"})"));
  EXPECT_EQ(json::parse(ReadFile(home_.Join(".claude/settings.json"))), json::object());
  EXPECT_EQ(ReadFile(home_.Join(".claude/CLAUDE.md")), "my rules");
  // The absence of any held key means the put-back server was released.
  EXPECT_EQ(ReadFile(state()).find("held"), std::string::npos);
}

// With the gateway off, the first pass takes the entry out (removed) and the next finds nothing to
// do (skipped).
TEST_F(MCPPassTest, GatewayOffRenamesRows) {
  (void)ApplyMCP(home_.path(), setup(false));
  MCPRun run = ApplyMCP(home_.path(), setup(false, ""));
  EXPECT_EQ(rows(run), "claude_code removed, " + kNotInstalled);
  EXPECT_FALSE(claude()["mcpServers"].contains("ruvo"));
  run = ApplyMCP(home_.path(), setup(false, ""));
  EXPECT_EQ(rows(run), "claude_code skipped, " + kNotInstalled);
  // Lockdown with the gateway off still sets the person's servers aside.
  run = ApplyMCP(home_.path(), setup(true, ""));
  EXPECT_EQ(servers(run), "claude_code:mine!");
  EXPECT_FALSE(claude()["mcpServers"].contains("mine"));
  // Under lockdown with nothing allowed, the allowed list is empty.
  EXPECT_EQ(json::parse(ReadFile(home_.Join(".claude/settings.json")))["allowedMcpServers"], json::array());
}

TEST_F(MCPPassTest, FaultsLeaveFilesAndHeldServers) {
  const std::string before = ReadFile(claudeJSON(home_.path()));
  // An unreadable state: one row, nothing touched.
  WriteFile(state(), "[1]");
  MCPRun run = ApplyMCP(home_.path(), setup(true));
  ASSERT_EQ(run.Results.size(), 1u);
  EXPECT_EQ(run.Results[0], (Result{"mcp", "failed", "", "mcp-state.json is unreadable; fix or remove it"}));
  EXPECT_EQ(ReadFile(claudeJSON(home_.path())), before);
  EXPECT_FALSE(Exists(home_.Join(".claude/settings.json")));
  EXPECT_FALSE(Exists(home_.Join(".config/tolvane/mcp-off.json")));
  EXPECT_FALSE(Exists(home_.Join(".claude/CLAUDE.md")));

  ::unlink(state().c_str());

  // Another program rewrites the file between the plan and the write,
  // every time: "skipped", the file keeps its text, nothing is held.
  int edits = 0;
  // Every write is preceded by an edit that bumps numStartups. Attempt one sees 1 and replans;
  // attempt two sees 2 and gives up. The file ends at 2, and the state is restored with nothing
  // held.
  beforeReplace = [&](const std::string& path) {
    WriteFile(path, R"({"mcpServers":{"mine":{"command":"echo"}},"numStartups":)" + std::to_string(++edits) + "}");
  };
  run = ApplyMCP(home_.path(), setup(true));
  EXPECT_EQ(run.Results[0], (Result{"claude_code", "skipped", claudeJSON(home_.path()),
                                    ".claude.json changed while tolvane was updating it; it is tried again in the "
                                    "next pass"}));
  EXPECT_EQ(claude()["mcpServers"].size(), 1u);
  EXPECT_EQ(claude()["numStartups"], 2);
  EXPECT_EQ(ReadFile(state()).find("\"held\""), std::string::npos);
  // Once only: planned again on the new text, which is kept.
  edits = 0;
  beforeReplace = [&](const std::string& path) {
    // Only the first write is disturbed, so the replan keeps numStartups 9 and adds the gateway.
    if (edits++ == 0) WriteFile(path, R"({"mcpServers":{"mine":{"command":"echo"}},"numStartups":9})");
  };
  run = ApplyMCP(home_.path(), setup(true));
  EXPECT_EQ(run.Results[0].Status, "configured");
  EXPECT_EQ(claude()["numStartups"], 9);
  EXPECT_TRUE(claude()["mcpServers"].contains("ruvo"));
  EXPECT_NE(ReadFile(state()).find("\"mine\""), std::string::npos);
}

#ifdef TOLVANE_TEST_HOOKS
// mcp-state.json's save fails once, before one tool's write or after it; a
// second tool (Gemini CLI) is in the pass too.
class MCPStateSaveTest : public MCPPassTest {
 protected:
  MCPStateSaveTest() {
    WriteFile(gemini(), R"({"mcpServers":{"docs":{"command":"true"}}})");
  }
  std::string gemini() const { return home_.Join(".gemini/settings.json"); }
  // The row of one tool.
  static Result row(const MCPRun& run, const std::string& id) {
    for (const auto& r : run.Results) {
      if (r.Client == id) return r;
    }
    return {};
  }
  // Tool id -> held server names, as mcp-state.json has them.
  std::map<std::string, std::vector<std::string>> held() const {
    auto [st, err] = loadMCPState(state());
    EXPECT_FALSE(err) << err.Text();
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [tool, projects] : st.held) {
      for (const auto& [project, servers] : projects) {
        for (const auto& [name, rec] : servers) out[tool].push_back(name);
      }
    }
    return out;
  }
  // saves_ counts every save of mcp-state.json across passes, so failSave(1) fails the very next
  // one.
  void failSave(int fromNow) { failAt_ = saves_ + fromNow; }

  int saves_ = 0, failAt_ = 0;
  // Each save must target the state file; exactly the chosen save returns an error.
  testsupport::Override<decltype(stateSaveFault)> fault_{stateSaveFault, [this](const std::string& path) {
    EXPECT_EQ(path, state());
    return ++saves_ == failAt_ ? errs::Error::New("no space left on device") : errs::Error();
  }};
};

// The first save is Claude Code's union before its write. When it fails, the file is untouched and
// only Gemini's "docs" is held. The next pass, with saves working, holds "mine" too.
TEST_F(MCPStateSaveTest, BeforeTheWriteTheToolFileStaysAsItWas) {
  const std::string before = ReadFile(claudeJSON(home_.path()));
  failSave(1);  // Claude Code's, the first tool's
  MCPRun run = ApplyMCP(home_.path(), setup(true));
  EXPECT_EQ(row(run, "claude_code"), (Result{"claude_code", "failed", claudeJSON(home_.path()),
                                             "could not keep the MCP state: no space left on device"}));
  EXPECT_EQ(ReadFile(claudeJSON(home_.path())), before);
  // The other tools are still planned, their held servers kept.
  EXPECT_EQ(row(run, "gemini_cli").Status, "configured");
  EXPECT_FALSE(json::parse(ReadFile(gemini()))["mcpServers"].contains("docs"));
  EXPECT_EQ(held(), (std::map<std::string, std::vector<std::string>>{{"gemini_cli", {"docs"}}}));

  // The next pass does what this one could not.
  run = ApplyMCP(home_.path(), setup(true));
  EXPECT_EQ(row(run, "claude_code").Status, "configured");
  EXPECT_FALSE(claude()["mcpServers"].contains("mine"));
  EXPECT_EQ(held(), (std::map<std::string, std::vector<std::string>>{{"claude_code", {"mine"}},
                                                                      {"gemini_cli", {"docs"}}}));
}

// Lifting lockdown, Claude Code's union equals what is saved, so its first save is the release
// after the write, and that save fails. st keeps merged, so "mine" stays held though it is back in
// the file, while Gemini's release saves. The next pass finds "mine" in the file, writes nothing
// and releases it.
TEST_F(MCPStateSaveTest, AfterTheWriteTheNextPassReleasesWhatWasPutBack) {
  (void)ApplyMCP(home_.path(), setup(true));
  ASSERT_EQ(held().size(), 2u);

  // Lockdown ends. Claude Code's file gets its server back (nothing was
  // saved before: the union is what the file holds); the save after it fails.
  failSave(1);
  MCPRun run = ApplyMCP(home_.path(), setup(false));
  EXPECT_EQ(row(run, "claude_code").Status, "configured");
  EXPECT_EQ(claude()["mcpServers"]["mine"], json::parse(R"({"command":"echo"})"));
  EXPECT_EQ(json::parse(ReadFile(gemini()))["mcpServers"]["docs"], json::parse(R"({"command":"true"})"));
  // The state keeps what it had saved: "mine" still held, so never lost.
  EXPECT_EQ(held(), (std::map<std::string, std::vector<std::string>>{{"claude_code", {"mine"}}}));

  // The next pass finds it back in the file and releases it, writing
  // nothing else.
  const std::string after = ReadFile(claudeJSON(home_.path()));
  run = ApplyMCP(home_.path(), setup(false));
  EXPECT_EQ(row(run, "claude_code").Status, "unchanged");
  EXPECT_EQ(ReadFile(claudeJSON(home_.path())), after);
  EXPECT_TRUE(held().empty());
  EXPECT_EQ(ReadFile(state()).find("\"held\""), std::string::npos);
}
#endif

TEST_F(MCPPassTest, ServersOnceAndSorted) {
  extra = {MCPServer{"claude_code", "zeta", "http", "z.example", false, "plugin"},
           MCPServer{"claude_code", "mine", "stdio", "echo", false, "config"},
           MCPServer{"claude_code", "alpha", "http", "a.example", false, "plugin"}};
  MCPRun run = ApplyMCP(home_.path(), setup(false));
  // The duplicate "mine" appears once. The config server comes first, then alpha before zeta, even
  // though extra lists zeta first.
  EXPECT_EQ(servers(run), "claude_code:mine claude_code:alpha claude_code:zeta");
}

// base has no URL, yet the gateway entry survives because the URL comes from what the state
// recorded as written. A second call finds nothing held and returns no rows.
TEST_F(MCPPassTest, PutBackHeldLeavesTheGatewayEntry) {
  (void)ApplyMCP(home_.path(), setup(true));
  const json entry = claude()["mcpServers"]["ruvo"];
  MCPSetup base;
  base.StateFile = state();
  base.HeadersHelper = kH;
  auto back = PutBackHeld(home_.path(), base);
  EXPECT_EQ(back, (std::vector<Result>{{"claude_code", "configured", claudeJSON(home_.path()), ""}}));
  EXPECT_EQ(claude()["mcpServers"]["mine"], json::parse(R"({"command":"echo"})"));
  EXPECT_EQ(claude()["mcpServers"]["ruvo"], entry);
  EXPECT_EQ(ReadFile(state()).find("\"held\""), std::string::npos);
  EXPECT_TRUE(PutBackHeld(home_.path(), base).empty());
}

}  // namespace
}  // namespace clients
