// The policy application, the plan key and the agent pass against the
// local test gateway, on a temporary HOME with fixture AI tools.
#include "internal/passes/setupapply.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/agent/step.h"
#include "internal/auth/auth.h"
#include "internal/passes/account.h"
#include "internal/passes/agentstep.h"
#include "internal/passes/plankey.h"
#include "internal/passes/selfupdate.h"
#include "internal/passes/setupapply_test.h"
#include "internal/format/format.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/secrets/secrets.h"
#include "internal/testsupport/override.h"
#include "internal/testsupport/testsupport.h"
#include "test/gateway/fixture.h"
#include "test/gateway/oauth_routes.h"

namespace passes {
namespace {

using testgateway::Route;

TEST(SameGatewayTest, Cases) {
  const std::string me = "https://gateway.test:8443";
  auto other = [](const std::string& named) {
    return "your organization's settings name a gateway other than the one you signed in to (" + named +
           "); sign in again";
  };
  struct Case {
    std::string policy, signed_in, want, error;
  } cases[] = {
      {"", me, me, ""},
      {"https://GATEWAY.test:8443/", me, "https://GATEWAY.test:8443", ""},
      {"https://gateway.test:8443/v1//", me, "https://gateway.test:8443/v1", ""},
      {"http://gateway.test:8443", me, "", other("http://gateway.test:8443")},
      {"https://gateway.test:9443", me, "", other("https://gateway.test:9443")},
      {"https://gateway.test", me, "", other("https://gateway.test")},
      {"https://evil.test:8443", me, "", other("https://evil.test:8443")},
      {"https://gateway.test:8443@evil.test:8443", me, "",
       other("https://gateway.test:8443@evil.test:8443")},
      {"https://gateway.test:8443", "::bad", "", other("https://gateway.test:8443")},
      {"https://a b", me, "", "your organization's settings name an unusable gateway address"},
  };
  for (const auto& c : cases) {
    auto [got, err] = cmdenv::sameGateway(c.policy, c.signed_in);
    EXPECT_EQ(got, c.want) << c.policy;
    EXPECT_EQ(err.Text(), c.error) << c.policy;
  }
}

// A rule word this version does not know still reads as "allow", and is
// said, naming the field and the word.
TEST(PolicyWordNotesTest, Table) {
  auto note = [](const std::string& field, const std::string& quoted) {
    return "the policy's " + field + " is " + quoted + ", a word this version does not know, so it reads as \"allow\"";
  };
  struct Case {
    std::string mcp, keys, skills;
    std::vector<std::string> want;
  } cases[] = {
      {"", "", "", {}},
      {"enforce", "block", "report", {}},
      {" Report\n", "BLOCK", "allow", {}},
      {"enforced", "blocking", "deny",
       {note("mcp_servers", "\"enforced\""), note("secrets_on_disk", "\"blocking\""),
        note("local_skills", "\"deny\"")}},
      // Each field has its own words.
      {"block", "enforce", "", {note("mcp_servers", "\"block\""), note("secrets_on_disk", "\"enforce\"")}},
      {"", "", "off\x1b[2J", {note("local_skills", "\"off\\x1b[2J\"")}},
  };
  for (const auto& c : cases) {
    policy::Policy p;
    p.McpServers = c.mcp;
    p.SecretsOnDisk = c.keys;
    p.LocalSkills = c.skills;
    EXPECT_EQ(passes::policyWordNotes(p), c.want) << c.mcp << "|" << c.keys << "|" << c.skills;
  }
}

TEST_F(ApplyTest, GoodPolicyApplied) {
  store::Session s = SignIn();
  Tools();
  Policy(Configured(R"(, "mcp_servers": "enforce", "local_skills": "report")"));
  auto [a, err] = passes::applyPolicy(c_, home_.path(), env_);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(a.Revision, 5);
  EXPECT_EQ(a.McpServers, "enforce");
  EXPECT_EQ(a.LocalSkills, "report");
  ASSERT_EQ(a.Results.size(), 12u);
  std::vector<std::string> order;
  for (const auto& r : a.Results) order.push_back(r.Client);
  EXPECT_EQ(format::JoinWords(order, ","),
            "claude_code,codex,opencode,claude_desktop,cursor,vscode,vscode_insiders,windsurf,gemini_cli,"
            "chatgpt_desktop,microsoft_copilot,claude_shell");
  auto rows = Rows(a);
  EXPECT_EQ(rows["claude_code"].Status, "configured");
  // Not signed in to a plan; the plan is not allowed: no note.
  EXPECT_EQ(rows["claude_code"].Message, "");
  EXPECT_EQ(rows["codex"].Status, "configured");
  EXPECT_EQ(rows["opencode"].Status, "configured");
  EXPECT_EQ(rows["opencode"].Message,
            "its sign-in lasts a day; run setup again, or use Claude Code or Codex, to renew it");
  std::string settings = testsupport::ReadFile(home_.Join(".claude/settings.json"));
  EXPECT_NE(settings.find(gw_.Origin("gateway.test")), std::string::npos) << settings;
  // The token file holds the token that opened the application, 0600.
  EXPECT_EQ(testsupport::ReadFile(State("opencode-token")), s.AccessToken);
  EXPECT_EQ(modeOf(State("opencode-token")), 0600);
  // The signed copy, exactly as received.
  std::string jws = testsupport::ReadFile(State("policy.jws"));
  EXPECT_EQ(format::Split(jws, ".").size(), 3u);
  EXPECT_NE(jws.back(), '\n');
  EXPECT_EQ(modeOf(State("policy.jws")), 0600);
  // Neither tool wanted a key and personal plans are off: nothing was asked.
  EXPECT_TRUE(Requests("/quorlin/plan-key").empty());

  // A tool the policy no longer configures is undone; OpenCode takes its token file away.
  Policy(R"({"policy": {"revision": 6, "clients": {"claude_code": "configure"}}})");
  agent_installed_ = true;
  auto [b, berr] = passes::applyPolicy(c_, home_.path(), env_);
  ASSERT_FALSE(berr) << berr.Text();
  rows = Rows(b);
  EXPECT_EQ(rows["codex"].Status, "removed");
  EXPECT_EQ(rows["opencode"].Status, "removed");
  EXPECT_FALSE(testsupport::Exists(State("opencode-token")));
  EXPECT_EQ(rows["claude_code"].Status, "unchanged");
}

TEST_F(ApplyTest, TokenFileThatIsAFolder) {
  store::Session s = SignIn();
  Tools();
  Policy(Configured());
  // An empty folder in its place is taken away.
  testsupport::MakeDirs(State("opencode-token"));
  auto [a, err] = passes::applyPolicy(c_, home_.path(), env_);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Rows(a)["opencode"].Status, "configured");
  EXPECT_EQ(testsupport::ReadFile(State("opencode-token")), s.AccessToken);
  // One with something inside is named, and stays.
  ASSERT_FALSE(osfs::Remove(State("opencode-token")));
  testsupport::WriteFile(State("opencode-token/keep"), "x", 0600);
  auto [b, berr] = passes::applyPolicy(c_, home_.path(), env_);
  ASSERT_FALSE(berr) << berr.Text();
  EXPECT_EQ(Rows(b)["opencode"],
            (clients::Result{"opencode", "failed", "",
                             State("opencode-token") +
                                 " is a folder, where tolvane keeps a file; move it away, then run setup again"}));
  EXPECT_EQ(testsupport::ReadFile(State("opencode-token/keep")), "x");
}

TEST_F(ApplyTest, SignInEndedMeanwhileGetsNoCopyAndNoTokenFile) {
  // An application that read the sign-in before a logout (or a sign-in as
  // another device) writes none of what logout takes back.
  Tools();
  Policy(Configured());
  struct Case {
    std::string name;
    std::function<void(const store::Session&)> then;
  } cases[] = {
      {"signed out", [](const store::Session& s) { ASSERT_FALSE(store::Clear(nullptr, s.DeviceKey)); }},
      {"another device",
       [](store::Session s) {
         s.DeviceKey = "qv_other";
         ASSERT_FALSE(store::Save(nullptr, s).err);
       }},
  };
  for (const auto& c : cases) {
    store::Session s = SignIn();
    c.then(s);
    auto [a, err] = passes::applyPolicy(c_, home_.path(), env_, s);
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(Rows(a)["opencode"].Status, "failed") << c.name;
    EXPECT_EQ(Rows(a)["opencode"].Message, store::ErrNotSignedIn.Text()) << c.name;
    EXPECT_FALSE(testsupport::Exists(State("policy.jws"))) << c.name;
    EXPECT_FALSE(testsupport::Exists(State("opencode-token"))) << c.name;
  }
}

TEST_F(ApplyTest, PolicyNamingAnotherGatewayIsRefused) {
  SignIn();
  Tools();
  for (std::string named : {std::string("https://evil.test"), "http://" + gw_.Origin("gateway.test").substr(8)}) {
    SCOPED_TRACE(named);
    Policy(R"({"policy": {"revision": 9, "gateway_url": ")" + named +
           R"(", "personal_subscriptions": true, "clients": {"claude_code": "configure", "opencode": "configure"}}})");
    claude_plan_ = true;
    auto [a, err] = passes::applyPolicy(c_, home_.path(), env_);
    EXPECT_EQ(err.Text(), "your organization's settings name a gateway other than the one you signed in to (" +
                              named + "); sign in again");
    // The verified copy is kept, for managed apply; nothing else happened.
    EXPECT_TRUE(testsupport::Exists(State("policy.jws")));
    EXPECT_FALSE(testsupport::Exists(home_.Join(".claude/settings.json")));
    EXPECT_FALSE(testsupport::Exists(home_.Join(".config/opencode/opencode.json")));
    EXPECT_FALSE(testsupport::Exists(State("opencode-token")));
    EXPECT_FALSE(testsupport::Exists(State("plan-key.json")));
    EXPECT_TRUE(Requests("/quorlin/plan-key").empty());
  }
}

TEST_F(ApplyTest, RefusedTokenForcesExactlyOneRefresh) {
  store::Session s = SignIn();
  Tools();
  Policy(Configured(), {{.host = "gateway.test", .path = "/quorlin/policy", .times = 1, .status = 401,
                         .json = R"({"error":"invalid_token"})"}});
  auto [a, err] = passes::applyPolicy(c_, home_.path(), env_);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(testgateway::GrantRequests(gw_, "refresh_token"), 1);
  auto fetches = Requests("/quorlin/policy");
  ASSERT_EQ(fetches.size(), 2u);
  EXPECT_EQ(fetches[0].Header("Authorization"), "Bearer " + s.AccessToken);
  std::string renewed = fetches[1].Header("Authorization").substr(7);
  EXPECT_NE(renewed, s.AccessToken);
  EXPECT_EQ(testsupport::ReadFile(State("opencode-token")), renewed);

  // Refused again after the refresh: no third try.
  gw_.ClearRequests();
  Policy(R"({"require_token": "nobody"})");
  auto [b, berr] = passes::applyPolicy(c_, home_.path(), env_);
  EXPECT_EQ(berr.Text(),
            "could not get your organization's settings: the gateway did not accept this computer's sign-in");
  EXPECT_TRUE(berr.Is(policy::ErrGatewayRefused));
  EXPECT_EQ(testgateway::GrantRequests(gw_, "refresh_token"), 1);
  EXPECT_EQ(Requests("/quorlin/policy").size(), 2u);
}

TEST_F(ApplyTest, NotSignedInTouchesNothing) {
  Tools();
  auto [a, err] = passes::applyPolicy(c_, home_.path(), env_);
  EXPECT_TRUE(err.Is(store::ErrNotSignedIn)) << err.Text();
  EXPECT_TRUE(gw_.Requests().empty());
  EXPECT_FALSE(testsupport::Exists(home_.Join(".claude/settings.json")));
}

TEST_F(ApplyTest, PlanKeyIssuedReusedRenewedAndRevoked) {
  store::Session s = SignIn();
  Tools();
  claude_plan_ = chatgpt_plan_ = true;
  const std::string plans = R"(, "personal_subscriptions": true, "plan_clients": ["claude_code", "codex"])";
  Policy(Configured(plans));
  auto [a, err] = passes::applyPolicy(c_, home_.path(), env_);
  ASSERT_FALSE(err) << err.Text();
  // One key serves both tools.
  auto issued = Requests("/quorlin/plan-key");
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(issued[0].Header("Authorization"), "Bearer " + s.AccessToken);
  EXPECT_EQ(issued[0].body, "");
  auto rows = Rows(a);
  EXPECT_EQ(rows["claude_code"].Message, "runs on your own Claude plan, through your organization's AI Gateway");
  EXPECT_EQ(rows["codex"].Message, "runs on your own ChatGPT plan, through your organization's AI Gateway");
  EXPECT_NE(testsupport::ReadFile(home_.Join(".claude/settings.json")).find("x-tolvane-api-key: pk_1"),
            std::string::npos);
  EXPECT_NE(testsupport::ReadFile(home_.Join(".codex/config.toml")).find("pk_1"), std::string::npos);
  EXPECT_EQ(modeOf(State("plan-key.json")), 0600);
  auto [saved, present] = passes::loadPlanKey();
  ASSERT_TRUE(present);
  EXPECT_EQ(saved.Key, "pk_1");
  EXPECT_EQ(saved.SignedInAs, "qv_test:" + s.Email);
  EXPECT_EQ(saved.CodexConfig, home_.Join(".codex/config.toml"));
  std::string text = testsupport::ReadFile(State("plan-key.json"));
  EXPECT_EQ(text.front(), '{');
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find(R"("codex_config":)"), std::string::npos);
  // Sign-out takes the key out of the file it was last written into and
  // out of Codex's config in the home folder.
  const std::string config = home_.Join(".codex/config.toml");
  const std::string moved = home_.Join("elsewhere/config.toml");
  testsupport::WriteFile(moved, testsupport::ReadFile(config), 0600);
  passes::rememberCodexConfig(moved);
  EXPECT_EQ(passes::loadPlanKey().first.CodexConfig, moved);
  passes::forgetCodexPlanKey();
  EXPECT_EQ(testsupport::ReadFile(moved).find("pk_1"), std::string::npos);
  EXPECT_EQ(testsupport::ReadFile(config).find("pk_1"), std::string::npos);
  EXPECT_NE(testsupport::ReadFile(config).find(gw_.Origin("gateway.test")), std::string::npos);

  // Reused inside its window; renewed with 13 days left or for another sign-in.
  struct Case {
    const char* name;
    int days_left;
    std::string owner;
    bool renewed;
  } cases[] = {
      {"15 days left", 15, saved.SignedInAs, false},
      {"13 days left", 13, saved.SignedInAs, true},
      {"another sign-in", 20, "qv_other:bob@example.com", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    passes::planKey k = passes::loadPlanKey().first;
    k.ExpiresAt = timeutil::SystemNow().Add(std::chrono::hours(24 * c.days_left));
    k.SignedInAs = c.owner;
    testsupport::WriteFile(State("plan-key.json"), jsonx::Marshal(k).value, 0600);
    gw_.ClearRequests();
    auto [key, kerr] = passes::ensurePlanKey(c_, s.AccessToken, env_, s);
    ASSERT_FALSE(kerr) << kerr.Text();
    EXPECT_EQ(Requests("/quorlin/plan-key").size(), c.renewed ? 1u : 0u);
    EXPECT_EQ(key == k.Key, !c.renewed);
    EXPECT_EQ(passes::loadPlanKey().first.SignedInAs, saved.SignedInAs);
  }

  // Subscriptions on but no tool signed in to a plan: the key stays.
  claude_plan_ = chatgpt_plan_ = false;
  gw_.ClearRequests();
  ASSERT_FALSE(passes::applyPolicy(c_, home_.path(), env_).err);
  EXPECT_TRUE(passes::loadPlanKey().second);
  EXPECT_TRUE(Requests("/quorlin/plan-key/revoke").empty());
  // Subscriptions end: revoked at the gateway and forgotten.
  Policy(Configured());
  ASSERT_FALSE(passes::applyPolicy(c_, home_.path(), env_).err);
  auto revoked = Requests("/quorlin/plan-key/revoke");
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].Header("Authorization"), "Bearer " + s.AccessToken);
  EXPECT_FALSE(testsupport::Exists(State("plan-key.json")));
}

// The later passes follow the rule words of the application they come
// after and take the pass's sign-in (setup's pass: the setup tests).
TEST_F(ApplyTest, LaterPassesGetTheRuleWordsThroughTheAgent) {
  store::Session s = SignIn();
  Tools();
  Policy(Configured(std::string(kLaterRuleWords)));
  std::vector<std::string> seen;
  agent::State next = passes::agentStep(home_.path(), std::make_shared<passes::passContext>(env_),
                                        recordingLaterPasses(seen))
                          .Once(c_, agent::State{});
  EXPECT_EQ(next.LastError, "");
  EXPECT_EQ(seen, laterPassesSaw(s.AccessToken));
  EXPECT_EQ(next.Secrets, R"({"mode":"report","rule":"report","status":"ok","findings":[],"count":0})");
}

TEST_F(ApplyTest, SignedCopyKeptAndDropped) {
  passes::keepSignedPolicy("");
  EXPECT_FALSE(testsupport::Exists(State("policy.jws")));
  passes::keepSignedPolicy("a.b.c");
  EXPECT_EQ(testsupport::ReadFile(State("policy.jws")), "a.b.c");
  EXPECT_EQ(modeOf(store::Dir().value), 0700);
  EXPECT_EQ(modeOf(State("policy.jws")), 0600);
  passes::dropSignedPolicy();
  EXPECT_FALSE(testsupport::Exists(State("policy.jws")));
  passes::dropSignedPolicy();  // nothing to remove: no trouble
}

TEST_F(ApplyTest, PlanKeyRefusedLeavesToolsOnTheOrganizationsModels) {
  SignIn();
  Tools();
  claude_plan_ = chatgpt_plan_ = true;
  Policy(Configured(R"(, "personal_subscriptions": true, "plan_clients": ["claude_code", "codex"])"), {},
         R"({"status": 500})");
  auto [a, err] = passes::applyPolicy(c_, home_.path(), env_);
  ASSERT_FALSE(err) << err.Text();
  auto rows = Rows(a);
  EXPECT_EQ(rows["codex"].Status, "configured");
  EXPECT_EQ(rows["codex"].Message,
            "your own ChatGPT plan could not be set up just now, so Codex uses your organization's models; it is "
            "tried again on the next check");
  EXPECT_EQ(rows["claude_code"].Message,
            "your own Claude plan could not be set up just now, so Claude Code uses your organization's models; "
            "it is tried again on the next check");
  EXPECT_FALSE(testsupport::Exists(State("plan-key.json")));
  EXPECT_EQ(testsupport::ReadFile(home_.Join(".codex/config.toml")).find("x-tolvane"), std::string::npos);

  struct Case {
    std::string answer;
    std::string want;
  } cases[] = {
      {R"({"status": 500})", "the gateway did not issue an own-plan key (500)"},
      {R"({"status": 200, "body": {"key": ""}})", "the gateway answered an own-plan key this version cannot read"},
      {R"({"status": 200, "body": {"key": "k", "expires_at": "soon"}})",
       "the gateway answered an own-plan key this version cannot read"},
      {R"({"status": 200, "body": {"key": "k\nx-other: 1", "expires_at": "2030-01-01T00:00:00Z"}})",
       "the gateway answered an own-plan key this version cannot read"},
      {R"({"status": 403})", "the gateway did not issue an own-plan key (403)"},
  };
  store::Session s = store::Load(nullptr).value;
  for (const auto& c : cases) {
    Policy("{}", {}, c.answer);
    EXPECT_EQ(passes::ensurePlanKey(c_, s.AccessToken, env_, s).err.Text(), c.want) << c.answer;
  }
}

TEST_F(ApplyTest, ClaudeCodeNotesAboutTheOwnPlan) {
  SignIn();
  Tools();
  struct Case {
    const char* name;
    std::string extra;
    bool on_plan, agent;
    std::string note;
  } cases[] = {
      {"plan not allowed, signed in to one", "", true, false,
       "uses your organization's models, not your own Claude plan; type /logout in Claude Code to clear its "
       "connectors warning"},
      {"plan allowed, not signed in, agent", R"(, "personal_subscriptions": true)", false, true,
       "to use your own Claude plan, run claude and type /login; Quorlin moves it onto your organization's AI "
       "Gateway within a minute"},
      {"plan allowed, not signed in, no agent", R"(, "personal_subscriptions": true)", false, false,
       "to use your own Claude plan, run claude and type /login, then run setup again"},
      {"plan not allowed, not signed in", "", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    claude_plan_ = c.on_plan;
    agent_installed_ = c.agent;
    Policy(Configured(c.extra));
    auto [a, err] = passes::applyPolicy(c_, home_.path(), env_);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(Rows(a)["claude_code"].Message, c.note);
  }
}

TEST_F(ApplyTest, OpenCodeConfiguredButMissingMakesNoTokenFile) {
  SignIn();
  Policy(Configured());
  auto [a, err] = passes::applyPolicy(c_, home_.path(), env_);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Rows(a)["opencode"].Status, "not_installed");
  EXPECT_FALSE(testsupport::Exists(State("opencode-token")));
}

TEST_F(ApplyTest, AgentPassEndToEnd) {
  store::Session s = SignIn();
  Tools();
  Policy(Configured());
  agent::Step step = passes::agentStep(home_.path(), env_);
  auto [first, err] = step.Sync(c_);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(first.LastError, "");
  EXPECT_TRUE(first.SignedIn);
  EXPECT_EQ(first.SignedInAs, "qv_test:" + s.Email);
  EXPECT_EQ(first.Revision, 5);
  ASSERT_TRUE(first.AppliedAt);
  EXPECT_EQ(agent::failedTools(first.Results), "");
  EXPECT_NE(first.Results.find(R"({"client":"claude_shell","status":"unchanged")"), std::string::npos)
      << first.Results;
  EXPECT_EQ(modeOf(State("state.json")), 0600);
  EXPECT_EQ(agent::Load().value.Results, first.Results);

  // Applied just now and valid for an hour: the next pass has nothing to do.
  gw_.ClearRequests();
  agent::State next = step.Once(c_, first);
  EXPECT_EQ(PolicyFetches(), 0u);
  EXPECT_TRUE(next.AppliedAt->Equal(*first.AppliedAt));
  // A policy expiring within 30 minutes makes the next pass due.
  Policy(R"({"exp_in": 1740, "policy": {"revision": 6}})");
  next = step.Once(c_, step.Once(c_, step.Sync(c_).value));
  EXPECT_EQ(PolicyFetches(), 3u);
  EXPECT_EQ(next.Revision, 6);
  Policy(R"({"exp_in": 1860, "policy": {"revision": 7}})");
  gw_.ClearRequests();
  next = step.Once(c_, step.Sync(c_).value);
  EXPECT_EQ(PolicyFetches(), 1u);
  EXPECT_EQ(next.Revision, 7);

  // The sign-in check keeps the token file fresh once it exists.
  testsupport::WriteFile(State("opencode-token"), "old", 0600);
  ASSERT_FALSE(passes::signInCheck(c_, env_).err);
  EXPECT_EQ(testsupport::ReadFile(State("opencode-token")), s.AccessToken);
}

// The change fingerprint decides: an unchanged machine applies nothing, a
// touched skill applies once, waiting findings apply in every pass.
TEST_F(ApplyTest, AgentPassAppliesOnlyOnChange) {
  SignIn();
  Tools();
  Policy(Configured());
  agent::Step step = passes::agentStep(home_.path(), env_);
  auto [first, err] = step.Sync(c_);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(first.AppliedAt) << first.LastError;
  ASSERT_NE(first.Fingerprint, "");
  const std::string settings = home_.Join(".claude/settings.json");
  auto before = osfs::Stat(settings).value;

  gw_.ClearRequests();
  agent::State next = step.Once(c_, first);
  EXPECT_EQ(next.Fingerprint, first.Fingerprint);
  ASSERT_TRUE(next.AppliedAt) << next.LastError;
  EXPECT_TRUE(next.AppliedAt->Equal(*first.AppliedAt));
  EXPECT_EQ(PolicyFetches(), 0u);
  auto after = osfs::Stat(settings).value;
  EXPECT_TRUE(after.mtime.Equal(before.mtime));

  struct Case {
    std::string name;
    std::function<void()> change;
    int passes;  // passes in a row that apply
    bool everyPass = false;  // the change comes again before each pass
  } cases[] = {
      {"skill touched", [&] { testsupport::WriteFile(home_.Join(".claude/skills/mine/SKILL.md"), "x"); }, 1},
      // Hooks keep queueing findings while the keys-on-disk pass drains them.
      {"findings wait", [&] { testsupport::WriteFile(State(std::string(secrets::kQueueFile)), "{}\n"); }, 3, true},
      // The keys-on-disk pass drained the queue and kept the empty queue's
      // stamp: nothing is left to apply.
      {"findings taken", [&] { EXPECT_FALSE(osfs::Exists(State(std::string(secrets::kQueueFile)))); }, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A waiting finding keeps every pass applying, so its case ends there.
    const int last = tc.everyPass ? tc.passes - 1 : tc.passes;
    for (int i = 0; i <= last; ++i) {
      if (i == 0 || tc.everyPass) tc.change();
      gw_.ClearRequests();
      agent::State was = next;
      next = step.Once(c_, was);
      // Why a pass did or did not apply, should this ever fail again.
      ASSERT_TRUE(next.AppliedAt) << next.LastError;
      EXPECT_EQ(!next.AppliedAt->Equal(*was.AppliedAt), i < tc.passes)
          << "pass " << i << ": " << next.LastError << "; " << was.Fingerprint << " -> " << next.Fingerprint;
      EXPECT_EQ(PolicyFetches(), i < tc.passes ? 1u : 0u) << "pass " << i;
    }
  }
}

TEST_F(ApplyTest, SignedOutAtTheGatewayReadsAsNotSignedIn) {
  store::Session s = SignIn(std::chrono::minutes(10));
  gw_.SetRoutes(testgateway::SignInRoutes(gw_, "", R"({"refresh": {"error": "invalid_grant"}})"));
  auto [who, err] = passes::signInCheck(c_, env_);
  EXPECT_TRUE(err == store::ErrNotSignedIn) << err.Text();
  agent::State next = passes::agentStep(home_.path(), env_).Once(c_, agent::State{});
  EXPECT_FALSE(next.SignedIn);
  EXPECT_EQ(next.LastError, "not signed in; run login");
}

TEST_F(ApplyTest, ReportGoesOutOnlyForTheSavedSignIn) {
  int sent = 0;
  std::string seen_gateway, seen_token;
  passes::ReportPost post = [&](const ctx::Context&, const httpc::Client&, const std::string& gateway,
                        const std::string& token) -> errs::Error {
    ++sent;
    seen_gateway = gateway;
    seen_token = token;
    return errs::Error::New("gateway said no");
  };
  agent::State st;
  st.SignedInAs = "qv_test:person@example.com";
  EXPECT_TRUE(passes::sendReport(c_, env_, st, post) == store::ErrNotSignedIn);
  store::Session s = SignIn();
  st.SignedInAs = passes::identity(s);
  EXPECT_EQ(passes::sendReport(c_, env_, st, post).Text(), "gateway said no");
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(seen_gateway, gw_.Origin("gateway.test"));
  EXPECT_EQ(seen_token, s.AccessToken);
  st.SignedInAs = "qv_other:bob@example.com";
  EXPECT_FALSE(passes::sendReport(c_, env_, st, post));
  EXPECT_EQ(sent, 1);
  // A copy that does not update itself (the tests run as a local build):
  // nothing new, no error.
  auto [release, uerr] = passes::selfUpdate(c_, env_);
  EXPECT_FALSE(uerr) << uerr.Text();
  EXPECT_EQ(release.Latest, "");
  EXPECT_FALSE(release.Replaced);
}

// A keychain in memory that counts its reads (each one a `security`
// process on a Mac).
struct CountingKeychain : store::Keychain {
  std::map<std::string, std::string> items;
  int gets = 0;
  errs::Error Delete(const std::string& account) override {
    items.erase(account);
    return {};
  }
  errs::Result<std::string> Get(const std::string& account) override {
    ++gets;
    auto it = items.find(account);
    if (it == items.end()) return store::ErrNotInKeychain;
    return it->second;
  }
  errs::Error Set(const std::string& account, const std::string& secret) override {
    items[account] = secret;
    return {};
  }
};

// The sign-in check, the application and the report of a due pass share one
// read of the sign-in; only a refresh reads it again, under session.lock.
TEST_F(ApplyTest, ADuePassReadsTheSignInOnce) {
  Tools();
  struct Case {
    const char* name;
    std::chrono::minutes left;
    int reads, refreshes;
  } cases[] = {
      {"token good for hours", std::chrono::minutes(8 * 60), 1, 0},
      {"token due for a refresh", std::chrono::minutes(30), 2, 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    SignIn(tc.left);
    Policy(Configured());
    auto keychain = std::make_shared<CountingKeychain>();
    env_.Keychain = std::shared_ptr<store::Keychain>(keychain);
    ASSERT_FALSE(store::MoveToKeychain(keychain.get()));
    ASSERT_EQ(keychain->items.size(), 1u);
    keychain->gets = 0;
    gw_.ClearRequests();

    auto [st, err] = passes::agentStep(home_.path(), env_).Sync(c_);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(st.LastError, "");
    // The fetch, and the change fingerprint's checksum before and after it.
    EXPECT_EQ(Requests("/quorlin/policy").size(), 3u);
    EXPECT_EQ(Requests("/quorlin/report").size(), 1u);
    EXPECT_EQ(keychain->gets, tc.reads);
    EXPECT_EQ(testgateway::GrantRequests(gw_, "refresh_token"), tc.refreshes);
  }
}

// The background agent and a sync in two processes at once, both needing a
// token refresh: session.lock lets exactly one refresh happen (the gateway
// rotates refresh tokens, so a second would sign the computer out), and
// every file either one writes is whole.
TEST_F(ApplyTest, TwoPassesAtOnceNeverInterleave) {
  SignIn(std::chrono::minutes(30));
  Tools();
  Policy(Configured());
  auto run = [&]() -> pid_t {
    pid_t pid = ::fork();
    if (pid == 0) {
      cmdenv::Env env;  // a client of its own: nothing shared with the parent's connections
      env.HTTP = std::make_shared<httpc::Client>(std::chrono::seconds(20));
      agent::Step step = passes::agentStep(home_.path(), env);
      bool ok = true;
      for (int i = 0; i < 4; ++i) {
        auto [s, err] = step.Sync(ctx::Context::Background());
        ok = ok && !err && s.LastError.empty();
      }
      ::_exit(ok ? 0 : 1);
    }
    return pid;
  };
  pid_t a = run(), b = run();
  for (pid_t pid : {a, b}) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(testgateway::GrantRequests(gw_, "refresh_token"), 1);
  // Each sync: the fetch and the fingerprint's checksum before and after.
  EXPECT_EQ(Requests("/quorlin/policy").size(), 24u);
  EXPECT_FALSE(agent::Load().err);
  auto [session, lerr] = store::Load(nullptr);
  ASSERT_FALSE(lerr) << lerr.Text();
  EXPECT_EQ(testsupport::ReadFile(State("opencode-token")), session.AccessToken);
  for (const char* file : {".claude/settings.json", ".config/opencode/opencode.json"}) {
    EXPECT_FALSE(jsonx::Parse(testsupport::ReadFile(home_.Join(file))).err) << file;
  }
  for (const auto& dir : {store::Dir().value, home_.Join(".claude"), home_.Join(".codex")}) {
    for (const auto& name : osfs::ReadDir(dir).value) {
      EXPECT_FALSE(format::HasSuffix(name, ".tmp")) << dir << "/" << name;
    }
  }
}

}  // namespace
}  // namespace passes