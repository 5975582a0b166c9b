// A FIFO or a link to /dev/zero where the program reads an AI tool's file or
// one of its own state files: sync, an agent pass, status and logout of the
// built program each end by themselves, say why where they report, and
// leave nothing that holds the next run. The commands run with the
// sandbox's generous time limit; a run that hangs is killed there and fails.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "quorlin_e2e.h"
#include "test/gateway/fixture.h"
#include "test/gateway/oauth_routes.h"
#include "toolfixture.h"

namespace e2e {
namespace {

struct Spot {
  std::string rel;     // under HOME, or under the state folder when `state`
  bool state = false;
  bool fifo = true;    // else a link to /dev/zero
};

void PrintTo(const Spot& s, std::ostream* os) { *os << s.rel << (s.fifo ? " as a FIFO" : " linked to /dev/zero"); }

std::string Name(const ::testing::TestParamInfo<Spot>& info) {
  std::string n = info.param.rel + (info.param.fifo ? "_fifo" : "_devzero");
  for (char& ch : n) {
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return n;
}

class NotPlainE2E : public GatewayTest, public ::testing::WithParamInterface<Spot> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GatewayTest::SetUp());
    // Every tool set up and the key check on, so the hook files and the
    // findings' state files are read as well.
    gw_.SetRoutes(toolfixture::EveryPassRoutes(gw_));
    toolfixture::WriteTools(q_.home(), q_.root());
    ASSERT_NO_FATAL_FAILURE(Login());
  }
  std::string Path() const {
    return (GetParam().state ? q_.StateDir() : q_.home()) + "/" + GetParam().rel;
  }
  // Puts the FIFO or the link in place of what is there.
  void Plant() {
    const std::string p = Path();
    testsupport::MakeDirs(p.substr(0, p.rfind('/')));
    ::unlink(p.c_str());
    ASSERT_EQ(GetParam().fifo ? ::mkfifo(p.c_str(), 0600) : ::symlink("/dev/zero", p.c_str()), 0) << p;
  }
  // An agent that ends after one pass, which applies the policy again.
  Result AgentPass() {
    const std::string state = q_.StateDir() + "/state.json";
    if (testsupport::Exists(state)) {
      nlohmann::json s = nlohmann::json::parse(testsupport::ReadFile(state));
      s["applied_at"] = "2020-01-01T00:00:00Z";
      testsupport::WriteFile(state, s.dump(2), 0600);
    }
    q_.Setenv("TOLVANE_TEST_AGENT_PASSES", "1");
    Result r = q_.Run({"agent"});
    q_.Unsetenv("TOLVANE_TEST_AGENT_PASSES");
    return r;
  }
};

TEST_P(NotPlainE2E, PassesAndStatusEndAndSayWhy) {
  ASSERT_NO_FATAL_FAILURE(Plant());
  const std::string reason = "not a regular file";

  Result sync = q_.Run({"sync"});
  EXPECT_TRUE(sync.code == 0 || sync.code == 1) << sync.code << "\n" << sync.err;

  ASSERT_NO_FATAL_FAILURE(Plant());
  Result agent = AgentPass();
  EXPECT_EQ(agent.code, 0) << agent.err;

  // sync sends people to setup for the details: there the file is named.
  ASSERT_NO_FATAL_FAILURE(Plant());
  Result setup = q_.Run({"setup"});
  EXPECT_TRUE(setup.code == 0 || setup.code == 1) << setup.code << "\n" << setup.err;
  const std::string said = setup.out + setup.err;
  EXPECT_NE(said.find(reason), std::string::npos) << said;
  EXPECT_NE(said.find(GetParam().rel.substr(GetParam().rel.rfind('/') + 1)), std::string::npos) << said;

  ASSERT_NO_FATAL_FAILURE(Plant());
  Result status = q_.Run({"status"});
  EXPECT_EQ(status.code, 0) << status.err;
}

// Signed in and set up with plain files; then the file turns into a FIFO or
// a link, and logout still signs out and lets go of its locks.
TEST_P(NotPlainE2E, LogoutSignsOut) {
  Result sync = q_.Run({"sync"});
  ASSERT_EQ(sync.code, 0) << sync.err;
  ASSERT_NO_FATAL_FAILURE(Plant());
  Result logout = q_.Run({"logout"});
  EXPECT_EQ(logout.code, 0) << logout.err;
  EXPECT_TRUE(logout.out.ends_with("Signed out.\n")) << logout.out << logout.err;
  EXPECT_FALSE(testsupport::Exists(q_.StateDir() + "/session.json"));
  for (const char* lock : {"session.lock", "mcp.lock"}) {
    EXPECT_FALSE(testsupport::Exists(q_.StateDir() + "/" + lock)) << lock;
  }
}

INSTANTIATE_TEST_SUITE_P(
    ToolFiles, NotPlainE2E,
    ::testing::Values(Spot{".claude/settings.json"}, Spot{".claude.json"}, Spot{".codex/config.toml"},
                      Spot{".codex/hooks.json"}, Spot{".config/opencode/opencode.json"},
                      Spot{"Library/Application Support/Claude/claude_desktop_config.json"}, Spot{".cursor/mcp.json"},
                      Spot{"Library/Application Support/Code/User/mcp.json"},
                      Spot{".codeium/windsurf/mcp_config.json"}, Spot{".gemini/settings.json"}, Spot{".zshrc"}),
    Name);

INSTANTIATE_TEST_SUITE_P(
    StateFiles, NotPlainE2E,
    ::testing::Values(Spot{"secrets-queue.jsonl", true, true}, Spot{"secrets-queue.jsonl", true, false},
                      Spot{"secrets-queue.jsonl.draining", true, true},
                      Spot{"secrets-queue.jsonl.draining", true, false}, Spot{"secrets-hooks.json", true, true},
                      Spot{"secrets-hooks.json", true, false}, Spot{"secrets-events.json", true, true},
                      Spot{"secrets-events.json", true, false}),
    Name);

}  // namespace
}  // namespace e2e
