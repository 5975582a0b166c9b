// The real Claude Code runs the key check that `setup` wrote into its
// settings.json: a model at the test gateway asks it to write a file holding
// a key; under "block" the hook refuses the write, under "report" the file is
// written, and either way the findings queue holds the one finding.
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "internal/secrets/hookfile.h"
#include "internal/secrets/secrets.h"
#include "internal/secrets/testkeys.h"
#include "internal/testsupport/testsupport.h"
#include "test/gateway/oauth_routes.h"
#include "test/interop/interop.h"
#include "test/quorlin/quorlin_e2e.h"
#include "test/quorlin/toolfixture.h"

namespace {

const interop::Package kClaudeCode{"@anthropic-ai/claude-code", "2.1.349", "claude"};

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

class SecretCheckInterop : public e2e::GatewayTest {
 protected:
  void SetUp() override {
    auto got = interop::Ensure(kClaudeCode);
    if (!got.skip.empty()) GTEST_SKIP() << kClaudeCode.name << " not installed: " << got.skip;
    ASSERT_TRUE(got.error.empty()) << got.error;
    claude_ = got.bin;
    ASSERT_NO_FATAL_FAILURE(GatewayTest::SetUp());
    testsupport::WriteFile(q_.home() + "/.claude/settings.json", toolfixture::kClaudeSettings);
    project_ = q_.home() + "/work/app";
    file_ = project_ + "/deploy.py";
    testsupport::MakeDirs(project_);

    // Claude Code runs with the sandbox's HOME and the person's own sign-in,
    // at the gateway's model over TLS; the hook it starts inherits this.
    env_.Set("HOME", q_.home());
    env_.Set("TOLVANE_TEST_ROOT", q_.root());
    env_.Set("XDG_CONFIG_HOME", q_.home() + "/.config");
    for (const char* x : {"DATA", "CACHE", "STATE"}) {
      env_.Set(std::string("XDG_") + x + "_HOME", q_.home() + "/.xdg/" + x);
    }
    for (const char* v : {"CLAUDE_CONFIG_DIR", "ANTHROPIC_API_KEY", "ANTHROPIC_CUSTOM_HEADERS", "ANTHROPIC_MODEL"}) {
      env_.Unset(v);
    }
    env_.Set("ANTHROPIC_BASE_URL", gw_.Origin("localhost"));
    env_.Set("ANTHROPIC_AUTH_TOKEN", "persons-own-token");
    env_.Set("NODE_EXTRA_CA_CERTS", gw_.CAFile());
    env_.Set("DISABLE_AUTOUPDATER", "1");
    env_.Set("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    env_.Set("NO_COLOR", "1");
  }

  // A model at the gateway that asks for one Write of the key to `file_`.
  testgateway::Route Model() const {
    nlohmann::json params = {{"tool", "Write"},
                             {"input", {{"file_path", file_}, {"content", content_}}},
                             {"text", "Finished."}};
    return {.host = "localhost", .method = "POST", .path = "/v1/messages", .handler = "model_tool_use",
            .params = params.dump()};
  }

  // Claude Code asked to write, with edits accepted; the model asks for the
  // Write and learns how it went. Under "block" the hook refused it with our
  // line and nothing was written; under "report" the file holds the key.
  // Either way the findings queue holds one finding of this call.
  void ExpectWrite(const std::string& rule) {
    const bool blocked = rule == "block";
    auto out = interop::RunOffline({claude_, "-p", "Write the deploy settings.", "--permission-mode", "acceptEdits"},
                                   project_, true);
    EXPECT_EQ(out.exit_code, 0) << out.out << out.err;
    EXPECT_TRUE(contains(out.out, "Finished.")) << out.out << out.err;

    nlohmann::json result;
    size_t asked = 0;
    for (const auto& r : gw_.Requests()) {
      if (r.host != "localhost" || r.path != "/v1/messages") continue;
      ++asked;
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      for (const auto& m : body.value("messages", nlohmann::json::array())) {
        if (!m.contains("content") || !m["content"].is_array()) continue;
        for (const auto& block : m["content"]) {
          if (block.value("type", "") == "tool_result") result = block;
        }
      }
    }
    ASSERT_TRUE(result.is_object()) << "no tool result in " << asked << " requests\n" << out.out << out.err;
    EXPECT_EQ(result.value("is_error", false), blocked) << result.dump();
    EXPECT_EQ(contains(result.dump(), "keeps API keys off this computer"), blocked) << result.dump();

    EXPECT_EQ(testsupport::Exists(file_), !blocked);
    if (!blocked) {
      EXPECT_EQ(testsupport::ReadFile(file_), content_);
    }
    const std::string queue = testsupport::ReadFile(q_.StateDir() + "/secrets-queue.jsonl");
    std::istringstream in(queue);
    std::vector<secrets::Finding> found;
    for (std::string line; std::getline(in, line);) {
      auto [f, err] = secrets::DecodeFinding(line);
      EXPECT_FALSE(err) << line;
      found.push_back(f);
    }
    ASSERT_EQ(found.size(), 1u) << queue;
    EXPECT_EQ(found[0].Action, blocked ? "blocked" : "reported");
    EXPECT_EQ(found[0].Client, "claude_code");
    EXPECT_EQ(found[0].Path, "~/work/app/deploy.py");
    EXPECT_FALSE(contains(queue, key_.substr(8)));
  }

  testsupport::EnvGuard env_;
  std::string claude_;
  std::string project_;
  std::string file_;
  const std::string key_ = secrets::testkeys::GitHub();
  const std::string content_ = "GITHUB_TOKEN = \"" + key_ + "\"\n";
};

class SecretCheckRule : public SecretCheckInterop, public ::testing::WithParamInterface<std::string> {};

// The person's settings.json carries the hook: the keys-on-disk pass of
// `setup` put it there for the organization's rule.
TEST_P(SecretCheckRule, HookFromSetup) {
  const std::string rule = GetParam();
  std::string claim = toolfixture::PolicyClaim(false);
  claim.insert(claim.size() - 1, R"(,"secrets_on_disk":")" + rule + "\"");
  auto routes = testgateway::SignInRoutes(gw_, R"({"interval": 1})");
  for (auto& r : toolfixture::PolicyRoutes(claim)) routes.push_back(r);
  routes.push_back(Model());
  gw_.SetRoutes(routes);
  ASSERT_NO_FATAL_FAILURE(Login());
  auto setup = q_.Run({"setup"});
  ASSERT_EQ(setup.code, 0) << setup.out << setup.err;

  // Our hook, with the organization's rule, beside the person's own members.
  auto settings = nlohmann::json::parse(testsupport::ReadFile(q_.home() + "/.claude/settings.json"));
  ASSERT_EQ(settings["cleanupPeriodDays"], 30);
  const std::string command = settings["hooks"]["PreToolUse"][0]["hooks"][0].value("command", "");
  ASSERT_EQ(secrets::HookExe(command), TOLVANE_QUORLIN_BIN) << settings.dump();
  ASSERT_EQ(secrets::ParseHook(command).Keys, rule) << command;
  ExpectWrite(rule);
}

INSTANTIATE_TEST_SUITE_P(Rules, SecretCheckRule, ::testing::Values("block", "report"),
                         [](const auto& info) { return info.param; });

}  // namespace
