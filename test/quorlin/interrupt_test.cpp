// Ctrl-C while login waits for approval and while setup waits for the
// organization's settings: status 130 and one short line, not the
// cancellation's chain of errors.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/testsupport/testsupport.h"
#include "pty.h"
#include "test/gateway/fixture.h"
#include "test/gateway/oauth_routes.h"

namespace e2e {
namespace {

using nlohmann::json;

class InterruptE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(gw_.Error(), ""); }

  std::unique_ptr<Pty> Start(const std::vector<std::string>& args) {
    std::vector<std::string> argv{TOLVANE_QUORLIN_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"HOME=" + home_.path(), "TOLVANE_TEST_ROOT=" + root_.path(),
                                    "PATH=/usr/bin:/bin", "SUDO_USER=", "TERM=dumb", "NO_COLOR=1"};
    for (const auto& [k, v] : gw_.Env()) env.push_back(k + "=" + v);
    if (const char* asan = getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + asan);
    return std::make_unique<Pty>(argv, env, home_.path());
  }
  // Waits until the gateway saw a request for `path`.
  bool Asked(const std::string& path) {
    for (int i = 0; i < 400; ++i) {
      for (const auto& r : gw_.Requests()) {
        if (r.path == path) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Ctrl-C, then: status 130, the line, and nothing of the cancellation.
  void Interrupt(Pty& pty, const std::string& label) {
    pty.Type("\x03");
    EXPECT_EQ(pty.Exit(), 130) << label << pty.out();
    EXPECT_NE(pty.out().find("Interrupted.\r\n"), std::string::npos) << label << pty.out();
    EXPECT_EQ(pty.out().find("canceled"), std::string::npos) << label << pty.out();
    EXPECT_EQ(pty.out().find("error:"), std::string::npos) << label << pty.out();
  }

  testgateway::Gateway gw_;
  testsupport::TempDir home_;
  testsupport::TempDir root_;
};

TEST_F(InterruptE2E, LoginWaitingForApproval) {
  json pending = json::array();
  for (int i = 0; i < 100; ++i) pending.push_back("authorization_pending");
  gw_.SetRoutes(testgateway::SignInRoutes(gw_, json{{"script", pending}}.dump()));
  auto pty = Start({"login", "--no-browser", "--server", gw_.Origin("app.test")});
  ASSERT_TRUE(pty->WaitFor("Waiting for approval...")) << pty->out();
  Interrupt(*pty, "login");
  EXPECT_FALSE(testsupport::Exists(home_.path() + "/Library/Application Support/tolvane-quorlin/session.json"));
}

TEST_F(InterruptE2E, SetupWaitingForTheOrganizationsSettings) {
  json s = {{"gateway_url", gw_.Origin("gateway.test")},
            {"server_url", gw_.Origin("app.test")},
            {"device_key", "qv_test"},
            {"email", "ann@example.com"},
            {"access_token", "gat_person"},
            {"access_expiry", "2099-01-01T00:00:00Z"},
            {"refresh_token", "grt_person"}};
  testsupport::WriteFile(home_.path() + "/Library/Application Support/tolvane-quorlin/session.json", s.dump(), 0600);
  gw_.SetRoutes({{.host = "gateway.test", .path = "/quorlin/policy", .json = "{}", .delay_ms = 20000}});
  auto pty = Start({"setup"});
  ASSERT_TRUE(Asked("/quorlin/policy")) << pty->out();
  Interrupt(*pty, "setup");
  EXPECT_EQ(pty->out().find("organization's settings"), std::string::npos) << pty->out();
}

}  // namespace
}  // namespace e2e
