// A lock file that names no holder the program can read: the person's own
// file that they cannot read (mode 000), another user's file (left by a run
// through sudo), a folder holding a file. sync and an agent pass of the
// built program take over the first and name the others; a wait for a
// holder would end instead in the busy text, with the lock still there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "internal/format/format.h"
#include "quorlin_e2e.h"
#include "test/gateway/fixture.h"
#include "test/gateway/oauth_routes.h"
#include "toolfixture.h"

namespace e2e {
namespace {

enum class Kind { kUnreadable, kForeign, kFolder };

struct Bad {
  std::string lock;
  Kind kind;
};

void PrintTo(const Bad& b, std::ostream* os) {
  *os << b.lock << (b.kind == Kind::kUnreadable ? " of mode 000" : b.kind == Kind::kForeign ? " of another user" : " as a folder");
}

std::string Name(const ::testing::TestParamInfo<Bad>& info) {
  std::string n = info.param.lock.substr(0, info.param.lock.find('.'));
  return n + (info.param.kind == Kind::kUnreadable ? "_mode000" : info.param.kind == Kind::kForeign ? "_foreign" : "_folder");
}

// A lock of process 1, which always runs, taken just now.
std::string LiveLock() {
  auto ns = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  std::string digits;
  for (; ns > 0; ns /= 36) digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[ns % 36]);
  return "1:" + digits;
}

// The person a foreign row runs as; root made the lock.
constexpr int kPerson = 501;

class BadLockE2E : public GatewayTest, public ::testing::WithParamInterface<Bad> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GatewayTest::SetUp());
    // The key check on, so its pass takes mcp.lock as well.
    gw_.SetRoutes(toolfixture::EveryPassRoutes(gw_));
    toolfixture::WriteTools(q_.home(), q_.root());
    ASSERT_NO_FATAL_FAILURE(Login());
    if (geteuid() == 0 && GetParam().kind != Kind::kForeign && !testsupport::Exists("/usr/bin/setpriv")) {
      GTEST_SKIP() << "needs setpriv to run without root's power to read any file";
    }
    if (GetParam().kind == Kind::kForeign) {
      if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another owner";
      // Everything the person's but the lock, as after a sudo run.
      for (const auto& e : std::filesystem::recursive_directory_iterator(q_.home())) {
        ASSERT_EQ(::lchown(e.path().c_str(), kPerson, 20), 0) << e.path();
      }
      ASSERT_EQ(::lchown(q_.home().c_str(), kPerson, 20), 0);
      q_.Setenv("TOLVANE_TEST_EUID", std::to_string(kPerson));
    }
  }
  std::string Lock() const { return q_.StateDir() + "/" + GetParam().lock; }
  // Puts the bad lock in place, with a sign-in whose access token has
  // expired, so that the token refresh takes session.lock as well, and a
  // last application long ago, so that every pass runs.
  void Plant() {
    const std::string session = q_.StateDir() + "/session.json";
    nlohmann::json s = nlohmann::json::parse(testsupport::ReadFile(session));
    s["access_expiry"] = "2020-01-01T00:00:00Z";
    testsupport::WriteFile(session, s.dump(2), 0600);
    const std::string state = q_.StateDir() + "/state.json";
    if (testsupport::Exists(state)) {
      nlohmann::json st = nlohmann::json::parse(testsupport::ReadFile(state));
      st["applied_at"] = "2020-01-01T00:00:00Z";
      testsupport::WriteFile(state, st.dump(2), 0600);
    }
    if (GetParam().kind == Kind::kForeign) {
      for (const auto& name : {"session.json", "state.json"}) ::lchown((q_.StateDir() + "/" + name).c_str(), kPerson, 20);
    }
    std::filesystem::remove_all(Lock());
    const std::string live = LiveLock();
    switch (GetParam().kind) {
      case Kind::kUnreadable:
        testsupport::WriteFile(Lock(), live, 0);
        break;
      case Kind::kForeign:
        testsupport::WriteFile(Lock(), live, 0600);  // root's
        break;
      case Kind::kFolder:
        testsupport::WriteFile(Lock() + "/x", "x");
        break;
    }
  }
  // Runs the program; as root, without root's power to read what its
  // permission bits refuse, as a person runs it (a foreign row's root acts
  // as the person through the test seam and needs that power for their
  // files).
  Result Run(const std::vector<std::string>& args) {
    Result r;
    if (geteuid() == 0 && GetParam().kind != Kind::kForeign) {
      std::vector<std::string> wrapped{"--bounding-set", "-dac_override,-dac_read_search", "--", TOLVANE_QUORLIN_BIN};
      wrapped.insert(wrapped.end(), args.begin(), args.end());
      r = q_.RunProgram("/usr/bin/setpriv", wrapped);
    } else {
      r = q_.Run(args);
    }
    return r;
  }
  Result AgentPass() {
    q_.Setenv("TOLVANE_TEST_AGENT_PASSES", "1");
    Result r = Run({"agent"});
    q_.Unsetenv("TOLVANE_TEST_AGENT_PASSES");
    return r;
  }
};

TEST_P(BadLockE2E, SyncAndTheAgentEndAtOnce) {
  const std::string quoted = format::Quote(Lock());

  ASSERT_NO_FATAL_FAILURE(Plant());
  Result sync = Run({"sync"});
  switch (GetParam().kind) {
    case Kind::kUnreadable:
      EXPECT_EQ(sync.code, 0) << sync.out << sync.err;
      EXPECT_FALSE(testsupport::Exists(Lock())) << "taken over and let go";
      break;
    case Kind::kForeign:  // named with its folder before anything is locked
      EXPECT_EQ(sync.code, 1);
      EXPECT_NE(sync.err.find(q_.StateDir() + " belongs to another user"), std::string::npos) << sync.err;
      EXPECT_TRUE(testsupport::Exists(Lock()));
      break;
    case Kind::kFolder:
      EXPECT_EQ(testsupport::ReadFile(Lock() + "/x"), "x") << "left to the person";
      break;
  }

  ASSERT_NO_FATAL_FAILURE(Plant());
  Result agent = AgentPass();
  EXPECT_EQ(agent.code, 0) << agent.err;
  switch (GetParam().kind) {
    case Kind::kUnreadable:
      EXPECT_FALSE(testsupport::Exists(Lock())) << "taken over and let go";
      break;
    case Kind::kForeign:
      EXPECT_NE(agent.err.find(Lock() + " belongs to another user, likely from an earlier sudo run; fix it with: sudo rm " +
                               quoted),
                std::string::npos)
          << agent.err;
      EXPECT_TRUE(testsupport::Exists(Lock()));
      break;
    case Kind::kFolder:
      EXPECT_NE(agent.err.find(Lock() + " is a folder, not a lock file"), std::string::npos) << agent.err;
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Locks, BadLockE2E,
                         ::testing::Values(Bad{"session.lock", Kind::kUnreadable}, Bad{"mcp.lock", Kind::kUnreadable},
                                           Bad{"session.lock", Kind::kForeign}, Bad{"mcp.lock", Kind::kForeign},
                                           Bad{"session.lock", Kind::kFolder}, Bad{"mcp.lock", Kind::kFolder}),
                         Name);

}  // namespace
}  // namespace e2e
