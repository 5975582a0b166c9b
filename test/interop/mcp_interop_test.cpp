// The real tools read the MCP server lists our plans write: `codex mcp list
// --json`, `claude mcp list` (in a project folder) and `opencode debug
// config` show the gateway and the person's servers, only the gateway under
// lockdown, and the listing from before once the gateway is off; `codex
// features list` follows the apps switch document.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/clients/codextoml.h"
#include "internal/mcp/inventory.h"
#include "internal/mcp/mcp.h"
#include "internal/mcp/offdoc.h"
#include "internal/format/format.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/testsupport/override.h"
#include "internal/testsupport/testsupport.h"
#include "test/interop/interop.h"

namespace {

// Pinned package that interop::Ensure locates or installs; a non-empty skip from Ensure skips the
// fixture's tests instead of failing them.
const interop::Package kCodex{"@openai/codex", "0.177.3", "codex"};
// Written into each tool's config as the gateway entry; the tests below compare only server names,
// where it shows up as "ruvo", never this URL.
constexpr const char* kGateway = "http://127.0.0.1:9/mcp";

// Runs the real codex against a throwaway home, with an EnvGuard holding the variables it changes,
// and plans and writes through the program's own MCP code.
class CodexMCPInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto got = interop::Ensure(kCodex);
    if (!got.skip.empty()) GTEST_SKIP() << kCodex.name << " not installed: " << got.skip;
    ASSERT_TRUE(got.error.empty()) << got.error;
    bin_ = got.bin;
    // HOME and CODEX_HOME both point into the temp dir, so codex reads only the config.toml this
    // fixture writes, and the API key and base URL variables are removed so the host's values
    // never reach it.
    env_.Set("HOME", home_.path());
    env_.Set("CODEX_HOME", home_.Join(".codex"));
    for (const char* v : {"OPENAI_API_KEY", "OPENAI_BASE_URL", "CODEX_API_KEY"}) env_.Unset(v);
    env_.Set("NO_COLOR", "1");
  }
  // The file the tests seed, planAndWrite edits and codex reads; it sits under CODEX_HOME.
  std::string Path() { return home_.Join(".codex/config.toml"); }

  // The names `codex mcp list --json` shows, sorted.
  std::vector<std::string> Listed() {
    auto out = interop::RunOffline({bin_, "mcp", "list", "--json"}, home_.path());
    EXPECT_EQ(out.exit_code, 0) << out.err << "\n" << testsupport::ReadFile(Path());
    std::vector<std::string> names;
    // Parsing without exceptions turns bad output into a non-array value, which becomes a one-name
    // list carrying the raw output so the EXPECT_EQ shows it instead of throwing.
    auto list = nlohmann::json::parse(out.out, nullptr, false);
    if (!list.is_array()) return {"(not a list) " + out.out};
    // A server with no "name" field is listed as "".
    for (const auto& s : list) names.push_back(s.value("name", ""));
    std::sort(names.begin(), names.end());
    return names;
  }
  // Plans and writes as the pass does.
  void Pass(const mcp::MCPSetup& s) {
    // The same state_ is passed to every Pass in a test, as one run of the program would keep it
    // between passes; the undo pass and the final held check depend on that.
    mcp::mcpPlan p = mcp::planAndWrite(mcp::codexMCP(), home_.path(), s, state_);
    // Only a "failed" status stops the test; any other status is accepted.
    ASSERT_NE(p.result.Status, "failed") << p.result.Message;
  }

  testsupport::TempDir home_;
  testsupport::EnvGuard env_;
  std::string bin_;
  mcp::mcpState state_;
  // For the fixture's lifetime codexRequirementTexts returns no texts, so nothing on the machine
  // can change what the plan writes.
  testsupport::Override<decltype(clients::codexRequirementTexts)> requirements_{
      clients::codexRequirementTexts, [] { return std::vector<std::string>{}; }};
};

// The config holds a name with a space and an args value shaped like a table header; the three
// passes must add the gateway, narrow the list to the gateway alone, then restore exactly what
// codex listed at the start.
TEST_F(CodexMCPInterop, GatewayLockdownAndUndo) {
  // A person's servers that run harmless commands; a hostile name too.
  testsupport::WriteFile(Path(),
                         "model = \"o3\"\n\n[mcp_servers.docs]\ncommand = \"true\"\nstartup_timeout_sec = 1.0\n\n"
                         "[mcp_servers.\"we ird\"]\ncommand = \"true\"\nargs = [\"[mcp_servers.x]\"]\n",
                         0600);
  // The baseline is codex's own reading, so the undo is judged by what the tool sees rather than
  // by file bytes.
  const std::vector<std::string> before = Listed();
  EXPECT_EQ(before, (std::vector<std::string>{"docs", "we ird"}));

  Pass({.URL = kGateway});
  EXPECT_EQ(Listed(), (std::vector<std::string>{"docs", "ruvo", "we ird"}));
  Pass({.URL = kGateway, .Lockdown = true});
  EXPECT_EQ(Listed(), (std::vector<std::string>{"ruvo"}));
  Pass({});  // the gateway off: the person's own, exactly as before
  EXPECT_EQ(Listed(), before);
  // After the undo pass nothing is left held in state_.
  EXPECT_TRUE(state_.held.empty());
}

// Sets features.apps to false, then true, then deletes it, checking after each write that
// mcp::codexApps reports what the file now says.
TEST_F(CodexMCPInterop, FeaturesFollowTheAppsSwitch) {
  testsupport::WriteFile(Path(), "model = \"o3\"\n", 0600);
  // codexApps finds codex on PATH, as it would find an installed one.
  env_.Set("PATH", osfs::Dir(bin_) + ":" + platform::Getenv("PATH").value_or("/usr/bin:/bin"));
  // Runs codex features list first, only to check that codex accepts the edited file, then returns
  // the program's own reading of the apps switch.
  auto apps = [&] {
    auto out = interop::RunOffline({bin_, "features", "list"}, home_.path());
    EXPECT_EQ(out.exit_code, 0) << out.err;
    return mcp::codexApps(home_.path());
  };
  // May be nullopt when the file has no apps setting; the last check expects the same value back.
  const std::optional<bool> start = apps();
  for (bool value : {false, true}) {
    auto [doc, err] = mcp::openCodexDoc(testsupport::ReadFile(Path()));
    ASSERT_FALSE(err) << err.Text();
    // set and del return a falsy error on success.
    ASSERT_FALSE(doc->set("features.apps", value ? "true" : "false"));
    testsupport::WriteFile(Path(), doc->bytes().value, 0600);
    EXPECT_EQ(apps(), value);
  }
  auto [doc, err] = mcp::openCodexDoc(testsupport::ReadFile(Path()));
  ASSERT_FALSE(err);
  ASSERT_FALSE(doc->del("features.apps"));
  testsupport::WriteFile(Path(), doc->bytes().value, 0600);
  // The file must come back byte for byte, so deleting the only key of [features] also has to drop
  // the table header that set added.
  EXPECT_EQ(testsupport::ReadFile(Path()), "model = \"o3\"\n");
  EXPECT_EQ(apps(), start);
}

const interop::Package kClaudeCode{"@anthropic-ai/claude-code", "2.1.349", "claude"};
const interop::Package kOpenCode{"opencode-ai", "1.19.5", "opencode"};

// A JSON row: the person's file, the listing command and how to read its names.
struct JSONTool {
  const char* tool;
  const interop::Package* package;
  std::string file;  // relative to HOME
  std::string before;  // "P" stands for the project folder
  std::vector<std::string> args;
  bool listJSON;  // the names are the keys of "mcp" of a JSON document, else "name: ..." lines
};
// GoogleTest prints a parameter through this, so failure messages name just the tool.
void PrintTo(const JSONTool& t, std::ostream* os) { *os << t.tool; }

class JSONMCPInterop : public ::testing::TestWithParam<JSONTool> {
 protected:
  void SetUp() override {
    auto got = interop::Ensure(*GetParam().package);
    if (!got.skip.empty()) GTEST_SKIP() << GetParam().package->name << " not installed: " << got.skip;
    ASSERT_TRUE(got.error.empty()) << got.error;
    bin_ = got.bin;
    env_.Set("HOME", home_.path());
    // Every XDG base dir lands inside the temp home, e.g. XDG_DATA_HOME becomes HOME/.xdg/DATA, so
    // neither tool touches the host's own folders.
    env_.Set("XDG_CONFIG_HOME", home_.Join(".config"));
    for (const char* x : {"DATA", "CACHE", "STATE"}) {
      env_.Set(std::string("XDG_") + x + "_HOME", home_.Join(std::string(".xdg/") + x));
    }
    // Unset so that no override points either tool at a config other than the one under HOME.
    for (const char* v : {"CLAUDE_CONFIG_DIR", "OPENCODE_CONFIG", "OPENCODE_CONFIG_CONTENT", "ANTHROPIC_API_KEY"}) {
      env_.Unset(v);
    }
    env_.Set("DISABLE_AUTOUPDATER", "1");
    env_.Set("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    env_.Set("OPENCODE_DISABLE_AUTOUPDATE", "1");
    env_.Set("NO_COLOR", "1");
    testsupport::MakeDirs(project());
  }
  // The folder the tools run in; Claude Code's project-scoped servers are keyed by this exact
  // path.
  std::string project() { return home_.Join("p"); }
  std::vector<std::string> Listed() {
    std::vector<std::string> args = GetParam().args;
    args.insert(args.begin(), bin_);
    auto out = interop::RunOffline(args, project(), true);
    EXPECT_EQ(out.exit_code, 0) << out.err;
    std::vector<std::string> names;
    if (GetParam().listJSON) {
      auto doc = nlohmann::json::parse(out.out, nullptr, false);
      if (doc.is_object() && doc.contains("mcp")) {
        for (const auto& [k, v] : doc["mcp"].items()) names.push_back(k);
      }
    } else {
      // Keeps a name only when the line's first space comes after ": ": "docs: true - Connected"
      // has colon 4 and first space 5, so it gives "docs", while "Checking server health: ok" has
      // its first space at 8, before the colon, and is dropped.
      for (const std::string& line : format::Split(out.out, "\n")) {
        const size_t colon = line.find(": ");
        if (colon != std::string::npos && line.find(' ') > colon) names.push_back(line.substr(0, colon));
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Picks from mcp::mcpTools() the tool whose Name() matches this row and plans and writes it with
  // the shared state_.
  void Pass(const mcp::MCPSetup& s) {
    for (const auto& t : mcp::mcpTools()) {
      if (t->Name() != GetParam().tool) continue;
      mcp::mcpPlan p = mcp::planAndWrite(*t, home_.path(), s, state_);
      ASSERT_NE(p.result.Status, "failed") << p.result.Message;
    }
  }

  testsupport::TempDir home_;
  testsupport::EnvGuard env_;
  std::string bin_;
  mcp::mcpState state_;
};

TEST_P(JSONMCPInterop, GatewayLockdownAndUndo) {
  std::string text = GetParam().before;
  // Each quoted "P" becomes the project path as a JSON string, so the seeded project block in
  // .claude.json names the folder the tool runs in.
  for (size_t at; (at = text.find("\"P\"")) != std::string::npos;) text.replace(at, 3, nlohmann::json(project()).dump());
  testsupport::WriteFile(home_.Join(GetParam().file), text, 0600);
  const std::vector<std::string> before = Listed();
  // The seed must list something and no "ruvo", so the later additions and the lockdown are
  // visible.
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(std::count(before.begin(), before.end(), "ruvo"), 0);

  Pass({.URL = kGateway});
  // The expected listing with the gateway is the baseline plus "ruvo", sorted the way Listed
  // sorts.
  std::vector<std::string> with = before;
  with.push_back("ruvo");
  std::sort(with.begin(), with.end());
  EXPECT_EQ(Listed(), with);
  Pass({.URL = kGateway, .Lockdown = true});
  EXPECT_EQ(Listed(), (std::vector<std::string>{"ruvo"}));
  Pass({});
  EXPECT_EQ(Listed(), before);
  EXPECT_TRUE(state_.held.empty());
}

// The name generator uses the tool field, so the instances are named after claude_code and
// opencode.
INSTANTIATE_TEST_SUITE_P(
    Tools, JSONMCPInterop,
    ::testing::Values(
        JSONTool{"claude_code", &kClaudeCode, ".claude.json",
                 R"({"mcpServers":{"docs":{"command":"true"}},"projects":{"P":{"mcpServers":{"local":{"command":"true","args":["x"]}}}}})",
                 {"mcp", "list"}, false},
        JSONTool{"opencode", &kOpenCode, ".config/opencode/opencode.json",
                 R"({"mcp":{"docs":{"type":"local","command":["true"]},"far":{"type":"remote","url":"http://127.0.0.1:9/x"}}})",
                 {"debug", "config"}, true}),
    [](const auto& info) { return std::string(info.param.tool); });

}  // namespace
