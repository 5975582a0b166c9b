// status against the local test gateway.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/passes/signin_test.h"
#include "internal/auth/auth.h"
#include "internal/cli/handlers.h"
#include "internal/platform/platform.h"
#include "internal/store/store.h"
#include "internal/testsupport/testsupport.h"
#include "test/gateway/fixture.h"
#include "test/gateway/oauth_routes.h"

namespace cli {
namespace {

using testgateway::Route;

// Each test gets its own test gateway, temporary home and a platform root override, so the session
// file is written under root_ and not into the real store.
class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(gw_.Error(), "");
    over_ = std::make_unique<platform::ScopedOverrides>(platform::Overrides{.root = root_.path()});
    env_.HTTP = std::make_shared<httpc::Client>(std::chrono::seconds(20));
    Routes();
  }
  // Routes given by a case come before the standard sign-in routes. The "401 then 200" case relies
  // on its one-time route being matched first and then used up.
  void Routes(std::vector<Route> first = {}) {
    std::vector<Route> routes = std::move(first);
    for (auto& r : testgateway::SignInRoutes(gw_)) routes.push_back(r);
    routes.push_back({.host = "gateway.test", .path = "/quorlin/policy", .handler = "policy"});
    gw_.SetRoutes(routes);
  }
  // A sign-in whose access token has `left`, saved with `email`.
  store::Session SignIn(std::chrono::minutes left, const std::string& email) {
    // Signs in against the test gateway and saves the session, which the status command then
    // loads.
    return passes::signInForTest(c_, env_, gw_, left, "", email);
  }
  struct Run {
    int code;
    std::string out, err;
  };
  Run Status(const Words& words) {
    std::ostringstream out, err;
    // env_ is passed by value, so the command cannot change the fixture's environment.
    int code = statusCmd(c_, words, out, err, env_);
    return {code, out.str(), err.str()};
  }

  testgateway::Gateway gw_;
  testgateway::EnvScope scope_{gw_};
  testsupport::TempHome home_;
  testsupport::TempDir root_;
  std::unique_ptr<platform::ScopedOverrides> over_;
  ctx::Context c_ = ctx::Context::Background();
  Env env_;
};

// No agent is installed under the temporary root, so every plain output has this line.
constexpr const char* kAgent = "agent:     not installed (run install-agent to keep tools signed in)\n";
constexpr const char* kEnded =
    "\nThe gateway no longer accepts this computer's key, so your AI tools are refused. Sign in again: "
    "tolvane-quorlin login\n";

// Never signed in gives status 1 in plain form but 0 in JSON. A damaged session file gives a note
// in plain form and an error answer with status 1 in JSON. The single-dash "-json" is accepted
// too. An unknown flag gives status 2.
TEST_F(StatusTest, NotSignedInOrDamaged) {
  EXPECT_EQ(Status({}).out, "Not signed in. Run login.\n");
  EXPECT_EQ(Status({}).code, 1);
  Run json = Status({"--json"});
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.out, "{\"agent\":{\"installed\":false},\"signed_in\":false}\n");

  testsupport::WriteFile(store::Dir().value + "/session.json", "{not json", 0600);
  Run plain = Status({});
  EXPECT_EQ(plain.code, 1);
  EXPECT_EQ(plain.out, "Not signed in. Run login.\n");
  EXPECT_EQ(plain.err.rfind("note: ", 0), 0u) << plain.err;
  json = Status({"-json"});
  EXPECT_EQ(json.code, 1);
  EXPECT_EQ(json.out.rfind("{\"error\":", 0), 0u) << json.out;
  // None of the failed-load paths reaches the gateway.
  EXPECT_TRUE(gw_.Requests().empty());

  Run bad = Status({"--jsn"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err, "");
}

// Only the 401-twice and invalid_grant cases count as ended. The 10-minute token is refreshed
// before the first request, and that refresh fails. A 503 is not a refusal, so no refresh happens.
TEST_F(StatusTest, SignedIn) {
  struct Case {
    std::string name;
    std::string email;
    std::chrono::minutes left;
    std::vector<Route> first;
    int code;
    bool ended;
    int refreshes;
  } cases[] = {
      {"accepted", "person@example.com", std::chrono::minutes(480), {}, 0, false, 0},
      {"no e-mail", "", std::chrono::minutes(480), {}, 0, false, 0},
      {"401 then 200 after a refresh", "p@example.com", std::chrono::minutes(480),
       {{.host = "gateway.test", .path = "/quorlin/policy", .times = 1, .status = 401}}, 0, false, 1},
      {"401 twice", "p@example.com", std::chrono::minutes(480),
       {{.host = "gateway.test", .path = "/quorlin/policy", .status = 401}}, 1, true, 1},
      {"refresh answered invalid_grant", "p@example.com", std::chrono::minutes(10),
       {{.host = "gateway.test", .method = "POST", .path = "/oauth/token", .status = 400,
         .json = R"({"error":"invalid_grant"})"}},
       1, true, 1},
      {"gateway failing", "p@example.com", std::chrono::minutes(480),
       {{.host = "gateway.test", .path = "/quorlin/policy", .status = 503}}, 0, false, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The routes are reset before signing in, so a case's failing routes apply only to the status
    // run.
    Routes();
    store::Session s = SignIn(tc.left, tc.email);
    Routes(tc.first);
    Run r = Status({});
    EXPECT_EQ(r.code, tc.code);
    EXPECT_EQ(r.out, "signed in: " + (tc.email.empty() ? std::string("yes") : tc.email) + "\ngateway:   " +
                         s.GatewayURL + "\nserver:    " + s.ServerURL + "\n" + kAgent + (tc.ended ? kEnded : ""));
    EXPECT_EQ(r.err, "");
    // Counts the refresh grants the gateway received: at most one per run.
    EXPECT_EQ(testgateway::GrantRequests(gw_, "refresh_token"), tc.refreshes);
  }
}

// The saved addresses came from the server setting and the install record:
// a line feed or an escape in one shows escaped, on its own line.
TEST_F(StatusTest, SavedAddressesShowEscaped) {
  SignIn(std::chrono::minutes(480), "p@example.com");
  const std::string file = store::Dir().value + "/session.json";
  auto doc = nlohmann::json::parse(testsupport::ReadFile(file));
  // Plants an escape sequence and line breaks in the saved addresses; the expected output shows
  // them escaped in place.
  doc["gateway_url"] = "https://gw.example\x1b[31m\nnote: forged";
  doc["server_url"] = "https://app.example\r\nnote: forged";
  testsupport::WriteFile(file, doc.dump(), 0600);
  Run r = Status({});
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\nnote: forged"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("gateway:   https://gw.example\\x1b[31m\\nnote: forged\nserver:    https://app.example\\r\\nnote: forged\n"),
            std::string::npos)
      << r.out;
}

TEST_F(StatusTest, JSONWhenSignedIn) {
  store::Session s = SignIn(std::chrono::minutes(480), "person@example.com");
  Run r = Status({"--json"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "{\"agent\":{\"installed\":false},\"email\":\"person@example.com\",\"gateway\":\"" + s.GatewayURL +
                       "\",\"server\":\"" + s.ServerURL + "\",\"signed_in\":true}\n");
  // The JSON form does not ask the gateway.
  EXPECT_TRUE(gw_.Requests().empty());
}

TEST_F(StatusTest, UnreachableGatewayIsNotEnded) {
  store::Session s = SignIn(std::chrono::minutes(480), "person@example.com");
  // Port 1 refuses connections, and a connection error is not a gateway refusal, so the status
  // stays 0.
  s.GatewayURL = "https://127.0.0.1:1";
  ASSERT_FALSE(store::Save(nullptr, s).err);
  Run r = Status({});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.find("no longer accepts"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace cli
