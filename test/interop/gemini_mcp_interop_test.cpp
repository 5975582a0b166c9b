// Gemini CLI reads the server list our plan writes into ~/.gemini/settings.json:
// `gemini mcp list` shows the gateway and the person's servers, only the
// gateway under lockdown, the listing from before once the gateway is off,
// and it blocks a server that the lockdown switch's "mcp.allowed" leaves out.
// Gemini CLI shows servers only in a folder the person trusts, so the
// project folder is trusted in the temporary HOME.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/mcp/mcp.h"
#include "internal/mcp/offdoc.h"
#include "internal/format/format.h"
#include "internal/testsupport/testsupport.h"
#include "test/interop/interop.h"

namespace {

const interop::Package kGemini{"@google/gemini-cli", "0.72.0", "gemini"};
constexpr const char* kGateway = "http://127.0.0.1:9/mcp";

class GeminiMCPInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto got = interop::Ensure(kGemini);
    if (!got.skip.empty()) GTEST_SKIP() << kGemini.name << " not installed: " << got.skip;
    ASSERT_TRUE(got.error.empty()) << got.error;
    bin_ = got.bin;
    env_.Set("HOME", home_.path());
    for (const char* v : {"GEMINI_API_KEY", "GOOGLE_API_KEY", "GOOGLE_CLOUD_PROJECT", "GOOGLE_GENAI_USE_VERTEXAI",
                          "GEMINI_CLI_SYSTEM_SETTINGS_PATH", "GEMINI_CLI_SYSTEM_DEFAULTS_PATH"}) {
      env_.Unset(v);
    }
    env_.Set("NO_COLOR", "1");
    testsupport::MakeDirs(project());
    testsupport::WriteFile(home_.Join(".gemini/trustedFolders.json"),
                           nlohmann::json{{project(), "TRUST_FOLDER"}}.dump(), 0600);
    tools_ = mcp::mcpTools();
    for (const auto& t : tools_) {
      if (t->Name() == "gemini_cli") tool_ = t.get();
    }
    ASSERT_NE(tool_, nullptr);
  }
  std::string project() { return home_.Join("p"); }
  std::string Path() { return home_.Join(".gemini/settings.json"); }

  // The servers `gemini mcp list` shows, sorted, "name" or "name blocked".
  std::vector<std::string> Listed() {
    auto out = interop::RunOffline({bin_, "mcp", "list"}, project(), true);
    EXPECT_EQ(out.exit_code, 0) << out.err;
    std::vector<std::string> names;
    for (const auto& s : interop::GeminiServers(out.out + "\n" + out.err)) {
      names.push_back(s.name + (s.status == "Blocked" ? " blocked" : ""));
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  void Pass(const mcp::MCPSetup& s) {
    mcp::mcpPlan p = mcp::planAndWrite(*tool_, home_.path(), s, state_);
    ASSERT_NE(p.result.Status, "failed") << p.result.Message;
  }
  // Sets or (with no value) deletes one key of settings.json as the lockdown
  // switch does.
  void Switch(const std::string& key, const std::optional<std::string>& value) {
    auto [doc, err] = mcp::openJSONDoc(testsupport::ReadFile(Path()));
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(value ? doc->set(key, *value) : doc->del(key));
    auto [bytes, berr] = doc->bytes();
    ASSERT_FALSE(berr) << berr.Text();
    testsupport::WriteFile(Path(), bytes, 0600);
  }

  testsupport::TempDir home_;
  testsupport::EnvGuard env_;
  std::string bin_;
  std::vector<mcp::mcpToolPtr> tools_;
  const mcp::mcpTool* tool_ = nullptr;
  mcp::mcpState state_;
};

// The person's servers run harmless commands or point at a closed port on
// this machine.
constexpr const char* kPersons =
    R"({"ui":{"theme":"Default"},"mcpServers":{"docs":{"command":"true","args":["x"]},)"
    R"("far":{"httpUrl":"http://127.0.0.1:9/far","timeout":1500}}})";

TEST_F(GeminiMCPInterop, GatewayLockdownAndUndo) {
  testsupport::WriteFile(Path(), kPersons, 0600);
  const std::vector<std::string> before = Listed();
  EXPECT_EQ(before, (std::vector<std::string>{"docs", "far"}));

  Pass({});  // no address: the person's own, untouched
  EXPECT_EQ(testsupport::ReadFile(Path()), kPersons);
  EXPECT_EQ(Listed(), before);

  Pass({.URL = kGateway});
  EXPECT_EQ(Listed(), (std::vector<std::string>{"docs", "far", "ruvo"}));
  Pass({.URL = kGateway, .Lockdown = true});
  EXPECT_EQ(Listed(), (std::vector<std::string>{"ruvo"}));
  Pass({});
  EXPECT_EQ(Listed(), before);
  EXPECT_TRUE(state_.held.empty());
  EXPECT_TRUE(state_.written.empty());
}

TEST_F(GeminiMCPInterop, BlocksAServerOutsideAllowed) {
  testsupport::WriteFile(Path(), kPersons, 0600);
  Pass({.URL = kGateway});
  const std::string open = testsupport::ReadFile(Path());

  Switch("mcp/allowed", R"(["ruvo"])");
  EXPECT_EQ(Listed(), (std::vector<std::string>{"docs blocked", "far blocked", "ruvo"}));
  Switch("mcp/allowed", std::nullopt);
  EXPECT_EQ(Listed(), (std::vector<std::string>{"docs", "far", "ruvo"}));
  EXPECT_EQ(testsupport::ReadFile(Path()), open);  // the "mcp" it emptied is gone too
}

}  // namespace
