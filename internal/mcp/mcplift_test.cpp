// Taking the bridge entry out of Claude Desktop's file at sign-out keeps a
// file that is a symbolic link into the person's dotfiles a link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/mcp/mcp.h"
#include "internal/jsonx/jsonx.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/testsupport/testsupport.h"

namespace mcp {
namespace {

// Lifting must take out only the gateway entry, write the result into the file the link points to,
// and leave the link itself in place.
TEST(MCPLift, WritesThroughALinkAndKeepsIt) {
  testsupport::TempHome home;
  testsupport::TempDir bin;
  // Runs as a person: root never follows links.
  const int person = geteuid() == 0 ? 501 : static_cast<int>(geteuid());
  platform::ScopedOverrides as({.euid = person});
  const std::string bridge = bin.Join("tolvane-quorlin");
  testsupport::WriteFile(bridge, "#!/bin/sh\n", 0755);
  const std::string stateFile = home.Join("state/mcp-state.json");
  mcpState st;
  // With a bridge path on record, the lift treats a "ruvo" or "tolvane" entry as its own only when
  // its command equals that path and its arguments carry an address.
  st.written = {{"claude_desktop", "https://gw.example/mcp"}, {"claude_desktop_bridge", bridge}};
  ASSERT_FALSE(st.save(stateFile));

  const std::string real = home.Join("dotfiles/claude_desktop_config.json");
  // The "x" entry is not under either gateway name, so the lift never looks at it and it must
  // survive.
  const nlohmann::json before = {
      {"mcpServers", {{"ruvo", bridgeEntry("https://gw.example/mcp", bridge)}, {"x", {{"command", "x"}}}}}};
  testsupport::WriteFile(real, before.dump());
  // The dotfiles folder is given to the uid the run acts as.
  ASSERT_EQ(::chown(osfs::Dir(real).c_str(), static_cast<uid_t>(person), static_cast<gid_t>(-1)), 0);
  const std::string link = toolfiles::ClaudeDesktopConfig(home.path());
  // readlink must return this exact relative text afterwards, so the link cannot have been swapped
  // for a copy.
  const std::string target = "../../../dotfiles/claude_desktop_config.json";
  testsupport::MakeDirs(osfs::Dir(link));
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

  clients::Result r = LiftDesktopBridge(home.path(), stateFile);
  EXPECT_EQ(r.Status, "removed") << r.Message;
  auto [info, err] = osfs::Lstat(link);
  ASSERT_FALSE(err);
  EXPECT_TRUE(S_ISLNK(info.mode));
  char got[4096] = {};
  ASSERT_GT(::readlink(link.c_str(), got, sizeof got - 1), 0);
  EXPECT_EQ(std::string(got), target);
  EXPECT_EQ(jsonx::ParseKeepNumbers(testsupport::ReadFile(real)).value,
            (nlohmann::json{{"mcpServers", {{"x", {{"command", "x"}}}}}}));
  // The lift erases both records and saves the state.
  EXPECT_FALSE(loadMCPState(stateFile).value.written.contains("claude_desktop_bridge"));
}

}  // namespace
}  // namespace mcp
