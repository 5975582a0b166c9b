// The real Codex reads the MCP server tables the Codex plan writes and the
// apps feature the switch document sets: `codex mcp list --json` shows the
// gateway and the person's servers, only the gateway under lockdown, the
// listing from before after the gateway is taken out, and `codex features
// list` follows the apps value.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/clients/codextoml.h"
#include "internal/clients/inventory.h"
#include "internal/clients/mcp.h"
#include "internal/clients/offdoc.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/testsupport/testsupport.h"
#include "test/interop/interop.h"

namespace {

const interop::Package kCodex{"@openai/codex", "0.177.3", "codex"};
constexpr const char* kGateway = "http://127.0.0.1:9/mcp";

class CodexMCPInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto got = interop::Ensure(kCodex);
    if (!got.skip.empty()) GTEST_SKIP() << kCodex.name << " not installed: " << got.skip;
    ASSERT_TRUE(got.error.empty()) << got.error;
    bin_ = got.bin;
    env_.Set("HOME", home_.path());
    env_.Set("CODEX_HOME", home_.Join(".codex"));
    for (const char* v : {"OPENAI_API_KEY", "OPENAI_BASE_URL", "CODEX_API_KEY"}) env_.Unset(v);
    env_.Set("NO_COLOR", "1");
    saved_ = clients::codexRequirementTexts;
    clients::codexRequirementTexts = [] { return std::vector<std::string>{}; };
  }
  void TearDown() override {
    if (saved_) clients::codexRequirementTexts = saved_;
  }
  std::string Path() { return home_.Join(".codex/config.toml"); }

  // The names `codex mcp list --json` shows, sorted.
  std::vector<std::string> Listed() {
    auto out = interop::RunOffline({bin_, "mcp", "list", "--json"}, home_.path());
    EXPECT_EQ(out.exit_code, 0) << out.err << "\n" << testsupport::ReadFile(Path());
    std::vector<std::string> names;
    auto list = nlohmann::json::parse(out.out, nullptr, false);
    if (!list.is_array()) return {"(not a list) " + out.out};
    for (const auto& s : list) names.push_back(s.value("name", ""));
    std::sort(names.begin(), names.end());
    return names;
  }
  // Plans and writes as the pass does.
  void Pass(const clients::MCPSetup& s) {
    clients::mcpPlan p = clients::planAndWrite(clients::codexMCP(), home_.path(), s, state_);
    ASSERT_NE(p.result.Status, "failed") << p.result.Message;
  }

  testsupport::TempDir home_;
  testsupport::EnvGuard env_;
  std::string bin_;
  clients::mcpState state_;
  std::function<std::vector<std::string>()> saved_;
};

TEST_F(CodexMCPInterop, GatewayLockdownAndUndo) {
  // A person's servers that run harmless commands; a hostile name too.
  testsupport::WriteFile(Path(),
                         "model = \"o3\"\n\n[mcp_servers.docs]\ncommand = \"true\"\nstartup_timeout_sec = 1.0\n\n"
                         "[mcp_servers.\"we ird\"]\ncommand = \"true\"\nargs = [\"[mcp_servers.x]\"]\n",
                         0600);
  const std::vector<std::string> before = Listed();
  EXPECT_EQ(before, (std::vector<std::string>{"docs", "we ird"}));

  Pass({.URL = kGateway});
  EXPECT_EQ(Listed(), (std::vector<std::string>{"docs", "ruvo", "we ird"}));
  Pass({.URL = kGateway, .Lockdown = true});
  EXPECT_EQ(Listed(), (std::vector<std::string>{"ruvo"}));
  Pass({});  // the gateway off: the person's own, exactly as before
  EXPECT_EQ(Listed(), before);
  EXPECT_TRUE(state_.held.empty());
}

TEST_F(CodexMCPInterop, FeaturesFollowTheAppsSwitch) {
  testsupport::WriteFile(Path(), "model = \"o3\"\n", 0600);
  // codexApps finds codex on PATH, as it would find an installed one.
  env_.Set("PATH", osfs::Dir(bin_) + ":" + platform::Getenv("PATH").value_or("/usr/bin:/bin"));
  auto apps = [&] {
    auto out = interop::RunOffline({bin_, "features", "list"}, home_.path());
    EXPECT_EQ(out.exit_code, 0) << out.err;
    return clients::codexApps(home_.path());
  };
  const std::optional<bool> start = apps();
  for (bool value : {false, true}) {
    auto [doc, err] = clients::openCodexDoc(testsupport::ReadFile(Path()));
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(doc->set("features.apps", value ? "true" : "false"));
    testsupport::WriteFile(Path(), doc->bytes().value, 0600);
    EXPECT_EQ(apps(), value);
  }
  auto [doc, err] = clients::openCodexDoc(testsupport::ReadFile(Path()));
  ASSERT_FALSE(err);
  ASSERT_FALSE(doc->del("features.apps"));
  testsupport::WriteFile(Path(), doc->bytes().value, 0600);
  EXPECT_EQ(testsupport::ReadFile(Path()), "model = \"o3\"\n");
  EXPECT_EQ(apps(), start);
}

}  // namespace
