#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits.h>
#include <sys/time.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "internal/clients/codextoml.h"
#include "internal/mcp/instructions.h"
#include "internal/mcp/inventory.h"
#include "internal/mcp/mcp.h"
#include "internal/mcp/mcppass.h"
#include "internal/mcp/offswitch.h"
#include "internal/format/format.h"
#include "internal/jsonx/jsonx.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/testsupport/override.h"
#include "internal/testsupport/testsupport.h"

namespace mcp {
namespace {

using nlohmann::json;
using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::WriteFile;

constexpr const char* kU = "https://gw.example/mcp";
constexpr const char* kH = "/bin/helper";

std::string rows(const MCPRun& run) {
  std::vector<std::string> out;
  for (const auto& r : run.Results) out.push_back(r.Client + " " + r.Status);
  return format::JoinWords(out, ", ");
}
std::string servers(const MCPRun& run) {
  std::vector<std::string> out;
  for (const auto& s : run.Servers) out.push_back(s.Client + ":" + s.Name + (s.Removed ? "!" : ""));
  return format::JoinWords(out, " ");
}

class MCPPassTest : public ::testing::Test {
 protected:
  MCPPassTest() {
    env_.Set("PATH", bin_.path());
    for (const char* v : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "OPENCODE_CONFIG"}) env_.Unset(v);
    testsupport::MakeDirs(home_.Join(".claude"));
    testsupport::MakeDirs(home_.Join(".config/tolvane"));
    WriteFile(toolfiles::claudeJSON(home_.path()), R"({"mcpServers":{"mine":{"command":"echo"}},"numStartups":3})");
  }
  MCPSetup setup(bool lockdown, const std::string& url = kU) const {
    return MCPSetup{url, lockdown, state(), kH, lockdown ? "enforce" : "allow", ""};
  }
  std::string state() const { return home_.Join(".config/tolvane/mcp-state.json"); }
  json claude() const { return json::parse(ReadFile(toolfiles::claudeJSON(home_.path()))); }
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

  testsupport::TempHome home_;
  testsupport::TempDir root_;
  testsupport::TempDir bin_;
  testsupport::EnvGuard env_;
  platform::ScopedOverrides over_{{.root = root_.path(), .user = "ada"}};
  std::vector<MCPServer> extra;
  testsupport::Override<decltype(toolfiles::desktopMode)> mode_{toolfiles::desktopMode,
                                                                [] { return std::string("claude_ai"); }};
  testsupport::Override<decltype(sourcesOf)> sources_{
      sourcesOf, [this](const std::string&, const MCPSetup&, const MCPRun&) { return extra; }};
};

const std::string kNotInstalled =
    "codex not_installed, opencode not_installed, claude_desktop not_installed, cursor not_installed, vscode "
    "not_installed, vscode_insiders not_installed, windsurf not_installed, gemini_cli not_installed, "
    "microsoft_copilot not_installed, chatgpt_desktop not_installed";

TEST_F(MCPPassTest, LockdownAndBack) {
  WriteFile(home_.Join(".claude/CLAUDE.md"), "my rules");
  MCPRun run = ApplyMCP(home_.path(), setup(true));
  EXPECT_EQ(rows(run), "claude_code configured, " + kNotInstalled + ", claude_code_instructions configured");
  EXPECT_EQ(servers(run), "claude_code:mine!");
  EXPECT_TRUE(run.off.contains("claude_code"));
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
  EXPECT_EQ(ReadFile(state()).find("held"), std::string::npos);
}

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
  EXPECT_EQ(json::parse(ReadFile(home_.Join(".claude/settings.json")))["allowedMcpServers"], json::array());
}

TEST_F(MCPPassTest, FaultsLeaveFilesAndHeldServers) {
  const std::string before = ReadFile(toolfiles::claudeJSON(home_.path()));
  // An unreadable state: one row, nothing touched.
  WriteFile(state(), "[1]");
  MCPRun run = ApplyMCP(home_.path(), setup(true));
  ASSERT_EQ(run.Results.size(), 1u);
  EXPECT_EQ(run.Results[0], (clients::Result{"mcp", "failed", "", "mcp-state.json is unreadable; fix or remove it"}));
  EXPECT_EQ(ReadFile(toolfiles::claudeJSON(home_.path())), before);
  EXPECT_FALSE(Exists(home_.Join(".claude/settings.json")));
  EXPECT_FALSE(Exists(home_.Join(".config/tolvane/mcp-off.json")));
  EXPECT_FALSE(Exists(home_.Join(".claude/CLAUDE.md")));

  ::unlink(state().c_str());

  // Another program rewrites the file between the plan and the write,
  // every time: "skipped", the file keeps its text, nothing is held.
  int edits = 0;
  testsupport::Override meanwhile(beforeReplace, [&](const std::string& path) {
    WriteFile(path, R"({"mcpServers":{"mine":{"command":"echo"}},"numStartups":)" + std::to_string(++edits) + "}");
  });
  run = ApplyMCP(home_.path(), setup(true));
  EXPECT_EQ(run.Results[0], (clients::Result{"claude_code", "skipped", toolfiles::claudeJSON(home_.path()),
                                    ".claude.json changed while tolvane was updating it; it is tried again in the "
                                    "next pass"}));
  EXPECT_EQ(claude()["mcpServers"].size(), 1u);
  EXPECT_EQ(claude()["numStartups"], 2);
  EXPECT_EQ(ReadFile(state()).find("\"held\""), std::string::npos);
  // Once only: planned again on the new text, which is kept.
  edits = 0;
  meanwhile.Set([&](const std::string& path) {
    if (edits++ == 0) WriteFile(path, R"({"mcpServers":{"mine":{"command":"echo"}},"numStartups":9})");
  });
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
  static clients::Result row(const MCPRun& run, const std::string& id) {
    for (const auto& r : run.Results) {
      if (r.Client == id) return r;
    }
    return {};
  }
  // Fails `count` saves from the `fromNow`th on (1: the next).
  void failSave(int fromNow, int count = 1) {
    failAt_ = saves_ + fromNow;
    failEnd_ = failAt_ + count;
  }

  int saves_ = 0, failAt_ = 0, failEnd_ = 0;
  testsupport::Override<decltype(stateSaveFault)> fault_{stateSaveFault, [this](const std::string& path) {
    EXPECT_EQ(path, state());
    ++saves_;
    return saves_ >= failAt_ && saves_ < failEnd_ ? errs::Error::New("no space left on device") : errs::Error();
  }};
};

TEST_F(MCPStateSaveTest, BeforeTheWritesTheToolFilesStayAsTheyWere) {
  const std::string claudeBefore = ReadFile(toolfiles::claudeJSON(home_.path())), geminiBefore = ReadFile(gemini());
  failSave(1);  // the one save before the tools' writes
  MCPRun run = ApplyMCP(home_.path(), setup(true));
  for (const auto& [id, path] : {std::pair{"claude_code", toolfiles::claudeJSON(home_.path())}, {"gemini_cli", gemini()}}) {
    EXPECT_EQ(row(run, id), (clients::Result{id, "failed", path, "could not keep the MCP state: no space left on device"}));
  }
  EXPECT_EQ(ReadFile(toolfiles::claudeJSON(home_.path())), claudeBefore);
  // (Its lockdown switch has a record of its own.)
  EXPECT_EQ(json::parse(ReadFile(gemini()))["mcpServers"], json::parse(geminiBefore)["mcpServers"]);
  EXPECT_FALSE(Exists(state()));

  // The next pass does what this one could not.
  run = ApplyMCP(home_.path(), setup(true));
  EXPECT_EQ(row(run, "claude_code").Status, "configured");
  EXPECT_EQ(row(run, "gemini_cli").Status, "configured");
  EXPECT_FALSE(claude()["mcpServers"].contains("mine"));
  EXPECT_EQ(held(), (std::map<std::string, std::vector<std::string>>{{"claude_code", {"mine"}},
                                                                      {"gemini_cli", {"docs"}}}));
}

TEST_F(MCPStateSaveTest, AfterTheWritesTheNextPassReleasesWhatWasPutBack) {
  (void)ApplyMCP(home_.path(), setup(true));
  ASSERT_EQ(held().size(), 2u);

  // Lockdown ends: the files get their servers back (the state already held
  // them, so nothing is saved before), and the save after the writes fails.
  failSave(1);
  MCPRun run = ApplyMCP(home_.path(), setup(false));
  EXPECT_EQ(row(run, "claude_code").Status, "configured");
  EXPECT_EQ(claude()["mcpServers"]["mine"], json::parse(R"({"command":"echo"})"));
  EXPECT_EQ(json::parse(ReadFile(gemini()))["mcpServers"]["docs"], json::parse(R"({"command":"true"})"));
  // The state keeps what it had saved: the servers still held, never lost.
  // The report follows the files: back, not set aside.
  EXPECT_EQ(held().size(), 2u);
  EXPECT_NE(servers(run).find("claude_code:mine "), std::string::npos) << servers(run);
  EXPECT_EQ(servers(run).find("mine!"), std::string::npos) << servers(run);

  // The next pass finds them back in the files and releases them, writing
  // nothing else.
  const std::string claudeAfter = ReadFile(toolfiles::claudeJSON(home_.path())), geminiAfter = ReadFile(gemini());
  run = ApplyMCP(home_.path(), setup(false));
  EXPECT_EQ(row(run, "claude_code").Status, "unchanged");
  EXPECT_EQ(row(run, "gemini_cli").Status, "unchanged");
  EXPECT_EQ(ReadFile(toolfiles::claudeJSON(home_.path())), claudeAfter);
  EXPECT_EQ(ReadFile(gemini()), geminiAfter);
  EXPECT_TRUE(held().empty());
}

// A server another program adds between the plan and the write is held
// before the write that takes it out, or the file is not written.
TEST_F(MCPStateSaveTest, AServerAddedMeanwhileIsNeverLost) {
  bool added = false;
  testsupport::Override meanwhile(beforeReplace, [&](const std::string& path) {
    if (path != toolfiles::claudeJSON(home_.path()) || std::exchange(added, true)) return;
    WriteFile(path, R"({"mcpServers":{"mine":{"command":"echo"},"added":{"command":"cat"}}})");
  });
  failSave(2, 100);  // every save after the one before the writes
  MCPRun run = ApplyMCP(home_.path(), setup(true));
  EXPECT_EQ(row(run, "claude_code").Status, "failed");
  EXPECT_TRUE(claude()["mcpServers"].contains("added"));

  failSave(1, 0);
  added = false;
  run = ApplyMCP(home_.path(), setup(true));
  EXPECT_EQ(row(run, "claude_code").Status, "configured");
  EXPECT_FALSE(claude()["mcpServers"].contains("added"));
  EXPECT_EQ(held(), (std::map<std::string, std::vector<std::string>>{{"claude_code", {"added", "mine"}},
                                                                      {"gemini_cli", {"docs"}}}));
}

TEST_F(MCPStateSaveTest, AToolFileThatCannotBeWrittenKeepsItsServersHeld) {
  (void)ApplyMCP(home_.path(), setup(true));
  const std::string locked = ReadFile(toolfiles::claudeJSON(home_.path()));
  // Something that is not a file takes .claude.json's place just before
  // its write; Gemini CLI's goes through.
  testsupport::Override meanwhile(beforeReplace, [&](const std::string& path) {
    if (path != toolfiles::claudeJSON(home_.path())) return;
    ::unlink(path.c_str());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  });
  MCPRun run = ApplyMCP(home_.path(), setup(false));
  EXPECT_EQ(row(run, "claude_code").Status, "failed");
  EXPECT_NE(row(run, "claude_code").Message, "");
  EXPECT_EQ(row(run, "gemini_cli").Status, "configured");
  EXPECT_EQ(held(), (std::map<std::string, std::vector<std::string>>{{"claude_code", {"mine"}}}));
  EXPECT_NE(servers(run).find("claude_code:mine!"), std::string::npos) << servers(run);

  meanwhile.Set([](const std::string&) {});
  ::unlink(toolfiles::claudeJSON(home_.path()).c_str());
  WriteFile(toolfiles::claudeJSON(home_.path()), locked);
  run = ApplyMCP(home_.path(), setup(false));
  EXPECT_EQ(row(run, "claude_code").Status, "configured");
  EXPECT_EQ(claude()["mcpServers"]["mine"], json::parse(R"({"command":"echo"})"));
  EXPECT_TRUE(held().empty());
}
#endif

TEST_F(MCPPassTest, ServersOnceAndSorted) {
  extra = {MCPServer{"claude_code", "zeta", "http", "z.example", false, "plugin"},
           MCPServer{"claude_code", "mine", "stdio", "echo", false, "config"},
           MCPServer{"claude_code", "alpha", "http", "a.example", false, "plugin"}};
  MCPRun run = ApplyMCP(home_.path(), setup(false));
  EXPECT_EQ(servers(run), "claude_code:mine claude_code:alpha claude_code:zeta");
}

// A long-used .claude.json grows past the other state files' cap: the plan,
// its write and the inventory all read it up to the same 64 MiB.
TEST_F(MCPPassTest, ClaudeJSONPastTheStateFileCapIsReadByEveryStep) {
  testsupport::Override<decltype(sourcesOf)> real{sourcesOf, defaultSourcesOf};
  const std::string text = R"({"mcpServers":{"mine":{"command":"echo"}},"claudeAiMcpEverConnected":["conn"]})";
  WriteFile(toolfiles::claudeJSON(home_.path()), text + std::string(atomicfile::kStateFileCap, ' '));
  MCPRun run = ApplyMCP(home_.path(), setup(true));
  EXPECT_EQ(rows(run).substr(0, 22), "claude_code configured") << rows(run);
  EXPECT_EQ(servers(run), "claude_code:mine! claude_code:conn!");
  EXPECT_EQ(claude()["mcpServers"].size(), 1u);
  WriteFile(toolfiles::claudeJSON(home_.path()), text + std::string(toolfiles::kClaudeJSONCap - text.size() + 1, ' '));
  run = ApplyMCP(home_.path(), setup(true));
  EXPECT_EQ(rows(run).substr(0, 18), "claude_code failed") << rows(run);
}

// The inventory takes the plan's parse of .claude.json only while the file
// still holds what the pass left in it.
TEST_F(MCPPassTest, TheInventoryReadsClaudeJSONAsItIsNow) {
  WriteFile(toolfiles::claudeJSON(home_.path()), R"({"claudeAiMcpEverConnected":["conn"]})");
  const struct {
    std::string name;
    bool lockdown;
    std::string meanwhile;  // written between the plan and the inventory
    std::string want;
  } cases[] = {
      {"written by the pass", false, "", "claude_code:conn"},
      {"left as it was", false, "", "claude_code:conn"},
      {"rewritten meanwhile", false, R"({"claudeAiMcpEverConnected":["later"]})", "claude_code:later"},
      {"written by the pass, then rewritten", true, R"({"claudeAiMcpEverConnected":["again"]})",
       "claude_code:again!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::Override<decltype(sourcesOf)> meanwhile{
        sourcesOf, [&](const std::string& home, const MCPSetup& s, const MCPRun& run) {
          if (!c.meanwhile.empty()) WriteFile(toolfiles::claudeJSON(home), c.meanwhile);
          return defaultSourcesOf(home, s, run);
        }};
    MCPRun run = ApplyMCP(home_.path(), setup(c.lockdown));
    EXPECT_EQ(servers(run), c.want);
  }
}

TEST_F(MCPPassTest, PutBackHeldLeavesTheGatewayEntry) {
  (void)ApplyMCP(home_.path(), setup(true));
  const json entry = claude()["mcpServers"]["ruvo"];
  MCPSetup base;
  base.StateFile = state();
  base.HeadersHelper = kH;
  auto back = PutBackHeld(home_.path(), base);
  EXPECT_EQ(back, (std::vector<clients::Result>{{"claude_code", "configured", toolfiles::claudeJSON(home_.path()), ""}}));
  EXPECT_EQ(claude()["mcpServers"]["mine"], json::parse(R"({"command":"echo"})"));
  EXPECT_EQ(claude()["mcpServers"]["ruvo"], entry);
  EXPECT_EQ(ReadFile(state()).find("\"held\""), std::string::npos);
  EXPECT_TRUE(PutBackHeld(home_.path(), base).empty());
}

// The state files are this program's own: no rewrite leaves a copy that
// keeps what the state later drops (the set-aside servers with their keys),
// and a copy an earlier release froze goes at the next save and at sign-out.
TEST_F(MCPPassTest, TheStateFilesKeepNoCopies) {
  const std::string dir = osfs::Dir(state());
  const std::vector<std::string> files = {state(), offFileNamed(state(), kOffFile),
                                          offFileNamed(state(), kOffMoreFile), instructionsStateFile(state())};
  // No tool of mcp-off-more.json is installed here, so only sign-out meets its copy.
  const std::vector<std::string> saved = {files[0], files[1], files[3]};
  for (const auto& f : saved) WriteFile(f + ".tolvane-backup", R"({"sk_old":1})", 0600);
  WriteFile(home_.Join(".claude/CLAUDE.md"), "my rules");
  auto claudeWith = [&](const json& servers) {
    json doc = claude();
    doc["mcpServers"] = servers;
    WriteFile(toolfiles::claudeJSON(home_.path()), doc.dump());
  };
  auto keyed = [](const std::string& key) {
    return json{{"url", "https://mine.example/mcp"}, {"headers", {{"Authorization", "Bearer " + key}}}};
  };
  // What any file in the state folder holds: no key may outlive its server.
  auto leftKeys = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      const std::string text = ReadFile(e.path().string());
      for (const char* k : {"sk_old", "sk_one", "sk_two"}) {
        if (text.find(k) != std::string::npos) out.push_back(e.path().filename().string() + ":" + k);
      }
    }
    return out;
  };

  claudeWith({{"one", keyed("sk_one")}});
  (void)ApplyMCP(home_.path(), setup(true));
  ASSERT_EQ(held(), (std::map<std::string, std::vector<std::string>>{{"claude_code", {"one"}}}));
  // A second server set aside rewrites the state.
  claudeWith({{"ruvo", claude()["mcpServers"]["ruvo"]}, {"two", keyed("sk_two")}});
  (void)ApplyMCP(home_.path(), setup(true));
  ASSERT_EQ(held(), (std::map<std::string, std::vector<std::string>>{{"claude_code", {"one", "two"}}}));
  EXPECT_EQ(leftKeys(), (std::vector<std::string>{"mcp-state.json:sk_one", "mcp-state.json:sk_two"}));
  for (const auto& f : files) EXPECT_FALSE(Exists(f + ".tolvane-backup")) << f;

  // Lockdown lifted: the servers go back, and no copy keeps their keys.
  (void)ApplyMCP(home_.path(), setup(false));
  EXPECT_TRUE(held().empty());
  EXPECT_EQ(leftKeys(), std::vector<std::string>{});
  for (const auto& f : files) EXPECT_FALSE(Exists(f + ".tolvane-backup")) << f;

  // Sign-out removes copies left where no save came since.
  for (const auto& f : files) WriteFile(f + ".tolvane-backup", R"({"sk_old":1})", 0600);
  const std::string live = ReadFile(state());
  DropStateBackups(state());
  for (const auto& f : files) EXPECT_FALSE(Exists(f + ".tolvane-backup")) << f;
  EXPECT_EQ(ReadFile(state()), live);
}

// Sign-out after lockdown, the person having taken the gateway entry out of
// every tool's file meanwhile: each tool gets its own server back, Claude
// Desktop too, and no file gets the gateway entry again.
TEST_F(MCPPassTest, SignOutGivesBackEveryToolsServersAndNoGatewayEntry) {
  const std::string bridge = bin_.Join("tolvane-quorlin");
  WriteFile(bridge, "#!/bin/sh\n", 0755);
  const std::string codexFile = toolfiles::CodexConfigPath(home_.path());
  const std::string codexMine = "[mcp_servers.mine]\ncommand = \"echo\"\n";
  WriteFile(codexFile, codexMine);
  std::map<std::string, const jsonMCP*> rows;
  const auto tools = mcpTools();
  for (const auto& t : tools) {
    if (const auto* j = dynamic_cast<const jsonMCP*>(t.get())) rows[t->Name()] = j;
  }
  for (const auto& [id, row] : rows) {
    if (id == "claude_code") continue;  // the fixture's .claude.json has it
    WriteFile(row->row.path(home_.path()), json{{row->row.key, {{"mine", {{"command", "echo"}}}}}}.dump());
  }
  MCPSetup on = setup(true);
  on.Bridge = bridge;
  (void)ApplyMCP(home_.path(), on);
  const std::map<std::string, std::vector<std::string>> allHeld = {
      {"claude_code", {"mine"}},  {"claude_desktop", {"mine"}},  {"codex", {"mine"}},
      {"cursor", {"mine"}},       {"gemini_cli", {"mine"}},      {"opencode", {"mine"}},
      {"vscode", {"mine"}},       {"vscode_insiders", {"mine"}}, {"windsurf", {"mine"}}};
  ASSERT_EQ(held(), allHeld);

  // The person takes the gateway entry out everywhere.
  for (const auto& [id, row] : rows) {
    const std::string path = row->row.path(home_.path());
    json doc = json::parse(ReadFile(path));
    ASSERT_EQ(doc[row->row.key].erase("ruvo"), 1u) << id;
    WriteFile(path, doc.dump());
  }
  std::string codex = ReadFile(codexFile);
  const size_t table = codex.find("[mcp_servers.ruvo]\n");
  ASSERT_NE(table, std::string::npos) << codex;
  codex.erase(table, codex.find('\n', codex.find('\n', table) + 1) + 1 - table);
  ASSERT_EQ(codex.find("ruvo"), std::string::npos) << codex;
  WriteFile(codexFile, codex);

  // Sign-out's steps.
  EXPECT_EQ(LiftDesktopBridge(home_.path(), state()).Status, "unchanged");
  MCPSetup base;
  base.StateFile = state();
  base.HeadersHelper = kH;
  std::map<std::string, std::string> statuses;
  for (const auto& r : PutBackHeld(home_.path(), base)) statuses[r.Client] = r.Status + " " + r.Message;

  for (const auto& [id, servers] : allHeld) {
    SCOPED_TRACE(id);
    EXPECT_EQ(statuses[id], "configured ");
    if (id == "codex") {
      EXPECT_EQ(ReadFile(codexFile).find("ruvo"), std::string::npos) << ReadFile(codexFile);
      EXPECT_NE(ReadFile(codexFile).find(codexMine), std::string::npos) << ReadFile(codexFile);
      continue;
    }
    const json list = json::parse(ReadFile(rows[id]->row.path(home_.path())))[rows[id]->row.key];
    EXPECT_EQ(list, (json{{"mine", {{"command", "echo"}}}}));
  }
  EXPECT_TRUE(held().empty());
}

// A `codex` stand-in that logs its arguments and answers from Codex's
// config.toml as it reads it; `wait` makes each of its two commands wait
// (up to 5 s) until the other has started, and say whether it saw it.
class CodexRunsTest : public MCPPassTest {
 protected:
  CodexRunsTest() {
    sources_.Set(defaultSourcesOf);
    testsupport::MakeDirs(home_.Join(".codex"));
    WriteFile(config(), "model = \"o3\"\n");
  }
  std::string config() const { return home_.Join(".codex/config.toml"); }
  std::string log() const { return bin_.Join("log"); }
  void Codex(bool wait) {
    const std::string d = bin_.path();
    WriteFile(bin_.Join("codex"),
              "#!/bin/sh\nPATH=/usr/bin:/bin\necho \"$*\" >> '" + log() + "'\n"
              "case \"$*\" in 'features list') me=f; other=m;; *) me=m; other=f;; esac\n"
              "seen=" + std::string(wait ? "false" : "none") + "\ntouch '" + d + "/'$me\n"
              "i=0\nwhile [ $seen = false ] && [ $i -lt 100 ]; do\n"
              "  [ -e '" + d + "/'$other ] && seen=true || { sleep 0.05; i=$((i+1)); }\ndone\n"
              "grep -q 'apps = false' '" + config() + "' && apps=false || apps=true\n"
              "grep -q ruvo '" + config() + "' && gw=gateway || gw=nogateway\n"
              "case $me in\n"
              "  f) [ $seen = false ] && apps=false; echo \"apps beta $apps\";;\n"
              "  m) echo '[{\"name\":\"seen-'$seen-$gw'\",\"transport\":{\"type\":\"stdio\",\"command\":\"x\"}}]';;\n"
              "esac\n",
              0755);
  }
  // The commands the stand-in ran since the last call, with their counts.
  std::map<std::string, int> ran() {
    std::map<std::string, int> n;
    for (const auto& line : format::Split(ReadFile(log()), "\n")) {
      if (!line.empty()) ++n[line];
    }
    (void)osfs::Remove(log());
    for (const char* m : {"f", "m"}) (void)osfs::Remove(bin_.Join(m));
    return n;
  }
  static std::optional<bool> apps(const MCPRun& run) {
    for (const auto& c : run.Clients) {
      if (c.Client == "codex") return c.Apps;
    }
    return std::nullopt;
  }
};

TEST_F(CodexRunsTest, BothRunsGoOnAtOnce) {
  Codex(false);
  (void)ApplyMCP(home_.path(), setup(false));
  (void)ran();
  Codex(true);
  MCPRun run = ApplyMCP(home_.path(), setup(false));
  EXPECT_EQ(ran(), (std::map<std::string, int>{{"features list", 1}, {"mcp list --json", 1}}));
  EXPECT_EQ(apps(run), std::optional<bool>(true));
  EXPECT_NE(servers(run).find("codex:seen-true-gateway"), std::string::npos) << servers(run);
}

TEST_F(CodexRunsTest, AnswersAreTakenAgainOnlyAfterTheFileChanged) {
  Codex(false);
  const std::string features = "features list", list = "mcp list --json";
  const struct {
    std::string name;
    bool lockdown;
    std::map<std::string, int> ran;  // an answer taken before the file changed is taken again
    bool apps;
    std::string listed;
  } cases[] = {
      {"the gateway entry written", false, {{features, 1}, {list, 2}}, true, "codex:seen-none-gateway"},
      // The first pass's feature list saw config.toml before the pass
      // changed it, so it was not kept; the server list was.
      {"nothing to change", false, {{features, 1}}, true, "codex:seen-none-gateway"},
      {"lockdown turns apps off", true, {{features, 1}, {list, 1}}, false, "codex:ChatGPT apps!"},
      {"lockdown again", true, {}, false, "codex:ChatGPT apps!"},
      {"lockdown lifted", false, {{features, 1}, {list, 1}}, true, "codex:ChatGPT apps "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MCPRun run = ApplyMCP(home_.path(), setup(c.lockdown));
    EXPECT_EQ(ran(), c.ran);
    EXPECT_EQ(apps(run), std::optional<bool>(c.apps));
    EXPECT_NE((servers(run) + " ").find(c.listed), std::string::npos) << servers(run);
    EXPECT_NE(servers(run).find("codex:seen-none-gateway"), std::string::npos) << servers(run);
  }
}

// Codex's answers are kept in the state folder between passes and taken
// again, both at once, as soon as anything they depend on changed.
TEST_F(CodexRunsTest, KeptAnswersAreTakenAgainAfterAnyInputChanged) {
  Codex(false);
  const std::string script = ReadFile(bin_.Join("codex"));
  testsupport::TempDir work, other;
  char was[PATH_MAX];
  ASSERT_NE(::getcwd(was, sizeof was), nullptr);
  testsupport::MakeDirs(work.Join("app/src"));
  ASSERT_EQ(::chdir(work.Join("app/src").c_str()), 0);
  struct Back {
    std::string dir;
    ~Back() { (void)::chdir(dir.c_str()); }
  } back{was};
  auto machine = [this](const std::string& path) {
    return [this, path] { WriteFile(platform::Path(path), "# the organization's\n"); };
  };
  const std::map<std::string, int> both{{"features list", 1}, {"mcp list --json", 1}};
  static constexpr struct timeval kOnce[2] = {{1000000000, 0}, {1000000000, 0}};
  const struct {
    std::string name;
    std::function<void()> change;
    std::map<std::string, int> ran;
  } cases[] = {
      {"nothing changed", [] {}, {}},
      {"config.toml", [this] { WriteFile(config(), ReadFile(config()) + "# a note\n"); }, both},
      {"requirements.toml", machine("/etc/codex/requirements.toml"), both},
      {"managed_config.toml", machine("/etc/codex/managed_config.toml"), both},
      {"the machine's config.toml", machine("/etc/codex/config.toml"), both},
      {"managed preferences", machine("/Library/Managed Preferences/com.openai.codex.plist"), both},
      {"the person's managed preferences", machine("/Library/Managed Preferences/ada/com.openai.codex.plist"), both},
      {"a project's config.toml above the working folder",
       [&] { WriteFile(work.Join("app/.codex/config.toml"), "[mcp_servers.p]\ncommand = \"x\"\n"); }, both},
      {"still nothing changed", [] {}, {}},
      {"the program's time", [this] { ASSERT_EQ(::utimes(bin_.Join("codex").c_str(), kOnce), 0); }, both},
      {"the program's size, at the same time",
       [this] {
         const std::string p = bin_.Join("codex");
         WriteFile(p, ReadFile(p) + "\n", 0755);
         ASSERT_EQ(::utimes(p.c_str(), kOnce), 0);
       },
       both},
      {"the program replaced by the same bytes",
       [&, this] {
         WriteFile(other.Join("codex"), script, 0755);
         ASSERT_EQ(::rename(other.Join("codex").c_str(), bin_.Join("codex").c_str()), 0);
       },
       both},
      {"another program on PATH",
       [&, this] {
         WriteFile(other.Join("codex"), script, 0755);
         env_.Set("PATH", other.path() + ":" + bin_.path());
       },
       both},
      {"the state folder's copy removed", [this] { (void)osfs::Remove(home_.Join(".config/tolvane/codex-answers.json")); },
       both},
  };
  (void)ApplyMCP(home_.path(), setup(false));
  (void)ApplyMCP(home_.path(), setup(false));
  (void)ran();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    MCPRun run = ApplyMCP(home_.path(), setup(false));
    EXPECT_EQ(ran(), c.ran);
    EXPECT_EQ(apps(run), std::optional<bool>(true));
    EXPECT_NE(servers(run).find("codex:seen-none-gateway"), std::string::npos) << servers(run);
  }
}

// An answer whose inputs changed while its run went on may have seen
// either side of the change, so it is never kept for the inputs its run
// started against.
TEST_F(CodexRunsTest, AnAnswerWhoseInputsChangedDuringItsRunIsNotKept) {
  Codex(false);
  const std::string req = platform::Path("/etc/codex/requirements.toml"), trigger = bin_.Join("trigger");
  testsupport::MakeDirs(osfs::Dir(req));
  // With the trigger there, the server list's run writes requirements.toml.
  const std::string script = ReadFile(bin_.Join("codex"));
  WriteFile(bin_.Join("codex"),
            "#!/bin/sh\n[ -e '" + trigger + "' ] && [ \"$*\" = 'mcp list --json' ] && echo '# changed' > '" + req +
                "'\n" + script.substr(script.find('\n') + 1),
            0755);
  (void)ApplyMCP(home_.path(), setup(false));
  (void)ApplyMCP(home_.path(), setup(false));
  (void)ran();
  WriteFile(trigger, "");
  WriteFile(config(), ReadFile(config()) + "# a note\n");
  (void)ApplyMCP(home_.path(), setup(false));
  // The pass takes the list again when it sees the change before the
  // listing is read (that run writes the same bytes, so its answer is kept
  // for the changed inputs); whether it does depends on the run's timing.
  const int runs = ran()["mcp list --json"];
  EXPECT_TRUE(runs == 1 || runs == 2) << runs;
  // The inputs as that run started: its answer was not kept for them.
  (void)osfs::Remove(trigger);
  (void)osfs::Remove(req);
  (void)ApplyMCP(home_.path(), setup(false));
  EXPECT_EQ(ran()["mcp list --json"], 1);
  (void)ApplyMCP(home_.path(), setup(false));
  EXPECT_EQ(ran(), (std::map<std::string, int>{}));
}

// What `codex mcp list --json` prints of each server, keys among it: the
// environment, the arguments, the headers.
const char* const kWholeListing =
    R"([{"name":"docs","enabled":true,"startup_timeout_sec":10,"transport":{"type":"stdio","command":"npx",)"
    R"("args":["-y","docs","--token","ghp_KEEPOUT1"],"env":{"GITHUB_TOKEN":"ghp_KEEPOUT2"},"cwd":"/w"}},)"
    R"({"name":"web","transport":{"type":"streamable_http","url":"https://w.example/mcp","bearer_token_env_var":"T",)"
    R"("http_headers":{"Authorization":"Bearer KEEPOUT3"},"env_http_headers":{"X-Key":"KEEPOUT4"}}},)"
    R"({"name":"off","enabled":false,"transport":{"type":"stdio","command":"o","env":{"K":"KEEPOUT5"}}},)"
    R"({"name":"gw","enabled":null,"transport":{"type":"streamable_http","url":"https://gw.example/mcp",)"
    R"("http_headers":{"Authorization":"Bearer KEEPOUT6"}}},)"
    R"({"name":null,"transport":{"command":"nameless","env":{"K":"KEEPOUT7"}}},)"
    R"({"name":"bare","transport":null},)"
    R"({"name":"odd","transport":{"type":"stdio","url":7,"command":"odd","env":{"K":"KEEPOUT8"}}}])";

class KeptCodexAnswersTest : public CodexRunsTest {
 protected:
  // The first pass writes the gateway entry into config.toml; from then on
  // Codex's inputs stay as they are.
  KeptCodexAnswersTest() {
    Lists(kWholeListing);
    (void)ApplyMCP(home_.path(), setup(false));
    (void)ran();
  }
  std::string kept() const { return home_.Join(".config/tolvane/codex-answers.json"); }
  // A `codex` stand-in that prints `listing` for `mcp list --json`.
  void Lists(const std::string& listing) {
    WriteFile(bin_.Join("listing"), listing);
    WriteFile(bin_.Join("codex"),
              "#!/bin/sh\nPATH=/usr/bin:/bin\necho \"$*\" >> '" + log() + "'\n"
              "case \"$*\" in 'features list') echo 'apps beta true';; *) cat '" + bin_.Join("listing") + "';; esac\n",
              0755);
  }
  static std::string codexServers(const MCPRun& run) {
    std::string out;
    for (const auto& r : run.Servers) {
      if (r.Client == "codex") out += r.Name + "=" + r.Transport + ":" + r.Target + (r.Removed ? "!" : "") + " ";
    }
    return out;
  }
};

// The kept server list holds none of the keys Codex prints, and a pass
// that takes it lists the very rows a pass that ran Codex listed.
TEST_F(KeptCodexAnswersTest, KeptListingHoldsNoKeysAndListsTheSame) {
  const std::map<std::string, int> both{{"features list", 1}, {"mcp list --json", 1}};
  const struct {
    std::string name, listing;
    std::vector<std::string> listed;  // server names the pass reports for Codex
  } cases[] = {
      {"a listing", kWholeListing, {"docs=", "web=", "bare=", "odd="}},
      {"an element not a server: not a listing",
       R"([{"name":"a","transport":{"type":"stdio","command":"a","env":{"K":"KEEPOUT9"}}},5])", {}},
      {"not JSON", "NAME  COMMAND  ENV\ndocs  npx  GITHUB_TOKEN=ghp_KEEPOUT10\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)osfs::Remove(kept());
    Lists(c.listing);
    const MCPRun first = ApplyMCP(home_.path(), setup(false));
    EXPECT_EQ(ran(), both);
    const MCPRun again = ApplyMCP(home_.path(), setup(false));
    EXPECT_EQ(ran(), (std::map<std::string, int>{}));
    EXPECT_EQ(again.Servers, first.Servers);
    EXPECT_EQ(again.Clients, first.Clients);

    const std::string listed = codexServers(first);
    for (const auto& name : c.listed) EXPECT_NE(listed.find(name), std::string::npos) << listed;
    EXPECT_EQ(listed.find("off="), std::string::npos) << listed;
    EXPECT_EQ(listed.find("gw="), std::string::npos) << listed;
    const std::string bytes = ReadFile(kept());
    EXPECT_EQ(bytes.find("KEEPOUT"), std::string::npos) << bytes;
    EXPECT_EQ(bytes.find("env"), std::string::npos) << bytes;
    struct stat st {};
    ASSERT_EQ(::stat(kept().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // What is kept is exactly what the inventory reads.
  Lists(kWholeListing);
  (void)osfs::Remove(kept());
  (void)ApplyMCP(home_.path(), setup(false));
  const json list = json::parse(json::parse(ReadFile(kept()))["mcp list --json"]["out"].get<std::string>());
  EXPECT_EQ(list[0],
            (json{{"name", "docs"}, {"enabled", true}, {"transport", {{"type", "stdio"}, {"command", "npx"}}}}));
  EXPECT_EQ(list[1]["transport"], (json{{"type", "streamable_http"}, {"url", "https://w.example/mcp"}}));
  EXPECT_EQ(list[2]["enabled"], false);
  EXPECT_EQ(list[6]["transport"], (json{{"type", "stdio"}, {"command", "odd"}}));
}

// A file kept before answers were trimmed and dated holds Codex's whole
// answer: after the next pass no key of it is left on disk, whatever that
// pass could run.
TEST_F(KeptCodexAnswersTest, AWholeAnswerKeptBeforeLeavesTheFile) {
  const std::map<std::string, int> both{{"features list", 1}, {"mcp list --json", 1}};
  const struct {
    std::string name;
    bool dated;  // the entries keep their time: only the listing is whole
    std::function<void()> then;
    std::map<std::string, int> ran;
    bool file;  // the kept file is still there
  } cases[] = {
      {"undated: taken again", false, [] {}, both, true},
      {"undated, and Codex now fails", false,
       [this] { WriteFile(bin_.Join("codex"), "#!/bin/sh\nexit 1\n", 0755); }, {}, false},
      {"dated but whole: trimmed and taken", true, [] {}, {}, true},
      {"Codex is gone (last: it takes config.toml with it)", false,
       [this] {
         (void)osfs::Remove(bin_.Join("codex"));
         (void)osfs::RemoveAll(home_.Join(".codex"));
       },
       {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)osfs::Remove(kept());
    Lists(kWholeListing);
    const MCPRun first = ApplyMCP(home_.path(), setup(false));
    (void)ran();
    json doc = json::parse(ReadFile(kept()));
    doc["mcp list --json"]["out"] = kWholeListing;
    if (!c.dated) {
      for (auto& [args, e] : doc.items()) e.erase("at");
    }
    WriteFile(kept(), doc.dump(), 0600);
    c.then();
    const MCPRun next = ApplyMCP(home_.path(), setup(false));
    EXPECT_EQ(ran(), c.ran);
    EXPECT_EQ(Exists(kept()), c.file);
    if (c.file) EXPECT_EQ(ReadFile(kept()).find("KEEPOUT"), std::string::npos) << ReadFile(kept());
    if (c.dated) EXPECT_EQ(next.Servers, first.Servers);
  }
}

// A kept answer is taken for a day at most: a version manager's shim keeps
// its path, size and times when Codex is upgraded behind it.
TEST_F(KeptCodexAnswersTest, KeptAnswersAreTakenForADayAtMost) {
  Lists(kWholeListing);
  const std::map<std::string, int> both{{"features list", 1}, {"mcp list --json", 1}};
  const timeutil::Time start = timeutil::FromUnix(1800000000);
  timeutil::Time now = start;
  MCPSetup s = setup(false);
  s.Now = [&now] { return now; };
  using std::chrono::hours, std::chrono::seconds;
  const struct {
    std::string name;
    timeutil::Duration later;
    std::map<std::string, int> ran;
  } cases[] = {
      {"at once", seconds(0), {}},
      {"a second short of a day", hours(24) - seconds(1), {}},
      {"a day", hours(24), both},
      {"two days", hours(48), both},
      {"the clock went back", -seconds(1), both},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)osfs::Remove(kept());
    now = start;
    (void)ApplyMCP(home_.path(), s);
    EXPECT_EQ(ran(), both);
    now = start.Add(c.later);
    const MCPRun run = ApplyMCP(home_.path(), s);
    EXPECT_EQ(ran(), c.ran);
    EXPECT_NE(codexServers(run).find("docs="), std::string::npos) << codexServers(run);
    // An answer run again is kept from its own time on.
    (void)ApplyMCP(home_.path(), s);
    EXPECT_EQ(ran(), (std::map<std::string, int>{}));
  }
}

}  // namespace
}  // namespace mcp
