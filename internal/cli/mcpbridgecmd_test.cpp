// The bridge's token cache and the address helpers of the MCP commands,
// against the local test gateway with a virtual clock.
#include "internal/cli/mcpbridgecmd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/cli/handlers.h"
#include "internal/httpc/httpc.h"
#include "internal/mcpbridge/bridge.h"
#include "internal/platform/platform.h"
#include "internal/testsupport/override.h"
#include "internal/testsupport/testsupport.h"
#include "test/gateway/fixture.h"
#include "test/gateway/mcp_routes.h"

namespace cli {
namespace {

// Grant type that Exchanges() counts among the token requests the test gateway has received, so
// each test can tell how many exchanges the cache really made.
const std::string kExchange = "urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Atoken-exchange";

// Runs each test against a local gateway serving app.test and gateway.test, with a temporary home
// holding the saved session. Time is the virtual now_, so tests move the clock by assigning it
// instead of sleeping.
class TokenCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(gw_.Error(), "");
    // Points the server setting at app.test, the same origin SignIn saves as session.ServerURL, so
    // bridgeToken's signed-in-server check passes by default.
    server_.Set("TOLVANE_QUORLIN_SERVER_URL", gw_.Origin("app.test"));
    Routes();
    env_.HTTP = std::make_shared<httpc::Client>(std::chrono::seconds(10));
    // bridgeTokens::get and auth::Fresh read the time through nowOf(env_), so every expiry check
    // follows now_.
    env_.Now = [this] { return now_; };
    SignIn();
  }

  // Reinstalls the MCP routes. `exchange` configures the exchange handler, and `token_route`
  // replaces the params of gateway.test's /oauth/token route only. With no arguments it restores
  // the defaults.
  void Routes(const std::string& exchange = "", const std::string& token_route = "") {
    auto routes = testgateway::MCPRoutes(gw_, "", exchange);
    if (!token_route.empty()) {
      for (auto& r : routes) {
        if (r.host == "gateway.test" && r.path == "/oauth/token") r.params = token_route;
      }
    }
    gw_.SetRoutes(routes);
  }

  // A device sign-in approved at once, saved as the session.
  void SignIn(const std::string& email = "person@example.com") {
    auth::Client c{gw_.Origin("gateway.test"), httpc::Client(std::chrono::seconds(10)), ""};
    auto [p, err] = c.Start(ctx_, auth::Device{.DeviceKey = "qv_test"});
    ASSERT_FALSE(err) << err.Text();
    // For this call only, the device poll's sleep returns at once, so Wait finishes without
    // pausing between polls.
    testsupport::Override at_once(auth::pollClock.sleep,
                                  [](const ctx::Context&, std::chrono::steady_clock::duration) { return true; });
    auto [t, werr] = c.Wait(ctx_, p);
    ASSERT_FALSE(werr) << werr.Text();
    session_.GatewayURL = gw_.Origin("gateway.test");
    session_.ServerURL = gw_.Origin("app.test");
    session_.DeviceKey = "qv_test";
    // The e-mail is one of signInKey's parts, so saving another one makes a running cache treat
    // the sign-in as changed.
    session_.Email = email;
    session_.AccessToken = t.AccessToken;
    // Eight hours on the real clock leaves the saved access token fresh, so no refresh happens
    // unless a case backdates AccessExpiry.
    session_.AccessExpiry = timeutil::SystemNow().Add(std::chrono::hours(8));
    session_.RefreshToken = t.RefreshToken;
    ASSERT_FALSE(store::Save(nullptr, session_).err);
  }

  int Exchanges() { return testgateway::GrantRequests(gw_, kExchange); }
  std::string MCP() { return testgateway::MCPGatewayURL(gw_); }

  testgateway::Gateway gw_;
  testgateway::EnvScope scope_{gw_};
  testsupport::TempHome home_;
  testsupport::EnvGuard server_;
  ctx::Context ctx_ = ctx::Context::Background();
  timeutil::Time now_ = timeutil::SystemNow();
  store::Session session_;
  Env env_;
};

// With expires_in 600 the cache keeps a token for 600 * 3 / 4 = 450 s: at 449 s the same token
// comes back without an exchange, and at 451 s a new one is fetched.
TEST_F(TokenCacheTest, HandsATokenOutForThreeQuartersOfItsLifetime) {
  Routes(R"({"exchange": {"expires_in": 600}})");
  bridgeTokens tokens(env_, MCP());
  auto [first, err] = tokens.get(ctx_, false);
  ASSERT_FALSE(err) << err.Text();
  const timeutil::Time start = now_;
  now_ = start.Add(std::chrono::seconds(449));
  EXPECT_EQ(tokens.get(ctx_, false).value, first);
  EXPECT_EQ(Exchanges(), 1);
  now_ = start.Add(std::chrono::seconds(451));
  auto second = tokens.get(ctx_, false).value;
  EXPECT_NE(second, first);
  EXPECT_EQ(Exchanges(), 2);
  // A 401 forces a new one at once.
  EXPECT_NE(tokens.get(ctx_, true).value, second);
  EXPECT_EQ(Exchanges(), 3);

  // Without a lifetime: 45 minutes.
  Routes(R"({"exchange": {"omit": ["expires_in"]}})");
  // force is true so the new route is used at once, although the previous token is still cached.
  // Without expires_in the lifetime is 3600 s, cached for 2700 s = 45 min, hence 44 and 46 minutes
  // below.
  auto third = tokens.get(ctx_, true).value;
  const timeutil::Time fetched = now_;
  now_ = fetched.Add(std::chrono::minutes(44));
  EXPECT_EQ(tokens.get(ctx_, false).value, third);
  now_ = fetched.Add(std::chrono::minutes(46));
  EXPECT_NE(tokens.get(ctx_, false).value, third);
}

// get holds its mutex across the whole fetch. One thread exchanges while the other three wait,
// then they find its token cached, so there is one exchange and four equal tokens.
TEST_F(TokenCacheTest, ConcurrentRequestsShareOneExchange) {
  bridgeTokens tokens(env_, MCP());
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = tokens.get(ctx_, false).value; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Exchanges(), 1);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
}

TEST_F(TokenCacheTest, NoticesSignOutAndAnotherSignIn) {
  bridgeTokens tokens(env_, MCP());
  auto first = tokens.get(ctx_, false).value;
  ASSERT_FALSE(first.empty());
  // Signed in again as somebody else in another process.
  SignIn("other@example.com");
  auto second = tokens.get(ctx_, false).value;
  EXPECT_NE(second, first);
  EXPECT_EQ(Exchanges(), 2);

  // With the session cleared, store::Peek reports ErrNotSignedIn, so get drops the cached token
  // and returns the signed-out sentence. The program name in it comes from
  // buildinfo::BinaryName().
  ASSERT_FALSE(store::Clear(nullptr, "qv_test"));
  auto [none, err] = tokens.get(ctx_, false);
  EXPECT_TRUE(mcpbridge::IsSignIn(err));
  EXPECT_EQ(err.Text(),
            "This computer is signed out of tolvane. Run tolvane-quorlin login, then restart Claude Desktop.");
}

// Each case ends in one of bridgeToken's errors. A sign-in error carries the sentence the person
// must act on, and any other error is left for the bridge to retry.
TEST_F(TokenCacheTest, SentencesForWhatThePersonMustFix) {
  const std::string one_sign_in =
      "Your organization turned off one sign-in for its MCP gateway, so Claude Desktop cannot use it through "
      "tolvane-quorlin. Add it in Claude Desktop instead: Settings > Connectors > Add custom connector.";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string asked;
    std::string want;  // a sign-in sentence, or "" for another error
  };
  const std::string port = std::to_string(gw_.Port());
  // The wrong path fails sameMCPAddress against the install's gateway. Both refusals become the
  // one-sign-in sentence. An invalid_grant refresh ends the sign-in, while a 503 is an ordinary
  // error.
  std::vector<Case> cases = {
      {"wrong gateway", [] {}, "https://mcp.org.test:" + port + "/old",
       "https://mcp.org.test:" + port + "/old is not your organization's MCP gateway; run tolvane-quorlin setup again."},
      {"exchange refused", [&] { Routes(R"({"exchange": {"error": "invalid_target"}})"); }, MCP(), one_sign_in},
      {"no exchange offered",
       [&] {
         auto routes = testgateway::MCPRoutes(gw_);
         for (auto& r : routes) {
           if (r.handler == "authorization_server") r.params = R"({"grant_types_supported": ["refresh_token"]})";
         }
         gw_.SetRoutes(routes);
       },
       MCP(), one_sign_in},
      {"sign-in ended",
       [&] {
         Routes("", R"({"refresh": {"error": "invalid_grant"}})");
         session_.AccessExpiry = now_.Add(-std::chrono::seconds(1));
         ASSERT_FALSE(store::Save(nullptr, session_).err);
       },
       MCP(), "This computer's tolvane sign-in has ended. Run tolvane-quorlin login, then restart Claude Desktop."},
      {"gateway unreachable for the refresh",
       [&] {
         Routes("", R"({"refresh": {"status": 503}})");
         session_.AccessExpiry = now_.Add(-std::chrono::seconds(1));
         ASSERT_FALSE(store::Save(nullptr, session_).err);
       },
       MCP(), ""},
  };
  // Earlier cases change routes or backdate the expiry, so each case starts from a fresh sign-in
  // and default routes. A new bridgeTokens per case keeps a cached token from hiding the error.
  for (auto& c : cases) {
    SignIn();
    Routes();
    c.arrange();
    bridgeTokens tokens(env_, c.asked);
    auto [token, err] = tokens.get(ctx_, false);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(mcpbridge::IsSignIn(err), !c.want.empty()) << c.name << ": " << err.Text();
    if (!c.want.empty()) {
      EXPECT_EQ(err.Text(), c.want) << c.name;
    }
  }
}

TEST_F(TokenCacheTest, AManagedServerOtherThanTheSignedInOneStopsEveryRequest) {
  // The managed setting names a server other than the saved session's, so bridgeToken returns
  // before the install lookup and no exchange happens.
  env_.Managed = [](const std::string&) -> errs::Result<std::string> { return std::string("https://org.example"); };
  bridgeTokens tokens(env_, MCP());
  auto [token, err] = tokens.get(ctx_, false);
  EXPECT_EQ(err.Text(), "This computer is signed in to " + gw_.Origin("app.test") +
                            ", but your organization set https://org.example. Run tolvane-quorlin login, then "
                            "restart Claude Desktop.");
  EXPECT_EQ(Exchanges(), 0);
}

// Asking the keychain starts the `security` tool: a cached token must not
// cost that on every request.
TEST_F(TokenCacheTest, ACachedTokenLeavesTheKeychainAlone) {
  // Get is counted and returns empty, and Set fails, so any keychain read a cached get made would
  // show up in `gets`.
  struct CountingKeychain : store::Keychain {
    std::atomic<int> gets{0};
    errs::Error Delete(const std::string&) override { return {}; }
    errs::Result<std::string> Get(const std::string&) override {
      ++gets;
      return std::string();
    }
    errs::Error Set(const std::string&, const std::string&) override { return errs::Error::New("no"); }
  };
  auto keychain = std::make_shared<CountingKeychain>();
  env_.Keychain = std::shared_ptr<store::Keychain>(keychain);
  bridgeTokens tokens(env_, MCP());
  auto [first, err] = tokens.get(ctx_, false);
  ASSERT_FALSE(err) << err.Text();
  // The fetch reads the keychain at least once. Cached gets use only store::Peek, so the count
  // must stay at this value.
  const int fetching = keychain->gets;
  EXPECT_GE(fetching, 1);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(tokens.get(ctx_, false).value, first);
  EXPECT_EQ(keychain->gets, fetching);
  EXPECT_EQ(Exchanges(), 1);
}

TEST(Addresses, CompareTheWayTheCommandsNeed) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // Scheme and host ignore case, and spaces and trailing slashes are trimmed, but the path keeps
  // its case. An explicit :443 differs from no port, and a query is ignored.
  const Case mcp[] = {
      {"https://mcp.example/mcp", "HTTPS://MCP.Example/mcp/", true},
      {" https://mcp.example/mcp// ", "https://mcp.example/mcp", true},
      {"https://mcp.example/MCP", "https://mcp.example/mcp", false},
      {"https://mcp.example:443/mcp", "https://mcp.example/mcp", false},
      {"https://mcp.example/mcp?x=1", "https://mcp.example/mcp", true},
      {"", "", false},
      {"not an address", "not an address", false},
  };
  for (const auto& c : mcp) EXPECT_EQ(sameMCPAddress(c.a, c.b), c.same) << c.a << " vs " << c.b;

  EXPECT_TRUE(sameServer(" https://App.example/ ", "https://app.example"));
  EXPECT_FALSE(sameServer("https://app.example/a", "https://app.example"));

  // originOf drops a port only when it is the scheme's default: 443 goes for https and 80 for
  // http, while 443 stays for http.
  const std::pair<std::string, std::string> origins[] = {
      {"https://Gateway.Example:443/x", "https://gateway.example"},
      {"https://gateway.example:8443", "https://gateway.example:8443"},
      {"HTTP://g.example:80", "http://g.example"},
      {"http://g.example:443", "http://g.example:443"},
      {"nothing", ""},
  };
  for (const auto& [in, want] : origins) EXPECT_EQ(originOf(in), want) << in;
  EXPECT_TRUE(sameOrigin("https://gateway.example:443", "https://GATEWAY.example/"));
  EXPECT_FALSE(sameOrigin("https://other.example", "https://gateway.example"));
  EXPECT_FALSE(sameOrigin("", ""));

  EXPECT_TRUE(headerSafe("/Applications/My Tools/tolvane-quorlin"));
  // A non-ASCII letter or a tab is not printable ASCII, so the path cannot go into a header.
  EXPECT_FALSE(headerSafe("/Users/zoë/bin/tolvane-quorlin"));
  EXPECT_FALSE(headerSafe("/tmp/a\tb"));
  EXPECT_FALSE(headerSafe(""));
  EXPECT_TRUE(desktopEntryName("ruvo"));
  EXPECT_TRUE(desktopEntryName("tolvane"));
  // Entry names are matched with case, so "Ruvo" is rejected.
  EXPECT_FALSE(desktopEntryName("Ruvo"));
}

}  // namespace
}  // namespace cli
