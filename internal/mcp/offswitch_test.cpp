/*
 * Tests the lockdown off switches end to end in a temporary home folder. Each pass runs
 * applyPlanOffFile over both off files for a chosen set of installed tools, and the tests then
 * read back the settings files and the off files. A lockdown pass writes the switch values and
 * records what each key held. A pass without lockdown lifts them, and most tests check both the
 * restored settings and that the off file returns to "{}\n". Overrides replace runTool and the
 * beforeReplace hook, so that failed writes and another program's edits happen at exact moments.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/mcp/inventory.h"
#include "internal/mcp/mcp.h"
#include "internal/mcp/offswitch.h"
#include "internal/jsonx/jsonx.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/testsupport/override.h"
#include "internal/testsupport/testsupport.h"

namespace mcp {
namespace {

using nlohmann::json;
using testsupport::Exists;
using testsupport::MakeDirs;
using testsupport::ReadFile;
using testsupport::WriteFile;

const std::string kU1 = "https://mcp.example/a";
const std::string kU2 = "https://mcp.example/b/";

class OffSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unsets the two config-folder variables so the passes use the settings paths the tests build
    // under the home folder; PATH names a folder that does not exist, so no real tool is found
    // there.
    for (const char* v : {"CLAUDE_CONFIG_DIR", "CODEX_HOME"}) env.Unset(v);
    env.Set("PATH", home.Join("nobin"));
    use(home.path());
  }

  // Runs the passes in `dir` as the home folder.
  void use(const std::string& dir) {
    // Every later helper reads h and state, so a test that calls use() again moves all later
    // passes and off files into the new folder.
    h = dir;
    state = osfs::Join(dir, ".config/tolvane/mcp-state.json");
    // The state file's folder must exist because the off files are saved beside mcp-state.json.
    MakeDirs(osfs::Dir(state));
  }
  MCPSetup setup(const std::string& url, bool lockdown) const {
    // Lockdown chooses mode "enforce" and otherwise "allow"; the state path is what offFileNamed
    // places the off files beside.
    return MCPSetup{url, lockdown, state, "", lockdown ? "enforce" : "allow", ""};
  }
  // A pass over both off files with the tools of `installed`.
  MCPRun pass(const std::string& url, bool lockdown,
              const std::vector<std::string>& installed = {"claude_code", "codex", "vscode", "vscode_insiders",
                                                           "gemini_cli"}) {
    MCPRun run;
    run.Lockdown = lockdown;
    // Each listed name counts as installed with mode "enforce"; order matters, since the TOML case
    // reads run.Clients[1] as the second default name.
    for (const auto& c : installed) run.Clients.push_back(MCPClient{c, "enforce", "", std::nullopt});
    // kOffFile first, then kOffMoreFile, both with the same setup, so one run collects the rows
    // and off set of both files.
    for (auto name : {kOffFile, kOffMoreFile}) applyPlanOffFile(h, run, name, setup(url, lockdown));
    return run;
  }
  std::string off(std::string_view name) { return ReadFile(offFileNamed(state, name)); }

  testsupport::TempHome home;
  testsupport::EnvGuard env;
  std::string h, state;
  int codexRuns = 0;
  testsupport::Override<decltype(runTool)> codex_{
      runTool, [this](const std::string&, const std::vector<std::string>&) -> errs::Result<std::string> {
        // Each tool command the passes run answers with one line reporting apps as true, which the
        // TOML case expects to see in run.Clients after the rewrite.
        ++codexRuns;
        return std::string("apps stable true\n");
      }};
};

json gateway(const std::string& u, const std::string& prefix) {
  return json::array({{{"serverUrl", u}}, {{"serverUrl", prefix + "*"}}});
}

TEST_F(OffSwitchTest, ApplyAndLift) {
  const std::string claude = ".claude/settings.json";
  const std::string gemini = ".gemini/settings.json";
  const std::string vscode = "Library/Application Support/Code/User/settings.json";
  const std::string codex = ".codex/config.toml";
  // What happens between the lockdown pass and the lift: nothing, the person edits a switch, or a
  // second lockdown pass runs with another gateway address.
  enum Middle { None, PersonChanges, GatewayChanges };
  const struct {
    std::string name, rel;
    std::optional<std::string> before;  // nothing: no file
    Middle middle;
    std::string locked;  // the key's value under lockdown (JSON), or the bytes of a TOML file
    std::string lifted;  // the whole file after the lift (JSON compared by value, TOML by bytes)
    bool off = true;     // the tool joins the run's off set
    std::string row;     // the lockdown pass's row for the tool
  } cases[] = {
      {"the person's allow-list comes back", claude,
       R"({"allowedMcpServers":[{"serverName":"mine"}],"x":1.50})", None,
       gateway(kU1, "https://mcp.example/a/").dump(), R"({"allowedMcpServers":[{"serverName":"mine"}],"x":1.50})"},
      {"keys it created are deleted", claude, std::nullopt, None, gateway(kU1, "https://mcp.example/a/").dump(), "{}"},
      {"a value the person changed stays", claude, R"({"disableClaudeAiConnectors":true})", PersonChanges,
       gateway(kU1, "https://mcp.example/a/").dump(), R"({"disableClaudeAiConnectors":false})"},
      {"a gateway change during lockdown", claude, "{}", GatewayChanges,
       gateway(kU1, "https://mcp.example/a/").dump(), "{}"},
      {"gemini's emptied mcp goes", gemini, R"({"theme":"dark"})", None, R"(["ruvo"])", R"({"theme":"dark"})"},
      {"gemini keeps its other mcp keys", gemini, R"({"mcp":{"allowed":["x"],"e":1}})", None, R"(["ruvo"])",
       R"({"mcp":{"allowed":["x"],"e":1}})"},
      {"vscode with comments", vscode, "// mine\n{\"a\":1}", None, "", "// mine\n{\"a\":1}", false,
       "skipped: settings.json: has comments, which tolvane keeps as written; remove them so tolvane can update it"},
      {"codex apps", codex, "model = \"o\"\n", None, "model = \"o\"\n\n[features]\napps = false\n",
       "model = \"o\"\n"},
      {"codex apps already on", codex, "[features]\napps = true # mine\n", None,
       "[features]\napps = false # mine\n", "[features]\napps = true # mine\n"},
  };
  // Each case runs in its own home folder, caseN, so no settings or off-file records carry over
  // from the case before.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use(home.Join("case" + std::to_string(++n)));
    const std::string path = osfs::Join(h, c.rel);
    MakeDirs(osfs::Dir(path));
    if (c.before) WriteFile(path, *c.before);
    const bool toml = c.rel == codex;
    // The key whose locked value is checked: a top-level key in one JSON file, a nested
    // mcp.allowed in the other; empty where only bytes or rows are compared.
    const std::string key = c.rel == claude ? "allowedMcpServers" : c.rel == gemini ? "mcp/allowed" : "";

    MCPRun run = pass(kU1, true);
    std::string row = "<none>";
    for (const auto& r : run.Results) row = r.Status + ": " + r.Message;
    EXPECT_EQ(row, c.row.empty() ? "<none>" : c.row);
    // The client name the settings path belongs to, needed to check whether the pass added it to
    // the off set.
    std::string client = c.rel == claude ? "claude_code" : c.rel == gemini ? "gemini_cli" : c.rel == codex ? "codex" : "vscode";
    EXPECT_EQ(run.off.contains(client), c.off);
    // TOML files are compared byte for byte: the lockdown adds a [features] table, or edits apps
    // in place and keeps the trailing comment.
    if (toml) {
      EXPECT_EQ(ReadFile(path), c.locked);
      EXPECT_EQ(run.Clients[1].Apps, std::optional<bool>(true));  // read again after the rewrite
    } else if (!key.empty()) {
      json doc = json::parse(ReadFile(path));
      json at = key == "mcp/allowed" ? doc["mcp"]["allowed"] : doc[key];
      EXPECT_EQ(at, json::parse(c.locked));
      // That file gets two switches under lockdown: the allow-list and the connectors flag.
      if (c.rel == claude) EXPECT_EQ(doc["disableClaudeAiConnectors"], true);
    }
    // The person turns the flag back to false after lockdown wrote true; false is not among the
    // recorded written values, so the lift must leave it.
    if (c.middle == PersonChanges) {
      json doc = json::parse(ReadFile(path));
      doc["disableClaudeAiConnectors"] = false;
      WriteFile(path, doc.dump());
    }
    // A second lockdown pass with kU2 rewrites the list; the record then lists both written
    // values, and had stays false from the first pass rather than taking the program's own earlier
    // value.
    if (c.middle == GatewayChanges) {
      (void)pass(kU2, true);
      json doc = json::parse(ReadFile(path));
      EXPECT_EQ(doc["allowedMcpServers"], gateway(kU2, "https://mcp.example/b/"));
      json rec = json::parse(off(kOffFile))["paths"][path]["keys"]["allowedMcpServers"];
      EXPECT_EQ(rec["wrote"].size(), 2u);
      EXPECT_EQ(rec["had"], false);
    }
    // The lift passes kU1 even when the file holds kU2's list: lifting goes by the recorded
    // written values, not by the address.
    MCPRun lifted = pass(kU1, false);
    EXPECT_TRUE(lifted.Results.empty());
    // Files not rewritten as JSON are compared byte for byte; the others by JSON value, so 1.50
    // and 1.5 count as equal.
    if (toml || !c.off) {
      EXPECT_EQ(ReadFile(path), c.lifted);
    } else {
      EXPECT_EQ(json::parse(ReadFile(path)), json::parse(c.lifted));
    }
    // Every case's records in the first off file are gone after the lift.
    EXPECT_EQ(off(kOffFile), "{}\n");
  }
}

TEST_F(OffSwitchTest, RecordKeepsWhatTheKeyHeld) {
  MakeDirs(home.Join(".claude"));
  WriteFile(home.Join(".claude/settings.json"), R"({"allowedMcpServers":[{"serverName":"mine"}]})");
  (void)pass("", true);  // the MCP gateway off: the allow-list is empty
  EXPECT_EQ(json::parse(ReadFile(home.Join(".claude/settings.json")))["allowedMcpServers"], json::array());
  json keys = json::parse(off(kOffFile))["paths"][home.Join(".claude/settings.json")]["keys"];
  // A key the person had keeps its earlier value under prior; a key the program created has had
  // false and no prior member.
  EXPECT_EQ(keys["allowedMcpServers"],
            json::parse(R"({"had":true,"prior":[{"serverName":"mine"}],"wrote":[[]]})"));
  EXPECT_EQ(keys["disableClaudeAiConnectors"], json::parse(R"({"had":false,"wrote":[true]})"));
  EXPECT_EQ(off(kOffFile).back(), '\n');
  // The saved form starts with the paths member at two-space indentation (13 characters) and ends
  // with a line feed.
  EXPECT_EQ(off(kOffFile).substr(0, 13), "{\n  \"paths\": ");
}

// A person's user id: root never follows links, so tests of following
// run as user 501 when the test runs as root.
int personId() { return geteuid() == 0 ? 501 : static_cast<int>(geteuid()); }

TEST_F(OffSwitchTest, LinksAndBrokenFiles) {
  const std::string link = home.Join(".claude/settings.json");
  const std::string dotfiles = home.Join("dotfiles");
  MakeDirs(home.Join(".claude"));
  MakeDirs(dotfiles);
  // Gives the dotfiles folder to the person's id, so it belongs to whoever the person-side passes
  // run as.
  ASSERT_EQ(::chown(dotfiles.c_str(), static_cast<uid_t>(personId()), static_cast<gid_t>(-1)), 0);
  WriteFile(home.Join("dotfiles/settings.json"), "{}");
  ASSERT_EQ(::symlink(home.Join("dotfiles/settings.json").c_str(), link.c_str()), 0);
  MCPRun run;
  {
    // Root never follows a link: the settings replace it, and the file it
    // named stays as it was.
    platform::ScopedOverrides root({.euid = 0});
    run = pass(kU1, true, {"claude_code"});
    EXPECT_TRUE(run.off.contains("claude_code"));
    // The settings path is now a regular file, no longer a link.
    EXPECT_TRUE(osfs::Lstat(link).value.IsRegular());
    EXPECT_EQ(json::parse(ReadFile(link))["disableClaudeAiConnectors"], true);
    EXPECT_EQ(ReadFile(home.Join("dotfiles/settings.json")), "{}");
    (void)pass(kU1, false, {"claude_code"});
    // The lift deletes both keys the program created, leaving an empty object where the link was;
    // the link is then made again for the person-side passes.
    EXPECT_EQ(json::parse(ReadFile(link)), json::object());
    ASSERT_TRUE(osfs::Remove(link).ok());
    ASSERT_EQ(::symlink(home.Join("dotfiles/settings.json").c_str(), link.c_str()), 0);
  }
  // A person's link is followed: the settings go into the file it names.
  platform::ScopedOverrides person({.euid = personId()});
  run = pass(kU1, true, {"claude_code"});
  EXPECT_TRUE(run.off.contains("claude_code"));
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(json::parse(ReadFile(home.Join("dotfiles/settings.json")))["disableClaudeAiConnectors"], true);
  // A link into a folder the person cannot write: the values are not put
  // back and their record stays until they can be.
  ASSERT_EQ(::chmod(dotfiles.c_str(), 0555), 0);
  run = pass(kU1, false, {"claude_code"});
  // The row names the link, the file it leads to and the folder that cannot be written.
  EXPECT_EQ(run.Results, (std::vector<clients::Result>{
                             {"claude_code", "skipped", link,
                              link + " is a link to " + home.Join("dotfiles/settings.json") +
                                  ", in a folder you cannot write (" + dotfiles + "); nothing was changed"}}));
  // The record is keyed by the link path as written, not the file it leads to, and stays until the
  // lift succeeds.
  EXPECT_NE(off(kOffFile).find(link), std::string::npos);
  ASSERT_EQ(::chmod(dotfiles.c_str(), 0755), 0);
  (void)pass(kU1, false, {"claude_code"});
  EXPECT_EQ(json::parse(ReadFile(home.Join("dotfiles/settings.json"))), json::object());
  EXPECT_EQ(off(kOffFile).find(link), std::string::npos);

  ::unlink(home.Join("dotfiles/settings.json").c_str());
  // With the link's target removed, the link leads nowhere: the tool is skipped and does not join
  // the off set.
  run = pass(kU1, true, {"claude_code"});
  ASSERT_EQ(run.Results.size(), 1u) << jsonx::Encode(MCPRunJSON(run)).value;
  EXPECT_EQ(run.Results[0], (clients::Result{"claude_code", "skipped", home.Join(".claude/settings.json"),
                                    "settings.json is a link that leads nowhere; fix it so tolvane can turn off other "
                                    "MCP servers"}));
  EXPECT_FALSE(run.off.contains("claude_code"));

  // An off file that is not JSON: "failed" under lockdown, "skipped" when
  // lifting, and the settings stay as they are.
  ::unlink(home.Join(".claude/settings.json").c_str());
  WriteFile(home.Join(".claude/settings.json"), "{\"a\":1}");
  WriteFile(offFileNamed(state, kOffFile), "not json");
  const std::string msg = "mcp-off.json is unreadable; fix or remove it";
  run = pass(kU1, true, {"claude_code"});
  // The row for a broken off file uses client "mcp" and the off file's path; only the first off
  // file is broken, so it is the only row.
  EXPECT_EQ(run.Results, (std::vector<clients::Result>{{"mcp", "failed", offFileNamed(state, kOffFile), msg}}));
  run = pass(kU1, false, {"claude_code"});
  EXPECT_EQ(run.Results, (std::vector<clients::Result>{{"mcp", "skipped", offFileNamed(state, kOffFile), msg}}));
  // Sign-out lifting reports the same "skipped" row.
  EXPECT_EQ(LiftPlanOff(state), (std::vector<clients::Result>{{"mcp", "skipped", offFileNamed(state, kOffFile), msg}}));
  EXPECT_EQ(ReadFile(home.Join(".claude/settings.json")), "{\"a\":1}");
}

// A blank off file, whether empty or whitespace, is read as lost, and the values it forgot are
// found by how they look (lockdownValue).
TEST_F(OffSwitchTest, BlankOffFilesAdoptLockdownValues) {
  MakeDirs(home.Join(".claude"));
  MakeDirs(home.Join(".gemini"));
  const struct {
    std::string name, claude, gemini, claudeAfter, geminiAfter;
  } cases[] = {
      {"two entries of another address",
       R"({"disableClaudeAiConnectors":true,"allowedMcpServers":[{"serverUrl":"https://old/x"},{"serverUrl":"https://old/x/*"}],"k":1})",
       R"({"mcp":{"allowed":["ruvo"]}})", R"({"k":1})", "{}"},
      {"empty list and the old name", R"({"allowedMcpServers":[]})", R"({"mcp":{"allowed":["tolvane"]},"t":1})", "{}",
       R"({"t":1})"},
      {"the person's own values stay",
       R"({"disableClaudeAiConnectors":false,"allowedMcpServers":[{"serverUrl":"https://a/"},{"serverUrl":"https://b/*"}]})",
       R"({"mcp":{"allowed":["ruvo","mine"]}})",
       R"({"disableClaudeAiConnectors":false,"allowedMcpServers":[{"serverUrl":"https://a/"},{"serverUrl":"https://b/*"}]})",
       R"({"mcp":{"allowed":["ruvo","mine"]}})"},
  };
  // The first case's address pair is for another address but still a lockdown value, so both
  // switches go and "k" stays; the second case's empty list and old single name both count; in the
  // third case, false, a mismatched pair and a list with an extra name are the person's and stay.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(home.Join(".claude/settings.json"), c.claude);
    WriteFile(home.Join(".gemini/settings.json"), c.gemini);
    WriteFile(offFileNamed(state, kOffFile), "");
    WriteFile(offFileNamed(state, kOffMoreFile), " \n");
    // Only one tool is installed, yet the other file's list is lifted too: lifting does not depend
    // on which tools are installed.
    MCPRun run = pass(kU1, false, {"claude_code"});
    EXPECT_TRUE(run.Results.empty());
    EXPECT_EQ(json::parse(ReadFile(home.Join(".claude/settings.json"))), json::parse(c.claudeAfter));
    EXPECT_EQ(json::parse(ReadFile(home.Join(".gemini/settings.json"))), json::parse(c.geminiAfter));
    EXPECT_EQ(off(kOffFile), "{}\n");
    EXPECT_EQ(off(kOffMoreFile), "{}\n");
  }
  // Under lockdown a blank off file records a lockdown value as created by
  // the program, so lifting deletes it.
  WriteFile(home.Join(".claude/settings.json"), R"({"disableClaudeAiConnectors":true,"k":1})");
  WriteFile(offFileNamed(state, kOffFile), "");
  (void)pass(kU1, true, {"claude_code"});
  // The flag already held true before the pass, yet it is recorded as created (had false), so the
  // lift below deletes it.
  EXPECT_EQ(json::parse(off(kOffFile))["paths"][home.Join(".claude/settings.json")]["keys"]["disableClaudeAiConnectors"],
            json::parse(R"({"had":false,"wrote":[true]})"));
  (void)pass(kU1, false, {"claude_code"});
  EXPECT_EQ(json::parse(ReadFile(home.Join(".claude/settings.json"))), json::parse(R"({"k":1})"));
}

TEST_F(OffSwitchTest, NotInstalledAndFailedWrites) {
  MakeDirs(home.Join(".claude"));
  const std::string settings = home.Join(".claude/settings.json");
  WriteFile(settings, R"({"disableClaudeAiConnectors":false})");
  // A tool that is not installed is not touched; its record stays until
  // the lockdown ends.
  MCPRun run;
  // A run with no Clients has nothing installed, so the pass neither joins the off set nor writes
  // the settings.
  applyPlanOffFile(home.path(), run, kOffFile, setup(kU1, true));
  EXPECT_TRUE(run.off.empty());
  EXPECT_EQ(ReadFile(settings), R"({"disableClaudeAiConnectors":false})");

  // The write fails after the record was saved: the next pass completes and
  // the lift still restores the person's value.
  testsupport::Override meanwhile(beforeReplace, [&](const std::string&) {
    ::rename(home.Join(".claude").c_str(), home.Join("claude-away").c_str());
    WriteFile(home.Join(".claude"), "");
  });
  run = pass(kU1, true, {"claude_code"});
  ASSERT_EQ(run.Results.size(), 1u) << jsonx::Encode(MCPRunJSON(run)).value;
  EXPECT_EQ(run.Results[0].Status, "skipped");
  // A failed write leaves the tool out of the off set.
  EXPECT_FALSE(run.off.contains("claude_code"));
  // Clears the hook, then puts the folder back, so the next pass can write.
  meanwhile.Set([](const std::string&) {});
  ::unlink(home.Join(".claude").c_str());
  ::rename(home.Join("claude-away").c_str(), home.Join(".claude").c_str());
  // The record saved before the failed write still holds the person's false as prior.
  EXPECT_NE(off(kOffFile).find("\"prior\": false"), std::string::npos);
  run = pass(kU1, true, {"claude_code"});
  EXPECT_TRUE(run.Results.empty());
  EXPECT_EQ(json::parse(ReadFile(settings))["disableClaudeAiConnectors"], true);
  // Another tool's change between the read and the write is kept: the pass
  // reads again and writes on top of it.
  int edits = 0;
  // Edits only on the first replace: the lift reads the edited file again and writes on top of it.
  meanwhile.Set([&](const std::string& path) {
    if (edits++ == 0) WriteFile(path, R"({"disableClaudeAiConnectors":true,"theirs":1})");
  });
  auto rows = LiftPlanOff(state);
  ASSERT_EQ(rows.size(), 1u);
  // The restored key gives a "configured" row; the other program's key stays and the record is
  // removed.
  EXPECT_EQ(rows[0].Status, "configured");
  EXPECT_EQ(json::parse(ReadFile(settings)), json::parse(R"({"disableClaudeAiConnectors":false,"theirs":1})"));
  EXPECT_EQ(off(kOffFile), "{}\n");
}

// Another program's change between the read and the write under lockdown:
// once, the switch is written on top of it; every time, "skipped" and the
// file keeps their text.
TEST_F(OffSwitchTest, EnforceReadsAgainAfterAChange) {
  MakeDirs(home.Join(".claude"));
  const std::string settings = home.Join(".claude/settings.json");
  WriteFile(settings, R"({"k":1})");
  int edits = 0;
  // Edits the file once, before the first replace only; the second try finds no change and writes.
  testsupport::Override meanwhile(beforeReplace, [&](const std::string& path) {
    if (edits++ == 0) WriteFile(path, R"({"k":2})");
  });
  MCPRun run = pass(kU1, true, {"claude_code"});
  EXPECT_TRUE(run.Results.empty()) << jsonx::Encode(MCPRunJSON(run)).value;
  EXPECT_TRUE(run.off.contains("claude_code"));
  EXPECT_EQ(json::parse(ReadFile(settings))["k"], 2);
  EXPECT_EQ(json::parse(ReadFile(settings))["disableClaudeAiConnectors"], true);

  (void)pass(kU1, false, {"claude_code"});
  WriteFile(settings, R"({"k":3})");
  // Now every replace is preceded by a new edit with a rising number, so the file never holds what
  // was read and both tries fail.
  meanwhile.Set([&](const std::string& path) { WriteFile(path, R"({"k":)" + std::to_string(++edits) + "}"); });
  run = pass(kU1, true, {"claude_code"});
  ASSERT_EQ(run.Results.size(), 1u);
  EXPECT_EQ(run.Results[0], (clients::Result{"claude_code", "skipped", settings,
                                    "settings.json changed while tolvane was updating it; it is tried again in the "
                                    "next pass"}));
  EXPECT_FALSE(run.off.contains("claude_code"));
  // After the two tries give up, the file holds the other program's text and not the switch.
  EXPECT_EQ(ReadFile(settings).find("disableClaudeAiConnectors"), std::string::npos);
}

TEST(LockdownValue, Recognised) {
  const struct {
    std::string key, current, wanted;
    bool want;
  } cases[] = {
      {"features.apps", "false", "false", true},
      {"features.apps", "true", "false", false},
      {"mcp/allowed", R"(["tolvane"])", R"(["ruvo"])", true},
      {"mcp/allowed", R"(["tolvane","x"])", R"(["ruvo"])", false},
      {"allowedMcpServers", R"([{"serverUrl":"https://g/x//"},{"serverUrl":"https://g/x/*"}])", "[]", true},
      {"allowedMcpServers", R"([{"serverUrl":"https://g/x"},{"serverUrl":"https://g/y/*"}])", "[]", false},
      {"allowedMcpServers", R"([{"serverUrl":""},{"serverUrl":"/*"}])", "[]", false},
      {"allowedMcpServers", R"([{"serverUrl":"https://g","n":1},{"serverUrl":"https://g/*"}])", "[]", false},
      {"x", "1.0", "1", true},
      {"x", "not json", "not json", false},
  };
  // apps counts only as false; the old single name counts only alone; the allow-list pair counts
  // with trailing slashes on the address but not with different paths, an empty address or an
  // extra member; other keys compare as JSON values, so 1.0 equals 1, and text that does not parse
  // never matches.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.current);
    EXPECT_EQ(lockdownValue(c.key, c.current, c.wanted), c.want);
  }
}

}  // namespace
}  // namespace mcp
