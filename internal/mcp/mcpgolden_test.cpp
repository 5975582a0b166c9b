// The exact files the MCP plan writes for the tools that have no command to
// list their servers here (Claude Desktop, Cursor, VS Code, Windsurf). Each
// tool's folder under testdata/mcp holds person.json, the person's file in a
// fixture HOME (with an older "tolvane" entry at the address written
// before), and the bytes after each pass in turn: gateway.json (the gateway
// at a new address), lockdown.json and undo.json (no address); new.json is
// the file the gateway pass creates where there was none. "@BRIDGE@"
// stands for this program's path in Claude Desktop's entry.
#include <gtest/gtest.h>

#include "internal/mcp/mcp.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/testsupport/override.h"
#include "internal/testsupport/testsupport.h"

namespace mcp {
namespace {

const std::string kTestdata = std::string(TOLVANE_MCP_TESTDATA);
constexpr const char* kOld = "https://old.example/mcp";
constexpr const char* kNew = "https://gw.example/mcp";

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size())) s.replace(i, from.size(), to);
  return s;
}

struct Golden {
  std::string tool;
  std::string file;  // relative to HOME
};
void PrintTo(const Golden& g, std::ostream* os) { *os << g.tool; }

class MCPGolden : public ::testing::TestWithParam<Golden> {
 protected:
  MCPGolden() {
    env_.Set("PATH", bin_.path());
    testsupport::WriteFile(bridge_, "#!/bin/sh\n", 0755);
  }
  std::string Fixture(const std::string& name) {
    return replaceAll(testsupport::ReadFile(kTestdata + "/" + GetParam().tool + "/" + name), "@BRIDGE@", bridge_);
  }

  testsupport::TempHome home_;
  testsupport::TempDir root_;
  testsupport::TempDir bin_;
  testsupport::EnvGuard env_;
  platform::ScopedOverrides over_{{.root = root_.path(), .user = "ada"}};
  std::string bridge_ = bin_.Join("tolvane-quorlin");
  testsupport::Override<decltype(toolfiles::desktopMode)> mode_{toolfiles::desktopMode,
                                                                [] { return std::string("claude_ai"); }};
};

TEST_P(MCPGolden, PassesWriteTheExactFile) {
  const Golden& g = GetParam();
  std::vector<mcpToolPtr> tools = mcpTools();
  const mcpTool* tool = nullptr;
  for (const auto& t : tools) {
    if (t->Name() == g.tool) tool = t.get();
  }
  ASSERT_NE(tool, nullptr);
  const std::string path = home_.Join(g.file);
  ASSERT_EQ(dynamic_cast<const jsonMCP&>(*tool).row.path(home_.path()), path);
  testsupport::WriteFile(path, Fixture("person.json"), 0600);

  mcpState st;
  st.written[g.tool] = kOld;
  if (g.tool == "claude_desktop") st.written["claude_desktop_bridge"] = bridge_;
  const struct {
    std::string golden;
    MCPSetup setup;
  } steps[] = {
      {"gateway.json", {.URL = kNew}},
      {"lockdown.json", {.URL = kNew, .Lockdown = true}},
      {"undo.json", {}},
  };
  for (auto step : steps) {
    SCOPED_TRACE(step.golden);
    step.setup.Bridge = bridge_;
    mcpPlan p = planAndWrite(*tool, home_.path(), step.setup, st);
    EXPECT_EQ(p.result.Status, "configured") << p.result.Message;
    EXPECT_EQ(testsupport::ReadFile(path), Fixture(step.golden));
    // Once written, the same pass has nothing more to do.
    mcpState again = cloneState(st);
    mcpPlan second = tool->plan(home_.path(), step.setup, again);
    EXPECT_EQ(second.result.Status, "unchanged") << second.result.Message;
    EXPECT_FALSE(second.write);
  }
  EXPECT_TRUE(st.held.empty());
  EXPECT_TRUE(st.written.empty());

  // No file yet: the tool's file holds just the gateway.
  ASSERT_FALSE(osfs::Remove(path));
  mcpPlan p = planAndWrite(*tool, home_.path(), {.URL = kNew, .Bridge = bridge_}, st);
  EXPECT_EQ(p.result.Status, "configured") << p.result.Message;
  EXPECT_EQ(testsupport::ReadFile(path), Fixture("new.json"));
}

INSTANTIATE_TEST_SUITE_P(
    Tools, MCPGolden,
    ::testing::Values(Golden{"claude_desktop", "Library/Application Support/Claude/claude_desktop_config.json"},
                      Golden{"cursor", ".cursor/mcp.json"},
                      Golden{"vscode", "Library/Application Support/Code/User/mcp.json"},
                      Golden{"windsurf", ".codeium/windsurf/mcp_config.json"}),
    [](const auto& info) { return info.param.tool; });

}  // namespace
}  // namespace mcp
