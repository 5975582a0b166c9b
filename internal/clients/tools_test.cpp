/*
 * Tests the adapter list and each tool's detection, config paths and file columns. It also checks
 * the advice rows, the desktop profile mode and the two plan-login checks. ToolsTest gives each
 * test a fake home, a fake system root, and a PATH of one folder holding only programs the test
 * writes. It also clears the variables that move config folders. Helpers build one sign of a tool
 * at a time, and InstalledNames asks every adapter whether it sees itself. Some tests install fake
 * system commands under the root to drive profile and credential lookups, then delete them to
 * check the fallback.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "internal/clients/clients.h"
#include "internal/format/format.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/testsupport/override.h"
#include "internal/testsupport/testsupport.h"
#include "internal/toolfiles/tools.h"

namespace clients {
namespace {

// A HOME, a system root and an empty PATH of our own.
class ToolsTest : public ::testing::Test {
 protected:
  // PATH holds only bin_, so a tool counts as found only through a program written by Program.
  // Unsetting the three variables makes the home defaults apply.
  ToolsTest() {
    env_.Set("PATH", bin_.path());
    for (const char* v : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "OPENCODE_CONFIG"}) env_.Unset(v);
  }
  void Dir(const std::string& rel) { testsupport::MakeDirs(home_.Join(rel)); }
  // A minimal script with mode 0755, so detection through an executable on PATH can find it.
  void Program(const std::string& name) { testsupport::WriteFile(bin_.Join(name), "#!/bin/sh\n", 0755); }
  std::vector<std::string> InstalledNames() {
    std::vector<std::string> names;
    // The token path matters only to the adapter that uses one; detection ignores it.
    for (const auto& a : All("/state/opencode-token")) {
      if (a->Installed(home_.path())) names.push_back(a->Name());
    }
    return names;
  }

  testsupport::TempHome home_;
  testsupport::TempDir root_;
  testsupport::TempDir bin_;
  testsupport::EnvGuard env_;
  // Declared after root_, so the override is built with a root that already exists.
  platform::ScopedOverrides over_{{.root = root_.path(), .user = "ada"}};
};

// The adapter order must match the tool table entry for entry. Index 2 must be the adapter that
// received the token path given to All.
TEST_F(ToolsTest, TableOrderAndNames) {
  std::vector<std::string> names;
  for (const auto& a : All("t")) names.push_back(a->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"claude_code", "codex", "opencode", "claude_desktop", "cursor", "vscode",
                                             "vscode_insiders", "windsurf", "gemini_cli", "chatgpt_desktop",
                                             "microsoft_copilot"}));
  std::vector<std::string> table;
  for (const toolfiles::Tool& t : toolfiles::Tools()) table.push_back(std::string(t.Name));
  EXPECT_EQ(table, names);  // the adapters follow the tool table
  auto all = All("/state/opencode-token");
  auto* oc = dynamic_cast<const OpenCode*>(all[2].get());
  ASSERT_NE(oc, nullptr);
  EXPECT_EQ(oc->TokenFile, "/state/opencode-token");
  EXPECT_EQ(ClaudeDesktop()->Name(), "claude_desktop");
  EXPECT_EQ(Cursor()->Name(), "cursor");
}

TEST_F(ToolsTest, NothingInstalledOnAnEmptyComputer) { EXPECT_TRUE(InstalledNames().empty()); }

// Each case wipes home, root/Applications and bin_, builds one sign, and expects exactly one tool.
// So no sign may make a second tool report itself.
TEST_F(ToolsTest, EachDetection) {
  const struct {
    std::string name;
    std::function<void()> make;
  } cases[] = {
      {"claude_code", [&] { Dir(".claude"); }},
      {"claude_code", [&] { testsupport::WriteFile(home_.Join(".claude"), "", 0600); }},
      {"claude_code", [&] { Program("claude"); }},
      {"codex", [&] { Dir(".codex"); }},
      {"codex", [&] { Program("codex"); }},
      {"opencode", [&] { Dir(".config/opencode"); }},
      {"opencode", [&] { Program("opencode"); }},
      {"claude_desktop", [&] { testsupport::MakeDirs(root_.Join("Applications/Claude.app")); }},
      {"claude_desktop", [&] { Dir("Applications/Claude_pzs8sxrjxfjjc.app"); }},
      {"cursor", [&] { testsupport::WriteFile(root_.Join("Applications/Cursor.app"), "", 0600); }},
      {"cursor", [&] { Program("cursor"); }},
      {"cursor", [&] { Dir(".cursor"); }},
      {"vscode", [&] { Dir("Library/Application Support/Code/User"); }},
      {"vscode_insiders", [&] { Dir("Library/Application Support/Code - Insiders/User"); }},
      {"windsurf", [&] { Dir(".codeium/windsurf"); }},
      {"gemini_cli", [&] { Dir(".gemini"); }},
      {"chatgpt_desktop", [&] { Dir("Applications/ChatGPT.app"); }},
      {"microsoft_copilot", [&] { testsupport::MakeDirs(root_.Join("Applications/Microsoft 365 Copilot.app")); }},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The osfs calls return an error value, so ASSERT_FALSE means the removal succeeded.
    ASSERT_FALSE(osfs::RemoveAll(home_.path()));
    testsupport::MakeDirs(home_.path());
    ASSERT_FALSE(osfs::RemoveAll(root_.Join("Applications")));
    ASSERT_FALSE(osfs::RemoveAll(bin_.path()));
    testsupport::MakeDirs(bin_.path());
    cases[i].make();
    EXPECT_EQ(InstalledNames(), std::vector<std::string>{cases[i].name}) << "case " << i;
  }
}

// A non-executable program and files in place of folders must not count as installed.
TEST_F(ToolsTest, NonExecutableOrFileIsNotDetected) {
  testsupport::WriteFile(bin_.Join("claude"), "", 0644);              // not executable
  testsupport::WriteFile(home_.Join(".gemini"), "", 0600);            // a file, not a folder
  testsupport::WriteFile(home_.Join(".codeium"), "", 0600);           // windsurf's parent is a file
  EXPECT_TRUE(InstalledNames().empty());
}

// Default folders under home first, then the environment overrides. An empty CLAUDE_CONFIG_DIR
// behaves like an unset one.
TEST_F(ToolsTest, FoldersFollowTheEnvironment) {
  const std::string h = home_.path();
  EXPECT_EQ(toolfiles::claudeDir(h), h + "/.claude");
  EXPECT_EQ(toolfiles::codexHome(h), h + "/.codex");
  EXPECT_EQ(toolfiles::opencodePath(h), h + "/.config/opencode/opencode.json");
  EXPECT_EQ(toolfiles::ClaudeSkillsDir(h), h + "/.claude/skills");
  EXPECT_EQ(toolfiles::CodexSkillsDir(h), h + "/.codex/skills");
  EXPECT_EQ(toolfiles::vscodeUserDir(h, "Code - Insiders"), h + "/Library/Application Support/Code - Insiders/User");
  EXPECT_EQ(toolfiles::windsurfDir(h), h + "/.codeium/windsurf");
  EXPECT_EQ(toolfiles::geminiDir(h), h + "/.gemini");
  env_.Set("CLAUDE_CONFIG_DIR", "");  // empty counts as unset
  EXPECT_EQ(toolfiles::claudeDir(h), h + "/.claude");
  env_.Set("CLAUDE_CONFIG_DIR", "/cfg/claude");
  env_.Set("CODEX_HOME", "/cfg/codex");
  env_.Set("OPENCODE_CONFIG", "/cfg/oc.json");
  EXPECT_EQ(toolfiles::claudeDir(h), "/cfg/claude");
  EXPECT_EQ(toolfiles::ClaudeSkillsDir(h), "/cfg/claude/skills");
  EXPECT_EQ(toolfiles::codexHome(h), "/cfg/codex");
  EXPECT_EQ(toolfiles::CodexSkillsDir(h), "/cfg/codex/skills");
  EXPECT_EQ(toolfiles::opencodePath(h), "/cfg/oc.json");
}

// Each tool's settings, MCP and instruction files as the tool table gives
// them ("" where the tool has none), at home and under the environment.
TEST_F(ToolsTest, FileColumns) {
  const std::string h = home_.path();
  // A column the tool lacks holds no function and shows as "".
  auto columns = [&](const toolfiles::Tool& t) {
    std::vector<std::string> out;
    for (auto column : {t.Settings, t.MCP, t.Instructions}) out.push_back(column ? column(h) : "");
    return out;
  };
  using Files = std::vector<std::string>;
  const std::string vs = h + "/Library/Application Support/Code/User/";
  const std::string vsi = h + "/Library/Application Support/Code - Insiders/User/";
  const std::map<std::string, Files> atHome = {
      {"claude_code", {h + "/.claude/settings.json", h + "/.claude.json", h + "/.claude/CLAUDE.md"}},
      {"codex", {h + "/.codex/config.toml", h + "/.codex/config.toml", h + "/.codex/AGENTS.md"}},
      {"opencode", {h + "/.config/opencode/opencode.json", h + "/.config/opencode/opencode.json",
                    h + "/.config/opencode/AGENTS.md"}},
      {"claude_desktop", {"", h + "/Library/Application Support/Claude/claude_desktop_config.json", ""}},
      {"cursor", {"", h + "/.cursor/mcp.json", ""}},
      {"vscode", {vs + "settings.json", vs + "mcp.json", h + "/.copilot/copilot-instructions.md"}},
      {"vscode_insiders", {vsi + "settings.json", vsi + "mcp.json", ""}},
      {"windsurf", {"", h + "/.codeium/windsurf/mcp_config.json", h + "/.codeium/windsurf/memories/global_rules.md"}},
      {"gemini_cli", {h + "/.gemini/settings.json", h + "/.gemini/settings.json", h + "/.gemini/GEMINI.md"}},
      {"chatgpt_desktop", {"", "", ""}},
      {"microsoft_copilot", {"", "", ""}},
  };
  // The sizes must match, so each tool in the table has an expected row and none is left
  // unchecked.
  ASSERT_EQ(toolfiles::Tools().size(), atHome.size());
  for (const toolfiles::Tool& t : toolfiles::Tools()) {
    EXPECT_EQ(columns(t), atHome.at(std::string(t.Name))) << t.Name;
  }
  // .claude.json goes into CLAUDE_CONFIG_DIR itself (at home it sits beside
  // ~/.claude); OPENCODE_CONFIG moves only OpenCode's settings file.
  env_.Set("CLAUDE_CONFIG_DIR", "/cfg/claude");
  env_.Set("CODEX_HOME", "/cfg/codex");
  env_.Set("OPENCODE_CONFIG", "/cfg/oc.json");
  EXPECT_EQ(columns(*toolfiles::FindTool("claude_code")),
            (Files{"/cfg/claude/settings.json", "/cfg/claude/.claude.json", "/cfg/claude/CLAUDE.md"}));
  EXPECT_EQ(columns(*toolfiles::FindTool("codex")),
            (Files{"/cfg/codex/config.toml", "/cfg/codex/config.toml", "/cfg/codex/AGENTS.md"}));
  EXPECT_EQ(columns(*toolfiles::FindTool("opencode")),
            (Files{"/cfg/oc.json", "/cfg/oc.json", h + "/.config/opencode/AGENTS.md"}));
}

// Unknown and empty names are not unreachable.
TEST(ModelsUnreachableTest, Names) {
  for (const char* n : {"windsurf", "gemini_cli", "chatgpt_desktop", "microsoft_copilot"}) {
    EXPECT_TRUE(ModelsUnreachable(n)) << n;
  }
  for (const char* n : {"vscode", "vscode_insiders", "claude_code", "cursor", "nothing", ""}) {
    EXPECT_FALSE(ModelsUnreachable(n)) << n;
  }
}

// Tools whose model keys cannot be set report manual with advice. Both checked Unset rows are
// skipped with a fixed message. The third Unset depends on whether its folder exists:
// not_installed before the folder is made, manual after.
TEST_F(ToolsTest, AdviceRows) {
  const clients::Setup s{.Gateway = "https://gw.example"};
  const std::string h = home_.path();
  auto all = All("t");
  auto byName = [&](const std::string& n) -> const Adapter& {
    for (const auto& a : all) {
      if (a->Name() == n) return *a;
    }
    throw std::runtime_error(n);
  };
  EXPECT_EQ(byName("cursor").Apply(h, s).Status, "manual");
  EXPECT_TRUE(format::HasPrefix(byName("cursor").Apply(h, s).Message, "Cursor keeps model keys inside the app"));
  EXPECT_EQ(byName("cursor").Unset(h, s), (Result{"cursor", "skipped", "", "not set up by your organization"}));
  EXPECT_EQ(byName("claude_desktop").Unset(h, s),
            (Result{"claude_desktop", "skipped", "", "not set up by your organization"}));
  const char* gemini =
      "Gemini CLI speaks only Google's Gemini API, which your organization's AI Gateway does not serve to people "
      "yet, so its models stay on Google";
  EXPECT_EQ(byName("gemini_cli").Apply(h, s), (Result{"gemini_cli", "manual", "", gemini}));
  EXPECT_EQ(byName("gemini_cli").Unset(h, s), (Result{"gemini_cli", "not_installed", "", ""}));
  Dir(".gemini");
  EXPECT_EQ(byName("gemini_cli").Unset(h, s), (Result{"gemini_cli", "manual", "", gemini}));
  for (const char* n : {"vscode", "vscode_insiders"}) {
    EXPECT_TRUE(format::HasPrefix(byName(n).Apply(h, s).Message, "Copilot keeps custom model keys")) << n;
  }
  EXPECT_TRUE(format::HasPrefix(byName("windsurf").Apply(h, s).Message, "Windsurf runs its own models"));
  EXPECT_TRUE(format::HasPrefix(byName("chatgpt_desktop").Apply(h, s).Message, "ChatGPT runs OpenAI's models"));
  EXPECT_TRUE(format::HasPrefix(byName("microsoft_copilot").Apply(h, s).Message, "Microsoft 365 Copilot runs"));
}

// Apply follows the mode returned by the replaced desktopMode. "managed" is configured;
// "claude_ai" is skipped with advice to install the profile.
TEST_F(ToolsTest, ClaudeDesktopFollowsItsProfile) {
  testsupport::Override mode(toolfiles::desktopMode, [] { return std::string("managed"); });
  EXPECT_EQ(ClaudeDesktop()->Apply(home_.path(), {}),
            (Result{"claude_desktop", "configured", "",
                    "models through your organization's gateway (Claude Desktop profile)"}));
  mode.Set([] { return std::string("claude_ai"); });
  Result r = ClaudeDesktop()->Apply(home_.path(), {});
  EXPECT_EQ(r.Status, "skipped");
  EXPECT_EQ(r.Message,
            "models not through your organization's gateway: Claude Desktop takes it only from the Claude Desktop "
            "profile; ask your IT team to install it from the MDM packs (tolvane's tools are added either way)");
}

// With no profile at all the mode is "claude_ai", and the fake defaults command is never called. A
// blank value in the person's profile does not switch modes, but a key in the computer-wide
// profile does. Once the defaults command is deleted, the lookup falls back to "claude_ai".
TEST_F(ToolsTest, DesktopModeReadsTheProfiles) {
  testsupport::InstallDefaults(root_.path());
  EXPECT_EQ(toolfiles::defaultDesktopMode(), "claude_ai");  // no profile at all
  EXPECT_EQ(testsupport::DefaultsCalls(root_.path()), "");
  const std::string domain = "com.anthropic.claudefordesktop";
  // The person's profile sets the key to blank text; the computer's sets the other one.
  testsupport::WriteManagedPlist(root_.path(), "ada", domain, "<key>inferenceProvider</key><string> </string>");
  EXPECT_EQ(toolfiles::defaultDesktopMode(), "claude_ai");
  testsupport::WriteManagedPlist(root_.path(), "", domain, "<key>bootstrapUrl</key><string>https://b</string>");
  EXPECT_EQ(toolfiles::defaultDesktopMode(), "managed");
  ASSERT_EQ(::unlink(root_.Join("usr/bin/defaults").c_str()), 0);
  EXPECT_EQ(toolfiles::defaultDesktopMode(), "claude_ai");  // the tool cannot run
}

TEST_F(ToolsTest, ClaudePlanLogin) {
  const std::string creds = home_.Join(".claude/.credentials.json");
  testsupport::InstallSecurity(root_.path());
  const std::string state = testsupport::SecurityState(root_.path());
  const struct {
    std::optional<std::string> file;
    bool item;
    bool want;
  } cases[] = {
      {R"({"claudeAiOauth": {"accessToken": "at"}})", false, true},
      {R"({"claudeAiOauth": {"accessToken": ""}})", false, false},
      {R"({"claudeAiOauth": {"accessToken": 5}})", false, false},
      {R"({"claudeAiOauth": "x"})", false, false},
      {"[1]", false, false},
      {"not json", false, false},
      {std::nullopt, false, false},
      {std::nullopt, true, true},
      {R"({"claudeAiOauth": {}})", true, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    (void)osfs::Remove(creds);
    if (cases[i].file) testsupport::WriteFile(creds, *cases[i].file, 0600);
    (void)osfs::Remove(state + "/security-store.json");
    // An item in the fake store makes the answer true even with no file, or a file without a
    // token.
    if (cases[i].item) testsupport::PutSecurityItem(state, "Claude Code-credentials", "ada", "secret");
    EXPECT_EQ(toolfiles::defaultClaudePlanLogin(home_.path()), cases[i].want) << "case " << i;
  }
  // The lookup asks only for the item, never for its secret.
  EXPECT_EQ(testsupport::ReadFile(state + "/security-calls.log").find("-w"), std::string::npos);
  // Without the security command, only the file could answer, and none exists now.
  ASSERT_EQ(::unlink(root_.Join("usr/bin/security").c_str()), 0);
  EXPECT_FALSE(toolfiles::defaultClaudePlanLogin(home_.path()));
}

TEST_F(ToolsTest, ChatGPTPlanLogin) {
  const std::string auth = home_.Join(".codex/auth.json");
  const struct {
    std::optional<std::string> file;
    bool want;
  } cases[] = {
      {R"({"tokens": {"access_token": "a"}})", true},
      {R"({"tokens": {"refresh_token": "r"}, "OPENAI_API_KEY": null})", true},
      {R"({"tokens": {"access_token": "a"}, "OPENAI_API_KEY": ""})", true},
      {R"({"tokens": {"access_token": "a"}, "OPENAI_API_KEY": "sk-1"})", false},
      {R"({"tokens": {"access_token": "a"}, "OPENAI_API_KEY": 0})", false},
      {R"({"tokens": {"access_token": ""}})", false},
      {R"({"tokens": null})", false},
      {R"({"tokens": {"id_token": "i"}})", false},
      {"null", false},
      {"{", false},
      {std::nullopt, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    (void)osfs::Remove(auth);
    if (cases[i].file) testsupport::WriteFile(auth, *cases[i].file, 0600);
    EXPECT_EQ(toolfiles::defaultChatGPTPlanLogin(home_.path()), cases[i].want) << "case " << i;
  }
}

TEST_F(ToolsTest, PlanLoginChecksAreReplaceable) {
  // Override swaps the function variable, and ClaudePlanLogin calls through it.
  testsupport::Override plan(toolfiles::claudePlanLogin, [](const std::string& h) { return h == "/x"; });
  EXPECT_TRUE(toolfiles::ClaudePlanLogin("/x"));
  EXPECT_FALSE(toolfiles::ClaudePlanLogin("/y"));
}

}  // namespace
}  // namespace clients
