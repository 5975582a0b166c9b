// logout of the built program against the local test gateway over TLS, with
// the keychain through the security stand-in.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/ctx/ctx.h"
#include "internal/httpc/httpc.h"
#include "internal/timeutil/timeutil.h"
#include "quorlin_e2e.h"
#include "toolfixture.h"
#include "test/gateway/fixture.h"
#include "test/gateway/mcp_routes.h"
#include "test/gateway/oauth_routes.h"

namespace e2e {
namespace {

const std::string kCodexWithKey =
    "model = \"o3\"\n\n[model_providers.tolvane]\n# tolvane-quorlin: your own ChatGPT plan\n"
    "http_headers = { \"x-tolvane-api-key\" = \"tvk_plan\" }\nrequires_openai_auth = true\n";

class LogoutE2E : public GatewayTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GatewayTest::SetUp());
    std::vector<testgateway::Route> routes = testgateway::SignInRoutes(gw_);
    routes.push_back(
        {.host = "gateway.test", .method = "POST", .path = "/quorlin/plan-key/revoke", .handler = "plan_key_revoke"});
    routes.push_back({.host = "gateway.test", .path = "/test/live-refresh", .handler = "live_refresh"});
    for (auto& r : toolfixture::PolicyRoutes(toolfixture::PolicyClaim(true))) routes.push_back(r);
    gw_.SetRoutes(routes);
  }
  std::string State(const std::string& name) { return q_.StateDir() + "/" + name; }
  std::string Codex() { return q_.home() + "/.codex/config.toml"; }
  nlohmann::ordered_json Session() { return nlohmann::ordered_json::parse(testsupport::ReadFile(State("session.json"))); }
  // The refresh tokens the gateway still accepts from this device.
  std::vector<std::string> LiveRefreshTokens(const std::string& device) {
    testgateway::EnvScope scope(gw_);
    httpc::Client client(std::chrono::seconds(10));
    httpc::Request req;
    req.url = gw_.Origin("gateway.test") + "/test/live-refresh";
    auto [resp, err] = client.Do(ctx::Context::Background(), req);
    EXPECT_FALSE(err) << err.Text();
    std::vector<std::string> out;
    const nlohmann::json live =
        nlohmann::json::parse(resp.body, nullptr, false).value("refresh", nlohmann::json::object());
    for (const auto& [token, who] : live.items()) {
      if (who.value("device_key", "") == device) out.push_back(token);
    }
    return out;
  }
  // Signed in with less than an hour left, a plan key written into Codex,
  // a signed policy copy and an OpenCode token file.
  void SignedInWithEverything() {
    Login();
    nlohmann::ordered_json s = Session();
    s["access_expiry"] = timeutil::FormatRFC3339Nano(timeutil::SystemNow().Add(std::chrono::minutes(30)));
    testsupport::WriteFile(State("session.json"), s.dump(2), 0600);
    testsupport::WriteFile(Codex(), kCodexWithKey, 0600);
    testsupport::WriteFile(Codex() + ".tolvane-backup", kCodexWithKey, 0600);
    nlohmann::ordered_json key{{"key", "tvk_plan"},
                               {"expires_at", "2099-01-01T00:00:00Z"},
                               {"signed_in_as", s["device_key"].get<std::string>() + ":"},
                               {"codex_config", Codex()}};
    testsupport::WriteFile(State("plan-key.json"), key.dump(), 0600);
    testsupport::WriteFile(State("policy.jws"), "header.payload.signature", 0600);
    testsupport::WriteFile(State("opencode-token"), s["access_token"].get<std::string>(), 0600);
    testsupport::WriteFile(State("mcp-headers.json"), R"({"token":"mcp_kept"})", 0600);
    gw_.ClearRequests();
  }
  void ExpectSignedInFilesGone() {
    for (const char* f :
         {"plan-key.json", "policy.jws", "opencode-token", "mcp-headers.json", "session.json", "session.lock"}) {
      EXPECT_FALSE(testsupport::Exists(State(f))) << f;
    }
    for (const std::string& p : {Codex(), Codex() + ".tolvane-backup"}) {
      std::string text = testsupport::ReadFile(p);
      EXPECT_EQ(text.find("tvk_plan"), std::string::npos) << p;
      EXPECT_NE(text.find("model = \"o3\""), std::string::npos) << p;
    }
  }
};

TEST_F(LogoutE2E, RefreshesRevokesTheKeysAndRemovesTheSignIn) {
  SignedInWithEverything();
  const std::string device = Session()["device_key"];
  const std::string refresh = *testsupport::SecurityItem(testsupport::SecurityState(q_.root()), "tolvane-quorlin", device);
  const std::string server = testsupport::ReadFile(State("server-url"));
  const std::string old = Session()["access_token"];
  ASSERT_EQ(LiveRefreshTokens(device), std::vector<std::string>{refresh});
  gw_.ClearRequests();

  Result r = q_.Run({"logout"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.substr(r.out.size() - 12), "Signed out.\n");

  // The refresh (under an hour left), the plan key revoked with the new
  // token, then the refresh token that refresh left revoked: the gateway
  // rotated the one saved before, so that one is dead already.
  std::vector<testgateway::Recorded> req = gw_.Requests();
  ASSERT_EQ(req.size(), 3u);
  EXPECT_EQ(req[0].path, "/oauth/token");
  EXPECT_NE(req[0].body.find("grant_type=refresh_token"), std::string::npos);
  EXPECT_EQ(req[1].path, "/quorlin/plan-key/revoke");
  EXPECT_TRUE(req[1].Header("Authorization").starts_with("Bearer gat_")) << req[1].Header("Authorization");
  EXPECT_NE(req[1].Header("Authorization"), "Bearer " + old);
  EXPECT_EQ(req[2].path, "/oauth/revoke");
  EXPECT_TRUE(req[2].body.starts_with("token=grt_")) << req[2].body;
  EXPECT_NE(req[2].body, "token=" + refresh);
  EXPECT_EQ(LiveRefreshTokens(device), std::vector<std::string>{});

  ExpectSignedInFilesGone();
  EXPECT_FALSE(testsupport::SecurityItem(testsupport::SecurityState(q_.root()), "tolvane-quorlin", device));
  EXPECT_EQ(testsupport::ReadFile(State("server-url")), server);
  EXPECT_EQ(q_.Run({"token"}).err, "error: not signed in; run login\n");
}

TEST_F(LogoutE2E, ADamagedSessionStillSignsThisComputerOut) {
  SignedInWithEverything();
  const std::string device = Session()["device_key"];
  testsupport::WriteFile(State("session.json"), "{\"gateway_url\": ", 0600);

  Result r = q_.Run({"logout"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("Signed out.\n")) << r.out;
  EXPECT_TRUE(r.err.starts_with("note: the saved sign-in could not be read (read session: ")) << r.err;
  EXPECT_NE(r.err.find("so its refresh token and personal-plan key could not be revoked at the gateway"),
            std::string::npos)
      << r.err;
  ExpectSignedInFilesGone();
  EXPECT_FALSE(testsupport::SecurityItem(testsupport::SecurityState(q_.root()), "tolvane-quorlin", device));
  EXPECT_TRUE(gw_.Requests().empty());
  EXPECT_EQ(q_.Run({"status"}).out, "Not signed in. Run login.\n");
}

// A sign-out killed between removing session.json and the keychain item,
// in either order, or a session.json that became a link to nothing: the next
// logout finishes it, whatever it finds, and nothing hands out a token after.
TEST_F(LogoutE2E, FinishesASignOutCutShort) {
  std::vector<testgateway::Route> routes = testgateway::MCPRoutes(gw_);
  routes.push_back(
      {.host = "gateway.test", .method = "POST", .path = "/quorlin/plan-key/revoke", .handler = "plan_key_revoke"});
  gw_.SetRoutes(routes);
  q_.Setenv("CLAUDE_CODE_MCP_SERVER_URL", testgateway::MCPGatewayURL(gw_));
  const std::string keychain = testsupport::SecurityState(q_.root());
  struct Case {
    std::string name;
    std::function<void(const std::string& device)> cut;
    bool tokenBefore;                // `token` still hands one out before logout
    std::vector<std::string> paths;  // what logout asks of the gateway
  } cases[] = {
      {"the keychain item gone, session.json left",
       [&](const std::string& device) {
         Result d = q_.RunProgram(q_.root() + "/usr/bin/security",
                                  {"delete-generic-password", "-s", "tolvane-quorlin", "-a", device});
         ASSERT_EQ(d.code, 0) << d.err;
       },
       true, {"/quorlin/plan-key/revoke"}},
      {"session.json gone, the keychain item left",
       [&](const std::string&) { ASSERT_EQ(::unlink(State("session.json").c_str()), 0); }, false, {}},
      {"session.json a link to nothing, the keychain item left",
       [&](const std::string&) {
         ASSERT_EQ(::unlink(State("session.json").c_str()), 0);
         ASSERT_EQ(::symlink((q_.home() + "/gone.json").c_str(), State("session.json").c_str()), 0);
       },
       false, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_NO_FATAL_FAILURE(Login());
    const std::string device = Session()["device_key"];
    ASSERT_TRUE(testsupport::SecurityItem(keychain, "tolvane-quorlin", device));
    testsupport::WriteFile(State("plan-key.json"),
                           nlohmann::json{{"key", "tvk_plan"},
                                          {"expires_at", "2099-01-01T00:00:00Z"},
                                          {"signed_in_as", device + ":"}}
                               .dump(),
                           0600);
    testsupport::WriteFile(State("opencode-token"), Session()["access_token"].get<std::string>(), 0600);
    ASSERT_NO_FATAL_FAILURE(tc.cut(device));
    EXPECT_EQ(q_.Run({"token"}).code == 0, tc.tokenBefore);
    gw_.ClearRequests();

    Result r = q_.Run({"logout"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Not signed in.\n");
    EXPECT_EQ(r.err, "");
    std::vector<std::string> paths;
    for (const auto& req : gw_.Requests()) paths.push_back(req.path);
    EXPECT_EQ(paths, tc.paths);

    struct stat st{};
    EXPECT_NE(::lstat(State("session.json").c_str(), &st), 0);
    EXPECT_FALSE(testsupport::SecurityItem(keychain, "tolvane-quorlin", device));
    for (const char* f : {"plan-key.json", "opencode-token", "mcp-headers.json", "session.lock"}) {
      EXPECT_FALSE(testsupport::Exists(State(f))) << f;
    }
    EXPECT_EQ(q_.Run({"token"}).err, "error: not signed in; run login\n");
    Result headers = q_.Run({"mcp-headers"});
    EXPECT_EQ(headers.out, "{}\n") << headers.err;
  }
}

TEST_F(LogoutE2E, RacingSyncAndTenTokenCommandsLeavesTheComputerSignedOut) {
  SignedInWithEverything();
  // The first process to reach the token file's write is held there for a
  // while, and logout starts only then.
  const std::string held = q_.home() + "/token-write-held";
  q_.Setenv("TOLVANE_TEST_TOKEN_PAUSE", held);
  Result logout, sync;
  std::vector<Result> tokens(10);
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) threads.emplace_back([&, i] { tokens[i] = q_.Run({"token"}); });
  threads.emplace_back([&] { sync = q_.Run({"sync"}); });
  for (int i = 0; i < 400 && !testsupport::Exists(held); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(testsupport::Exists(held)) << "no process reached the token file";
  threads.emplace_back([&] { logout = q_.Run({"logout"}); });
  for (auto& t : threads) t.join();
  q_.Unsetenv("TOLVANE_TEST_TOKEN_PAUSE");

  ASSERT_EQ(logout.code, 0) << logout.err;
  EXPECT_TRUE(logout.out.ends_with("Signed out.\n")) << logout.out;
  // Each token command either got its token before the sign-out or found
  // none; none waited past its own lock limit.
  for (const auto& r : tokens) {
    if (r.code == 0) {
      EXPECT_TRUE(r.out.starts_with("gat_")) << r.out;
    } else {
      EXPECT_EQ(r.err, "error: not signed in; run login\n");
    }
  }
  // sync applied before the sign-out, found none, or was cut short by it:
  // then the passes after the policy's application found no sign-in and
  // wrote nothing.
  if (sync.code == 0) {
    EXPECT_TRUE(sync.out.starts_with("Synced: policy revision 7")) << sync.out;
  } else if (sync.out.empty()) {
    EXPECT_EQ(sync.err, "error: not signed in; run login\n");
  } else {
    EXPECT_TRUE(sync.out.starts_with("Synced: policy revision 7")) << sync.out;
    EXPECT_EQ(sync.err, "Something could not be set up; run setup for the details.\n");
  }
  for (const char* f : {"plan-key.json", "policy.jws", "opencode-token", "session.json", "session.lock"}) {
    EXPECT_FALSE(testsupport::Exists(State(f))) << f;
  }
  EXPECT_EQ(q_.Run({"token"}).err, "error: not signed in; run login\n");
}
}  // namespace
}  // namespace e2e
