// Claude Code and OpenCode read what our adapters write: each tool, run
// offline, reports the gateway, the token helper or token file and the
// models from our files, and finds nothing invalid in them.
#include <gtest/gtest.h>

#include "internal/clients/clients.h"
#include "internal/format/format.h"
#include "internal/jsonx/jsonx.h"
#include "internal/osfs/osfs.h"
#include "internal/testsupport/testsupport.h"
#include "test/interop/interop.h"
#include "test/interop/modelgateway.h"

namespace {

// Pinned releases: the tests compare exact tool output, such as the models list and the doctor
// text, so they hold for these versions.
const interop::Package kClaudeCode{"@anthropic-ai/claude-code", "2.1.349", "claude"};
const interop::Package kOpenCode{"opencode-ai", "1.19.5", "opencode"};

// Substring test on tool output; an empty part always matches, since find of an empty string
// returns 0.
bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// A HOME of its own for the tool, with nothing of the person's environment
// that would point the tool elsewhere.
class ToolTest : public ::testing::Test {
 protected:
  // A skip reason from Ensure skips the test instead of failing it; any other error fails it.
  // GTEST_SKIP and ASSERT only leave Install, but gtest runs no test body after SetUp has skipped
  // or failed fatally.
  void Install(const interop::Package& p) {
    auto got = interop::Ensure(p);
    if (!got.skip.empty()) GTEST_SKIP() << p.name << " not installed: " << got.skip;
    ASSERT_TRUE(got.error.empty()) << got.error;
    bin_ = got.bin;
    env_.Set("HOME", home_.path());
    for (const char* x : {"CONFIG", "DATA", "CACHE", "STATE"}) {
      env_.Set(std::string("XDG_") + x + "_HOME", home_.Join(std::string(".xdg/") + x));
    }
    // Replaces the CONFIG entry the loop set, so XDG config resolves to ~/.config, where the
    // OpenCode tests write opencode/opencode.json.
    env_.Set("XDG_CONFIG_HOME", home_.Join(".config"));
    // ANTHROPIC_AUTH_TOKEN is unset here and set around one run only in
    // PersonalPlanHeaderAndUnset, so every other run gets no token from the environment.
    for (const char* v : {"CLAUDE_CONFIG_DIR", "OPENCODE_CONFIG", "ANTHROPIC_BASE_URL", "ANTHROPIC_API_KEY",
                          "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_CUSTOM_HEADERS", "OPENCODE_CONFIG_CONTENT"}) {
      env_.Unset(v);
    }
    // Keeps the tools from updating themselves or making extra calls during a run, and keeps
    // colour codes out of output that is compared as text.
    env_.Set("DISABLE_AUTOUPDATER", "1");
    env_.Set("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    env_.Set("OPENCODE_DISABLE_AUTOUPDATE", "1");
    env_.Set("NO_COLOR", "1");
  }
  // The installed binary goes first and HOME is the working directory; only tests that send a
  // prompt to the local ModelGateway pass loopback as true.
  proc::Output Run(std::vector<std::string> args, bool loopback = false) {
    args.insert(args.begin(), bin_);
    return interop::RunOffline(args, home_.path(), loopback);
  }
  // The requests the gateway saw on a path that begins with `prefix`.
  std::vector<interop::ModelGateway::Request> Seen(const std::string& prefix) {
    // Requests() returns the recorded list by value, so this filter works on a snapshot while the
    // gateway keeps recording.
    std::vector<interop::ModelGateway::Request> out;
    for (auto& r : gateway_.Requests()) {
      if (format::HasPrefix(r.path, prefix)) out.push_back(r);
    }
    return out;
  }

  testsupport::TempDir home_;
  // Kept outside home_, so the fake helper program and the token file do not sit in the tool's
  // HOME.
  testsupport::TempDir state_;
  testsupport::EnvGuard env_;
  interop::ModelGateway gateway_;
  std::string bin_;
  // TokenCommand's path holds spaces; RunsTheTokenHelperAndAsksTheGateway swaps in a real script
  // whose path holds a space and a quote.
  clients::Setup setup_{.Gateway = "https://gateway.test",
                        .DefaultModel = "claude-sonnet-4-5",
                        .TokenCommand = {"/Applications/Tolvane Quorlin.app/Contents/MacOS/tolvane-quorlin", "token"},
                        .Models = {"claude-sonnet-4-5", "gpt-5"}};
};

class ClaudeCodeInterop : public ToolTest {
 protected:
  void SetUp() override { Install(kClaudeCode); }
  // Stdout and stderr are joined so "Invalid settings" is found whichever stream carries it; a
  // non-zero exit is a non-fatal failure, so the caller still checks the text.
  std::string Doctor() {
    auto out = Run({"doctor"});
    EXPECT_EQ(out.exit_code, 0) << out.err;
    return out.out + out.err;
  }
};

TEST_F(ClaudeCodeInterop, TakesTheGatewayAndTheTokenHelper) {
  ASSERT_EQ(clients::ClaudeCode().Apply(home_.path(), setup_).Status, "configured");

  auto status = Run({"auth", "status"});
  ASSERT_EQ(status.exit_code, 0) << status.out << status.err;
  auto [doc, err] = jsonx::Parse(status.out);
  ASSERT_FALSE(err) << status.out;
  EXPECT_EQ(doc.value("loggedIn", false), true) << status.out;
  EXPECT_EQ(doc.value("apiKeySource", ""), "apiKeyHelper") << status.out;
  // The reported directory under the temporary HOME shows the tool took HOME, not a config
  // directory from the environment.
  EXPECT_EQ(doc.value("configDirectory", ""), home_.Join(".claude"));

  auto text = Run({"auth", "status", "--text"});
  EXPECT_TRUE(contains(text.out, "Anthropic base URL: https://gateway.test")) << text.out;

  std::string doctor = Doctor();
  EXPECT_TRUE(contains(doctor, "ANTHROPIC_BASE_URL is set")) << doctor;
  EXPECT_FALSE(contains(doctor, "Invalid settings")) << doctor;
}

TEST_F(ClaudeCodeInterop, RunsTheTokenHelperAndAsksTheGateway) {
  // Our program's path, with a space and a quote that the shell must keep.
  const std::string program = state_.Join("Ada's Tools/Tolvane Quorlin.app/Contents/MacOS/tolvane-quorlin");
  const std::string log = state_.Join("helper.log");
  // The script appends its arguments to the log and prints a fixed token; mode 0755 makes it
  // runnable. The single quotes around the log path keep its space.
  testsupport::WriteFile(program, "#!/bin/sh\necho \"$@\" >> '" + log + "'\necho gateway-token-7\n", 0755);
  clients::Setup s = setup_;
  s.Gateway = gateway_.URL();
  s.TokenCommand = {program, "token"};
  ASSERT_EQ(clients::ClaudeCode().Apply(home_.path(), s).Status, "configured");

  auto out = Run({"-p", "ping"}, true);
  EXPECT_EQ(out.exit_code, 0) << out.out << out.err;
  EXPECT_TRUE(contains(out.out, interop::kPong)) << out.out << out.err;
  // TokenCommand ends in token, yet the log must start with claude-key: that is the argument the
  // helper receives when Claude Code runs it.
  EXPECT_TRUE(format::HasPrefix(testsupport::ReadFile(log), "claude-key\n")) << testsupport::ReadFile(log);
  auto asked = Seen("/v1/messages");
  ASSERT_FALSE(asked.empty());
  const auto& h = asked.back().headers;
  // Either header passes, so the test holds whether the helper's output is sent as an API key or
  // as a bearer token.
  EXPECT_TRUE((h.count("x-api-key") && h.at("x-api-key") == "gateway-token-7") ||
              (h.count("authorization") && h.at("authorization") == "Bearer gateway-token-7"));
  // The request names setup_'s DefaultModel.
  EXPECT_TRUE(contains(asked.back().body, "claude-sonnet-4-5")) << asked.back().body;
}

TEST_F(ClaudeCodeInterop, DoctorWouldFlagABadFile) {
  // The check above can fail: a helper of the wrong type is reported.
  testsupport::WriteFile(home_.Join(".claude/settings.json"), R"({"apiKeyHelper": 5})", 0600);
  std::string doctor = Doctor();
  EXPECT_TRUE(contains(doctor, "Invalid settings")) << doctor;
}

TEST_F(ClaudeCodeInterop, PersonalPlanHeaderAndUnset) {
  // The person's own settings with numbers and a header of their own.
  testsupport::WriteFile(home_.Join(".claude/settings.json"),
                         R"({"cleanupPeriodDays": 30, "env": {"ANTHROPIC_CUSTOM_HEADERS": "x-team: blue"}})", 0644);
  clients::Setup s = setup_;
  // The plan key must arrive as the x-tolvane-api-key header, beside the person's own x-team
  // header from their env block.
  s.PlanKey = "sk-plan-123";
  ASSERT_EQ(clients::ClaudeCode().Apply(home_.path(), s).Status, "configured");
  auto text = Run({"auth", "status", "--text"});
  EXPECT_TRUE(contains(text.out, "Anthropic base URL: https://gateway.test")) << text.out;
  std::string doctor = Doctor();
  EXPECT_FALSE(contains(doctor, "Invalid settings")) << doctor;
  // The person's own sign-in stands in here; the header rides along.
  s.Gateway = gateway_.URL();
  ASSERT_EQ(clients::ClaudeCode().Apply(home_.path(), s).Status, "configured");
  // Set only around this one run and unset right after, so later runs in the test have no token
  // from the environment.
  env_.Set("ANTHROPIC_AUTH_TOKEN", "persons-own-token");
  auto out = Run({"-p", "ping"}, true);
  env_.Unset("ANTHROPIC_AUTH_TOKEN");
  EXPECT_TRUE(contains(out.out, interop::kPong)) << out.out << out.err;
  auto asked = Seen("/v1/messages");
  ASSERT_FALSE(asked.empty());
  // asked is a local copy, so operator[] on its headers inserts an empty value when one is
  // missing, and a missing header fails as an empty string.
  EXPECT_EQ(asked.back().headers["x-tolvane-api-key"], "sk-plan-123");
  EXPECT_EQ(asked.back().headers["x-team"], "blue");

  // Unset with empty options must report removed, and the status text must no longer name the
  // gateway.
  ASSERT_EQ(clients::ClaudeCode().Unset(home_.path(), {}).Status, "removed");
  text = Run({"auth", "status", "--text"});
  EXPECT_FALSE(contains(text.out, "gateway.test")) << text.out;
  doctor = Doctor();
  EXPECT_FALSE(contains(doctor, "Invalid settings")) << doctor;
}

class OpenCodeInterop : public ToolTest {
 protected:
  void SetUp() override {
    Install(kOpenCode);
    token_ = state_.Join("opencode-token");
    // The trailing newline is written on purpose; the request checked below must carry the token
    // without it.
    testsupport::WriteFile(token_, "gateway-token-1\n", 0600);
  }
  std::string token_;
};

TEST_F(OpenCodeInterop, TakesTheProviderModelsAndTokenFile) {
  const std::string config = home_.Join(".config/opencode/opencode.json");
  // The person's username and anthropic provider must both survive Apply, as checked at the end of
  // the next block.
  testsupport::WriteFile(config, R"({"username": "ada", "provider": {"anthropic": {"options": {"timeout": 600000}}}})",
                         0644);
  clients::Setup s = setup_;
  // gpt-5 shows up in OpenCode as tolvane/gpt-5, the provider name before the model.
  s.DefaultModel = "gpt-5";
  ASSERT_EQ(clients::OpenCode(token_).Apply(home_.path(), s).Status, "configured");

  auto out = Run({"debug", "config"});
  ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
  auto [doc, err] = jsonx::Parse(out.out);
  ASSERT_FALSE(err) << out.out;
  EXPECT_EQ(doc.value("model", ""), "tolvane/gpt-5");
  EXPECT_EQ(doc.value("username", ""), "ada");  // the person's own keys stay
  const auto& p = doc["provider"]["tolvane"];
  EXPECT_EQ(p["options"].value("baseURL", ""), "https://gateway.test/v1") << out.out;
  EXPECT_EQ(p.value("npm", ""), "@ai-sdk/openai-compatible");
  EXPECT_TRUE(p["options"].contains("apiKey"));
  EXPECT_TRUE(doc["provider"].contains("anthropic"));

  auto models = Run({"models", "tolvane"});
  ASSERT_EQ(models.exit_code, 0) << models.out << models.err;
  // Both of setup_'s Models, in the order given, under the tolvane provider.
  EXPECT_EQ(models.out, "tolvane/claude-sonnet-4-5\ntolvane/gpt-5\n");

  // OpenCode really reads the token file: without it the file is refused.
  ASSERT_FALSE(osfs::Remove(token_));
  auto missing = Run({"debug", "config"});
  EXPECT_TRUE(contains(missing.out + missing.err, "opencode-token")) << missing.out << missing.err;
  EXPECT_TRUE(contains(missing.out + missing.err, "does not exist")) << missing.out << missing.err;
}

TEST_F(OpenCodeInterop, AsksTheGatewayWithTheTokenFile) {
  clients::Setup s = setup_;
  s.Gateway = gateway_.URL();
  s.DefaultModel = "gpt-5";
  ASSERT_EQ(clients::OpenCode(token_).Apply(home_.path(), s).Status, "configured");
  auto out = Run({"run", "ping"}, true);
  EXPECT_EQ(out.exit_code, 0) << out.out << out.err;
  EXPECT_TRUE(contains(out.out, interop::kPong)) << out.out << out.err;
  auto asked = Seen("/v1/chat/completions");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().headers["authorization"], "Bearer gateway-token-1");
  // The model is sent without the tolvane/ prefix, in JSON with no spaces.
  EXPECT_TRUE(contains(asked.back().body, "\"model\":\"gpt-5\"")) << asked.back().body;
}

TEST_F(OpenCodeInterop, UnsetLeavesAConfigItReads) {
  // Apply and then Unset; the config left behind must still parse and must hold no tolvane
  // provider.
  ASSERT_EQ(clients::OpenCode(token_).Apply(home_.path(), setup_).Status, "configured");
  ASSERT_EQ(clients::OpenCode(token_).Unset(home_.path(), {}).Status, "removed");
  auto out = Run({"debug", "config"});
  ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
  auto [doc, err] = jsonx::Parse(out.out);
  ASSERT_FALSE(err) << out.out;
  EXPECT_FALSE(doc.contains("provider") && doc["provider"].contains("tolvane")) << out.out;
}

}  // namespace
