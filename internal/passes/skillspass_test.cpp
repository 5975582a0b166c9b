// The organization's skills pass against the local test gateway, and the
// texts that report it.
#include "internal/passes/skillspass.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/passes/signin_test.h"
#include "internal/auth/auth.h"
#include "internal/cryptox/cryptox.h"
#include "internal/jsonx/record.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/store/store.h"
#include "internal/testsupport/testsupport.h"
#include "test/gateway/fixture.h"
#include "test/gateway/oauth_routes.h"

namespace passes {
namespace {

using testgateway::Route;

// Each status appears once, checked as a status line and as a block under the "Codex" label;
// "failed" exercises the fallback branch.
TEST(SkillsTextTest, LinesAndBlocks) {
  struct Case {
    skills::Outcome r;
    std::string line, block;
  } cases[] = {
      {{"off"}, "skills: turned off by your organization in Codex", "  turned off by your organization\n"},
      {{"synced", 2, {"A", "B"}}, "skills: 2 from your organization in Codex", "  2 from your organization: A, B\n"},
      {{"synced", 0}, "skills: 0 from your organization in Codex", "  0 from your organization\n"},
      {{"synced", 1, {"A"}, "skipped x"}, "skills: 1 from your organization in Codex",
       "  1 from your organization: A\n  skipped x\n"},
      {{"unavailable", 0, {}, "not served"}, "skills: not shared by this install yet in Codex",
       "  your organization's install does not share skills yet\n"},
      {{"not_installed"}, "skills: Codex is not installed", "  Codex is not installed\n"},
      {{"failed", 0, {}, "boom"}, "skills: not updated in Codex (boom)", "  not updated: boom\n"},
  };
  // Block output always begins with a blank line and the "Skills in Codex:" heading.
  for (const auto& c : cases) {
    EXPECT_EQ(skillsStatusOf("Codex", c.r), c.line);
    std::ostringstream out;
    printSkillsIn(out, "Codex", c.r);
    EXPECT_EQ(out.str(), "\nSkills in Codex:\n" + c.block);
  }

  // Stored JSON cases: garbage, null and an empty status all give no line, and a nested Codex with
  // an empty status is dropped.
  struct LineCase {
    std::string raw, line;
  } lines[] = {
      {"", ""},
      {"not json", ""},
      {"null", ""},
      {R"({"status": ""})", ""},
      {R"({"status": "synced", "count": 3})", "skills: 3 from your organization in Claude Code"},
      {R"({"status": "synced", "count": 3, "codex": {"status": "synced", "count": 3}})",
       "skills: 3 from your organization in Claude Code; 3 from your organization in Codex"},
      {R"({"status": "not_installed", "codex": {"status": "off"}})",
       "skills: Claude Code is not installed; turned off by your organization in Codex"},
      {R"({"status": "off", "codex": {"status": ""}})", "skills: turned off by your organization in Claude Code"},
  };
  for (const auto& l : lines) EXPECT_EQ(skillsStatusLine(l.raw), l.line) << l.raw;

  // printSkills returns true for a set error even though neither outcome is "failed", and prints
  // Codex's block after Claude Code's.
  skills::Result both;
  static_cast<skills::Outcome&>(both) = {"synced", 1, {"A"}};
  both.Codex = skills::Outcome{"off"};
  std::ostringstream out;
  EXPECT_TRUE(printSkills(out, errs::Error::New("x"), both));
  EXPECT_EQ(out.str(),
            "\nSkills in Claude Code:\n  1 from your organization: A\n\nSkills in Codex:\n  turned off by your "
            "organization\n");
}

// A signed-in HOME whose Claude Code and Codex may be installed.
class SkillsPassTest : public SandboxTest {
 protected:
  // Isolates both tools' config variables; the default answer turns on both switches and serves
  // skills a and b under ETag e1.
  void SetUp() override {
    Sandbox({"CLAUDE_CONFIG_DIR", "CODEX_HOME"});
    Answer(R"({"sync_skills": true, "sync_codex": true, "skills": [)" + Skill("a") + "," + Skill("b") + "]}");
  }

  // One skill in the answer's shape: name "Skill <slug>" and one SKILL.md; it lands in
  // "tolvane-<slug>" in a tool's folder.
  static std::string Skill(const std::string& slug, const std::string& content = "body") {
    return R"({"slug": ")" + slug + R"(", "name": "Skill )" + slug + R"(", "sha": "1", "files": [{"path": "SKILL.md",)"
           R"( "content": ")" + content + R"("}]})";
  }
  // Routes in `first` come before the sign-in routes and the default skills handler, so the tests
  // put one-time refusals or answers there.
  void Answer(const std::string& answer, std::vector<Route> first = {}, const std::string& etag = "e1") {
    std::vector<Route> routes = std::move(first);
    for (auto& r : testgateway::SignInRoutes(gw_)) routes.push_back(r);
    routes.push_back({.host = "gateway.test", .path = "/quorlin/skills", .handler = "skills",
                      .params = R"({"etag": "\")" + etag + R"(\"", "answer": )" + answer + "}"});
    gw_.SetRoutes(routes);
  }
  store::Session SignIn() { return signInForTest(c_, env_, gw_); }
  // Builds a new passContext per call, so no sign-in carries from one run to the next.
  errs::Result<skills::Result> Run() {
    passContext pass(env_);
    return applySkills(c_, home_.path(), pass);
  }
  // Returns only the skills fetches, in the order the gateway saw them.
  std::vector<testgateway::Recorded> Fetches() {
    std::vector<testgateway::Recorded> out;
    for (auto& r : gw_.Requests()) {
      if (r.path == "/quorlin/skills") out.push_back(r);
    }
    return out;
  }
  std::string Claude(const std::string& rest = "") { return home_.Join(".claude/skills" + rest); }
  // Both folders sit under HOME, at .claude/skills and .codex/skills.
  std::string Codex(const std::string& rest = "") { return home_.Join(".codex/skills" + rest); }

};

// With no tool folder under HOME neither tool is installed, so the pass succeeds without a session
// and sends no request.
TEST_F(SkillsPassTest, NothingInstalledCostsNoSignInNorRequest) {
  auto [r, err] = Run();  // not even signed in
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r.Status, "not_installed");
  EXPECT_FALSE(r.Codex);
  EXPECT_TRUE(gw_.Requests().empty());
  // Round-trips the result through JSON; an absent Codex adds nothing to the line.
  auto [text, jerr] = jsonx::Marshal(r);
  EXPECT_EQ(skillsStatusLine(text), "skills: Claude Code is not installed");
}

// Only ".codex" exists, so the top outcome is Claude Code's not_installed and the synced Codex
// outcome is nested beneath it.
TEST_F(SkillsPassTest, CodexOnlyIsNestedUnderClaudeCodesNotInstalled) {
  SignIn();
  testsupport::MakeDirs(home_.Join(".codex"));
  auto [r, err] = Run();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r.Status, "not_installed");
  ASSERT_TRUE(r.Codex);
  EXPECT_EQ(r.Codex->Status, "synced");
  EXPECT_EQ(r.Codex->Names, (std::vector<std::string>{"Skill a", "Skill b"}));
  // Skill a's file lands in Codex's folder, while Claude Code's folder is never made.
  EXPECT_EQ(testsupport::ReadFile(Codex("/tolvane-a/SKILL.md")), "body");
  EXPECT_FALSE(osfs::Exists(Claude()));
  auto [path, perr] = codexSkillsStateFile(home_.path());
  ASSERT_FALSE(perr);
  // The state file name ends with the first 12 hex digits of the hash of Codex's folder path.
  EXPECT_EQ(osfs::Base(path), "codex-skills-state-" + cryptox::Sha256Hex(Codex()).substr(0, 12) + ".json");
  EXPECT_EQ(skills::LoadState(path).Skills.size(), 2u);
  auto [text, jerr] = jsonx::Marshal(r);
  EXPECT_EQ(skillsStatusLine(text), "skills: Claude Code is not installed; 2 from your organization in Codex");

  // Codex sees its own switch.
  Answer(R"({"sync_skills": true, "skills": [)" + Skill("a") + "]}", {}, "e2");
  // The new answer, under ETag e2, leaves out sync_codex, so Codex turns off and its tolvane-a
  // folder is removed.
  auto [off, oerr] = Run();
  EXPECT_EQ(off.Codex->Status, "off");
  EXPECT_FALSE(osfs::Exists(Codex("/tolvane-a")));
}

// The first fetch is refused once. That gives one refresh, Claude Code's retry with the renewed
// token, and Codex's fetch with that same token: three fetches in all.
TEST_F(SkillsPassTest, RefusedTokenIsRenewedOnceForBothTools) {
  store::Session s = SignIn();
  testsupport::MakeDirs(home_.Join(".claude"));
  testsupport::MakeDirs(home_.Join(".codex"));
  Answer(R"({"sync_skills": true, "sync_codex": true, "skills": [)" + Skill("a") + "]}",
         {{.host = "gateway.test", .path = "/quorlin/skills", .times = 1, .status = 401}});
  auto [r, err] = Run();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r.Status, "synced");
  EXPECT_EQ(r.Codex->Status, "synced");
  EXPECT_EQ(testgateway::GrantRequests(gw_, "refresh_token"), 1);
  auto fetches = Fetches();
  ASSERT_EQ(fetches.size(), 3u);
  EXPECT_EQ(fetches[0].Header("Authorization"), "Bearer " + s.AccessToken);
  std::string renewed = fetches[1].Header("Authorization");
  // The retry sends a token different from the refused one.
  EXPECT_NE(renewed, fetches[0].Header("Authorization"));
  EXPECT_EQ(fetches[2].Header("Authorization"), renewed);
}

// Each tool's first fetch refused: Codex's renewal starts from the token
// Claude Code's brought, so its retry sends a token never refused.
TEST_F(SkillsPassTest, EachRetrySendsTheTokenItsRenewalBrought) {
  // Routes answer in turn: refused, served, refused, then the default handler.
  store::Session s = SignIn();
  testsupport::MakeDirs(home_.Join(".claude"));
  testsupport::MakeDirs(home_.Join(".codex"));
  const std::string answer = R"({"sync_skills": true, "sync_codex": true, "skills": [)" + Skill("a") + "]}";
  const Route refuse{.host = "gateway.test", .path = "/quorlin/skills", .times = 1, .status = 401};
  const Route once{.host = "gateway.test", .path = "/quorlin/skills", .times = 1, .handler = "skills",
                   .params = R"({"etag": "\"e1\"", "answer": )" + answer + "}"};
  Answer(answer, {refuse, once, refuse});
  auto [r, err] = Run();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r.Status, "synced");
  EXPECT_EQ(r.Codex->Status, "synced");
  // Claude Code's fetch is refused, renewed and served. Codex's first fetch with that renewed
  // token is refused, renewed again and served: two refreshes, four fetches.
  EXPECT_EQ(testgateway::GrantRequests(gw_, "refresh_token"), 2);
  auto fetches = Fetches();
  ASSERT_EQ(fetches.size(), 4u);
  std::vector<std::string> sent;
  for (const auto& f : fetches) sent.push_back(f.Header("Authorization"));
  EXPECT_EQ(sent[0], "Bearer " + s.AccessToken);
  EXPECT_EQ(sent[2], sent[1]);  // Claude Code's renewed token, refused for Codex
  for (size_t i : {0, 1}) EXPECT_NE(sent[3], sent[i]) << i;
  // The last token sent is the one the stored session now holds.
  EXPECT_EQ(sent[3], "Bearer " + store::Load(nullptr).value.AccessToken);
}

// A first run syncs both tools and snapshots the state file, which no failing case may change.
TEST_F(SkillsPassTest, FailuresAndUnavailable) {
  SignIn();
  testsupport::MakeDirs(home_.Join(".claude"));
  testsupport::MakeDirs(home_.Join(".codex"));
  ASSERT_FALSE(Run().err);
  std::string state = skillsStateFile().value;
  std::string before = testsupport::ReadFile(state);

  struct Case {
    std::string name;
    Route route;
    std::string status, message;
  } cases[] = {
      {"not served", {.status = 404}, "unavailable", "this tolvane install does not share skills yet"},
      {"server error", {.status = 500}, "failed", "/quorlin/skills answered 500"},
      {"too large", {.fill_count = skills::kAnswerLimit + 1}, "failed",
       "the skills answer is larger than this computer accepts"},
      {"cut", {.json = "{}", .cut_after = 1}, "failed", " was cut off"},
      {"refused twice", {.status = 401}, "failed", "the gateway did not accept this computer's sign-in"},
  };
  for (auto& tc : cases) {
    // Fills in host and path; each case sets only how the route answers.
    tc.route.host = "gateway.test";
    tc.route.path = "/quorlin/skills";
    // The case's route answers the skills fetch ahead of the default handler.
    Answer("{}", {tc.route});
    // Edited, so nothing is offered and the answer alone decides.
    testsupport::WriteFile(Claude("/tolvane-a/SKILL.md"), "edited");
    auto [r, err] = Run();
    EXPECT_EQ(r.Status, tc.status) << tc.name;
    EXPECT_NE(r.Message.find(tc.message), std::string::npos) << tc.name << ": " << r.Message;
    // Count 2 is the state's, kept through the failure.
    EXPECT_EQ(r.Count, 2) << tc.name;
    EXPECT_EQ(r.Codex->Status, tc.status) << tc.name;
    // Only "failed" returns an error; "unavailable" does not.
    EXPECT_EQ(static_cast<bool>(err), tc.status == "failed") << tc.name;
    // Both tools failed: one line, each tool's error in turn.
    if (err) EXPECT_EQ(err.Text(), r.Message + "; " + r.Codex->Message) << tc.name;
    // Neither the state nor the edited file is rewritten on failure.
    EXPECT_EQ(testsupport::ReadFile(state), before) << tc.name;
    EXPECT_EQ(testsupport::ReadFile(Claude("/tolvane-a/SKILL.md")), "edited") << tc.name;
    std::ostringstream out;
    printSkills(out, err, r);
    if (tc.status == "unavailable") {
      EXPECT_EQ(out.str(),
                "\nSkills in Claude Code:\n  your organization's install does not share skills yet\n\nSkills in "
                "Codex:\n  your organization's install does not share skills yet\n");
    }
  }
}

// Three runs in a row on Claude Code alone: unchanged, then edited, then uninstalled.
TEST_F(SkillsPassTest, UnchangedEditedAndUninstalled) {
  SignIn();
  testsupport::MakeDirs(home_.Join(".claude"));
  ASSERT_FALSE(Run().err);
  auto mtime = [&] { return osfs::Lstat(Claude("/tolvane-a/SKILL.md")).value.mtime; };
  auto first = mtime();
  std::string state = testsupport::ReadFile(skillsStateFile().value);

  // Unchanged: the ETag is offered, 304 comes back, nothing is touched.
  gw_.ClearRequests();
  auto [r, err] = Run();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r.Status, "synced");
  EXPECT_EQ(r.Count, 2);
  ASSERT_EQ(Fetches().size(), 1u);
  EXPECT_EQ(Fetches()[0].Header("If-None-Match"), "\"e1\"");
  // An equal modification time, down to the nanosecond, shows the file was not rewritten.
  EXPECT_EQ(mtime().sec, first.sec);
  EXPECT_EQ(mtime().nsec, first.nsec);
  EXPECT_EQ(testsupport::ReadFile(skillsStateFile().value), state);

  // Edited: no ETag offered, the folder written anew.
  testsupport::WriteFile(Claude("/tolvane-b/SKILL.md"), "edited");
  gw_.ClearRequests();
  ASSERT_FALSE(Run().err);
  // The edit makes the folder no longer match the state, so no ETag is offered and the file is
  // restored to "body".
  EXPECT_FALSE(Fetches()[0].HasHeader("If-None-Match"));
  EXPECT_EQ(testsupport::ReadFile(Claude("/tolvane-b/SKILL.md")), "body");

  // Uninstalled: no request, and the state forgets its folders.
  ASSERT_FALSE(osfs::RemoveAll(home_.Join(".claude")));
  gw_.ClearRequests();
  auto [gone, gerr] = Run();
  EXPECT_FALSE(gerr);
  EXPECT_EQ(gone.Status, "not_installed");
  EXPECT_TRUE(gw_.Requests().empty());
  EXPECT_TRUE(skills::LoadState(skillsStateFile().value).Skills.empty());
}

// Two forked processes run the pass at once on 20 skills; each must finish with no error and a
// count of 20.
TEST_F(SkillsPassTest, TwoPassesAtOnceOwnEveryFolder) {
  SignIn();
  testsupport::MakeDirs(home_.Join(".claude"));
  std::string list;
  for (int i = 0; i < 20; ++i) list += (i ? "," : "") + Skill("s" + std::to_string(i));
  Answer(R"({"sync_skills": true, "skills": [)" + list + "]}");
  auto run = [&]() -> pid_t {
    pid_t pid = ::fork();
    if (pid == 0) {
      // The child builds its own Env and HTTP client and runs under a background context.
      cmdenv::Env env;
      env.HTTP = std::make_shared<httpc::Client>(std::chrono::seconds(20));
      passContext pass(env);
      auto [r, err] = applySkills(ctx::Context::Background(), home_.path(), pass);
      ::_exit(!err && r.Count == 20 ? 0 : 1);
    }
    return pid;
  };
  // Both are forked before either is waited for, so the two passes overlap.
  pid_t a = run(), b = run();
  for (pid_t pid : {a, b}) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child's exit status 0 means its pass succeeded with all 20 skills.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // Afterwards the state owns all 20 skills and matches the folder.
  skills::State s = skills::LoadState(skillsStateFile().value);
  EXPECT_EQ(s.Skills.size(), 20u);
  EXPECT_TRUE(skills::Intact(Claude(), s));
  EXPECT_EQ(osfs::ReadDir(Claude()).value.size(), 20u);  // no leftovers
}

}  // namespace
}  // namespace passes
