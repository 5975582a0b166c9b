// The MCP pass against the local test gateway, and sign-out's lifting.
#include "internal/passes/mcppass.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "internal/passes/signin_test.h"
#include "internal/auth/auth.h"
#include "internal/mcp/inventory.h"
#include "internal/mcp/mcp.h"
#include "internal/config/config.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/store/store.h"
#include "internal/testsupport/override.h"
#include "internal/testsupport/testsupport.h"
#include "internal/toolfiles/toolfiles.h"
#include "test/gateway/fixture.h"
#include "test/gateway/oauth_routes.h"

namespace passes {
namespace {

using nlohmann::json;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Sandboxes the tools' config variables, answers managed keys from managed_ (empty text for keys
// it lacks), serves sign-in routes on the test gateway, and seeds Claude Code with the person's
// own server "mine" and a CLAUDE.md holding "my rules".
class MCPPassCmdTest : public SandboxTest {
 protected:
  void SetUp() override {
    Sandbox({"CLAUDE_CONFIG_DIR", "CODEX_HOME", "OPENCODE_CONFIG"});
    env_.Managed = [](const std::string&) -> errs::Result<std::string> { return std::string(); };
    env_.ManagedKey = [this](const std::string&, const std::string& key) -> errs::Result<std::string> {
      return managed_.contains(key) ? managed_.at(key) : "";
    };
    gw_.SetRoutes(testgateway::SignInRoutes(gw_));
    testsupport::MakeDirs(home_.Join(".claude"));
    WriteFile(toolfiles::claudeJSON(home_.path()), R"({"mcpServers":{"mine":{"command":"echo"}}})");
    WriteFile(home_.Join(".claude/CLAUDE.md"), "my rules\n");
  }

  void SignIn() { signInForTest(c_, env_, gw_); }
  errs::Result<mcp::MCPRun> Run(const std::string& policy) {
    passContext pass(env_);
    return applyMCP(c_, home_.path(), policy, pass);
  }
  json Claude() { return json::parse(ReadFile(toolfiles::claudeJSON(home_.path()))); }
  json Settings() { return json::parse(ReadFile(home_.Join(".claude/settings.json"))); }

  // managed_ is read at every key lookup, so a test can change it between passes.
  std::map<std::string, std::string> managed_;
  // sourcesOf is replaced by one that returns no servers, so passes take no inventory of the tools
  // unless a test sets the default back.
  testsupport::Override<decltype(mcp::sourcesOf)> sources_{
      mcp::sourcesOf,
      [](const std::string&, const mcp::MCPSetup&, const mcp::MCPRun&) { return std::vector<mcp::MCPServer>{}; }};
};

// With a saved server but no sign-in, enforce returns ErrNotSignedIn with no results and leaves
// Claude's file untouched and settings.json unwritten.
TEST_F(MCPPassCmdTest, NotSignedInTouchesNothing) {
  config::ScopedSavedServer saved([this] { return gw_.Origin("app.test"); });
  const std::string before = ReadFile(toolfiles::claudeJSON(home_.path()));
  auto [run, err] = Run("enforce");
  EXPECT_TRUE(err.Is(store::ErrNotSignedIn)) << err.Text();
  EXPECT_TRUE(run.Results.empty());
  EXPECT_EQ(ReadFile(toolfiles::claudeJSON(home_.path())), before);
  EXPECT_FALSE(testsupport::Exists(home_.Join(".claude/settings.json")));
}

// An unknown policy word falls back to allow, a managed " Yes " raises report to enforce, and
// QuorlinMcp "false" removes the gateway entry. Under lockdown the person's "mine" is taken out;
// the "ruvo" entry carries the gateway's address and the headers helper.
TEST_F(MCPPassCmdTest, RuleWordsAndDeviceManagement) {
  SignIn();
  const std::string gateway = gw_.Origin("mcp.org.test");
  const struct {
    std::string name, policy;
    std::map<std::string, std::string> managed;
    std::string mode;
    bool lockdown;
    std::string url;  // the address of Claude Code's gateway entry; empty: none
  } cases[] = {
      {"allow", "allow", {}, "allow", false, gateway},
      {"an unknown word", "sometimes", {}, "allow", false, gateway},
      {"the policy enforces", "enforce", {}, "enforce", true, gateway},
      {"device management locks down", "report", {{"QuorlinMcpLockdown", " Yes "}}, "enforce", true, gateway},
      {"the gateway turned off", "allow", {{"QuorlinMcp", "false"}}, "allow", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    managed_ = c.managed;
    auto [run, err] = Run(c.policy);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(run.Mode, c.mode);
    EXPECT_EQ(run.Lockdown, c.lockdown);
    json servers = Claude()["mcpServers"];
    EXPECT_EQ(servers.contains("mine"), !c.lockdown);
    EXPECT_EQ(servers.contains("ruvo") ? servers["ruvo"]["url"].get<std::string>() : "", c.url);
    if (servers.contains("ruvo")) {
      EXPECT_EQ(servers["ruvo"]["headersHelper"], toolfiles::ShellCommand({cmdenv::selfCommand().front(), "mcp-headers"}));
    }
  }
  // A failing key reader makes the pass fail with an error that names QuorlinMcpLockdown.
  env_.ManagedKey = [](const std::string&, const std::string&) -> errs::Result<std::string> {
    return errs::Error::New("defaults failed");
  };
  EXPECT_EQ(Run("allow").err.Text(), "could not read QuorlinMcpLockdown: defaults failed");
}

// Codex's answers kept between passes are dated by the command's clock,
// which is what their age is told by.
TEST_F(MCPPassCmdTest, KeptCodexAnswersAreDatedByTheCommandsClock) {
  // The fake codex answers "features list" with one feature line and every other command with an
  // empty JSON list. The clock is fixed at one Unix time, and every kept answer's RFC 3339 "at",
  // the "mcp list --json" entry included, must equal it.
  SignIn();
  sources_.Set(mcp::defaultSourcesOf);  // the inventory reads the server list
  testsupport::MakeDirs(home_.Join(".codex"));
  WriteFile(root_.Join("bin/codex"),
            "#!/bin/sh\ncase \"$*\" in 'features list') echo 'apps beta true';; *) echo '[]';; esac\n", 0755);
  const timeutil::Time then = timeutil::FromUnix(1700000000);
  env_.Now = [then] { return then; };
  ASSERT_FALSE(Run("allow").err);
  auto [dir, derr] = store::Dir();
  ASSERT_FALSE(derr);
  const json kept = json::parse(ReadFile(osfs::Join(dir, std::string(mcp::kCodexAnswersFile))));
  ASSERT_TRUE(kept.contains("mcp list --json")) << kept.dump();
  for (const auto& [args, e] : kept.items()) {
    const std::optional<timeutil::Time> at = timeutil::ParseRFC3339(e.value("at", ""));
    ASSERT_TRUE(at) << args;
    EXPECT_TRUE(at->Equal(then)) << args << " " << e["at"];
  }
}

// After an enforce pass the person's server is gone and connectors are disabled. A sign-out while
// device management still locks down prints nothing and keeps the switch and the altered
// CLAUDE.md. A second sign-out without it empties settings.json, puts back "my rules" and "mine",
// and leaves the gateway entry as it was.
TEST_F(MCPPassCmdTest, SignOutLiftsWhatLockdownDid) {
  SignIn();
  ASSERT_FALSE(Run("enforce").err);
  ASSERT_FALSE(Claude()["mcpServers"].contains("mine"));
  ASSERT_EQ(Settings()["disableClaudeAiConnectors"], true);
  const json entry = Claude()["mcpServers"]["ruvo"];

  // Device management still locks down: the switches and blocks stay.
  managed_ = {{"QuorlinMcpLockdown", "true"}};
  std::ostringstream out;
  liftOnSignOut(c_, out, env_);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(Settings()["disableClaudeAiConnectors"], true);
  EXPECT_NE(ReadFile(home_.Join(".claude/CLAUDE.md")), "my rules\n");

  managed_ = {};
  liftOnSignOut(c_, out, env_);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(Settings(), json::object());
  EXPECT_EQ(ReadFile(home_.Join(".claude/CLAUDE.md")), "my rules\n");
  EXPECT_EQ(Claude()["mcpServers"]["mine"], json::parse(R"({"command":"echo"})"));
  EXPECT_EQ(Claude()["mcpServers"]["ruvo"], entry);  // the gateway entry stays
}

// A corrupt mcp-off.json is planted first. While the test holds mcp.lock, sign-out gives up on the
// lock and prints only the retry advice. Once the lock is released, the next sign-out reaches the
// plan-off step and reports the unreadable file.
TEST_F(MCPPassCmdTest, SignOutSaysWhatItCouldNotUndo) {
  SignIn();
  ASSERT_FALSE(Run("enforce").err);
  auto [dir, derr] = store::Dir();
  ASSERT_FALSE(derr);
  WriteFile(osfs::Join(dir, "mcp-off.json"), "not json");
  std::ostringstream out;
  {
    // Another process holds mcp.lock for the whole wait.
    auto [held, lerr] = store::LockMCP(c_, std::chrono::seconds(1));
    ASSERT_FALSE(lerr);
    // This 300 ms timeout, far shorter than the 60 s lock wait, is what ends sign-out's wait.
    auto [shortCtx, cancel] = c_.WithTimeout(std::chrono::milliseconds(300));
    liftOnSignOut(shortCtx, out, env_);
    cancel();
  }
  EXPECT_EQ(out.str(),
            "Your organization's MCP settings are still on in your AI tools; run sign-out again to take them off.\n");
  out.str("");
  liftOnSignOut(c_, out, env_);
  EXPECT_EQ(out.str(), "Could not put back your own settings in " + osfs::Join(dir, "mcp-off.json") +
                           ": mcp-off.json is unreadable; fix or remove it\n");
}

// A pass and a sign-out, or two passes, at once end as if one ran after the
// other: every server of the person is in the file or held, never lost.
TEST_F(MCPPassCmdTest, AtOnceIsOneAfterTheOther) {
  // Each round writes ten servers, s0 to s9. One child always runs an enforce pass; the other runs
  // a sign-out in the first round and a second pass in the next. A child exits 0 only on success,
  // which for sign-out also means nothing was printed.
  SignIn();
  json mine = json::object();
  for (int i = 0; i < 10; ++i) mine["s" + std::to_string(i)] = {{"command", "echo"}, {"args", {std::to_string(i)}}};
  for (const bool signOut : {true, false}) {
    SCOPED_TRACE(signOut ? "a pass and a sign-out" : "two passes");
    WriteFile(toolfiles::claudeJSON(home_.path()), json{{"mcpServers", mine}}.dump());
    // Each forked child works on its own copy of the fixture and env_; _exit ends it without
    // running destructors or exit handlers, so only the parent tears the fixture down.
    auto child = [&](bool lift) -> pid_t {
      pid_t pid = ::fork();
      if (pid == 0) {
        if (lift) {
          std::ostringstream out;
          liftOnSignOut(ctx::Context::Background(), out, env_);
          ::_exit(out.str().empty() ? 0 : 1);
        }
        passContext pass(env_);
        ::_exit(applyMCP(ctx::Context::Background(), home_.path(), "enforce", pass).err ? 1 : 0);
      }
      return pid;
    };
    pid_t a = child(false), b = child(signOut);
    for (pid_t pid : {a, b}) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    auto [dir, derr] = store::Dir();
    ASSERT_FALSE(derr);
    auto [st, serr] = mcp::loadMCPState(osfs::Join(dir, "mcp-state.json"));
    ASSERT_FALSE(serr) << serr.Text();
    json servers = Claude()["mcpServers"];
    // When s0 is missing from the file, a lockdown ran last. Every server must then be held in the
    // state with its original definition and be absent from the file; otherwise every server is in
    // the file and none is held. Connectors are disabled exactly when lockdown ran last.
    const bool lockedLast = !servers.contains("s0");
    for (const auto& [name, def] : mine.items()) {
      const bool held = st.holds("claude_code", "", name);
      EXPECT_NE(servers.contains(name), held) << name;
      EXPECT_EQ(held, lockedLast) << name;
      EXPECT_EQ(held ? st.held["claude_code"][""][name].def : servers[name], def) << name;
    }
    EXPECT_EQ(Settings().contains("disableClaudeAiConnectors"), lockedLast);
    // Back to the start for the next round.
    std::ostringstream out;
    // Signing out with the test's own context puts Claude's files back for the next round and must
    // print nothing.
    liftOnSignOut(c_, out, env_);
    EXPECT_EQ(out.str(), "");
  }
}

}  // namespace
}  // namespace passes
