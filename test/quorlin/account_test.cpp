// login, token and claude-key of the built program against the local test
// gateway over TLS, with the keychain through the security stand-in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "internal/buildinfo/buildinfo.h"
#include "internal/config/config.h"
#include "internal/format/format.h"
#include "internal/httpc/httpc.h"
#include "internal/osfs/osfs.h"
#include "internal/timeutil/timeutil.h"
#include "quorlin_e2e.h"
#include "test/gateway/fixture.h"
#include "test/gateway/oauth_routes.h"

namespace e2e {
namespace {

// Keychain service name; the refresh token is stored under it with the session's device_key as the
// account, as LoginWithoutBrowserPollsAndSavesTheSession checks.
const std::string kService = "tolvane-quorlin";

// SetUp installs the default sign-in routes; tests that need other answers call Routes again
// before they sign in.
class AccountE2E : public GatewayTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GatewayTest::SetUp());
    Routes();
  }

  // device holds the options for the device-authorization answer, such as interval, a script of
  // answers for the first polls, omitted fields or complete; token holds options for the token
  // answers, such as a refresh error.
  void Routes(const std::string& device = R"({"interval": 1})", const std::string& token = "") {
    gw_.SetRoutes(testgateway::SignInRoutes(gw_, device, token));
  }
  // The install's server on app.test, given to login with --server; tokens and links come from
  // gateway.test, and the session records both.
  std::string Server() { return gw_.Origin("app.test"); }
  std::string Session() { return q_.StateDir() + "/session.json"; }
  // Parsing with exceptions turned off gives a discarded value instead of throwing when the text
  // is not JSON.
  nlohmann::json SessionJSON() { return nlohmann::json::parse(testsupport::ReadFile(Session()), nullptr, false); }
  std::string Keychain() { return testsupport::SecurityState(q_.root()); }
  std::optional<std::string> KeychainItem(const std::string& account) {
    return testsupport::SecurityItem(Keychain(), kService, account);
  }
  void NoKeychain() { testsupport::WriteFile(Keychain() + "/no-keychain", ""); }

  Result Login(std::vector<std::string> extra = {"--no-browser"}) {
    std::vector<std::string> args{"login", "--server", Server()};
    args.insert(args.end(), extra.begin(), extra.end());
    return q_.Run(args);
  }

  // Moves the saved token's expiry to now plus `d`.
  void ExpireIn(std::chrono::seconds d) {
    nlohmann::ordered_json s = nlohmann::ordered_json::parse(testsupport::ReadFile(Session()));
    s["access_expiry"] = timeutil::FormatRFC3339Nano(timeutil::SystemNow().Add(d));
    testsupport::WriteFile(Session(), s.dump(2), 0600);
  }

  // Whether the gateway accepts the token as a bearer token.
  bool Works(const std::string& token) {
    testgateway::EnvScope scope(gw_);
    httpc::Client client(std::chrono::seconds(10));
    httpc::Request req;
    req.url = gw_.Origin("gateway.test") + "/whoami";
    req.headers.Add("Authorization", "Bearer " + token);
    auto [resp, err] = client.Do(ctx::Context::Background(), req);
    return !err && resp.status == 200;
  }

  // Device-code polls only, picked out by device_code in the body.
  std::vector<testgateway::Recorded> Polls() {
    std::vector<testgateway::Recorded> out;
    for (auto& r : gw_.Requests()) {
      if (r.path == "/oauth/token" && r.body.find("device_code") != std::string::npos) out.push_back(r);
    }
    return out;
  }

  // Each sign-in fails with its text, leaves no session nor saved server,
  // and hands nothing but the gateway's own https links to the browser.
  struct Failure {
    std::string device, want;
  };
  // InstallOpen records browser opens, and Login({}) runs without --no-browser, so every case that
  // gets as far as the link tries to open it.
  void ExpectFailures(const std::vector<Failure>& cases) {
    q_.InstallOpen();
    for (const auto& c : cases) {
      Routes(c.device);
      Result r = Login({});
      EXPECT_EQ(r.code, 1) << c.device;
      // Only the last "error: " line is compared, so earlier output such as the code and link is
      // ignored; without one the whole stderr is compared.
      size_t at = r.err.rfind("error: ");
      EXPECT_EQ(r.err.substr(at == std::string::npos ? 0 : at), "error: " + c.want + "\n") << c.device;
      EXPECT_FALSE(testsupport::Exists(Session())) << c.device;
      EXPECT_FALSE(testsupport::Exists(q_.StateDir() + "/server-url")) << c.device;
      EXPECT_EQ(r.out.find("gat_"), std::string::npos);
    }
    // Open is started and not waited for, so after a pause every logged link must begin with the
    // gateway's https origin; the http and javascript cases must have opened nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // open is not waited for
    for (const auto& line : format::Split(testsupport::ReadFile(q_.OpenCalls()), "\n")) {
      if (!line.empty()) {
        EXPECT_TRUE(format::HasPrefix(line, gw_.Origin("gateway.test") + "/")) << line;
      }
    }
  }
};

// Text after the first `from` up to the next `to`; empty when either is missing. Example:
// Between("a[x]b", "[", "]") gives "x".
std::string Between(const std::string& s, const std::string& from, const std::string& to) {
  size_t a = s.find(from);
  if (a == std::string::npos) return "";
  a += from.size();
  size_t b = s.find(to, a);
  return b == std::string::npos ? "" : s.substr(a, b - a);
}

TEST_F(AccountE2E, LoginWithoutBrowserPollsAndSavesTheSession) {
  // The first poll answers authorization_pending, the second slow_down, the third succeeds: three
  // polls.
  Routes(R"({"interval": 1, "script": ["authorization_pending", "slow_down"]})");
  Result r = Login();
  ASSERT_EQ(r.code, 0) << r.err;
  std::string link = Between(r.out, "open:\n\n  ", "\n");
  std::string code = Between(r.out, "confirm the code ", "\n");
  EXPECT_EQ(link, gw_.Origin("gateway.test") + "/device?user_code=" + code);
  EXPECT_EQ(r.out, "To sign this computer in to tolvane, open:\n\n  " + link + "\n\nand confirm the code " + code +
                       "\n\nWaiting for approval...\nSigned in as person@example.com. Run setup to connect your AI "
                       "tools.\n");
  EXPECT_EQ(r.err, "");

  // One interval before each poll, five seconds more after slow_down.
  auto seen = gw_.Requests();
  ASSERT_GE(seen.size(), 2u);
  double started = 0;
  for (const auto& s : seen) {
    // The last device-authorization request is taken as the start for the first gap.
    if (s.path == "/oauth/device_authorization") started = s.at_ms;
  }
  auto polls = Polls();
  ASSERT_EQ(polls.size(), 3u);
  // With interval 1: start to poll 1 is 1000 ms and poll 1 to poll 2 is 1000 ms; after slow_down
  // the interval is 1 + 5 s, so poll 2 to poll 3 is 6000 ms. Each gap may run up to 2500 ms late.
  std::vector<double> gaps{polls[0].at_ms - started, polls[1].at_ms - polls[0].at_ms, polls[2].at_ms - polls[1].at_ms};
  const double want[] = {1000, 1000, 6000};
  for (int i = 0; i < 3; ++i) {
    EXPECT_GE(gaps[i], want[i]) << i;
    EXPECT_LT(gaps[i], want[i] + 2500) << i;
  }
  // The device the gateway was told about.
  std::string device;
  for (const auto& s : seen) {
    if (s.path == "/oauth/device_authorization") device = s.body;
  }
  // The form body lists these fields together in this order.
  EXPECT_NE(device.find("os_version=14.5&platform=macos&surface=tolvane_quorlin"), std::string::npos) << device;

  nlohmann::json s = SessionJSON();
  EXPECT_EQ(s["gateway_url"], gw_.Origin("gateway.test"));
  EXPECT_EQ(s["server_url"], Server());
  EXPECT_EQ(s["email"], "person@example.com");
  EXPECT_FALSE(s.contains("refresh_token"));  // it is in the keychain
  std::string key = s["device_key"];
  EXPECT_EQ(key, testsupport::ReadFile(q_.StateDir() + "/device-key"));
  EXPECT_NE(device.find("device_key=" + key), std::string::npos);
  // The refresh token is in the keychain under the device key as account.
  auto refresh = KeychainItem(key);
  ASSERT_TRUE(refresh);
  EXPECT_TRUE(format::HasPrefix(*refresh, "grt_"));
  struct stat st {};
  ASSERT_EQ(stat(Session().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testsupport::ReadFile(q_.StateDir() + "/server-url"), Server() + "\n");
  EXPECT_TRUE(Works(s["access_token"]));
  // No token reached the person's screen or the keychain tool's arguments.
  for (const std::string& text : {r.out, r.err, testsupport::ReadFile(Keychain() + "/security-calls.log")}) {
    EXPECT_EQ(text.find("gat_"), std::string::npos);
  }
  // The refresh token never appears as an argv entry in the keychain tool's call log.
  EXPECT_EQ(testsupport::ReadFile(Keychain() + "/security-calls.log").find("argv\t" + *refresh), std::string::npos);
}

TEST_F(AccountE2E, LoginJSONWritesTwoLinesAndNeitherOpensNorSetsUp) {
  q_.InstallOpen();
  // A managed profile turns on auto-setup, yet login --json must not run setup.
  testsupport::WriteManagedPlist(q_.root(), "", config::Domain(buildinfo::BuildFlavor), "<key>QuorlinAutoSetup</key><true/>");
  NoKeychain();
  Routes(R"({"interval": 2, "script": ["authorization_pending"]})");
  Result r = Login({"--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto polls = Polls();
  // Interval 2 with one pending answer gives two polls 2000 to 4500 ms apart.
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_GE(polls[1].at_ms - polls[0].at_ms, 2000);
  EXPECT_LT(polls[1].at_ms - polls[0].at_ms, 4500);
  auto lines = format::Split(r.out, "\n");
  // Two JSON lines; the third element is the empty text after the last newline.
  ASSERT_EQ(lines.size(), 3u) << r.out;
  nlohmann::json first = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(lines[0], R"({"user_code":")" + first["user_code"].get<std::string>() + R"(","verification_uri":")" +
                          gw_.Origin("gateway.test") + "/device?user_code=" + first["user_code"].get<std::string>() +
                          R"("})");
  EXPECT_EQ(lines[1], R"({"email":"person@example.com","signed_in":true})");
  EXPECT_EQ(r.err, "");  // not even the keychain note
  EXPECT_FALSE(testsupport::Exists(q_.OpenCalls()));
  // With no keychain the refresh token stays in the session file, yet JSON mode prints no note
  // about it.
  EXPECT_TRUE(SessionJSON().contains("refresh_token"));
}

TEST_F(AccountE2E, LoginOpensTheLinkInTheBrowser) {
  q_.InstallOpen();
  // With complete false the link opened is the bare /device address, without the code.
  Routes(R"({"interval": 1, "complete": false})");
  Result r = Login({});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string log;
  for (int i = 0; i < 100 && log.empty(); ++i) {  // open is started, not waited for
    log = testsupport::ReadFile(q_.OpenCalls());
    if (log.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(log, gw_.Origin("gateway.test") + "/device\n");
}

TEST_F(AccountE2E, FaultyDeviceAnswersFailTheLogin) {
  ExpectFailures({
      {R"({"interval": 1, "omit": ["device_code"]})", "the gateway's sign-in answer has no device_code"},
      {R"({"interval": 1, "omit": ["user_code"]})", "the gateway's sign-in answer has no user_code"},
      {R"({"interval": 1, "verification_uri": "http://other.test/device", "complete": false})",
       R"(the gateway sent a sign-in address that is not https: "http://other.test/device")"},
      {R"({"interval": 1, "verification_uri": "javascript:alert(1)//", "complete": false})",
       R"(the gateway sent a sign-in address that is not https: "javascript:alert(1)//")"},
  });
  // An install without a model gateway fails before any sign-in starts.
  gw_.SetRoutes({{.host = "app.test", .path = "/chat-backend/desktop/client-config", .json = R"({"app_url":"x"})"}});
  Result none = Login();
  EXPECT_EQ(none.err, "error: this tolvane install has no AI Gateway\n");
  EXPECT_FALSE(testsupport::Exists(Session()));
}

TEST_F(AccountE2E, RefusedOrBrokenApprovalsFailTheLogin) {
  ExpectFailures({
      {R"({"interval": 1, "script": ["bogus_code"]})", "sign-in failed (400 bogus_code)"},
      {R"({"interval": 1, "script": ["access_denied"]})", "sign-in was denied"},
      {R"({"interval": 1, "script": ["expired_token"]})", "sign-in code expired; run login again"},
      {R"({"interval": 1, "tokens": {"omit": ["refresh_token"]}})", "the gateway's sign-in answer has no refresh token"},
  });
  // With --json the failure is the one object after the code.
  Routes(R"({"interval": 1, "script": ["access_denied"]})");
  Result json = Login({"--json"});
  EXPECT_EQ(json.code, 1);
  EXPECT_TRUE(format::HasSuffix(json.out, "\n{\"error\":\"sign-in was denied\"}\n")) << json.out;
}

TEST_F(AccountE2E, AManagedServerWinsAndIsNotSaved) {
  testsupport::WriteManagedPlist(q_.root(), "", config::Domain(buildinfo::BuildFlavor),
                                 "<key>ServerUrl</key><string>" + Server() + "</string>");
  // Email null in the answer gives the generic "your account" text and no email in the session.
  Routes(R"({"interval": 1, "email": null})");
  Result r = q_.Run({"login", "--no-browser", "--server", gw_.Origin("other.test")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(format::HasSuffix(r.out, "Signed in as your account. Run setup to connect your AI tools.\n")) << r.out;
  EXPECT_EQ(SessionJSON()["server_url"], Server());
  EXPECT_FALSE(SessionJSON().contains("email"));
  // A managed server is used but never written to server-url.
  EXPECT_FALSE(testsupport::Exists(q_.StateDir() + "/server-url"));
}

TEST_F(AccountE2E, AServerWithoutInstallRecordFailsBeforeTheBrowser) {
  q_.InstallOpen();
  // The saved server must survive a login with a different --server that fails.
  ASSERT_EQ(q_.Run({"config", "set-server", Server()}).code, 0);
  Result r = q_.Run({"login", "--server", gw_.Origin("other.test")});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: " + gw_.Origin("other.test") + "/chat-backend answered 404\n");
  EXPECT_EQ(testsupport::ReadFile(q_.StateDir() + "/server-url"), Server() + "\n");
  EXPECT_FALSE(testsupport::Exists(q_.OpenCalls()));
  EXPECT_FALSE(testsupport::Exists(Session()));
}

TEST_F(AccountE2E, ServerErrorsAndRateLimitsOnlyDelayTheSignIn) {
  // Three server errors, then success: four polls, none fatal.
  Routes(R"({"interval": 1, "script": [{"status": 500}, {"status": 429}, {"status": 503}]})");
  Result r = Login();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Polls().size(), 4u);
  EXPECT_TRUE(testsupport::Exists(Session()));
}

// A fresh token is handed out without asking the keychain, and an OpenCode
// token file that already holds it, privately, is left as it is.
TEST_F(AccountE2E, AFreshTokenReadsNoKeychainAndLeavesAnUnchangedTokenFile) {
  ASSERT_EQ(Login().code, 0);
  const std::string saved = SessionJSON()["access_token"];
  const std::string file = q_.StateDir() + "/opencode-token";
  const std::string calls = Keychain() + "/security-calls.log";
  // Untouched means the same inode and mtime after token ran; a token file that is readable by
  // others is rewritten even when it already holds the token.
  const struct {
    std::string name, text;
    mode_t mode;
    bool rewritten;
  } rows[] = {
      {"the same token: untouched", saved, 0600, false},
      {"another token: rewritten", "gat_old", 0600, true},
      {"readable by others: written privately", saved, 0644, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::WriteFile(file, row.text, row.mode);
    struct stat before {};
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    const int64_t mtime = osfs::Stat(file).value.mtime.UnixNano();
    // The call log is emptied for each row, so an empty log afterwards proves no keychain read.
    testsupport::WriteFile(calls, "");
    Result r = q_.Run({"token"});
    EXPECT_EQ(r.out, saved + "\n") << r.err;
    EXPECT_EQ(testsupport::ReadFile(file), saved);
    struct stat after {};
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 0777, 0600u);
    const bool same = after.st_ino == before.st_ino && mtime == osfs::Stat(file).value.mtime.UnixNano();
    EXPECT_EQ(same, !row.rewritten);
    EXPECT_EQ(testsupport::ReadFile(calls), "");
  }
  // A refresh is what reads the refresh token from the keychain.
  ExpireIn(std::chrono::minutes(30));
  Result r = q_.Run({"token"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out, saved + "\n");
  EXPECT_NE(testsupport::ReadFile(calls).find("find-generic-password"), std::string::npos);
}

TEST_F(AccountE2E, TokenReusesRefreshesAndSignsOut) {
  ASSERT_EQ(Login().code, 0);
  const std::string saved = SessionJSON()["access_token"];
  // Cleared so the check below proves token and claude-key reached no gateway while the saved
  // token was fresh.
  gw_.ClearRequests();

  Result first = q_.Run({"token"});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, saved + "\n");
  EXPECT_EQ(first.err, "");
  // claude-key ignores its arguments and prints the same saved token.
  Result again = q_.Run({"claude-key", "ignored", "--words"});
  EXPECT_EQ(again.out, saved + "\n");
  EXPECT_TRUE(gw_.Requests().empty());

  // Less than an hour left: one refresh, saved for the next caller.
  ExpireIn(std::chrono::minutes(59));
  std::string key = SessionJSON()["device_key"];
  std::string oldRefresh = *KeychainItem(key);
  Result refreshed = q_.Run({"token"});
  ASSERT_EQ(refreshed.code, 0) << refreshed.err;
  std::string token = format::Split(refreshed.out, "\n")[0];
  EXPECT_NE(token, saved);
  EXPECT_TRUE(Works(token));
  EXPECT_EQ(testgateway::GrantRequests(gw_, "refresh_token"), 1);
  EXPECT_EQ(SessionJSON()["access_token"], token);
  EXPECT_NE(*KeychainItem(key), oldRefresh);
  // No lock file is left after the refresh.
  EXPECT_FALSE(testsupport::Exists(q_.StateDir() + "/session.lock"));
  EXPECT_EQ(q_.Run({"token"}).out, token + "\n");
  // Still one refresh: the next caller gets the saved new token.
  EXPECT_EQ(testgateway::GrantRequests(gw_, "refresh_token"), 1);

  // The OpenCode token file is kept current, but only once it exists.
  EXPECT_FALSE(testsupport::Exists(q_.StateDir() + "/opencode-token"));
  testsupport::WriteFile(q_.StateDir() + "/opencode-token", "old", 0644);
  // The token is fresh here, yet the file is rewritten because its text differs, and its mode is
  // set to 0600.
  ASSERT_EQ(q_.Run({"token"}).code, 0);
  EXPECT_EQ(testsupport::ReadFile(q_.StateDir() + "/opencode-token"), token);
  struct stat st {};
  ASSERT_EQ(stat((q_.StateDir() + "/opencode-token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The gateway says the computer is signed out: session and item go.
  ExpireIn(std::chrono::minutes(30));
  // The refresh grant answers invalid_grant, which removes the session and the keychain item.
  Routes(R"({"interval": 1})", R"({"refresh": {"error": "invalid_grant"}})");
  Result out = q_.Run({"token"});
  EXPECT_EQ(out.code, 1);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err,
            "error: this computer is no longer signed in to tolvane (signed out, or removed by an admin); run login "
            "again\n");
  EXPECT_FALSE(testsupport::Exists(Session()));
  EXPECT_FALSE(KeychainItem(key));
  EXPECT_EQ(q_.Run({"token"}).err, "error: not signed in; run login\n");
  EXPECT_EQ(q_.Run({"claude-key"}).code, 1);
}

TEST_F(AccountE2E, GatewayDownFallsBackUntilTheTokenExpires) {
  ASSERT_EQ(Login().code, 0);
  const std::string saved = SessionJSON()["access_token"];
  nlohmann::ordered_json s = nlohmann::ordered_json::parse(testsupport::ReadFile(Session()));
  // Nothing listens on port 1 of loopback, so every refresh is refused.
  s["gateway_url"] = "https://127.0.0.1:1";
  testsupport::WriteFile(Session(), s.dump(2), 0600);

  // Ten minutes left: the refresh fails, but the saved token is still valid and is returned.
  ExpireIn(std::chrono::minutes(10));
  Result r = q_.Run({"token"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, saved + "\n");

  // Expired and the gateway down: an error, no token printed, and the session kept, since the
  // gateway never said signed out.
  ExpireIn(std::chrono::minutes(-1));
  Result expired = q_.Run({"token"});
  EXPECT_EQ(expired.code, 1);
  EXPECT_EQ(expired.out, "");
  EXPECT_EQ(expired.err,
            "error: tolvane could not confirm the sign-in right now; try again shortly: 127.0.0.1:1 refused the "
            "connection\n");
  EXPECT_EQ(expired.err.find(saved), std::string::npos);
  EXPECT_TRUE(testsupport::Exists(Session()));  // not signed out
}

TEST_F(AccountE2E, TenTokenCommandsAtOnceCauseOneRefresh) {
  ASSERT_EQ(Login().code, 0);
  ExpireIn(std::chrono::minutes(30));
  gw_.ClearRequests();
  std::vector<Result> results(10);
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&, i] { results[i] = q_.Run({"token"}); });
  }
  for (auto& t : threads) t.join();
  // Ten concurrent calls with 30 minutes left make one refresh grant, and all print the same
  // token, so the others used its result.
  EXPECT_EQ(testgateway::GrantRequests(gw_, "refresh_token"), 1);
  for (const auto& r : results) {
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, results[0].out);
  }
  std::string token = format::Split(results[0].out, "\n")[0];
  EXPECT_EQ(SessionJSON()["access_token"], token);
  EXPECT_TRUE(Works(token));
}

TEST_F(AccountE2E, WithoutKeychainTheRefreshTokenStaysInThePrivateFile) {
  NoKeychain();
  Result r = Login();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "note: no keychain available; the sign-in is kept in a file only you can read\n");
  nlohmann::json s = SessionJSON();
  ASSERT_TRUE(s.contains("refresh_token"));
  std::string refresh = s["refresh_token"];
  struct stat st {};
  ASSERT_EQ(stat(Session().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(KeychainItem(s["device_key"]));

  // Five minutes left forces a refresh that reads and rotates the token in the file.
  ExpireIn(std::chrono::minutes(5));
  Result t = q_.Run({"token"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_TRUE(Works(format::Split(t.out, "\n")[0]));
  EXPECT_NE(SessionJSON()["refresh_token"], refresh);  // rotated, still in the file
}

}  // namespace
}  // namespace e2e
