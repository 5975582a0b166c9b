/*
 * Tests for the sign-in client, run against a local fake gateway whose routes each test replaces
 * before calling Start, Wait, Refresh or the MCP lookups. VirtualPolls takes over pollClock, so
 * Wait's pauses cost no real time and each requested pause is recorded. AuthTest points the store
 * and a fake security state at temporary directories, so saving a session never touches real
 * files. FreshTest adds one fixed `now_` that every expiry offset is measured from. MCPTest serves
 * protected-resource and authorization-server metadata from two sibling hosts for TokenEndpoint
 * and ExchangeForMCP.
 */
#include "internal/auth/auth.h"

#include <gtest/gtest.h>

#include "internal/buildinfo/buildinfo.h"
#include "internal/format/format.h"
#include "internal/httpc/url.h"
#include "internal/platform/platform.h"
#include "internal/testsupport/override.h"
#include "internal/testsupport/testsupport.h"
#include "test/gateway/fixture.h"
#include "test/gateway/oauth_routes.h"

namespace auth {
namespace {

using testgateway::Route;

// Wait's clock without real waiting: each sleep moves time on and is noted.
class VirtualPolls {
 public:
  // Each entry is one requested pause in whole seconds, rounded down by duration_cast.
  const std::vector<int64_t>& waits() const { return waits_; }

 private:
  // Starts at the real monotonic time and afterwards moves only when a pause is requested.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  std::vector<int64_t> waits_;
  // While this object lives, Wait reads `now_` instead of the real clock, so a VirtualPolls must
  // be declared before the Wait it observes.
  testsupport::Override<decltype(pollClock.now)> clock_{pollClock.now, [this] { return now_; }};
  testsupport::Override<decltype(pollClock.sleep)> sleep_{
      pollClock.sleep, [this](const ctx::Context& c, std::chrono::steady_clock::duration d) {
        // Only the rounded seconds are recorded; the clock below still advances by the full
        // duration.
        waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
        now_ += d;
        // Returning false for a finished context is how a cancelled Wait stops at its next pause
        // rather than polling again.
        return !c.Done();
      }};
};

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty error text means the fake gateway started; no test can run without it.
    ASSERT_EQ(gw_.Error(), "");
    // Security state and store root live under the temporary directory, so keychain items and
    // session.json are written there and removed with it.
    testsupport::InstallSecurity(root_.path());
    over_ = std::make_unique<platform::ScopedOverrides>(platform::Overrides{.root = root_.path()});
    // The origin for host gateway.test, so requests resolve to the fake gateway and the host check
    // sees that name.
    client_.BaseURL = gw_.Origin("gateway.test");
    client_.HTTP = httpc::Client(std::chrono::seconds(10));
    client_.UserAgent = UserAgent();
  }

  // Replaces every route at once, so later requests see only this set; the empty defaults give the
  // fixture's standard answers, `device` shaping the device-authorization answer and `token` the
  // token endpoint.
  void Routes(const std::string& device = "", const std::string& token = "") {
    gw_.SetRoutes(testgateway::SignInRoutes(gw_, device, token));
  }

  // A device sign-in that the gateway approves at the first poll.
  Tokens SignIn() {
    // Declared here so the one pause before the first poll passes instantly; it is gone after
    // SignIn returns.
    VirtualPolls polls;
    auto [p, err] = client_.Start(ctx_, Device{.DeviceKey = "qv_test"});
    EXPECT_FALSE(err) << err.Text();
    auto [t, werr] = client_.Wait(ctx_, p);
    EXPECT_FALSE(werr) << werr.Text();
    return t;
  }

  // Saves a session built from `t` with the chosen access expiry and returns that same record, to
  // be passed to Fresh as the caller's copy.
  store::Session Saved(store::Keychain* kc, const Tokens& t, timeutil::Time expiry) {
    store::Session s;
    s.GatewayURL = client_.BaseURL;
    s.ServerURL = gw_.Origin("app.test");
    s.DeviceKey = "qv_test";
    s.Email = t.Email;
    s.AccessToken = t.AccessToken;
    s.AccessExpiry = expiry;
    s.RefreshToken = t.RefreshToken;
    EXPECT_FALSE(store::Save(kc, s).err);
    return s;
  }

  testgateway::Gateway gw_;
  testgateway::EnvScope env_{gw_};
  testsupport::TempHome home_;
  testsupport::TempDir root_;
  std::unique_ptr<platform::ScopedOverrides> over_;
  Client client_;
  ctx::Context ctx_ = ctx::Context::Background();
};

TEST_F(AuthTest, StartSendsTheDeviceAndAppliesTheDefaultInterval) {
  // An interval of 0 in the answer must give kDefaultInterval, which is 5 seconds.
  Routes(R"({"interval": 0})");
  Device d{"qv_key", "Mac Studio", "macos", "14.5", "2026.12.01.1023"};
  auto [p, err] = client_.Start(ctx_, d);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(p.Interval, 5);
  EXPECT_EQ(p.ExpiresIn, 600);
  EXPECT_FALSE(p.DeviceCode.empty());
  EXPECT_EQ(p.VerificationURI, gw_.Origin("gateway.test") + "/device");
  EXPECT_EQ(p.VerificationURIComplete, p.VerificationURI + "?user_code=" + p.UserCode);
  auto seen = gw_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  // The form arrives in key order with spaces as "+", and it includes a surface field that Device
  // does not carry.
  EXPECT_EQ(seen[0].body,
            "app_version=2026.12.01.1023&device_key=qv_key&device_name=Mac+Studio&os_version=14.5&"
            "platform=macos&surface=tolvane_quorlin");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].Header("Accept"), "application/json");
  EXPECT_EQ(seen[0].Header("User-Agent"),
            std::string(buildinfo::BinaryName()) + "/" + std::string(buildinfo::Version()) + " (darwin)");
}

// A missing device_code, user_code or both verification links stops Start with a sentence naming
// the field.
TEST_F(AuthTest, StartFailures) {
  const struct {
    std::string params, want;
  } cases[] = {
      {R"({"omit": ["device_code"]})", "the gateway's sign-in answer has no device_code"},
      {R"({"omit": ["user_code"]})", "the gateway's sign-in answer has no user_code"},
      {R"({"omit": ["verification_uri", "verification_uri_complete"]})",
       "the gateway's sign-in answer has no verification_uri"},
  };
  for (const auto& c : cases) {
    Routes(c.params);
    EXPECT_EQ(client_.Start(ctx_, Device{.DeviceKey = "k"}).err.Text(), c.want) << c.params;
  }
  // Only the complete link is enough.
  Routes(R"({"omit": ["verification_uri"]})");
  // Dropping only verification_uri is accepted because verification_uri_complete is still there.
  EXPECT_FALSE(client_.Start(ctx_, Device{.DeviceKey = "k"}).err);

  // The OAuth code when the refusal has one; a sentence of its own when not.
  const struct {
    Route route;
    std::string want;
  } refusals[] = {
      {{.status = 400, .json = R"({"error":"invalid_client","error_description":"no"})"},
       "could not start sign-in (400 invalid_client)"},
      {{.status = 502, .body = "<html>"}, "could not start sign-in: the gateway answered 502"},
      {{.status = 500, .json = R"({"error_description":"down"})"}, "could not start sign-in: the gateway answered 500"},
      {{.status = 500, .json = R"({"error":""})"}, "could not start sign-in: the gateway answered 500"},
      {{.status = 400, .json = R"({"error":"bad\u001b[31m\nnote: forged"})"},
       R"(could not start sign-in (400 bad\x1b[31m\nnote: forged))"},
  };
  // Shows which error text appears: "(status code)" when the answer has a non-empty "error",
  // otherwise "the gateway answered N". Control characters in the code come back escaped, so the
  // gateway's text cannot start a new line or colour the terminal.
  for (auto r : refusals) {
    r.route.path = "/oauth/device_authorization";
    gw_.SetRoutes({r.route});
    EXPECT_EQ(client_.Start(ctx_, Device{}).err.Text(), r.want) << r.route.status;
  }
  // A string where an integer belongs fails decoding, and the error names both the path and the
  // field.
  gw_.SetRoutes({{.path = "/oauth/device_authorization", .json = R"({"interval": "5"})"}});
  EXPECT_EQ(client_.Start(ctx_, Device{}).err.Text(),
            "unreadable answer from /oauth/device_authorization: json: cannot unmarshal string into field "
            "Pending.interval (an integer)");
}

TEST_F(AuthTest, WaitFollowsTheIntervalAndSlowsDown) {
  // Interval 0 becomes 5, and slow_down adds kSlowDownStep, so the pauses are 5, 5, 10 and 10
  // seconds: one pause before each of the four token polls, the fourth of which is approved.
  Routes(R"({"interval": 0, "script": ["authorization_pending", "slow_down", "authorization_pending"]})");
  VirtualPolls polls;
  auto [p, err] = client_.Start(ctx_, Device{.DeviceKey = "k"});
  ASSERT_FALSE(err);
  auto [t, werr] = client_.Wait(ctx_, p);
  ASSERT_FALSE(werr) << werr.Text();
  EXPECT_EQ(polls.waits(), (std::vector<int64_t>{5, 5, 10, 10}));
  EXPECT_TRUE(format::HasPrefix(t.AccessToken, "gat_"));
  EXPECT_TRUE(format::HasPrefix(t.RefreshToken, "grt_"));
  EXPECT_EQ(t.Email, "person@example.com");
  EXPECT_EQ(t.ExpiresIn, 28800);
  // One device_code grant request for each poll, matching the four pauses above.
  EXPECT_EQ(testgateway::GrantRequests(gw_, "urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code"), 4);
}

TEST_F(AuthTest, WaitOutcomes) {
  const struct {
    std::string script, want;
    size_t polls;
  } cases[] = {
      {R"(["access_denied"])", "sign-in was denied", 1},
      {R"(["authorization_pending", "expired_token"])", "sign-in code expired; run login again", 2},
      {R"([{"status": 500}, {"status": 503}, {"status": 429}])", "", 4},
      {R"([{"status": 500, "error": "server_error"}])", "sign-in failed (500 server_error)", 1},
      {R"(["invalid_scope"])", "sign-in failed (400 invalid_scope)", 1},
      {R"([{"status": 403}])", "sign-in failed: the gateway answered 403", 1},
  };
  for (const auto& c : cases) {
    // Every case starts at an interval of 2; `polls` counts pauses, and there is one before each
    // poll.
    Routes(R"({"interval": 2, "script": )" + c.script + "}");
    VirtualPolls polls;
    auto [p, err] = client_.Start(ctx_, Device{.DeviceKey = "k"});
    ASSERT_FALSE(err);
    auto [t, werr] = client_.Wait(ctx_, p);
    EXPECT_EQ(werr.Text(), c.want) << c.script;
    EXPECT_EQ(polls.waits().size(), c.polls) << c.script;
    // A token comes back exactly when no error is expected.
    EXPECT_EQ(t.AccessToken.empty(), !c.want.empty()) << c.script;
  }
}

TEST_F(AuthTest, WaitEndsWhenTheCodeExpires) {
  // Three pauses of 4 s bring virtual time to 12 s, past the 10 s lifetime, so Wait ends with
  // ErrCodeExpired while the script still holds a pending answer.
  Routes(R"({"interval": 4, "expires_in": 10, "script": ["authorization_pending", "authorization_pending",
                                                        "authorization_pending", "authorization_pending"]})");
  VirtualPolls polls;
  auto [p, err] = client_.Start(ctx_, Device{.DeviceKey = "k"});
  ASSERT_FALSE(err);
  EXPECT_TRUE(client_.Wait(ctx_, p).err.Is(ErrCodeExpired));
  EXPECT_EQ(polls.waits(), (std::vector<int64_t>{4, 4, 4}));

  // Without a lifetime there is nothing to wait for.
  Pending none = p;
  // A lifetime of zero ends Wait at once, before any pause.
  none.ExpiresIn = 0;
  VirtualPolls again;
  EXPECT_TRUE(client_.Wait(ctx_, none).err.Is(ErrCodeExpired));
  EXPECT_TRUE(again.waits().empty());
}

TEST_F(AuthTest, WaitPollsAgainAfterACutAnswerAndStopsWhenCancelled) {
  Routes(R"({"interval": 1})");
  VirtualPolls polls;
  auto [p, err] = client_.Start(ctx_, Device{.DeviceKey = "k"});
  ASSERT_FALSE(err);
  auto routes = testgateway::SignInRoutes(gw_, R"({"interval": 1})");
  // Put first and matched only once, this route cuts its body after 3 bytes; Wait treats that like
  // a failed poll and asks again, which makes two pauses.
  routes.insert(routes.begin(), Route{.path = "/oauth/token", .times = 1, .json = R"({"access_token":"x"})",
                                      .cut_after = 3});
  gw_.SetRoutes(routes);
  auto [t, werr] = client_.Wait(ctx_, p);
  ASSERT_FALSE(werr) << werr.Text();
  EXPECT_EQ(polls.waits().size(), 2u);

  auto [c, cancel] = ctx_.WithCancel();
  cancel();
  // The fake sleep sees the cancelled context and returns false, so Wait ends with ctx::Canceled.
  EXPECT_TRUE(client_.Wait(c, p).err.Is(ctx::Canceled));
}

TEST_F(AuthTest, RefreshOutcomes) {
  Routes();
  Tokens t = SignIn();
  auto [fresh, err] = client_.Refresh(ctx_, t.RefreshToken);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_NE(fresh.AccessToken, t.AccessToken);
  // Refreshing rotates both tokens, so the old refresh token is now unknown and leads to
  // ErrSignedOut.
  EXPECT_NE(fresh.RefreshToken, t.RefreshToken);
  // The old refresh token was replaced.
  EXPECT_TRUE(client_.Refresh(ctx_, t.RefreshToken).err.Is(ErrSignedOut));

  Routes("", R"({"refresh": {"status": 503}})");
  auto unavailable = client_.Refresh(ctx_, fresh.RefreshToken).err;
  // Compared with == rather than Is, so a 503 yields the bare sentinel with no added text.
  EXPECT_TRUE(unavailable == ErrCouldNotConfirm) << unavailable.Text();
  Routes("", R"({"refresh": {"omit": ["access_token"]}})");
  EXPECT_EQ(client_.Refresh(ctx_, fresh.RefreshToken).err.Text(),
            std::string(ErrCouldNotConfirm.Text()) + ": the gateway's answer has no access token");

  Client down = client_;
  down.BaseURL = "https://127.0.0.1:1";
  auto gone = down.Refresh(ctx_, fresh.RefreshToken).err;
  EXPECT_TRUE(gone.Is(ErrCouldNotConfirm));
  // A connection failure is also reported as ErrCouldNotConfirm, with the address that refused but
  // never the refresh token.
  EXPECT_EQ(gone.Text(), std::string(ErrCouldNotConfirm.Text()) + ": 127.0.0.1:1 refused the connection");
  EXPECT_EQ(gone.Text().find(fresh.RefreshToken), std::string::npos);
}

TEST_F(AuthTest, RevokeForgetsTheRefreshToken) {
  Routes();
  Tokens t = SignIn();
  client_.Revoke(ctx_, t.RefreshToken);
  // Revocation sends the refresh token as the form's only field.
  EXPECT_EQ(gw_.Requests().back().body, "token=" + t.RefreshToken);
  EXPECT_TRUE(client_.Refresh(ctx_, t.RefreshToken).err.Is(ErrSignedOut));
}

class FreshTest : public AuthTest {
 protected:
  // Captured once, so every In(...) offset and expiry check uses the same instant.
  timeutil::Time now_ = timeutil::SystemNow();
  timeutil::Time In(std::chrono::minutes m) { return now_.Add(m); }
};

TEST_F(FreshTest, ReusesATokenWithMoreThanAnHourLeft) {
  Routes();
  Tokens t = SignIn();
  gw_.ClearRequests();
  // 61 minutes left is more than kReuseMargin, so the saved token is returned and no request is
  // made.
  store::Session s = Saved(nullptr, t, In(std::chrono::minutes(61)));
  auto [token, err] = Fresh(ctx_, client_, nullptr, s, now_);
  ASSERT_FALSE(err);
  EXPECT_EQ(token, t.AccessToken);
  EXPECT_TRUE(gw_.Requests().empty());
}

TEST_F(FreshTest, RefreshesWithLessThanAnHourAndSavesTheRotation) {
  Routes();
  Tokens t = SignIn();
  auto kc = store::NewMacKeychain("tolvane-quorlin");
  // 59 minutes left is under the margin, so Fresh refreshes, saves the result and releases
  // session.lock.
  store::Session s = Saved(kc.get(), t, In(std::chrono::minutes(59)));
  auto [token, err] = Fresh(ctx_, client_, kc.get(), s, now_);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_NE(token, t.AccessToken);
  EXPECT_EQ(testgateway::GrantRequests(gw_, "refresh_token"), 1);
  auto [loaded, lerr] = store::Load(kc.get());
  ASSERT_FALSE(lerr);
  EXPECT_EQ(loaded.AccessToken, token);
  EXPECT_NE(loaded.RefreshToken, t.RefreshToken);
  // The new expiry is `now` plus the answer's expires_in of 28800 s.
  EXPECT_TRUE(loaded.AccessExpiry.Equal(now_.Add(std::chrono::seconds(28800))));
  EXPECT_EQ(testsupport::SecurityItem(testsupport::SecurityState(root_.path()), "tolvane-quorlin", "qv_test"),
            loaded.RefreshToken);
  // session.json holds no refresh token while the keychain does.
  EXPECT_EQ(testsupport::ReadFile(store::Dir().value + "/session.json").find("refresh_token"), std::string::npos);
  EXPECT_FALSE(testsupport::Exists(store::Dir().value + "/session.lock"));
}

TEST_F(FreshTest, AnAnswerWithoutRefreshTokenKeepsTheOldOne) {
  // The refresh answer leaves out refresh_token, so the saved session keeps the old one next to
  // the new access token.
  Routes("", R"({"refresh": {"omit": ["refresh_token"]}})");
  Tokens t = SignIn();
  store::Session s = Saved(nullptr, t, In(std::chrono::minutes(5)));
  auto [token, err] = Fresh(ctx_, client_, nullptr, s, now_);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(store::Load(nullptr).value.RefreshToken, t.RefreshToken);
  EXPECT_EQ(store::Load(nullptr).value.AccessToken, token);
}

TEST_F(FreshTest, TakesTheTokenAnotherProcessSavedMeanwhile) {
  Routes();
  Tokens t = SignIn();
  // The caller's copy has 5 minutes left, but the store holds a token with 120 minutes; Fresh
  // returns the stored one without a request, so it reads the saved session again before
  // refreshing.
  store::Session old = Saved(nullptr, t, In(std::chrono::minutes(5)));
  store::Session newer = old;
  newer.AccessToken = "gat_saved_by_another";
  newer.AccessExpiry = In(std::chrono::minutes(120));
  ASSERT_FALSE(store::Save(nullptr, newer).err);
  gw_.ClearRequests();
  EXPECT_EQ(Fresh(ctx_, client_, nullptr, old, now_).value, "gat_saved_by_another");
  EXPECT_TRUE(gw_.Requests().empty());
}

TEST_F(FreshTest, RejectedForcesARefreshAndNeverHandsTheRefusedTokenOut) {
  Routes();
  Tokens t = SignIn();
  store::Session s = Saved(nullptr, t, In(std::chrono::minutes(300)));
  // Even with 300 minutes left, Rejected refreshes because the gateway refused that very token.
  auto [token, err] = Rejected(ctx_, client_, nullptr, s, now_, t.AccessToken);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_NE(token, t.AccessToken);

  s = Saved(nullptr, t, In(std::chrono::minutes(300)));
  Routes("", R"({"refresh": {"status": 502}})");
  // When that refresh fails, the refused token is not offered as a fallback: the result is empty
  // with the bare ErrCouldNotConfirm.
  auto [none, rerr] = Rejected(ctx_, client_, nullptr, s, now_, t.AccessToken);
  EXPECT_EQ(none, "");
  EXPECT_TRUE(rerr == ErrCouldNotConfirm) << rerr.Text();
}

TEST_F(FreshTest, AFailedRefreshFallsBackToTheUnexpiredToken) {
  Routes();
  Tokens t = SignIn();
  // No server at this address, so every refresh attempt fails to connect.
  client_.BaseURL = "https://127.0.0.1:1";
  store::Session s = Saved(nullptr, t, In(std::chrono::minutes(10)));
  // The refresh fails, but the saved token still has 10 minutes, so Fresh returns it without an
  // error.
  EXPECT_EQ(Fresh(ctx_, client_, nullptr, s, now_).value, t.AccessToken);

  // Already expired a minute ago, so there is nothing to fall back to and the connection error is
  // returned.
  s = Saved(nullptr, t, In(std::chrono::minutes(-1)));
  auto [token, err] = Fresh(ctx_, client_, nullptr, s, now_);
  EXPECT_EQ(token, "");
  EXPECT_EQ(err.Text(), std::string(ErrCouldNotConfirm.Text()) + ": 127.0.0.1:1 refused the connection");
}

TEST_F(FreshTest, InvalidGrantSignsTheComputerOut) {
  Routes();
  Tokens t = SignIn();
  auto kc = store::NewMacKeychain("tolvane-quorlin");
  store::Session s = Saved(kc.get(), t, In(std::chrono::minutes(5)));
  // Revoking first makes the following refresh fail with invalid_grant.
  client_.Revoke(ctx_, t.RefreshToken);
  auto [token, err] = Fresh(ctx_, client_, kc.get(), s, now_);
  // The signed-out outcome removes session.json and the keychain item, so a later Load reports
  // ErrNotSignedIn.
  EXPECT_TRUE(err == ErrSignedOut);
  EXPECT_FALSE(testsupport::Exists(store::Dir().value + "/session.json"));
  EXPECT_FALSE(testsupport::SecurityItem(testsupport::SecurityState(root_.path()), "tolvane-quorlin", "qv_test"));
  EXPECT_TRUE(store::Load(kc.get()).err.Is(store::ErrNotSignedIn));
}

TEST_F(FreshTest, ABusyLockIsReported) {
  Routes();
  Tokens t = SignIn();
  store::Session s = Saved(nullptr, t, In(std::chrono::minutes(5)));
  // A lock held by this (living) process.
  testsupport::WriteFile(store::Dir().value + "/session.lock", store::lockContent(getpid(), timeutil::SystemNow()), 0600);
  auto start = std::chrono::steady_clock::now();
  auto [token, err] = Fresh(ctx_, client_, nullptr, s, now_);
  EXPECT_EQ(err.Text(), store::kSessionBusy);
  // Fresh keeps trying for at least 10 real seconds before returning the busy text, so this test
  // is slow by design.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(FreshTest, TheLockHolderRefreshesWithoutWaitingForItsOwnLock) {
  Routes();
  Tokens t = SignIn();
  store::Session s = Saved(nullptr, t, In(std::chrono::minutes(5)));
  // Taken with a 1 s timeout; this guard stands for a caller that already holds session.lock.
  auto [held, lerr] = store::LockSession(ctx_, std::chrono::seconds(1));
  ASSERT_FALSE(lerr) << lerr.Text();
  // Taking session.lock again would end in the busy text.
  auto [token, err] = FreshHeld(ctx_, client_, nullptr, s, now_, held);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_NE(token, t.AccessToken);
  EXPECT_EQ(store::Load(nullptr).value.AccessToken, token);
  EXPECT_EQ(testgateway::GrantRequests(gw_, "refresh_token"), 1);
  // The lock is still this holder's.
  EXPECT_TRUE(testsupport::Exists(store::Dir().value + "/session.lock"));

  // Without a held lock it refuses rather than refresh unguarded.
  held.Release();
  store::Session again = Saved(nullptr, t, In(std::chrono::minutes(5)));
  // A released guard no longer counts as holding the lock, so FreshHeld returns an error instead
  // of refreshing.
  EXPECT_TRUE(FreshHeld(ctx_, client_, nullptr, again, now_, held).err);
}

class MCPTest : public AuthTest {
 protected:
  // The MCP resource URL; its path "/mcp" decides which well-known path is asked first.
  std::string MCP() { return gw_.Origin("mcp.org.test") + "/mcp"; }
  std::string Auth() { return gw_.Origin("auth.org.test"); }
  void Metadata(const std::string& resource_params, const std::string& server_params,
                std::vector<Route> before = {}) {
    auto routes = testgateway::SignInRoutes(gw_);
    routes.insert(routes.begin(), before.begin(), before.end());
    routes.push_back({.host = "mcp.org.test", .path = "/.well-known/oauth-protected-resource/mcp",
                      .handler = "protected_resource", .params = resource_params});
    routes.push_back({.host = "auth.org.test", .path = "/.well-known/oauth-authorization-server",
                      .handler = "authorization_server", .params = server_params});
    routes.push_back({.host = "auth.org.test", .method = "POST", .path = "/oauth/token", .handler = "token"});
    gw_.SetRoutes(routes);
  }
  // Resource metadata naming the auth host as the only authorization server.
  std::string Servers() { return R"({"authorization_servers": [")" + Auth() + R"("]})"; }
};

TEST_F(MCPTest, FindsTheEndpointAndExchangesTheToken) {
  Metadata(Servers(), "");
  Tokens t = SignIn();
  gw_.ClearRequests();
  auto [endpoint, err] = client_.TokenEndpoint(ctx_, MCP());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(endpoint, Auth() + "/oauth/token");
  auto seen = gw_.Requests();
  // Exactly two metadata GETs, in order: the resource document, then the authorization-server
  // document.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].host + seen[0].path, "mcp.org.test/.well-known/oauth-protected-resource/mcp");
  EXPECT_EQ(seen[0].Header("Accept"), "application/json");
  EXPECT_EQ(seen[1].host + seen[1].path, "auth.org.test/.well-known/oauth-authorization-server");

  // The resource is passed with a trailing "/", yet the form carries MCP() without it, so
  // ExchangeForMCP drops that slash; the form fields arrive in key order.
  auto [mcp, xerr] = client_.ExchangeForMCP(ctx_, endpoint, MCP() + "/", t.AccessToken);
  ASSERT_FALSE(xerr) << xerr.Text();
  EXPECT_TRUE(format::HasPrefix(mcp.AccessToken, "mcp_"));
  EXPECT_EQ(mcp.ExpiresIn, 300);
  EXPECT_EQ(gw_.Requests().back().body,
            "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Atoken-exchange&requested_token_type="
            "urn%3Aietf%3Aparams%3Aoauth%3Atoken-type%3Aaccess_token&resource=" +
                httpc::QueryEscape(MCP()) + "&subject_token=" + t.AccessToken +
                "&subject_token_type=urn%3Aietf%3Aparams%3Aoauth%3Atoken-type%3Aaccess_token");
}

TEST_F(MCPTest, FallsBackToTheHostsOwnDocumentAndDoesNotFollowRedirects) {
  // A 404 at the path-suffixed document makes TokenEndpoint try the host's own document, which
  // succeeds.
  Metadata(Servers(), "",
           {{.host = "mcp.org.test", .path = "/.well-known/oauth-protected-resource/mcp", .status = 404},
            {.host = "mcp.org.test", .path = "/.well-known/oauth-protected-resource", .handler = "protected_resource",
             .params = Servers()}});
  EXPECT_EQ(client_.TokenEndpoint(ctx_, MCP()).value, Auth() + "/oauth/token");

  // Both well-known paths answer 301; the error names the last document tried, and no request
  // reaches /elsewhere.
  Metadata(Servers(), "",
           {{.host = "mcp.org.test", .path_prefix = "/.well-known/", .status = 301,
             .redirect = gw_.Origin("mcp.org.test") + "/elsewhere"},
            {.host = "mcp.org.test", .path = "/elsewhere", .handler = "protected_resource", .params = Servers()}});
  EXPECT_EQ(client_.TokenEndpoint(ctx_, MCP()).err.Text(),
            gw_.Origin("mcp.org.test") + "/.well-known/oauth-protected-resource answered 301");
  for (const auto& r : gw_.Requests()) EXPECT_NE(r.path, "/elsewhere");
}

// Each case must fail with the given text and an empty endpoint. Other hosts fail the sibling
// rule, http fails the scheme check, and a grant list without token exchange gives
// ErrOneSignInRefused.
TEST_F(MCPTest, RefusesOtherDomainsAndSchemes) {
  const std::string port = std::to_string(gw_.Port());
  const struct {
    std::string resource, server, want;
  } cases[] = {
      {R"({"authorization_servers": []})", "", "the MCP gateway names no authorization server"},
      {R"({"authorization_servers": ["https://other.test:)" + port + R"("]})", "",
       "the MCP gateway names a sign-in server on another domain (other.test)"},
      {R"({"authorization_servers": ["http://auth.org.test:)" + port + R"("]})", "",
       R"(not an https address: "http://auth.org.test:)" + port + R"(")"},
      {Servers(), R"({"token_endpoint": "https://gateway.test:)" + port + R"(/oauth/token"})",
       "the token endpoint is on another domain (gateway.test)"},
      {Servers(), R"({"token_endpoint": "https://127.0.0.1:)" + port + R"(/oauth/token"})",
       "the token endpoint is on another domain (127.0.0.1)"},
      {Servers(), R"({"token_endpoint": "http://auth.org.test/token"})",
       R"(not an https address: "http://auth.org.test/token")"},
      {Servers(), R"({"grant_types_supported": ["refresh_token"]})", "one sign-in was refused"},
  };
  for (const auto& c : cases) {
    Metadata(c.resource, c.server);
    auto [endpoint, err] = client_.TokenEndpoint(ctx_, MCP());
    EXPECT_EQ(err.Text(), c.want) << c.resource << c.server;
    EXPECT_EQ(endpoint, "");
  }
  // An http MCP gateway address is refused as well.
  EXPECT_TRUE(client_.TokenEndpoint(ctx_, "http://mcp.org.test/mcp").err);
}

TEST_F(MCPTest, ExchangeFailures) {
  Tokens t;
  {
    Metadata(Servers(), "");
    t = SignIn();
  }
  const std::string endpoint = Auth() + "/oauth/token";
  auto routes = [&](const std::string& exchange) {
    auto rs = testgateway::SignInRoutes(gw_);
    rs.push_back({.host = "auth.org.test", .method = "POST", .path = "/oauth/token", .handler = "token",
                  .params = R"({"exchange": )" + exchange + "}"});
    gw_.SetRoutes(rs);
  };
  routes(R"({"error": "invalid_target", "description": "not for )" + t.AccessToken + R"("})");
  auto refused = client_.ExchangeForMCP(ctx_, endpoint, MCP(), t.AccessToken).err;
  EXPECT_TRUE(refused.Is(ErrOneSignInRefused));
  // The gateway's description quoted the access token, and the error shows "[token]" in its place.
  EXPECT_EQ(refused.Text(), "one sign-in was refused: not for [token]");
  routes(R"({"status": 500, "error": "server_error"})");
  EXPECT_EQ(client_.ExchangeForMCP(ctx_, endpoint, MCP(), t.AccessToken).err.Text(),
            "the MCP gateway's sign-in answered 500 server_error");
  routes(R"({"omit": ["access_token"]})");
  EXPECT_EQ(client_.ExchangeForMCP(ctx_, endpoint, MCP(), t.AccessToken).err.Text(),
            "the MCP gateway's sign-in answered 200 ");
  // A redirect is an answer, and the token goes nowhere else.
  gw_.SetRoutes({{.host = "auth.org.test", .path = "/oauth/token", .status = 307,
                  .redirect = gw_.Origin("other.test") + "/steal"}});
  EXPECT_EQ(client_.ExchangeForMCP(ctx_, endpoint, MCP(), t.AccessToken).err.Text(),
            "the MCP gateway's sign-in answered 307 ");
  // The 307 is reported as an answer, and no request follows it to other.test.
  for (const auto& r : gw_.Requests()) EXPECT_NE(r.host, "other.test");
  EXPECT_EQ(client_.ExchangeForMCP(ctx_, "http://auth.org.test/t", MCP(), t.AccessToken).err.Text(),
            R"(not an https address: "http://auth.org.test/t")");
}

TEST(Beside, Cases) {
  const struct {
    std::string gateway, other;
    bool want;
  } cases[] = {
      {"mcp.example.com", "mcp.example.com", true},
      {"mcp.example.com", "MCP.Example.com", true},
      {"mcp.example.com", "auth.example.com", true},
      {"mcp.example.com", "auth.EXAMPLE.com", true},
      {"mcp.example.com", "auth.other.com", false},
      {"mcp.example.com", "a.b.example.com", false},
      {"example.com", "auth.com", false},  // a bare registered domain has no siblings
      {"mcp.test", "auth.test", false},
      {"10.0.0.5", "10.0.0.5", true},
      {"1.10.0.5", "2.10.0.5", false},  // IP literals have no siblings
      {"mcp.example.com", "1.example.com", true},
      {"mcp.example.com", ".example.com", false},
      {"mcp.example..com", "auth.example..com", false},
      {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(beside(c.gateway, c.other), c.want) << c.gateway << " " << c.other;
}

TEST(OpenableLink, Cases) {
  const struct {
    std::string link;
    bool want;
  } cases[] = {
      {"https://gateway.example.com/device?user_code=ABCD-EFGH", true},
      {"HTTPS://gateway.example.com/device", true},
      {"http://localhost:8080/device", true},
      {"http://127.0.0.1/device", true},
      {"http://gateway.example.com/device", false},
      {"http://[::1]/device", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"-a Calculator", false},
      {"https://user@evil.example/", false},
      {"https:///nohost", false},
      {"https://gateway.example.com/\x1b[2J", false},
      {"https://gateway.example.com/a b", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(OpenableLink(c.link), c.want) << c.link;
}

TEST(NewDeviceKey, Form) {
  std::string a = NewDeviceKey(), b = NewDeviceKey();
  // 18 bytes give 24 base64 characters with no padding, since 18 divides by 3; with "qv_" that
  // makes 27.
  ASSERT_EQ(a.size(), 27u);
  EXPECT_TRUE(format::HasPrefix(a, "qv_"));
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 3),
            std::string::npos);
  // Two keys in a row differ, so the key is random and not fixed.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace auth
