// managed apply as device management runs it: the built binary as root
// (TOLVANE_TEST_EUID=0) over a test root, its preferences read through the
// defaults stand-in, the install record and key set from the test gateway.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <nlohmann/json.hpp>

#include "internal/secrets/hookfile.h"
#include "internal/testsupport/testsupport.h"
#include "quorlin_e2e.h"
#include "test/gateway/oauth_routes.h"

namespace e2e {
namespace {

class ManagedE2E : public GatewayTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "machine-wide files are root's";
    ASSERT_NO_FATAL_FAILURE(GatewayTest::SetUp());
    auto routes = testgateway::SignInRoutes(gw_);
    routes.push_back({.host = "gateway.test", .path = "/.well-known/jwks.json", .handler = "jwks"});
    gw_.SetRoutes(routes);
    q_.Setenv("TOLVANE_TEST_EUID", "0");
    // Installed where only root can change it.
    program_ = q_.root() + "/usr/local/bin/tolvane-quorlin";
    testsupport::WriteFile(program_, testsupport::ReadFile(TOLVANE_QUORLIN_BIN), 0755);
  }
  void Prefs(const std::string& extra) {
    testsupport::WriteManagedPlist(q_.root(), "", "ai.tolvane.desktop",
                                   "<key>ServerUrl</key><string>" + gw_.Origin("app.test") + "</string>" + extra);
  }
  Result Apply(const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{"managed", "apply"};
    args.insert(args.end(), more.begin(), more.end());
    return q_.RunProgram(program_, args);
  }
  std::string program_;
};

const std::string kApp = "/Library/Application Support";
const std::string kDropIn = kApp + "/ClaudeCode/managed-settings.d/50-tolvane-quorlin.json";
const std::string kMCP = kApp + "/ClaudeCode/managed-mcp.json";
const std::string kCodex = "/etc/codex/requirements.toml";
const std::string kGemini = kApp + "/GeminiCli/settings.json";
const std::string kHelper = kApp + "/tolvane-quorlin/claude-desktop-headers";

TEST_F(ManagedE2E, LockWithMCPLockdownAndKeyCheck) {
  Prefs("<key>QuorlinEnforce</key><string> LOCK </string><key>QuorlinMcpLockdown</key><string>1</string>"
        "<key>QuorlinSecretsLockdown</key><string>block</string>");
  const std::string t = q_.root();
  Result r = Apply();
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string mcp = gw_.Origin("mcp.org.test");
  EXPECT_EQ(r.out,
            "claude_code     configured  " + t + kDropIn + "\n"
            "claude_code_mcp configured  " + t + kMCP + "\n"
            "codex           configured  " + t + kCodex + "\n"
            "vscode          skipped    (VS Code reads its policies from your MDM here: set ChatAllowedMcpServers "
            "to [{\"serverUrl\":\"" + mcp + "\"},{\"serverUrl\":\"" + mcp + "/*\"}] (macOS: domain "
            "com.microsoft.VSCode, the MCP gateway page's MDM packs have the profile; Windows: the VS Code ADMX "
            "policy))\n"
            "gemini_cli      configured  " + t + kGemini + "\n"
            "claude_desktop_helper configured  " + t + kHelper + "\n"
            "\nMode lock for " + gw_.Origin("app.test") + ".\n"
            "MCP servers: enforce (QuorlinMcpLockdown).\n"
            "Keys and credentials on disk: block.\n");
  EXPECT_EQ(r.err, "");

  auto dropIn = nlohmann::json::parse(testsupport::ReadFile(t + kDropIn));
  EXPECT_EQ(dropIn["env"]["ANTHROPIC_BASE_URL"], gw_.Origin("gateway.test"));
  EXPECT_EQ(dropIn["hooks"]["PreToolUse"][0]["hooks"][0]["command"],
            secrets::HookCommand(program_, "block", "allow", "claude_code"));
  EXPECT_EQ(dropIn["permissions"]["deny"].size(), 58u);
  auto mcpFile = nlohmann::json::parse(testsupport::ReadFile(t + kMCP));
  EXPECT_EQ(mcpFile["mcpServers"]["ruvo"]["headersHelper"], program_ + " mcp-headers");
  for (const std::string& p : {kDropIn, kMCP, kCodex, kGemini, kHelper}) {
    struct stat st {};
    ASSERT_EQ(::stat((t + p).c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 07777, p == kHelper ? 0755u : 0644u) << p;
    EXPECT_EQ(st.st_uid, 0u) << p;
  }

  // A rerun changes nothing and asks the gateway no more than before.
  const size_t asked = gw_.Requests().size();
  Result again = Apply();
  EXPECT_EQ(again.code, 0);
  int unchanged = 0;
  for (size_t at = again.out.find(" unchanged  "); at != std::string::npos; at = again.out.find(" unchanged  ", at + 1)) {
    ++unchanged;
  }
  EXPECT_EQ(unchanged, 5) << again.out;
  EXPECT_EQ(gw_.Requests().size() - asked, 2u);

  // A fake root gets what the test root got.
  testsupport::TempDir fake;
  Result there = Apply({"--root", fake.path()});
  EXPECT_EQ(there.code, 0) << there.err;
  for (const std::string& p : {kDropIn, kMCP, kCodex, kGemini, kHelper}) {
    EXPECT_EQ(testsupport::ReadFile(fake.path() + p), testsupport::ReadFile(t + p)) << p;
  }
}

// Without a managed server address, the program's machine files go.
TEST_F(ManagedE2E, UnmanagedRemovesWhatAnEarlierRunWrote) {
  Prefs("<key>QuorlinEnforce</key><string>lock</string><key>QuorlinSecretsLockdown</key><string>report</string>");
  ASSERT_EQ(Apply().code, 0);
  ASSERT_TRUE(testsupport::Exists(q_.root() + kDropIn));
  ::unlink((q_.root() + "/Library/Managed Preferences/ai.tolvane.desktop.plist").c_str());
  Result r = Apply();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("claude_code     removed  "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("codex           removed  "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("claude_desktop_helper removed  "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("MCP servers:"), std::string::npos);
  EXPECT_FALSE(testsupport::Exists(q_.root() + kDropIn));
  EXPECT_FALSE(testsupport::Exists(q_.root() + kCodex));
}

}  // namespace
}  // namespace e2e
