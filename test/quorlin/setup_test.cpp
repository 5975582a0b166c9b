// setup and sync of the built program against the local test gateway: a
// computer signed in with login, a HOME holding every AI tool, the view and
// the sync line as people see them, the JSON answers and the exit statuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "internal/buildinfo/buildinfo.h"
#include "internal/config/config.h"
#include "internal/format/format.h"
#include "internal/secrets/testkeys.h"
#include "quorlin_e2e.h"
#include "test/gateway/fixture.h"
#include "test/gateway/oauth_routes.h"
#include "test/quorlin/toolfixture.h"

namespace e2e {
namespace {

// Replaces every occurrence of from in s, scanning left to right. The tests use it to turn sandbox
// paths into the names people see and to split joined notes into lines. Example: Replace("/h/x/h",
// "/h", "~") finds "/h" at 0, giving "~/x/h", then resumes at 1 and finds "/h" at 3, giving
// "~/x~".
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  // The next search starts just past the inserted text, so a replacement that itself contains from
  // is not matched again.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// What setup shows for the fixture tools (folders named as people would).
const char* const kSetupView =
    "Your AI tools:\n"
    "  Claude Code\n"
    "    models  configured  ~/.claude/settings.json\n"
    "    MCP     configured  ~/.claude.json\n"
    "    rules   other MCP servers: allow; skills people make: allow; keys on disk: allow\n"
    "  Codex (CLI and app)\n"
    "    models  configured  ~/.codex/config.toml\n"
    "    MCP     configured  ~/.codex/config.toml\n"
    "    rules   other MCP servers: allow; skills people make: not checked in this tool; keys on disk: allow\n"
    "  OpenCode\n"
    "    models  configured  ~/.config/opencode/opencode.json  (its sign-in lasts a day; run setup again, or use Claude Code or Codex, to renew it)\n"
    "    MCP     configured  ~/.config/opencode/opencode.json\n"
    "    rules   other MCP servers: allow; skills people make: not checked in this tool; keys on disk: allow\n"
    "  Claude Desktop\n"
    "    models  skipped  (models not through your organization's gateway: Claude Desktop takes it only from the Claude Desktop profile; ask your IT team to install it from the MDM packs (tolvane's tools are added either way))\n"
    "    MCP     configured  ~/Library/Application Support/Claude/claude_desktop_config.json  (restart Claude Desktop to load the Ruvo MCP Gateway)\n"
    "    rules   other MCP servers: allow; skills people make: not checked in this tool; keys on disk: allow\n"
    "  Cursor\n"
    "    models  manual  (Cursor keeps model keys inside the app, not in a file Quorlin can set. Add one: Cursor Settings > Models, Override OpenAI Base URL = your gateway + /v1, key = a personal key from My gateway)\n"
    "    MCP     configured  ~/.cursor/mcp.json\n"
    "    rules   other MCP servers: allow; skills people make: not checked in this tool; keys on disk: allow\n"
    "  VS Code + GitHub Copilot\n"
    "    models  manual  (Copilot keeps custom model keys in VS Code's secret storage, out of Quorlin's reach. Add one: Manage Language Models > Add Models > Custom Endpoint, URL = your gateway + /v1, key = a personal key from My gateway (Copilot Business: your GitHub admin turns on its BYOK policy))\n"
    "    MCP     configured  ~/Library/Application Support/Code/User/mcp.json\n"
    "    rules   other MCP servers: allow; skills people make: not checked in this tool; keys on disk: allow\n"
    "  VS Code Insiders\n"
    "    models  manual  (Copilot keeps custom model keys in VS Code's secret storage, out of Quorlin's reach. Add one: Manage Language Models > Add Models > Custom Endpoint, URL = your gateway + /v1, key = a personal key from My gateway (Copilot Business: your GitHub admin turns on its BYOK policy))\n"
    "    MCP     configured  ~/Library/Application Support/Code - Insiders/User/mcp.json\n"
    "    rules   other MCP servers: allow; skills people make: not checked in this tool; keys on disk: allow\n"
    "  Windsurf\n"
    "    models  not possible  (Windsurf runs its own models and takes no custom model address, so they cannot go through your organization's AI Gateway)\n"
    "    MCP     configured  ~/.codeium/windsurf/mcp_config.json\n"
    "    rules   other MCP servers: allow; skills people make: not checked in this tool; keys on disk: allow\n"
    "  Gemini CLI\n"
    "    models  not possible  (Gemini CLI speaks only Google's Gemini API, which your organization's AI Gateway does not serve to people yet, so its models stay on Google)\n"
    "    MCP     configured  ~/.gemini/settings.json\n"
    "    rules   other MCP servers: allow; skills people make: not checked in this tool; keys on disk: allow\n"
    "  ChatGPT desktop\n"
    "    models  not possible  (ChatGPT runs OpenAI's models for your ChatGPT workspace and takes no custom model address; its Codex mode uses Codex's settings, which Quorlin sets up)\n"
    "    MCP     manual  (chat and work modes use your ChatGPT workspace admin's apps; Codex mode follows Codex's MCP settings)\n"
    "    rules   other MCP servers: set in the vendor's admin console; skills people make: not checked in this tool; keys on disk: allow\n"
    "  Microsoft 365 Copilot\n"
    "    models  not possible  (Microsoft 365 Copilot runs the models your Microsoft 365 admin sets; the computer holds no model address to change)\n"
    "    MCP     manual  (managed by your Microsoft 365 admin: agents and connectors are set in the Microsoft 365 admin center)\n"
    "    rules   other MCP servers: set in the vendor's admin console; skills people make: not checked in this tool; keys on disk: allow\n"
    "claude_shell    unchanged\n"
    "\n"
    "Policy revision 7, valid until 02 Jan 30 03:04 UTC.\n"
    "\n"
    "Skills in Claude Code:\n"
    "  your organization's install does not share skills yet\n"
    "\n"
    "Skills in Codex:\n"
    "  your organization's install does not share skills yet\n"
    "\n"
    "This computer's status was sent to your organization.\n";

// Fixture for the setup and sync commands, built on GatewayTest's gateway (gw_) and sandboxed
// program runner (q_). Tests that need a session call Login() before running a command; the
// signed-out and bad-option tests do not.
class SetupE2E : public GatewayTest {
 protected:
  // The base setup must finish first because the gateway and sandbox it builds are used right
  // after; ASSERT_NO_FATAL_FAILURE stops the test here if it failed. TZ is pinned to UTC so the
  // policy's expiry prints as the fixed "02 Jan 30 03:04 UTC" line. Every test then starts with
  // the default claim served.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GatewayTest::SetUp());
    q_.Setenv("TZ", "UTC");
    Policy(toolfixture::PolicyClaim(true));
  }

  // Replaces all of the gateway's routes: the sign-in routes first, then the policy routes for
  // this claim and checksum. Tests that change the policy partway through pass a new checksum each
  // time (c2, c3, c4). A test that needs one more route rebuilds the whole list the same way.
  void Policy(const std::string& claim, const std::string& checksum = "c1") {
    auto routes = testgateway::SignInRoutes(gw_, R"({"interval": 1})");
    for (auto& r : toolfixture::PolicyRoutes(claim, checksum)) routes.push_back(r);
    gw_.SetRoutes(routes);
  }
  // The output with the sandbox's folders named as people would.
  std::string Show(const std::string& text) {
    // Maps the sandbox home to "~" and the state folder to "STATE", so the expected text does not
    // depend on where the sandbox was created.
    return Replace(Replace(text, q_.home(), "~"), q_.StateDir(), "STATE");
  }
  // Absolute path of rel inside the sandbox home; rel is given without a leading slash.
  std::string Home(const std::string& rel) { return q_.home() + "/" + rel; }
  // Device management asks login to set up; the agent's job can be loaded.
  void AutoSetup() {
    // Callers run login only after this returns, so launchctl under the sandbox root, the test
    // user id and the managed preference are all in place before that run.
    testsupport::InstallLaunchctl(q_.root());
    q_.Setenv("TOLVANE_TEST_UID", "501");
    if (geteuid() == 0) {  // run as a person: user 501, whose folder this is
      testsupport::MakeDirs(Home("Library/LaunchAgents"));
      // Only in the root case is the LaunchAgents folder handed to user 501 and TOLVANE_TEST_EUID
      // set to that same id.
      ASSERT_EQ(chown(Home("Library/LaunchAgents").c_str(), 501, 20), 0);
      q_.Setenv("TOLVANE_TEST_EUID", "501");
    }
    // Writes the managed preference in the build flavor's domain with QuorlinAutoSetup set to
    // true. LoginRunsSetupWhenDeviceManagementAsks checks that login then runs setup.
    testsupport::WriteManagedPlist(q_.root(), "", config::Domain(buildinfo::BuildFlavor),
                                   "<key>QuorlinAutoSetup</key><true/>");
  }
};

// Both commands, in text and JSON form, fail alike when nobody is signed in: exit 1. Text mode
// puts the message on stderr; JSON mode puts the same message in an error object on stdout and
// leaves stderr empty.
TEST_F(SetupE2E, SignedOutIsOneErrorEverywhere) {
  for (const char* word : {"setup", "sync"}) {
    Result r = q_.Run({word});
    EXPECT_EQ(r.code, 1) << word;
    EXPECT_EQ(r.out, "") << word;
    EXPECT_EQ(r.err, "error: not signed in; run login\n") << word;
    Result j = q_.Run({word, "--json"});
    EXPECT_EQ(j.code, 1) << word;
    EXPECT_EQ(j.out, "{\"error\":\"not signed in; run login\"}\n") << word;
    EXPECT_EQ(j.err, "") << word;
  }
  // The pass still recorded that nobody is signed in.
  auto state = nlohmann::json::parse(testsupport::ReadFile(q_.StateDir() + "/state.json"));
  EXPECT_EQ(state["signed_in"], false);
}

// An unknown flag, --home without a value and -h all exit with status 2. The usage text names the
// flag with one dash ("-bogus") even though it was given with two, and it lists only -home and
// -json.
TEST_F(SetupE2E, BadOptionsAreUsageErrors) {
  Result r = q_.Run({"setup", "--bogus"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "flag provided but not defined: -bogus\nUsage of setup:\n"
            "  -home string\n    \thome directory to configure (default: yours)\n"
            "  -json\n    \tprint the result as JSON\n");
  EXPECT_EQ(q_.Run({"sync", "--home"}).code, 2);
  EXPECT_EQ(q_.Run({"sync", "-h"}).code, 2);
  EXPECT_FALSE(testsupport::Exists(q_.StateDir() + "/state.json"));  // no pass ran
}

// Runs a full setup against the fixture tools and compares the output, after Show, with kSetupView
// line for line. A sync then prints one summary line and records the revision and sign-in in
// state.json.
TEST_F(SetupE2E, SetupShowsEveryToolThenSyncIsOneLine) {
  toolfixture::WriteTools(q_.home(), q_.root());
  Login();
  Result r = q_.Run({"setup"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Show(r.out), kSetupView);

  // What changed in the tools' files; the person's own settings stay.
  auto claude = nlohmann::json::parse(testsupport::ReadFile(Home(".claude/settings.json")));
  EXPECT_EQ(claude["cleanupPeriodDays"], 30);
  // The gateway URL written under env must be the test gateway's gateway.test origin.
  EXPECT_EQ(claude["env"]["ANTHROPIC_BASE_URL"], gw_.Origin("gateway.test"));
  const std::string codex = testsupport::ReadFile(Home(".codex/config.toml"));
  // In the TOML, model_provider and model go at the top, ahead of the person's "# mine" comment.
  // The person's [profiles.work] table keeps its own model, and the model that was replaced
  // survives as a comment naming its old value.
  EXPECT_TRUE(format::HasPrefix(codex, "model_provider = \"tolvane\"\nmodel = \"claude-sonnet-4-5\"\n# mine\n\n"
                                       "[profiles.work]\nmodel = \"gpt-5\"\n"))
      << codex;
  EXPECT_NE(codex.find("# yours before tolvane: model \"o3\"\n"), std::string::npos) << codex;
  EXPECT_EQ(nlohmann::json::parse(testsupport::ReadFile(Home(".config/opencode/opencode.json")))["username"], "ada");
  // Setup also leaves an opencode-token file in the state folder.
  EXPECT_TRUE(testsupport::Exists(q_.StateDir() + "/opencode-token"));

  // The second pass is sync. With nothing left to change, it prints only the summary line,
  // counting zero skills of the person's own.
  Result s = q_.Run({"sync"});
  EXPECT_EQ(s.code, 0) << s.err;
  EXPECT_EQ(s.out, "Synced: policy revision 7, skills you made: allow (0), reported to your organization.\n");
  EXPECT_EQ(s.err, "");
  auto state = nlohmann::json::parse(testsupport::ReadFile(q_.StateDir() + "/state.json"));
  EXPECT_EQ(state["revision"], 7);
  EXPECT_EQ(state["signed_in"], true);
}

TEST_F(SetupE2E, JSONAnswers) {
  toolfixture::WriteTools(q_.home(), q_.root());
  Login();
  // Each command runs twice. First it gets a stray word, which must fail as a usage error (exit 2)
  // even though --json follows it. Then it runs with plain --json, whose answer must be a single
  // JSON line.
  for (const char* word : {"setup", "sync"}) {
    // Words it does not take are a usage error; --json is read after them too.
    Result words = q_.Run({word, "extra", "--json"});
    EXPECT_EQ(words.code, 2);
    EXPECT_EQ(words.out, "");
    Result r = q_.Run({word, "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    // ordered_json keeps keys in the order they appear in the output. The list below therefore
    // checks that the program writes its top-level keys in exactly this alphabetical order.
    auto j = nlohmann::ordered_json::parse(r.out);
    std::vector<std::string> keys;
    for (auto& [k, _] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"expires", "local_skills", "mcp", "reported", "results", "revision",
                                              "skills", "tools"}));
    EXPECT_EQ(j["expires"], "2030-01-02T03:04:05Z");
    EXPECT_EQ(j["revision"], 7);
    EXPECT_EQ(j["reported"], true);
    // The twelve results are the eleven tools followed by the shell alias, so index 11 is the
    // alias.
    EXPECT_EQ(j["results"].size(), 12u);  // eleven tools and the shell alias
    EXPECT_EQ(j["results"][0]["client"], "claude_code");
    EXPECT_EQ(j["results"][11]["client"], "claude_shell");
    ASSERT_EQ(j["tools"].size(), 11u);
    // The first pass sets Claude Code up, the second finds it so.
    EXPECT_EQ(j["tools"][0].dump(),
              R"({"client":"claude_code","label":"Claude Code","installed":true,"models":")" +
                  std::string(word == std::string("setup") ? "configured" : "unchanged") + R"(","models_path":")" +
                  Home(".claude/settings.json") + R"(","mcp":")" +
                  std::string(word == std::string("setup") ? "configured" : "unchanged") + R"(","mcp_path":")" +
                  Home(".claude.json") + R"(","rules":"other MCP servers: allow; skills people )"
                  R"(make: allow; keys on disk: allow"})");
  }
}

// A broken file fails one tool without stopping the others. Any failed tool turns the exit status
// to 1 for setup, sync and sync --json alike.
TEST_F(SetupE2E, FailuresSetTheExitStatus) {
  toolfixture::WriteTools(q_.home(), q_.root());
  Login();
  // Claude Code's file does not parse: the tool fails, the others are set up.
  testsupport::WriteFile(Home(".claude/settings.json"), "{not json");
  Result setup = q_.Run({"setup"});
  EXPECT_EQ(setup.code, 1);
  EXPECT_NE(setup.out.find("  Claude Code\n    models  failed  (settings.json is not valid JSON; fix it and run "
                           "setup again)\n"),
            std::string::npos)
      << setup.out;
  EXPECT_NE(setup.out.find("  Codex (CLI and app)\n    models  configured"), std::string::npos) << setup.out;
  // Sync still prints its summary on stdout and still reports the pass. Only the exit status and
  // one line on stderr show that a tool failed, and state.json keeps the failure in last_error.
  Result sync = q_.Run({"sync"});
  EXPECT_EQ(sync.code, 1);
  EXPECT_EQ(sync.out, "Synced: policy revision 7, skills you made: allow (0), reported to your organization.\n");
  EXPECT_EQ(sync.err, "Something could not be set up; run setup for the details.\n");
  Result json = q_.Run({"sync", "--json"});
  EXPECT_EQ(json.code, 1);
  EXPECT_NE(json.out.find(R"("status":"failed")"), std::string::npos);
  auto state = nlohmann::json::parse(testsupport::ReadFile(q_.StateDir() + "/state.json"));
  EXPECT_EQ(state["last_error"], "could not set up claude_code (settings.json is not valid JSON; fix it and run setup again)");

  // A policy naming another gateway is an application error: nothing shown but it.
  testsupport::WriteFile(Home(".claude/settings.json"), toolfixture::kClaudeSettings);
  Policy(R"({"revision":8,"gateway_url":"https://elsewhere.test","clients":{"claude_code":"configure"}})");
  const std::string refused =
      "your organization's settings name a gateway other than the one you signed in to (https://elsewhere.test); "
      "sign in again";
  for (const char* word : {"setup", "sync"}) {
    Result r = q_.Run({word});
    EXPECT_EQ(r.code, 1) << word;
    EXPECT_EQ(r.out, "") << word;
    EXPECT_EQ(r.err, "error: " + refused + "\n") << word;
    Result j = q_.Run({word, "--json"});
    EXPECT_EQ(j.code, 1);
    // The expected line is built with nlohmann, so the message is escaped the same way as in the
    // program's one-line JSON.
    EXPECT_EQ(j.out, nlohmann::json({{"error", refused}}).dump() + "\n");
  }
}

// status after a sync that wrote the organization's skills, listed a skill
// of the person's own and found a key on disk: a line for each under the
// agent's first line; two tools' skills failures stay on one line.
TEST_F(SetupE2E, StatusShowsTheKeysAndSkillsLinesOfTheLastSync) {
  testsupport::WriteFile(Home(".claude/settings.json"), "{}");
  testsupport::WriteFile(Home(".codex/config.toml"), "");
  testsupport::WriteFile(Home(".claude/skills/mine/SKILL.md"), "my own");
  // CLAUDE.md holds a key from secrets::testkeys; the on-disk key check must count it as the "1
  // found".
  testsupport::WriteFile(Home(".claude/CLAUDE.md"), "export GITHUB_TOKEN=" + secrets::testkeys::GitHub() + "\n");
  testsupport::WriteFile(Home("Library/LaunchAgents/ai.tolvane.quorlin.plist"), "");  // the agent's job
  Login();
  std::string claim = toolfixture::PolicyClaim(true);
  // Inserting at size()-1 places the two fields just before the claim's closing brace, so they
  // join the same object. Both rules are set to report.
  claim.insert(claim.size() - 1, R"(,"secrets_on_disk":"report","local_skills":"report")");
  // Rebuilds every route with one skills route added. Each call replaces what the gateway served
  // before, so the second call drops the first skills answer.
  auto serve = [&](const testgateway::Route& skills) {
    auto routes = testgateway::SignInRoutes(gw_, R"({"interval": 1})");
    for (auto& r : toolfixture::PolicyRoutes(claim)) routes.push_back(r);
    routes.push_back(skills);
    gw_.SetRoutes(routes);
  };
  // The lines between the agent's first line and the tool view.
  auto agentLines = [&] {
    Result r = q_.Run({"status"});
    EXPECT_EQ(r.err, "");
    size_t first = r.out.find("agent:     last check ");
    EXPECT_NE(first, std::string::npos) << r.out;
    // When the agent line is missing, the whole output is returned, so the comparison below shows
    // what status printed.
    if (first == std::string::npos) return r.out;
    size_t from = r.out.find('\n', first) + 1;
    // The slice runs from the line after the agent line through the first blank line. The +1 keeps
    // that line's final newline and leaves out the blank line itself.
    return r.out.substr(from, r.out.find("\n\n", from) + 1 - from);
  };

  // The skills route answers with etag "e1" and one organization skill, shared to both tools, so
  // status counts one skill in each tool.
  serve({.host = "gateway.test", .path = "/quorlin/skills", .handler = "skills",
         .params = R"({"etag": "\"e1\"", "answer": {"sync_skills": true, "sync_codex": true, "skills": [)"
                   R"({"slug": "review", "name": "Review", "sha": "1", "files": [{"path": "SKILL.md", "content": "x"}]}]}})"});
  Result s = q_.Run({"sync"});
  ASSERT_EQ(s.code, 0) << s.out << s.err;
  EXPECT_EQ(agentLines(),
            "           Skills people make: report, 1 found\n"
            "           Keys and credentials on disk: report (Claude Code, Codex), 1 found; Codex runs the check "
            "once you trust it in /hooks\n"
            "           skills: 1 from your organization in Claude Code; 1 from your organization in Codex\n");

  // With the skills endpoint answering 500, sync exits 1. Status then says skills were not updated
  // in each tool, giving the same error for both, and last error joins the two copies with "; ".
  serve({.host = "gateway.test", .path = "/quorlin/skills", .status = 500});
  s = q_.Run({"sync"});
  EXPECT_EQ(s.code, 1);
  const std::string answered = gw_.Origin("gateway.test") + "/quorlin/skills answered 500";
  EXPECT_EQ(agentLines(),
            "           Skills people make: report, 1 found\n"
            "           Keys and credentials on disk: report (Claude Code, Codex), 1 found; Codex runs the check "
            "once you trust it in /hooks\n"
            "           skills: not updated in Claude Code (" + answered + "); not updated in Codex (" + answered +
                ")\n"
            "           last error: skills: " + answered + "; " + answered + "\n");
}

// --home points setup at another folder: the tools' files there are configured and named in the
// view. The state of the pass stays in the running user's state folder. Sync also takes the
// single-dash "-home=path" form.
TEST_F(SetupE2E, HomeOptionConfiguresAnotherFolder) {
  testsupport::TempDir other;
  toolfixture::WriteTools(other.path(), q_.root());
  Login();
  Result r = q_.Run({"setup", "--home", other.path()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find(other.path() + "/.claude/settings.json"), std::string::npos) << r.out;
  EXPECT_NE(testsupport::ReadFile(other.path() + "/.claude/settings.json").find("ANTHROPIC_BASE_URL"),
            std::string::npos);
  // The running user's HOME holds no tool's files; its state folder holds the pass.
  EXPECT_FALSE(testsupport::Exists(Home(".claude/settings.json")));
  EXPECT_TRUE(testsupport::Exists(q_.StateDir() + "/state.json"));
  EXPECT_FALSE(testsupport::Exists(other.path() + "/Library/Application Support/tolvane-quorlin/state.json"));
  Result s = q_.Run({"sync", "-home=" + other.path()});
  EXPECT_EQ(s.code, 0) << s.err;
}

// With AutoSetup's managed preference in place, login runs setup after signing in. It prints the
// same view under a "Setting up..." line, configures the tools and writes the agent's job under
// LaunchAgents.
TEST_F(SetupE2E, LoginRunsSetupWhenDeviceManagementAsks) {
  toolfixture::WriteTools(q_.home(), q_.root());
  AutoSetup();
  Result r = q_.Run({"login", "--no-browser", "--server", gw_.Origin("app.test")});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Setting up your AI tools for your organization...\n\nYour AI tools:\n  Claude Code\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nPolicy revision 7, valid until 02 Jan 30 03:04 UTC.\n"), std::string::npos) << r.out;
  EXPECT_NE(testsupport::ReadFile(Home(".claude/settings.json")).find("ANTHROPIC_BASE_URL"), std::string::npos);
  EXPECT_TRUE(testsupport::Exists(Home("Library/LaunchAgents/ai.tolvane.quorlin.plist")));
}

// login's own status after setup: setup's, whether or not it failed, unless
// the background agent could not be started.
TEST_F(SetupE2E, LoginWithSetupEndsWithSetupsStatusOrTheAgentsFailure) {
  toolfixture::WriteTools(q_.home(), q_.root());
  AutoSetup();
  // Each row pairs the claude_code settings with a launchctl script and the stderr prefix
  // expected. An empty err means the agent must start. Both rows end with exit status 1.
  const struct {
    std::string name;
    std::string settings;   // Claude Code's file
    std::string launchctl;  // the stand-in's script
    std::string err;
  } rows[] = {
      {"setup fails, the agent starts", "{not json", "{}", ""},
      {"setup works, the agent does not", toolfixture::kClaudeSettings,
       R"({"bootstrap": [{"exit": 5, "err": "Bootstrap failed: 5: Input/output error\n"}]})",
       "error: could not start the background agent: "},
  };
  for (const auto& r : rows) {
    // Each login as the first run: run as root, the test's own writes would
    // make the folder another user's for the next.
    std::filesystem::remove_all(q_.StateDir());
    testsupport::WriteFile(Home(".claude/settings.json"), r.settings);
    // The row's launchctl script is written under the sandbox root's bin folder before each login.
    testsupport::WriteFile(q_.root() + "/bin/launchctl-script.json", r.launchctl);
    Result res = q_.Run({"login", "--no-browser", "--server", gw_.Origin("app.test")});
    EXPECT_EQ(res.code, 1) << r.name << res.err;
    EXPECT_NE(res.out.find("Setting up your AI tools for your organization..."), std::string::npos) << r.name;
    // First row: setup fails on the bad JSON, but the agent still starts. The exit status comes
    // from setup, and stderr never mentions the agent.
    if (r.err.empty()) {
      EXPECT_EQ(res.err.find("background agent"), std::string::npos) << r.name << res.err;
      EXPECT_TRUE(testsupport::Exists(Home("Library/LaunchAgents/ai.tolvane.quorlin.plist"))) << r.name;
    } else {
      // rfind at position 0 can match only at the start, so this checks that stderr begins with
      // the agent error. Setup itself had configured the tool.
      EXPECT_EQ(res.err.rfind(r.err, 0), 0u) << r.name << ": " << res.err;
      EXPECT_NE(res.out.find("  Claude Code\n    models  configured"), std::string::npos) << res.out;
    }
  }
}

// A policy with words this version does not know: it still applies as
// "allow", and sync and the state's last error say which field holds what.
TEST_F(SetupE2E, UnknownPolicyWordsAreNotes) {
  testsupport::MakeDirs(Home(".claude"));
  std::string claim = toolfixture::PolicyClaim(true);
  // 21 is the length of "mcp_servers":"allow" with its quotes (13 + 1 + 7). The replace swaps
  // exactly that member for three members holding words the program does not know.
  claim.replace(claim.find(R"("mcp_servers":"allow")"), 21,
                R"("mcp_servers":"enforced","secrets_on_disk":"blocking","local_skills":"deny")");
  Policy(claim);
  Login();
  // Sync still succeeds. Each unknown word becomes a note on stderr, and the pass applies the
  // policy as if it said allow.
  Result r = q_.Run({"sync"});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string notes =
      "the policy's mcp_servers is \"enforced\", a word this version does not know, so it reads as \"allow\"; "
      "the policy's secrets_on_disk is \"blocking\", a word this version does not know, so it reads as \"allow\"; "
      "the policy's local_skills is \"deny\", a word this version does not know, so it reads as \"allow\"";
  // Replacing each "; " with a newline and "note: " turns the joined text kept in last_error into
  // the one-note-per-line form printed on stderr.
  EXPECT_EQ(r.err, "note: " + Replace(notes, "; ", "\nnote: ") + "\n");
  auto state = nlohmann::json::parse(testsupport::ReadFile(q_.StateDir() + "/state.json"));
  EXPECT_EQ(state["last_error"], notes);
  EXPECT_TRUE(state.contains("applied_at"));
  EXPECT_EQ(state["mcp"]["mode"], "allow");
}

// A cloned project's server name that holds escape codes and a line feed
// reaches the terminal escaped: it can neither clear the screen nor print
// a line of its own.
TEST_F(SetupE2E, ServerNamesFromFilesPrintEscaped) {
  // The project's .mcp.json holds one server whose name contains ESC [2J, a line feed, a forged
  // note and a BEL. Listing that project under projects in .claude.json points setup at the file.
  testsupport::MakeDirs(Home(".claude"));
  const std::string project = Home("work/cloned");
  testsupport::WriteFile(project + "/.mcp.json",
                         R"({"mcpServers":{"\u001b[2J\nnote: forged\u0007":{"command":"echo"}}})");
  testsupport::WriteFile(Home(".claude.json"),
                         nlohmann::json{{"projects", {{project, nlohmann::json::object()}}}}.dump());
  Login();
  Result r = q_.Run({"setup"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The name must appear escaped as \x1b, \n and \a in the "other MCP server found" row, between
  // the client and the command.
  EXPECT_NE(r.out.find("other MCP server found:  claude_code \\x1b[2J\\nnote: forged\\a echo\n"),
            std::string::npos)
      << r.out;
  // Neither stdout nor stderr may hold a raw ESC or BEL byte, and no line may start with the
  // forged note.
  for (const std::string& text : {r.out, r.err}) {
    EXPECT_EQ(text.find_first_of("\x1b\x07"), std::string::npos) << text;
    EXPECT_EQ(text.find("\nnote: forged"), std::string::npos) << text;
  }
}

// The MCP pass of the real program: the policy's rule, device management's
// switches and a state file it cannot read.
TEST_F(SetupE2E, MCPRulesThroughSync) {
  testsupport::InstallDefaults(q_.root());
  testsupport::MakeDirs(Home(".claude"));
  // The person starts with one server of their own, "mine", in .claude.json.
  testsupport::WriteFile(Home(".claude.json"), R"({"mcpServers":{"mine":{"command":"echo"}}})");
  Login();
  auto claudeServers = [&] {
    return nlohmann::json::parse(testsupport::ReadFile(Home(".claude.json")))["mcpServers"];
  };
  auto stateMCP = [&] {
    return nlohmann::json::parse(testsupport::ReadFile(q_.StateDir() + "/state.json"))["mcp"];
  };
  auto enforce = toolfixture::PolicyClaim(true);
  // The same 21-character swap as above, this time setting the MCP rule to enforce.
  enforce.replace(enforce.find(R"("mcp_servers":"allow")"), 21, R"("mcp_servers":"enforce")");

  Policy(enforce, "c2");
  Result r = q_.Run({"sync"});
  // Under enforce, mine is taken out of .claude.json and the gateway's ruvo entry is added.
  // state.json records lockdown, the mode and mine as removed, and CLAUDE.md gets a tolvane block.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(claudeServers().contains("mine"));
  EXPECT_EQ(claudeServers()["ruvo"]["url"], gw_.Origin("mcp.org.test"));
  EXPECT_EQ(stateMCP()["lockdown"], true);
  EXPECT_EQ(stateMCP()["mode"], "enforce");
  EXPECT_EQ(stateMCP()["servers"][0]["name"], "mine");
  EXPECT_EQ(stateMCP()["servers"][0]["removed"], true);
  EXPECT_NE(testsupport::ReadFile(Home(".claude/CLAUDE.md")).find("tolvane:begin"), std::string::npos);

  // An unreadable MCP state: the pass fails and leaves every file as it was.
  auto files = [&] {  // every file under HOME but the state folder's, with its bytes
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(q_.home())) {
      // rfind(prefix, 0) != 0 keeps only paths that do not start with the state folder, because
      // the test itself rewrites mcp-state.json there.
      if (e.is_regular_file() && e.path().string().rfind(q_.StateDir(), 0) != 0) {
        out[e.path().string()] = testsupport::ReadFile(e.path().string());
      }
    }
    return out;
  };
  const auto home = files();
  const std::string before = testsupport::ReadFile(Home(".claude.json"));
  const std::string stateFile = q_.StateDir() + "/mcp-state.json";
  const std::string saved = testsupport::ReadFile(stateFile);
  // "[" is not valid JSON, so the MCP state cannot be read. saved keeps the real contents so they
  // can be restored after the check.
  testsupport::WriteFile(stateFile, "[");
  Policy(toolfixture::PolicyClaim(true), "c3");
  // Setup exits 1 and names the file. No file under HOME outside the state folder may change,
  // .claude.json included.
  r = q_.Run({"setup"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("mcp-state.json is unreadable; fix or remove it"), std::string::npos) << r.out;
  EXPECT_EQ(testsupport::ReadFile(Home(".claude.json")), before);
  EXPECT_EQ(files(), home);
  testsupport::WriteFile(stateFile, saved);

  // The policy allows again: the person's server is back, the block gone.
  Policy(toolfixture::PolicyClaim(true), "c4");
  r = q_.Run({"sync"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(claudeServers()["mine"], nlohmann::json::parse(R"({"command":"echo"})"));
  EXPECT_FALSE(testsupport::Exists(Home(".claude/CLAUDE.md")));
  EXPECT_EQ(stateMCP()["mode"], "allow");

  // Device management turns the gateway off: its entries go, rows say so.
  testsupport::WriteManagedPlist(q_.root(), "", config::Domain(buildinfo::BuildFlavor),
                                 "<key>QuorlinMcp</key><string>false</string>");
  r = q_.Run({"setup"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(Show(r.out).find("    MCP     removed  ~/.claude.json\n"), std::string::npos) << r.out;
  EXPECT_FALSE(claudeServers().contains("ruvo"));
  EXPECT_TRUE(claudeServers().contains("mine"));
}

// ~/.claude/CLAUDE.md holds a block it cannot lose, and OpenCode, which is
// not installed, had recorded that file as its fallback: sync's rows, the
// setup view and logout each tell it once, under Claude Code, the path
// named once.
TEST_F(SetupE2E, AnInstructionFileThatCannotBeWrittenIsToldOnce) {
  // The fixtures hand folders to user 501 with chown, which needs root.
  if (geteuid() != 0) GTEST_SKIP() << "the fixtures give folders to another account";
  const std::string person = "501";
  const std::string file = Home(".claude/CLAUDE.md");
  const std::string claude = Home(".claude");
  const std::string dotfiles = Home("dotfiles");
  // The file holds a line of the person's own plus a tolvane block. Both fixtures place it where
  // the person cannot write.
  const std::string withBlock =
      "mine\n\n<!-- tolvane:begin (written by tolvane Quorlin for your organization; it goes when the "
      "organization's MCP rule is lifted) -->\n## Ruvo MCP Gateway\nsee ruvo\n<!-- tolvane:end -->\n";
  // Root itself cannot change an immutable folder; false where the file
  // system has no such flag.
  auto immutable = [](const std::string& dir, bool on) {
    // chattr's output is discarded. system returns 0 only when the flag was set or cleared, so
    // make reports false where that fails.
    const std::string cmd =
        "PATH=/usr/bin:/bin:/usr/sbin:/sbin chattr " + std::string(on ? "+i" : "-i") + " '" + dir + "' 2>/dev/null";
    return std::system(cmd.c_str()) == 0;
  };
  // Each fixture makes CLAUDE.md unwritable in its own way and returns whether it managed to.
  // message is the text expected in every row and line about the file. undo restores the folder so
  // cleanup and the next fixture can write.
  const struct {
    std::string name;
    std::function<bool()> make;
    std::string message;
    std::function<void()> undo;
  } fixtures[] = {
      {"link into a folder you cannot write",
       [&] {
         // The real file lives in dotfiles, owned by 501 and made read-only for everyone.
         // CLAUDE.md is a symlink to it.
         testsupport::WriteFile(dotfiles + "/CLAUDE.md", withBlock);
         EXPECT_EQ(::chown(dotfiles.c_str(), 501, 20), 0);
         EXPECT_EQ(::symlink((dotfiles + "/CLAUDE.md").c_str(), file.c_str()), 0);
         return ::chmod(dotfiles.c_str(), 0555) == 0;
       },
       file + " is a link to " + dotfiles + "/CLAUDE.md, in a folder you cannot write (" + dotfiles +
           "); nothing was changed",
       [&] { EXPECT_EQ(::chmod(dotfiles.c_str(), 0755), 0); }},
      {"read-only file in a folder you cannot write",
       [&] {
         testsupport::WriteFile(file, withBlock, 0444);
         EXPECT_EQ(::chown(claude.c_str(), 501, 20), 0);
         // Mode 0555 alone does not stop root, so the folder is also made immutable. Both steps
         // must succeed for the fixture to count.
         return ::chmod(claude.c_str(), 0555) == 0 && immutable(claude, true);
       },
       claude + " cannot be written to; fix its permissions with: chmod u+w \"" + claude + "\"",
       [&] {
         (void)immutable(claude, false);
         EXPECT_EQ(::chmod(claude.c_str(), 0755), 0);
       }},
  };
  // lchown changes a link itself rather than its target. The home folder is handed over last
  // because the iterator covers only what is under it.
  auto giveHome = [&](uid_t uid) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(q_.home())) {
      (void)::lchown(e.path().c_str(), uid, 20);
    }
    (void)::lchown(q_.home().c_str(), uid, 20);
  };
  Policy(toolfixture::PolicyClaim(false));
  for (const auto& f : fixtures) {
    SCOPED_TRACE(f.name);
    Login();
    testsupport::MakeDirs(claude);
    // The instructions state records the file for opencode, a tool not installed here. The runs
    // must report the file once, under claude_code, and never as opencode's.
    testsupport::WriteFile(q_.StateDir() + "/instructions-state.json", "{\"paths\":{\"" + file + "\":\"opencode\"}}");
    // If the machine cannot make the folder unwritable even to root, the fixture is undone and the
    // whole test is skipped.
    if (!f.make()) {
      f.undo();
      GTEST_SKIP() << "this machine cannot keep root from writing a folder";
    }
    // From here on, the program runs as user 501.
    q_.Setenv("TOLVANE_TEST_EUID", person);
    // The runs are the person's: so is what the runs before them wrote.
    auto run = [&](const std::vector<std::string>& args) {
      // Earlier runs as root may have left root-owned files, so the whole home goes to 501 before
      // every run.
      giveHome(501);
      return q_.Run(args);
    };

    Result sync = run({"sync", "--json"});
    EXPECT_EQ(sync.err, "");
    // Parsing without exceptions turns bad output into a discarded value. The assert below then
    // fails and shows the output instead of throwing.
    const auto j = nlohmann::json::parse(sync.out, nullptr, false);
    ASSERT_TRUE(j.is_object() && j.contains("mcp")) << sync.out << sync.err;
    std::vector<nlohmann::json> aboutFile;
    // Exactly one MCP result may name the file: the skipped claude_code_instructions row carrying
    // the fixture's message. No row may belong to opencode_instructions.
    for (const auto& row : j["mcp"]["results"]) {
      if (row.value("path", "") == file) aboutFile.push_back(row);
      EXPECT_NE(row.value("client", ""), "opencode_instructions") << row;
    }
    EXPECT_EQ(
        aboutFile,
        (std::vector<nlohmann::json>{
            {{"client", "claude_code_instructions"}, {"status", "skipped"}, {"path", file}, {"message", f.message}}}))
        << sync.out;

    Result setup = run({"setup"});
    EXPECT_NE(setup.out.find("  Claude Code\n"), std::string::npos) << setup.out;
    // The setup view shows the instructions row under the claude_code tool and no OpenCode block.
    // The path must never appear followed by ": ".
    EXPECT_NE(setup.out.find("    instructions  skipped  (" + f.message + ")\n"), std::string::npos) << setup.out;
    EXPECT_EQ(setup.out.find("  OpenCode\n"), std::string::npos) << setup.out;
    EXPECT_EQ(setup.out.find(file + ": "), std::string::npos) << setup.out;

    // Logout still succeeds, and its line about the file appears only once: the first and last
    // match positions must be equal.
    Result logout = run({"logout"});
    EXPECT_EQ(logout.code, 0) << logout.err;
    const std::string line = "Could not take tolvane's instructions out of " + file + ": " + f.message + "\n";
    EXPECT_NE(logout.out.find(line), std::string::npos) << logout.out;
    EXPECT_EQ(logout.out.find("Could not take tolvane's instructions"),
              logout.out.rfind("Could not take tolvane's instructions"))
        << logout.out;

    // Cleanup runs in reverse: back to running as root, undo the fixture, remove the file or link,
    // and give the home back to root for the next fixture.
    q_.Unsetenv("TOLVANE_TEST_EUID");
    f.undo();
    ::unlink(file.c_str());
    giveHome(0);
  }
}

}  // namespace
}  // namespace e2e
