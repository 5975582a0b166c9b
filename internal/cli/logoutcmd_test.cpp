// logout's branches against the local test gateway, and passes that read
// the sign-in before a logout.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "internal/passes/signin_test.h"
#include "internal/auth/auth.h"
#include "internal/cli/handlers.h"
#include "internal/mcp/inventory.h"
#include "internal/passes/mcppass.h"
#include "internal/passes/plankey.h"
#include "internal/passes/secretspass.h"
#include "internal/passes/setupapply_test.h"
#include "internal/secrets/hookfile.h"
#include "internal/toolfiles/toolfiles.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/store/store.h"
#include "internal/testsupport/override.h"
#include "internal/testsupport/testsupport.h"
#include "test/gateway/fixture.h"
#include "test/gateway/oauth_routes.h"

namespace cli {
namespace {

using testgateway::Route;

// Each test gets a local test gateway, a temporary home and a temporary root that platform paths
// are redirected to, and an Env with a 20-second HTTP client. lift_ replaces the first lifting
// step so that each sign-out's timing can be observed.
class LogoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A gateway that failed to start fails the test before any case runs.
    ASSERT_EQ(gw_.Error(), "");
    // Redirects platform paths to root_ until over_ is destroyed with the fixture.
    over_ = std::make_unique<platform::ScopedOverrides>(platform::Overrides{.root = root_.path()});
    env_.HTTP = std::make_shared<httpc::Client>(std::chrono::seconds(20));
    Routes();
  }
  // The routes in `first` are placed ahead of the standard sign-in and plan-key revoke routes. The
  // refused-refresh case depends on its /oauth/token route being the one that answers.
  void Routes(std::vector<Route> first = {}) {
    std::vector<Route> routes = std::move(first);
    for (auto& r : testgateway::SignInRoutes(gw_)) routes.push_back(r);
    routes.push_back(
        {.host = "gateway.test", .method = "POST", .path = "/quorlin/plan-key/revoke", .handler = "plan_key_revoke"});
    gw_.SetRoutes(routes);
  }
  // The path of a named file in the store folder.
  std::string State(const std::string& name) { return store::Dir().value + "/" + name; }
  // A sign-in whose access token has `left`, at `gateway` (the test
  // gateway's when empty).
  void SignIn(std::chrono::minutes left, std::string gateway = "") {
    passes::signInForTest(c_, env_, gw_, left, std::move(gateway), "p@example.com");
  }
  // The files that only make sense while signed in.
  void SignedInFiles() {
    // Each of the four files is written with mode 0600; the tests then check that logout removed
    // each one.
    testsupport::WriteFile(State("plan-key.json"),
                           R"({"key":"tvk_plan","expires_at":"2099-01-01T00:00:00Z","signed_in_as":"qv_test:"})", 0600);
    testsupport::WriteFile(State("policy.jws"), "header.payload.signature", 0600);
    testsupport::WriteFile(State("opencode-token"), "gat_old", 0600);
    testsupport::WriteFile(State("mcp-headers.json"), R"({"token":"mcp_old"})", 0600);
  }
  // The paths of the requests the gateway received, in arrival order.
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const auto& r : gw_.Requests()) out.push_back(r.path);
    return out;
  }
  struct Run {
    int code;
    std::string out, err;
  };
  // Runs logout with no words, using the fixture's Env and context.
  Run Logout() {
    std::ostringstream out, err;
    int code = logoutCmd(c_, {}, out, err, env_);
    return {code, out.str(), err.str()};
  }

  testgateway::Gateway gw_;
  testgateway::EnvScope scope_{gw_};
  testsupport::TempHome home_;
  testsupport::TempDir root_;
  std::unique_ptr<platform::ScopedOverrides> over_;
  ctx::Context c_ = ctx::Context::Background();
  Env env_;
  struct Lift {
    bool session, lock;
  };
  // One entry for each time the replaced lifting step ran.
  std::vector<Lift> lifts_;
  // The lifting's first step, seen from outside: when it runs, is the
  // sign-in already gone and session.lock still held?
  testsupport::Override<decltype(passes::liftSecretsOnSignOut)> lift_{
      passes::liftSecretsOnSignOut, [this](const ctx::Context&, std::ostream&, const Env&) {
        // Records whether session.json and session.lock exist at the moment the lifting step runs.
        lifts_.push_back({testsupport::Exists(State("session.json")), testsupport::Exists(State("session.lock"))});
      }};
};

TEST_F(LogoutTest, Branches) {
  // kNone has no session, kDamaged has unreadable JSON, kSignedIn has a real sign-in, and
  // kUnreachable has a sign-in whose gateway is a closed local port.
  enum class Start { kNone, kDamaged, kSignedIn, kUnreachable };
  struct Case {
    std::string name;
    Start start;
    std::chrono::minutes left;
    std::vector<Route> first;
    int code;
    std::string lastLine;  // of standard output, or the start of standard error on failure
    std::string note;      // the start of standard error on success
    bool filesGone;
    std::vector<std::string> paths;  // what the gateway saw, in order
  } cases[] = {
      {"not signed in: the leftovers go, the gateway is not called", Start::kNone, {}, {}, 0, "Not signed in.\n", "",
       true, {}},
      {"damaged session: signed out here, saying what the gateway keeps", Start::kDamaged, {}, {}, 0,
       "Signed out.\n",
       "note: the saved sign-in could not be read (read session: ", true, {}},
      {"token still fresh: no refresh before the revocations", Start::kSignedIn, std::chrono::minutes(300), {}, 0,
       "Signed out.\n", "", true, {"/quorlin/plan-key/revoke", "/oauth/revoke"}},
      {"refresh refused: the plan key is not revoked, the rest goes on", Start::kSignedIn,
       std::chrono::minutes(10),
       {{.host = "gateway.test", .method = "POST", .path = "/oauth/token", .status = 400,
         .json = R"({"error":"invalid_grant"})"}},
       0, "Signed out.\n", "", true, {"/oauth/token", "/oauth/revoke"}},
      {"gateway unreachable: signed out locally", Start::kUnreachable, std::chrono::minutes(10), {}, 0,
       "Signed out.\n", "", true, {}},
  };
  // Each case signs in on the standard routes before its own routes are installed, so a refusing
  // /oauth/token route cannot break the sign-in itself.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Routes();
    if (tc.start == Start::kSignedIn) ASSERT_NO_FATAL_FAILURE(SignIn(tc.left));
    if (tc.start == Start::kUnreachable) ASSERT_NO_FATAL_FAILURE(SignIn(tc.left, "https://127.0.0.1:1"));
    if (tc.start == Start::kDamaged) testsupport::WriteFile(State("session.json"), "{not json", 0600);
    SignedInFiles();
    Routes(tc.first);
    // Drops the sign-in's requests so that Paths shows only what logout sent.
    gw_.ClearRequests();
    lifts_.clear();

    Run r = Logout();
    EXPECT_EQ(r.code, tc.code) << r.err;
    if (tc.code == 0) {
      // Only the last line of standard output is compared, because the lifting may print before
      // it.
      EXPECT_TRUE(r.out.ends_with(tc.lastLine)) << r.out;
      EXPECT_EQ(r.err.substr(0, tc.note.size()), tc.note) << r.err;
      if (tc.note.empty()) EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.err.rfind(tc.lastLine, 0), 0u) << r.err;
    }
    // filesGone is true in every case: even a damaged session or an unreachable gateway removes
    // the four files.
    for (const char* f : {"plan-key.json", "policy.jws", "opencode-token", "mcp-headers.json"}) {
      EXPECT_EQ(testsupport::Exists(State(f)), !tc.filesGone) << f;
    }
    // session.json and session.lock are gone after every branch, including a failed gateway call.
    EXPECT_FALSE(testsupport::Exists(State("session.json")));
    EXPECT_FALSE(testsupport::Exists(State("session.lock")));
    // A fresh token revokes the plan key and then the refresh token, with no /oauth/token call; a
    // refused refresh skips the plan key but still revokes; an unreachable gateway sends this
    // gateway nothing.
    EXPECT_EQ(Paths(), tc.paths);
    // Lifted once, after the sign-in is gone and under session.lock; a
    // failure lifts nothing.
    ASSERT_EQ(lifts_.size(), tc.code == 0 ? 1u : 0u);
    // The lifting saw no session.json but did see session.lock, so it ran after the sign-in was
    // cleared and while logout still held the lock.
    if (tc.code == 0) {
      EXPECT_FALSE(lifts_[0].session);
      EXPECT_TRUE(lifts_[0].lock);
    }
    // Empties the store folder so that the next case starts with nothing saved.
    errs::Ignore(osfs::RemoveAll(store::Dir().value));
  }
}

// The keychain in memory, with a Delete that can be made to fail.
class MemKeychain : public store::Keychain {
 public:
  // Secrets by account name.
  std::map<std::string, std::string> items;
  // When set, every Delete returns this error and removes nothing.
  errs::Error del;
  errs::Error Delete(const std::string& account) override {
    if (del) return del;
    // Erasing a missing account answers ErrNotInKeychain.
    return items.erase(account) ? errs::Error{} : store::ErrNotInKeychain;
  }
  errs::Result<std::string> Get(const std::string& account) override {
    auto it = items.find(account);
    // A missing account answers ErrNoKeychain.
    if (it == items.end()) return store::ErrNoKeychain;
    return it->second;
  }
  errs::Error Set(const std::string& account, const std::string& secret) override {
    // Always succeeds, overwriting any earlier secret.
    items[account] = secret;
    return {};
  }
};

// What a sign-out cut short (or a session the gateway ended) leaves counts as
// not signed in, and the next logout removes all of it: session.json, which
// alone still hands out its access token, and the keychain items of the
// device keys it finds. The saved access token, while it lasts, revokes the
// plan key; nothing else can be revoked without a refresh token.
TEST_F(LogoutTest, FinishesWhatASignOutCutShortLeft) {
  // The test keeps its own pointer to the same keychain, so it can add items and inspect what
  // logout left.
  auto kc = std::make_shared<MemKeychain>();
  env_.Keychain = store::KeychainRef(std::shared_ptr<store::Keychain>(kc));
  // kAccessToken leaves only session.json without its refresh token; kItem leaves only the saved
  // key's item; kLinkAndItem adds a session.json that links to nothing; kEverywhere has
  // session.json name a second key, with items under both keys.
  enum class Left { kAccessToken, kItem, kLinkAndItem, kEverywhere };
  struct Case {
    std::string name;
    Left left;
    std::chrono::minutes tokenLeft;
    errs::Error del;
    int code;
    std::string out, err;
    std::vector<std::string> paths;
  } cases[] = {
      {"session.json without its refresh token: the plan key revoked with its access token", Left::kAccessToken,
       std::chrono::minutes(300), {}, 0, "Not signed in.\n", "", {"/quorlin/plan-key/revoke"}},
      {"session.json whose access token expired: the gateway is not called", Left::kAccessToken,
       std::chrono::minutes(-5), {}, 0, "Not signed in.\n", "", {}},
      {"only the keychain item of the saved device key", Left::kItem, {}, {}, 0, "Not signed in.\n", "", {}},
      {"session.json a link to nothing and the item", Left::kLinkAndItem, {}, {}, 0, "Not signed in.\n", "", {}},
      {"items under the session's and the saved device key", Left::kEverywhere, std::chrono::minutes(-5), {}, 0,
       "Not signed in.\n", "", {}},
      {"a keychain that keeps the item: an error, nothing lifted", Left::kItem, {},
       errs::Error::New("exit status 1"), 1, "",
       "error: the keychain kept the sign-in: exit status 1\n", {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The store folder is made directly, because device-key is written without a sign-in.
    ASSERT_FALSE(osfs::MkdirAll(store::Dir().value, 0700));
    // Every case has "qv_test" as the saved device key.
    testsupport::WriteFile(State("device-key"), "qv_test", 0600);
    kc->items.clear();
    kc->del = {};
    if (tc.left == Left::kAccessToken || tc.left == Left::kEverywhere) {
      ASSERT_NO_FATAL_FAILURE(SignIn(tc.tokenLeft));
      auto [s, err] = store::DecodeSession(testsupport::ReadFile(State("session.json")));
      ASSERT_FALSE(err);
      // Without its refresh token the session loads as not signed in, which sends logout down the
      // branch that prints "Not signed in.".
      s.RefreshToken.clear();
      // A session key that differs from the saved one makes logout clear the items of both keys.
      if (tc.left == Left::kEverywhere) s.DeviceKey = "qv_session";
      testsupport::WriteFile(State("session.json"), store::EncodeSession(s), 0600);
    }
    if (tc.left == Left::kLinkAndItem) {
      // A dangling link; the check after logout uses lstat, so the link itself must be gone, not
      // just its target.
      ASSERT_EQ(symlink((State("gone.json")).c_str(), State("session.json").c_str()), 0);
    }
    if (tc.left != Left::kAccessToken) kc->items["qv_test"] = "grt_left";
    if (tc.left == Left::kEverywhere) kc->items["qv_session"] = "";  // Get finds no token under it
    SignedInFiles();
    gw_.ClearRequests();
    lifts_.clear();
    // Set last, so that only logout's own deletes can fail.
    kc->del = tc.del;

    Run r = Logout();
    EXPECT_EQ(r.code, tc.code);
    EXPECT_EQ(r.out, tc.out);
    EXPECT_EQ(r.err, tc.err);
    // Only the unexpired access token reaches the gateway, and only to revoke the plan key; the
    // token that expired 5 minutes ago sends nothing.
    EXPECT_EQ(Paths(), tc.paths);
    struct stat st{};
    EXPECT_NE(lstat(State("session.json").c_str(), &st), 0);
    // The keychain ends empty exactly when logout succeeds; a failing Delete keeps the seeded
    // item.
    EXPECT_EQ(kc->items.empty(), tc.code == 0);
    // The files are gone even when the keychain fails, because logout drops them before clearing
    // the keychain.
    for (const char* f : {"plan-key.json", "policy.jws", "opencode-token", "mcp-headers.json", "session.lock"}) {
      EXPECT_FALSE(testsupport::Exists(State(f))) << f;
    }
    // The failing keychain case returns before the lifting step, so that step never runs.
    EXPECT_EQ(lifts_.size(), tc.code == 0 ? 1u : 0u);
    errs::Ignore(osfs::RemoveAll(store::Dir().value));
  }
}

// The note on a session that cannot be read names what stays valid, and the
// rest of the sentence agrees with it.
TEST_F(LogoutTest, TheDamagedSessionNoteAgreesWithWhatItNames) {
  // The shared opening of the note; the text in parentheses depends on the read error, so only the
  // opening and the ending are compared.
  const std::string start = "note: the saved sign-in could not be read (read session: ";
  struct Case {
    bool planKey;
    std::string tail;
  } cases[] = {
      {false,
       "), so its refresh token could not be revoked at the gateway; it ends when it expires or when your "
       "organization removes this computer\n"},
      {true,
       "), so its refresh token and personal-plan key could not be revoked at the gateway; they end when they "
       "expire or when your organization removes this computer\n"},
  };
  // The plan-key case writes the signed-in files, so a saved plan key exists and the longer
  // sentence is chosen.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.planKey ? "with a plan key" : "without a plan key");
    testsupport::WriteFile(State("session.json"), "{not json", 0600);
    if (tc.planKey) SignedInFiles();
    Run r = Logout();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.err.starts_with(start)) << r.err;
    EXPECT_TRUE(r.err.ends_with(tc.tail)) << r.err;
    // The whole note is one line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    errs::Ignore(osfs::RemoveAll(store::Dir().value));
  }
}

// Copies of the MCP state that earlier releases froze held the servers
// lockdown had set aside, keys included: sign-out removes them.
TEST_F(LogoutTest, LeavesNoCopyOfTheMCPState) {
  ASSERT_NO_FATAL_FAILURE(SignIn(std::chrono::minutes(300)));
  const std::string frozen =
      R"({"held":{"claude_code":{"":{"one":{"def":{"headers":{"Authorization":"Bearer sk_one"}}}}}}})";
  const char* files[] = {"mcp-state.json", "mcp-off.json", "mcp-off-more.json", "instructions-state.json"};
  // Each frozen copy sits next to its state file with ".tolvane-backup" appended, and holds a
  // bearer header.
  for (const char* f : files) testsupport::WriteFile(State(f) + ".tolvane-backup", frozen, 0600);
  Run r = Logout();
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* f : files) EXPECT_FALSE(testsupport::Exists(State(f) + ".tolvane-backup")) << f;
}

TEST_F(LogoutTest, ABusySessionLockFailsAfterThirtySeconds) {
  ASSERT_NO_FATAL_FAILURE(SignIn(std::chrono::minutes(300)));
  // Held by this (living) process.
  testsupport::WriteFile(State("session.lock"), store::lockContent(getpid(), timeutil::SystemNow()), 0600);
  gw_.ClearRequests();
  auto start = std::chrono::steady_clock::now();
  Run r = Logout();
  // The wait lasts at least kLogoutLockWait, 30 seconds, before logout gives up.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: " + std::string(store::kSessionBusy) + "\n");
  EXPECT_EQ(r.out, "");
  // A busy lock leaves session.json in place and sends no request to the gateway.
  EXPECT_TRUE(testsupport::Exists(State("session.json")));
  EXPECT_TRUE(gw_.Requests().empty());
}

// A pass that read the sign-in before a whole logout, on the policy
// application's fixture.
class LogoutDuringPassTest : public passes::ApplyTest {};

// Each case reads the sign-in, runs a whole logout, then lets its pass continue. The pass must
// then either fail with ErrNotSignedIn or leave nothing behind, and the `leftover` check looks in
// the tools' files for traces of each pass.
TEST_F(LogoutDuringPassTest, PassesThatReadTheSignInBeforeALogoutWriteNothingAfterIt) {
  // Each pass reads the sign-in, a whole logout runs, then the pass goes on:
  // none of what logout takes back may be in the tools' files afterwards.
  Tools();
  testsupport::MakeDirs(home_.Join("Applications/Claude.app"));
  // No MCP sources are found, so the MCP pass has only its own entries to write.
  testsupport::Override<decltype(mcp::sourcesOf)> no_sources{
      mcp::sourcesOf,
      [](const std::string&, const mcp::MCPSetup&, const mcp::MCPRun&) { return std::vector<mcp::MCPServer>{}; }};
  // A policy that allows personal plans for claude_code and codex.
  Policy(Configured(R"(, "personal_subscriptions": true, "plan_clients": ["claude_code", "codex"])"));
  // A logout that must succeed; ASSERT inside the lambda ends only the lambda, not the case.
  auto logout = [this] {
    std::ostringstream out, err;
    ASSERT_EQ(logoutCmd(c_, {}, out, err, env_), 0) << err.str();
  };
  // A missing file reads as empty, so `has` then finds nothing.
  auto read = [](const std::string& path) { return testsupport::Exists(path) ? testsupport::ReadFile(path) : ""; };
  auto has = [](const std::string& text, std::string_view what) { return text.find(what) != std::string::npos; };
  const std::string codex_config = home_.Join(".codex/config.toml");
  struct Case {
    std::string name;
    std::function<void(const store::Session&)> run;
    std::function<bool()> leftover;  // something of ours is back
  } cases[] = {
      {"MCP pass: Claude Desktop's bridge entry and the lockdown switches",
       [&](const store::Session&) {
         // The pass context reads the session before logout; the later applyMCP must still see
         // that the sign-in is gone.
         passes::passContext pass(env_);
         ASSERT_FALSE(pass.Session().err);
         logout();
         EXPECT_TRUE(passes::applyMCP(c_, home_.path(), "enforce", pass).err.Is(store::ErrNotSignedIn));
       },
       [&] {
         // A leftover is any of the following still present: Claude Desktop's bridge entry, the
         // connector switch in Claude settings, or the marker in .claude.json.
         return has(read(toolfiles::ClaudeDesktopConfig(home_.path())), "mcp-bridge") ||
                has(read(home_.Join(".claude/settings.json")), "disableClaudeAiConnectors") ||
                has(read(home_.Join(".claude.json")), "ruvo");
       }},
      {"keys-on-disk pass: the write check's hooks",
       [&](const store::Session&) {
         passes::passContext pass(env_);
         ASSERT_FALSE(pass.Session().err);
         logout();
         EXPECT_TRUE(passes::applySecrets(c_, home_.path(), "block", "", pass).err.Is(store::ErrNotSignedIn));
       },
       [&] {
         // An empty HookExe means that file has no hook; the state file of the hooks must be gone
         // too.
         return !secrets::HookExe(read(home_.Join(".claude/settings.json"))).empty() ||
                !secrets::HookExe(read(home_.Join(".codex/hooks.json"))).empty() ||
                testsupport::Exists(State("secrets-hooks.json"));
       }},
      {"policy application: a new plan key",
       [&](const store::Session& s) {
         claude_plan_ = chatgpt_plan_ = true;
         logout();
         gw_.ClearRequests();
         // The policy is applied with the session read before logout and does not fail as a whole;
         // the plan key it gets is revoked right away, as the request counts show.
         ASSERT_FALSE(passes::applyPolicy(c_, home_.path(), env_, s).err);
         // The key issued after logout is revoked, since logout never saw it.
         EXPECT_EQ(Requests("/quorlin/plan-key").size(), 1u);
         EXPECT_EQ(Requests("/quorlin/plan-key/revoke").size(), 1u);
       },
       [&] { return testsupport::Exists(State("plan-key.json")) || has(read(codex_config), "x-tolvane"); }},
      {"policy application: the saved plan key, logout after it was read",
       [&](const store::Session& s) {
         claude_plan_ = false;  // so the application asks whether the agent is installed, after the key
         chatgpt_plan_ = true;
         testsupport::WriteFile(State("plan-key.json"),
                                R"({"key":"pk_saved","expires_at":"2099-01-01T00:00:00Z","signed_in_as":")" +
                                    passes::identity(s) + R"("})",
                                0600);
         // Runs the logout in the middle of the application, after the saved key was read, and
         // reports the agent as not installed.
         testsupport::Override<decltype(passes::agentInstalled)> meanwhile{passes::agentInstalled, [&] {
                                                                     logout();
                                                                     return false;
                                                                   }};
         auto [a, err] = passes::applyPolicy(c_, home_.path(), env_, s);
         ASSERT_FALSE(err) << err.Text();
         // The codex row carries the not-signed-in text instead of the saved key.
         EXPECT_EQ(Rows(a)["codex"].Message, store::ErrNotSignedIn.Text());
       },
       [&] { return testsupport::Exists(State("plan-key.json")) || has(read(codex_config), "pk_saved"); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case starts from a fresh sign-in made by the fixture, and its session is passed to the
    // case.
    store::Session s = SignIn();
    tc.run(s);
    // Whatever the pass did, the sign-in stays gone afterwards.
    EXPECT_FALSE(testsupport::Exists(State("session.json")));
    EXPECT_FALSE(tc.leftover());
  }
}

}  // namespace
}  // namespace cli
