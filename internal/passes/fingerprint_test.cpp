// The change fingerprint against the local test gateway.
#include "internal/passes/fingerprint.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>

#include "internal/passes/signin_test.h"
#include "internal/auth/auth.h"
#include "internal/passes/skillspass.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/managed/managed.h"
#include "internal/secrets/secrets.h"
#include "internal/store/store.h"
#include "internal/testsupport/override.h"
#include "internal/testsupport/testsupport.h"
#include "test/gateway/fixture.h"
#include "test/gateway/oauth_routes.h"

namespace passes {
namespace {

using testgateway::Route;

// Reads a fingerprint by letter for the tests. Unlike lettersOf, a piece without "=" is stored
// with the whole piece as both key and value, because both substr calls then start at 0. A
// trailing ";" ends the loop without adding an empty key.
std::map<std::string, std::string> letters(const std::string& text) {
  std::map<std::string, std::string> out;
  for (std::string_view rest = text; !rest.empty();) {
    size_t semi = rest.find(';');
    std::string_view piece = rest.substr(0, semi);
    size_t eq = piece.find('=');
    out[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
    rest = semi == std::string_view::npos ? "" : rest.substr(semi + 1);
  }
  return out;
}

// Lists the letters in b whose value differs from a, where a letter missing from a reads empty.
// Letters found only in a are not reported.
std::set<std::string> changed(const std::string& a, const std::string& b) {
  auto x = letters(a), y = letters(b);
  std::set<std::string> out;
  for (const auto& [k, v] : y) {
    if (x[k] != v) out.insert(k);
  }
  return out;
}

TEST(FingerprintTest, Base36) {
  struct Case {
    int64_t n;
    std::string text;
  } cases[] = {{0, "0"}, {35, "z"}, {36, "10"}, {1767225600000000000, "dfct6ww35s00"},
               {INT64_MAX, "1y2p0ij32e8e7"}, {-36, "-10"}, {INT64_MIN, "-1y2p0ij32e8e8"}};
  // The negative cases exercise the loop that runs on negatives: INT64_MIN's string ends one digit
  // above INT64_MAX's, 8 against 7.
  for (const auto& c : cases) EXPECT_EQ(base36(c.n), c.text) << c.n;
}

// A signed-in HOME and test root; Claude Code installed unless a test says
// otherwise.
class FingerprintPassTest : public SandboxTest {
 protected:
  void SetUp() override {
    Sandbox({"CLAUDE_CONFIG_DIR", "CODEX_HOME"});
    // A fixed clock, so the queue letter k is predictable: this instant appears in base 36 as
    // dfct6ww35s00.
    env_.Now = [] { return timeutil::FromUnixNano(1767225600000000000); };
    Routes("c1", "\"e1\"");
    SignIn();
  }
  // Routes passed in first are listed ahead of the sign-in, policy and skills routes. The tests
  // use this to replace the normal answer for a path with a failing one.
  void Routes(const std::string& checksum, const std::string& etag, std::vector<Route> first = {}) {
    std::vector<Route> routes = std::move(first);
    for (auto& r : testgateway::SignInRoutes(gw_)) routes.push_back(r);
    routes.push_back({.host = "gateway.test", .path = "/quorlin/policy", .handler = "policy",
                      .params = R"({"checksum": ")" + checksum + R"("})"});
    routes.push_back({.host = "gateway.test", .path = "/quorlin/skills", .handler = "skills",
                      .params = nlohmann::json{{"etag", etag}, {"answer", {{"sync_skills", false}}}}.dump()});
    gw_.SetRoutes(routes);
  }
  void SignIn() { signInForTest(c_, env_, gw_); }
  errs::Result<std::string> Fingerprint(const std::string& previous) {
    // Clears recorded requests so Requests() counts only this call. Each call uses a new
    // passContext, as a separate pass would.
    gw_.ClearRequests();
    passContext pass(env_);
    pass.home = home_.path();
    return passFingerprint(c_, pass, previous);
  }
  // Brings the organization skills' state file up to date.
  void SyncSkills() {
    passContext pass(env_);
    // applySkills writes the skills state file whose ETag skillsTag later sends as If-None-Match.
    ASSERT_FALSE(applySkills(c_, home_.path(), pass).err);
  }
  std::vector<testgateway::Recorded> Requests(const std::string& path) {
    std::vector<testgateway::Recorded> out;
    for (auto& r : gw_.Requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  std::string QueueFile() { return osfs::Join(store::Dir().value, secrets::kQueueFile); }

};

TEST_F(FingerprintPassTest, EachInputChangesOnlyItsLetter) {
  // Runs only as root, because the machine hook case writes machine-wide files.
  if (::geteuid() != 0) GTEST_SKIP() << "machine-wide files are root's";
  testsupport::MakeDirs(home_.Join(".claude"));
  testsupport::InstallSecurity(root_.path());
  SyncSkills();
  auto [first, err] = Fingerprint("");
  ASSERT_FALSE(err) << err.Text();
  // l and x are taken from the result itself because their values are not fixed here. The rest
  // pins the defaults: Claude only, no plan login, empty queue, allow in both hooks.
  EXPECT_EQ(first, "p=c1;s=\"e1\";l=" + letters(first)["l"] + ";x=" + letters(first)["x"] +
                       ";i=truefalse;c=00;k=0;m=allow/allow,allow/allow");

  // Unchanged: the same text from two conditional requests.
  auto [again, aerr] = Fingerprint(first);
  ASSERT_FALSE(aerr) << aerr.Text();
  EXPECT_EQ(again, first);
  // Exactly two requests, the policy checksum and the skills fetch, and both must be conditional.
  ASSERT_EQ(gw_.Requests().size(), 2u);
  for (const auto& r : gw_.Requests()) EXPECT_NE(r.Header("If-None-Match"), "") << r.path;

  struct Case {
    std::string name;
    std::function<void()> change;
    std::string letter;
  } cases[] = {
      {"checksum", [&] { Routes("c2", "\"e1\""); }, "p"},
      {"skills etag", [&] { Routes("c2", "\"e2\""); }, "s"},
      {"claude skill", [&] { testsupport::WriteFile(home_.Join(".claude/skills/mine/SKILL.md"), "a"); }, "l"},
      {"codex installed", [&] { testsupport::MakeDirs(home_.Join(".codex")); }, "i"},
      {"codex skill", [&] { testsupport::WriteFile(home_.Join(".codex/skills/mine/SKILL.md"), "a"); }, "x"},
      {"claude plan in the keychain",
       [&] {
         // Puts a Claude plan item into the test keychain, which turns c from 00 to 10. The next
         // case deletes the store file and brings it back to 00.
         testsupport::PutSecurityItem(testsupport::SecurityState(root_.path()), "Claude Code-credentials", "ada", "s");
       },
       "c"},
      {"claude plan gone from the keychain",
       [&] { ASSERT_EQ(::unlink((testsupport::SecurityState(root_.path()) + "/security-store.json").c_str()), 0); },
       "c"},
      {"claude plan",
       [&] {
         testsupport::WriteFile(home_.Join(".claude/.credentials.json"), R"({"claudeAiOauth":{"accessToken":"t"}})");
       },
       "c"},
      {"queue", [&] { testsupport::WriteFile(QueueFile(), "{}\n"); }, "k"},
      {"queue drained", [&] { ASSERT_EQ(::unlink(QueueFile().c_str()), 0); }, "k"},
      {"machine hook",
       [&] {
         // installLocationSafe is made to return no error so ApplyCodex can write its machine hook
         // in the test root.
         testsupport::Override safe(managed::installLocationSafe,
                                    [](const std::string&, const std::string&) { return errs::Error(); });
         // Sets the Codex machine hook's keys mode to block, so the second half of m becomes
         // block/allow.
         managed::Result r = managed::ApplyCodex("", {"", "block", "allow", "/usr/local/bin/tolvane-quorlin"});
         ASSERT_EQ(r.Status, "configured") << r.Message;
       },
       "m"},
  };
  std::string previous = first;
  // The cases run in order, each on top of the state left by the one before, and each must move
  // only its own letter.
  for (const auto& c : cases) {
    c.change();
    auto [next, nerr] = Fingerprint(previous);
    ASSERT_FALSE(nerr) << c.name << ": " << nerr.Text();
    EXPECT_EQ(changed(previous, next), std::set<std::string>{c.letter}) << c.name << ": " << previous << " -> " << next;
    previous = next;
  }
  auto l = letters(previous);
  // c ends at 10 because the credentials file restored the Claude plan, and i ends at truetrue
  // because .codex was created.
  EXPECT_EQ(l["c"], "10");
  EXPECT_EQ(l["i"], "truetrue");
  EXPECT_EQ(l["m"], "allow/allow,block/allow");
}

TEST_F(FingerprintPassTest, QueueStampsTheInjectedClock) {
  testsupport::WriteFile(QueueFile(), "{}\n");
  auto [text, err] = Fingerprint("");
  ASSERT_FALSE(err) << err.Text();
  // k is the injected clock, 1767225600000000000 ns, in base 36.
  EXPECT_EQ(letters(text)["k"], "dfct6ww35s00");
}

TEST_F(FingerprintPassTest, NeitherToolAsksNoSkills) {
  // Passes a previous ETag, yet with neither tool installed s is "-" and no skills request is
  // made. The policy is still asked once.
  auto [text, err] = Fingerprint("p=c1;s=\"e1\"");
  ASSERT_FALSE(err) << err.Text();
  auto l = letters(text);
  EXPECT_EQ(l["s"], "-");
  EXPECT_EQ(l["i"], "falsefalse");
  EXPECT_EQ(l["c"], "00");
  EXPECT_TRUE(Requests("/quorlin/skills").empty());
  EXPECT_EQ(Requests("/quorlin/policy").size(), 1u);
}

TEST_F(FingerprintPassTest, PreviousTextIsReadByLetter) {
  testsupport::MakeDirs(home_.Join(".claude"));
  // The skills fail, so s shows what was read back.
  Routes("c1", "\"e1\"", {{.host = "gateway.test", .path = "/quorlin/skills", .status = 500}});
  struct Case {
    std::string previous, sent, p, s;
  } cases[] = {
      {"", "", "c1", ""},
      {"no equals signs", "", "c1", ""},
      {"p=old;s=x;p=c1;s=y", "\"c1\"", "c1", "y"},
      {"z=1;q=c1;s=a=b", "", "c1", "a=b"},
      {"p=c9;s=", "\"c9\"", "c1", ""},
  };
  for (const auto& c : cases) {
    auto [text, err] = Fingerprint(c.previous);
    ASSERT_FALSE(err) << c.previous << ": " << err.Text();
    auto asked = Requests("/quorlin/policy");
    // One policy request per iteration, because Fingerprint clears the recorded requests each
    // time.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].Header("If-None-Match"), c.sent) << c.previous;
    EXPECT_EQ(letters(text)["p"], c.p) << c.previous;
    EXPECT_EQ(letters(text)["s"], c.s) << c.previous;
  }
}

TEST_F(FingerprintPassTest, SkillsFailureKeepsPreviousChecksumFailureFails) {
  testsupport::MakeDirs(home_.Join(".claude"));
  // A stalled answer ends at the HTTP client's limit.
  env_.HTTP = std::make_shared<httpc::Client>(std::chrono::seconds(2));
  struct Case {
    std::string name;
    Route route;
    bool fails;
  } cases[] = {
      {"skills 500", {.host = "gateway.test", .path = "/quorlin/skills", .status = 500}, false},
      {"skills cut", {.host = "gateway.test", .path = "/quorlin/skills", .body = std::string(400, '{'), .cut_after = 10},
       false},
      {"skills 401", {.host = "gateway.test", .path = "/quorlin/skills", .status = 401}, false},
      {"skills stall", {.host = "gateway.test", .path = "/quorlin/skills", .delay_ms = 60000}, false},
      {"checksum 401", {.host = "gateway.test", .path = "/quorlin/policy", .status = 401}, true},
      {"checksum 500", {.host = "gateway.test", .path = "/quorlin/policy", .status = 500}, true},
  };
  for (const auto& c : cases) {
    Routes("c1", "\"e1\"", {c.route});
    auto [text, err] = Fingerprint("p=c1;s=kept");
    // Only policy failures fail the fingerprint. Every skills failure keeps the previous s and
    // still makes exactly one skills request.
    EXPECT_EQ(static_cast<bool>(err), c.fails) << c.name << ": " << text;
    if (!c.fails) {
      EXPECT_EQ(letters(text)["s"], "kept") << c.name;
      EXPECT_EQ(Requests("/quorlin/skills").size(), 1u) << c.name;
    }
  }
  // Once the saved sign-in is cleared, the fingerprint fails at Session with ErrNotSignedIn before
  // any request is made.
  store::Clear(nullptr, "qv_test");
  EXPECT_TRUE(Fingerprint("").err.Is(store::ErrNotSignedIn));
}

}  // namespace
}  // namespace passes
