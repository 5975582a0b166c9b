// The real Claude Code, Codex and OpenCode read what `tolvane-quorlin setup`
// wrote: the built program signs a sandbox in through the local test gateway
// and sets up a HOME holding every tool; each tool, run offline with that
// HOME, reports the gateway from its own commands. When the organization
// stops asking, setup takes everything back out, the person's own settings
// are as they were and the tools still read them.
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/format/format.h"
#include "internal/jsonx/jsonx.h"
#include "test/gateway/fixture.h"
#include "test/gateway/oauth_routes.h"
#include "test/interop/interop.h"
#include "test/quorlin/quorlin_e2e.h"
#include "test/quorlin/toolfixture.h"

namespace {

const interop::Package kClaudeCode{"@anthropic-ai/claude-code", "2.1.349", "claude"};
const interop::Package kCodex{"@openai/codex", "0.177.3", "codex"};
const interop::Package kOpenCode{"opencode-ai", "1.19.5", "opencode"};

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

class SetupInterop : public e2e::GatewayTest {
 protected:
  void SetUp() override {
    auto got = interop::EnsureAll({kClaudeCode, kCodex, kOpenCode});
    if (!got.skip.empty()) GTEST_SKIP() << got.skip;
    ASSERT_TRUE(got.error.empty()) << got.error;
    bins_ = got.bins;
    ASSERT_NO_FATAL_FAILURE(GatewayTest::SetUp());
    toolfixture::WriteTools(q_.home(), q_.root());
    Policy(true);
    ASSERT_NO_FATAL_FAILURE(Login());

    interop::SandboxToolEnv(env_, q_.home());
  }

  void Policy(bool configure) {
    auto routes = testgateway::SignInRoutes(gw_, R"({"interval": 1})");
    for (auto& r : toolfixture::PolicyRoutes(toolfixture::PolicyClaim(configure), configure ? "c1" : "c2")) {
      routes.push_back(r);
    }
    gw_.SetRoutes(routes);
  }
  proc::Output Tool(size_t which, std::vector<std::string> args) {
    args.insert(args.begin(), bins_[which]);
    return interop::RunOffline(args, q_.home());
  }
  proc::Output Claude(std::vector<std::string> args) { return Tool(0, std::move(args)); }
  proc::Output Codex(std::vector<std::string> args) { return Tool(1, std::move(args)); }
  proc::Output OpenCode(std::vector<std::string> args) { return Tool(2, std::move(args)); }
  std::string File(const std::string& rel) { return testsupport::ReadFile(q_.home() + "/" + rel); }

  void ExpectCodexLoads(const std::string& what) {
    auto mcp = Codex({"mcp", "list", "--json"});
    EXPECT_EQ(mcp.exit_code, 0) << what << "\n" << mcp.err << "\n" << File(".codex/config.toml");
    auto features = Codex({"features", "list"});
    EXPECT_EQ(features.exit_code, 0) << what << "\n" << features.err;
  }
  void ExpectClaudeDoctorClean(const std::string& what) {
    auto doctor = Claude({"doctor"});
    EXPECT_EQ(doctor.exit_code, 0) << what << doctor.err;
    EXPECT_FALSE(contains(doctor.out + doctor.err, "Invalid settings")) << what << doctor.out << doctor.err;
  }

  testsupport::EnvGuard env_;
  std::vector<std::string> bins_;
};

TEST_F(SetupInterop, ToolsReadWhatSetupWroteAndWhatItTookBackOut) {
  auto setup = q_.Run({"setup"});
  ASSERT_EQ(setup.code, 0) << setup.out << setup.err;
  const std::string gateway = gw_.Origin("gateway.test");

  // Claude Code: signed in through our token helper, at the gateway.
  auto status = Claude({"auth", "status"});
  ASSERT_EQ(status.exit_code, 0) << status.out << status.err;
  auto [doc, err] = jsonx::Parse(status.out);
  ASSERT_FALSE(err) << status.out;
  EXPECT_EQ(doc.value("apiKeySource", ""), "apiKeyHelper") << status.out;
  auto text = Claude({"auth", "status", "--text"});
  EXPECT_TRUE(contains(text.out, "Anthropic base URL: " + gateway)) << text.out;
  ExpectClaudeDoctorClean("after setup: ");

  // Codex loads its configuration with our provider in it.
  EXPECT_TRUE(contains(File(".codex/config.toml"), "[model_providers.tolvane")) << File(".codex/config.toml");
  ExpectCodexLoads("after setup");

  // OpenCode: our provider, its models and the token file.
  auto config = OpenCode({"debug", "config"});
  ASSERT_EQ(config.exit_code, 0) << config.out << config.err;
  auto [oc, oerr] = jsonx::Parse(config.out);
  ASSERT_FALSE(oerr) << config.out;
  EXPECT_EQ(oc["provider"]["tolvane"]["options"].value("baseURL", ""), gateway + "/v1") << config.out;
  EXPECT_EQ(oc.value("username", ""), "ada");
  auto models = OpenCode({"models", "tolvane"});
  EXPECT_EQ(models.exit_code, 0) << models.err;
  EXPECT_EQ(models.out, "tolvane/claude-sonnet-4-5\ntolvane/gpt-5\n");

  // The organization stops asking for the tools: everything of ours goes.
  Policy(false);
  auto undo = q_.Run({"setup"});
  ASSERT_EQ(undo.code, 0) << undo.out << undo.err;
  // Claude Code keeps the model it was given and OpenCode the schema
  // address; every other key is the person's own, as it was.
  auto claude = jsonx::Parse(File(".claude/settings.json")).value;
  EXPECT_EQ(claude.value("model", ""), "claude-sonnet-4-5");
  claude.erase("model");
  EXPECT_EQ(claude, jsonx::Parse(toolfixture::kClaudeSettings).value);
  // The MCP pass keeps the Ruvo MCP Gateway whatever the tools' model rule.
  const std::string mcp = gw_.Origin("mcp.org.test");
  auto opencode = jsonx::Parse(File(".config/opencode/opencode.json")).value;
  opencode.erase("$schema");
  EXPECT_EQ(opencode["mcp"].size(), 1u);
  EXPECT_EQ(opencode["mcp"]["ruvo"].value("url", ""), mcp);
  opencode.erase("mcp");
  EXPECT_EQ(opencode, jsonx::Parse(toolfixture::kOpenCodeConfig).value);
  // Codex gets its own lines back (the model line moves to the top).
  auto lines = [](const std::string& text) {
    auto v = format::Split(text, "\n");
    std::sort(v.begin(), v.end());
    return v;
  };
  auto codexLines = lines(File(".codex/config.toml"));
  for (const std::string& gatewayLine : {std::string("[mcp_servers.ruvo]"), "url = \"" + mcp + "\"", std::string()}) {
    auto at = std::find(codexLines.begin(), codexLines.end(), gatewayLine);
    ASSERT_NE(at, codexLines.end()) << gatewayLine << "\n" << File(".codex/config.toml");
    codexLines.erase(at);
  }
  EXPECT_EQ(codexLines, lines(toolfixture::kCodexConfig)) << File(".codex/config.toml");

  text = Claude({"auth", "status", "--text"});
  EXPECT_FALSE(contains(text.out, gateway)) << text.out;
  ExpectClaudeDoctorClean("after the undo: ");
  ExpectCodexLoads("after the undo");
  config = OpenCode({"debug", "config"});
  ASSERT_EQ(config.exit_code, 0) << config.out << config.err;
  auto [after, aerr] = jsonx::Parse(config.out);
  ASSERT_FALSE(aerr) << config.out;
  EXPECT_FALSE(after.contains("provider") && after["provider"].contains("tolvane")) << config.out;
  EXPECT_EQ(after.value("username", ""), "ada");
}

}  // namespace
