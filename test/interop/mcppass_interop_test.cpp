// The whole MCP pass of the built program, read back by the real tools: a
// computer signed in through the local test gateway runs `sync` under the
// policy's "mcp_servers" word and device management's "QuorlinMcp", and
// `claude mcp list` (in a project folder), `codex mcp list --json`, `gemini
// mcp list` and `opencode debug config`, run offline, show what each pass
// left. The person's servers run harmless commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "internal/buildinfo/buildinfo.h"
#include "internal/config/config.h"
#include "internal/format/format.h"
#include "test/gateway/fixture.h"
#include "test/gateway/oauth_routes.h"
#include "test/interop/interop.h"
#include "test/quorlin/quorlin_e2e.h"
#include "test/quorlin/toolfixture.h"

namespace {

using Listing = std::map<std::string, std::vector<std::string>>;

const interop::Package kClaudeCode{"@anthropic-ai/claude-code", "2.1.349", "claude"};
const interop::Package kCodex{"@openai/codex", "0.177.3", "codex"};
const interop::Package kGemini{"@google/gemini-cli", "0.72.0", "gemini"};
const interop::Package kOpenCode{"opencode-ai", "1.19.5", "opencode"};

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

std::string Show(const Listing& l) {
  std::string out;
  for (const auto& [tool, names] : l) out += tool + ": " + format::JoinWords(names, " ") + "\n";
  return out;
}

class MCPPassInterop : public e2e::GatewayTest {
 protected:
  void SetUp() override {
    const std::vector<interop::Package> packages = {kClaudeCode, kCodex, kGemini, kOpenCode};
    auto got = interop::EnsureAll(packages);
    if (!got.skip.empty()) GTEST_SKIP() << got.skip;
    ASSERT_TRUE(got.error.empty()) << got.error;
    for (size_t i = 0; i < packages.size(); ++i) bins_[packages[i].bin] = got.bins[i];
    ASSERT_NO_FATAL_FAILURE(GatewayTest::SetUp());
    testsupport::InstallDefaults(q_.root());
    WritePersons();
    Policy("allow", "c1");
    ASSERT_NO_FATAL_FAILURE(Login());

    interop::SandboxToolEnv(env_, q_.home());
  }

  std::string Home(const std::string& rel) { return q_.home() + "/" + rel; }
  std::string Project() { return Home("p"); }

  // Each tool's own servers, one of Claude Code's in the project.
  void WritePersons() {
    testsupport::MakeDirs(Project());
    testsupport::WriteFile(
        Home(".claude.json"),
        Replace(R"({"mcpServers":{"docs":{"command":"true"}},"projects":{"P":{"mcpServers":{"local":)"
                R"({"command":"true","args":["x"]}}}}})",
                "\"P\"", nlohmann::json(Project()).dump()));
    testsupport::WriteFile(Home(".claude/settings.json"), toolfixture::kClaudeSettings);
    testsupport::WriteFile(Home(".codex/config.toml"),
                           "model = \"o3\"\n\n[mcp_servers.docs]\ncommand = \"true\"\nstartup_timeout_sec = 1.0\n");
    testsupport::WriteFile(Home(".gemini/settings.json"),
                           R"({"mcpServers":{"docs":{"command":"true","args":["x"]}}})");
    // Gemini CLI shows servers only in a folder the person trusts.
    testsupport::WriteFile(Home(".gemini/trustedFolders.json"),
                           nlohmann::json{{Project(), "TRUST_FOLDER"}}.dump());
    testsupport::WriteFile(Home(".config/opencode/opencode.json"),
                           R"({"username":"ada","mcp":{"docs":{"type":"local","command":["true"]}}})");
  }

  // The policy's "mcp_servers" word; a new checksum makes the next sync
  // apply it.
  void Policy(const std::string& word, const std::string& checksum) {
    auto claim = toolfixture::PolicyClaim(false);
    claim = Replace(claim, R"("mcp_servers":"allow")", R"("mcp_servers":")" + word + "\"");
    auto routes = testgateway::SignInRoutes(gw_, R"({"interval": 1})");
    for (auto& r : toolfixture::PolicyRoutes(claim, checksum)) routes.push_back(r);
    gw_.SetRoutes(routes);
  }
  void Managed(const std::string& body) {
    testsupport::WriteManagedPlist(q_.root(), "", config::Domain(buildinfo::BuildFlavor), body);
  }
  void Sync(const std::string& what) {
    e2e::Result r = q_.Run({"sync"});
    ASSERT_EQ(r.code, 0) << what << ": " << r.out << r.err;
  }

  proc::Output Tool(const std::string& bin, std::vector<std::string> args) {
    args.insert(args.begin(), bins_.at(bin));
    return interop::RunOffline(args, Project(), true);
  }
  // "name: what it runs ..." lines (Claude Code).
  static std::vector<std::string> NameLines(const std::string& text) {
    std::vector<std::string> names;
    for (const std::string& line : format::Split(text, "\n")) {
      const size_t colon = line.find(": ");
      if (colon != std::string::npos && line.find(' ') > colon) names.push_back(line.substr(0, colon));
    }
    return names;
  }
  // Gemini CLI's servers, " blocked" added for a blocked one.
  static std::vector<std::string> GeminiLines(const std::string& text) {
    std::vector<std::string> names;
    for (const auto& s : interop::GeminiServers(text)) {
      names.push_back(s.name + (s.status == "Blocked" ? " blocked" : ""));
    }
    return names;
  }

  // What each tool lists, sorted.
  Listing Listed() {
    Listing l;
    auto claude = Tool("claude", {"mcp", "list"});
    EXPECT_EQ(claude.exit_code, 0) << claude.err;
    l["claude"] = NameLines(claude.out);

    auto codex = Tool("codex", {"mcp", "list", "--json"});
    EXPECT_EQ(codex.exit_code, 0) << codex.err << testsupport::ReadFile(Home(".codex/config.toml"));
    auto list = nlohmann::json::parse(codex.out, nullptr, false);
    if (list.is_array()) {
      for (const auto& s : list) l["codex"].push_back(s.value("name", ""));
    } else {
      l["codex"] = {"(not a list) " + codex.out};
    }

    auto gemini = Tool("gemini", {"mcp", "list"});
    EXPECT_EQ(gemini.exit_code, 0) << gemini.err;
    l["gemini"] = GeminiLines(gemini.out + "\n" + gemini.err);

    auto opencode = Tool("opencode", {"debug", "config"});
    EXPECT_EQ(opencode.exit_code, 0) << opencode.err;
    auto doc = nlohmann::json::parse(opencode.out, nullptr, false);
    if (doc.is_object() && doc.contains("mcp")) {
      for (const auto& [k, v] : doc["mcp"].items()) l["opencode"].push_back(k);
    } else {
      l["opencode"] = {};
    }
    for (auto& [tool, names] : l) std::sort(names.begin(), names.end());
    return l;
  }
  // Codex's "apps" feature as `codex features list` shows it.
  std::string CodexApps() {
    auto out = Tool("codex", {"features", "list"});
    EXPECT_EQ(out.exit_code, 0) << out.err;
    for (const std::string& line : format::Split(out.out, "\n")) {
      std::istringstream in(line);
      std::vector<std::string> words{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
      if (words.size() >= 2 && words[0] == "apps") return words.back();
    }
    return "(no apps line) " + out.out;
  }

  testsupport::EnvGuard env_;
  std::map<std::string, std::string> bins_;
};

TEST_F(MCPPassInterop, GatewayLockdownGatewayOffAndSignOut) {
  const Listing own = Listed();
  ASSERT_EQ(Show(own), "claude: docs local\ncodex: docs\ngemini: docs\nopencode: docs\n");
  const std::string apps = CodexApps();

  Sync("allow");
  const Listing open = Listed();
  EXPECT_EQ(Show(open), "claude: docs local ruvo\ncodex: docs ruvo\ngemini: docs ruvo\nopencode: docs ruvo\n");

  Policy("enforce", "c2");
  Sync("enforce");
  // Servers added after the pass stay out: a project's .mcp.json for
  // Claude Code, a project's settings for Gemini CLI (listed, blocked).
  testsupport::WriteFile(Project() + "/.mcp.json", R"({"mcpServers":{"later":{"command":"true"}}})");
  testsupport::WriteFile(Project() + "/.gemini/settings.json", R"({"mcpServers":{"later":{"command":"true"}}})");
  EXPECT_EQ(Show(Listed()), "claude: ruvo\ncodex: ruvo\ngemini: later blocked ruvo\nopencode: ruvo\n");
  EXPECT_EQ(CodexApps(), "false");

  Policy("allow", "c3");
  Sync("allow again");
  EXPECT_EQ(Show(Listed()),
            "claude: docs later local ruvo\ncodex: docs ruvo\ngemini: docs later ruvo\nopencode: docs ruvo\n");
  std::filesystem::remove(Project() + "/.mcp.json");
  std::filesystem::remove_all(Project() + "/.gemini");
  EXPECT_EQ(Show(Listed()), Show(open));
  EXPECT_EQ(CodexApps(), apps);

  // Device management turns the gateway off: the person's own, exactly.
  Managed("<key>QuorlinMcp</key><string>false</string>");
  Sync("gateway off");
  EXPECT_EQ(Show(Listed()), Show(own));

  // Lockdown, then sign-out: the person's servers come back beside the
  // gateway entry, which sign-out leaves.
  Managed("");
  Policy("enforce", "c4");
  Sync("enforce again");
  EXPECT_EQ(Show(Listed()), "claude: ruvo\ncodex: ruvo\ngemini: ruvo\nopencode: ruvo\n");
  e2e::Result out = q_.Run({"logout"});
  ASSERT_EQ(out.code, 0) << out.out << out.err;
  EXPECT_EQ(out.out, "Signed out.\n") << out.err;
  EXPECT_EQ(Show(Listed()), Show(open));
  EXPECT_EQ(CodexApps(), apps);
}

}  // namespace
