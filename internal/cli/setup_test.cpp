/*
 * Tests printPass, which turns a passOutcome into the text or JSON of setup and sync and returns
 * an exit status, and forcedPass, which runs the application and then the later passes. Print
 * captures both streams and the status, so each test can compare the exact text. The PassOutput
 * fixture pins TZ to UTC for each test so the validity line is the same on every machine, and puts
 * the old value back afterwards. Good() builds a full baseline outcome, which each case then
 * spoils or trims. SetupPassTest reuses the gateway setup of passes::ApplyTest to check what the
 * later passes receive.
 */
#include "internal/cli/setup.h"

#include <stdlib.h>
#include <time.h>

#include <sstream>

#include <gtest/gtest.h>

#include "internal/agent/step.h"
#include "internal/passes/setupapply_test.h"

namespace cli {
namespace {

// The result of one printPass call: its exit status and everything it wrote to standard output and
// standard error.
struct Printed {
  int code;
  std::string out, err;
};

// Sends printPass into string streams, so the output can be compared whole; word selects the setup
// or the sync wording.
Printed Print(const std::string& word, bool json, const passOutcome& o) {
  std::ostringstream out, err;
  int code = printPass(word, json, o, out, err);
  return {code, out.str(), err.str()};
}

class PassOutput : public ::testing::Test {
 protected:
  // TZ is saved before it is overwritten so TearDown can restore it, and tzset makes the C library
  // read it again; without that, the "09:05 UTC" the tests expect could come out in local time.
  void SetUp() override {
    const char* tz = getenv("TZ");
    if (tz) saved_ = tz;
    // Recorded apart from saved_ so that a TZ that was never set is unset again afterwards, rather
    // than left set to an empty string.
    had_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      // Restores the original absence of TZ, so the next test sees the same environment as the
      // first one did.
      unsetenv("TZ");
    }
    tzset();
  }

  // A good pass: Claude Code set up, Cursor advised, the shell alias kept,
  // one other MCP server found.
  static passOutcome Good() {
    passOutcome o;
    o.applyRan = true;
    o.revision = 7;
    // The half second is kept in the JSON "expires" text, while the plain validity line shows only
    // minutes.
    o.expires = *timeutil::ParseRFC3339("2026-12-18T09:05:00.5Z");
    // One row per status form: configured shows its path and message, unchanged shows only its
    // path, manual shows only its message, not_installed lands in the "not installed" list, and a
    // client absent from the tool table prints on a line of its own.
    o.results = {{"claude_code", "configured", "/h/.claude/settings.json",
                  "runs on your own Claude plan, through your organization's AI Gateway"},
                 {"codex", "unchanged", "/h/.codex/config.toml", ""},
                 {"cursor", "manual", "", "set it by hand"},
                 {"opencode", "not_installed", "", ""},
                 {"claude_shell", "skipped", "/h/.zshrc", ""}};
    // Both rule words are "report", so each rules line reads "other MCP servers: report".
    o.policyMCP = "report";
    o.mcp.Mode = "report";
    // The "_instructions" row becomes the first tool's instructions line, and the row whose client
    // is in no table entry prints after the blocks with its path and message.
    o.mcp.Results = {{"claude_code", "configured", "/h/.claude.json", ""},
                     {"claude_code_instructions", "unchanged", "/h/.claude/CLAUDE.md", ""},
                     {"windsurf_mcp_extra", "removed", "/h/x.json", "gone"}};
    // The kept server gives the "found" line and the Removed one gives the "taken out" line.
    o.mcp.Servers = {{.Client = "claude_code", .Name = "files", .Transport = "stdio", .Target = "npx files"},
                     {.Client = "codex", .Name = "web", .Transport = "http", .Target = "https://x", .Removed = true}};
    // A count of 0 prints "0 from your organization". The mode of localSkills is empty and reads
    // as allow, which gives sync's "allow (2)", while setup's rules and skills lines take "report"
    // from state.LocalSkills.
    o.skills = R"({"status":"synced","count":0})";
    o.localSkills = R"({"mode":"","status":"ok","skills":[],"count":2})";
    o.state.LocalSkills = R"({"mode":"report"})";
    return o;
  }

 private:
  std::string saved_;
  bool had_ = false;
};

// Blocks follow table order, then come the rows with no block, the server lines, the validity, the
// skills sections and the report line. Keys read "allow" because state.Secrets is empty.
TEST_F(PassOutput, SetupPrintsTheViewTheOtherRowsAndTheValidity) {
  Printed p = Print("setup", false, Good());
  EXPECT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.out,
            "Your AI tools:\n"
            "  Claude Code\n"
            "    models  configured  /h/.claude/settings.json  (runs on your own Claude plan, through your "
            "organization's AI Gateway)\n"
            "    MCP     configured  /h/.claude.json\n"
            "    instructions  unchanged  /h/.claude/CLAUDE.md\n"
            "    rules   other MCP servers: report; skills people make: report; keys on disk: allow\n"
            "  Codex (CLI and app)\n"
            "    models  unchanged  /h/.codex/config.toml\n"
            "    rules   other MCP servers: report; skills people make: not checked in this tool; keys on disk: allow\n"
            "  Cursor\n"
            "    models  manual  (set it by hand)\n"
            "    rules   other MCP servers: report; skills people make: not checked in this tool; keys on disk: allow\n"
            "  not installed: OpenCode\n"
            "claude_shell    skipped\n"
            "windsurf_mcp_extra removed  /h/x.json  (gone)\n"
            "other MCP server found:  claude_code files npx files\n"
            "other MCP server taken out (your organization allows only the Ruvo MCP Gateway):  codex web https://x\n"
            "\nPolicy revision 7, valid until 18 Dec 26 09:05 UTC.\n"
            "\nSkills in Claude Code:\n  0 from your organization\n"
            "\nSkills people make: report, 0 found\n"
            "\nThis computer's status was sent to your organization.\n");
}

// The keys line follows the line before it with no blank line between.
TEST_F(PassOutput, SetupKeysLineFollowsWithoutABlankLine) {
  passOutcome o = Good();
  // Setting the secrets outcome adds a keys line; its count of 1 is printed as "1 found".
  o.state.Secrets = R"({"mode":"report","rule":"report","status":"ok","findings":[],"count":1})";
  Printed p = Print("setup", false, o);
  EXPECT_EQ(p.code, 0) << p.err;
  const std::string tail =
      "\nSkills people make: report, 0 found\n"
      "Keys and credentials on disk: report, 1 found\n"
      "\nThis computer's status was sent to your organization.\n";
  // ASSERT stops the test here, so substr is never called with an offset that would throw
  // out_of_range on shorter output.
  ASSERT_GE(p.out.size(), tail.size());
  EXPECT_EQ(p.out.substr(p.out.size() - tail.size()), tail) << p.out;
}

// With rows present, sync adds one line per configured row message after its summary.
TEST_F(PassOutput, SyncPrintsOneLineAndThePlanNotes) {
  Printed p = Print("sync", false, Good());
  EXPECT_EQ(p.code, 0);
  EXPECT_EQ(p.out,
            "Synced: policy revision 7, 0 organization skills, skills you made: allow (2), reported to your "
            "organization.\n"
            "Claude Code: runs on your own Claude plan, through your organization's AI Gateway.\n");
  // The first case shows that status "off" drops the organization-skills count. The second shows
  // that "failed" still prints its count. In the third, empty skills and undecodable local-skills
  // text fall back to no count and "allow (0)".
  struct Case {
    const char *skills, *local, *want;
  } cases[] = {
      {R"({"status":"off","count":0})", R"({"mode":"block","count":1})",
       "Synced: policy revision 7, skills you made: block (1), reported to your organization.\n"},
      {R"({"status":"failed","count":3})", "", "Synced: policy revision 7, 3 organization skills, skills you made: allow (0), reported to your organization.\n"},
      {"", "not json", "Synced: policy revision 7, skills you made: allow (0), reported to your organization.\n"},
  };
  for (const auto& c : cases) {
    passOutcome o = Good();
    // Clearing the rows removes the plan-note line, so each case expects exactly the summary line.
    o.results.clear();
    o.skills = c.skills;
    o.localSkills = c.local;
    EXPECT_EQ(Print("sync", false, o).out, c.want) << c.skills;
  }
}

// Words of the policy this version does not know are notes on standard
// error; what standard output shows stays as it was.
TEST_F(PassOutput, PolicyNotesOnStandardError) {
  passOutcome o = Good();
  // The output is captured before any notes are added, to prove that the notes change only
  // standard error.
  const std::string setupOut = Print("setup", false, o).out, syncOut = Print("sync", false, o).out;
  o.policyNotes = {"the policy's mcp_servers is \"enforced\"", "the policy's local_skills is \"deny\""};
  Printed setup = Print("setup", false, o);
  EXPECT_EQ(setup.code, 0);
  EXPECT_EQ(setup.out, setupOut);
  // Setup puts a blank line before its notes, while sync, below, does not.
  EXPECT_EQ(setup.err,
            "\nnote: the policy's mcp_servers is \"enforced\"\nnote: the policy's local_skills is \"deny\"\n");
  Printed sync = Print("sync", false, o);
  EXPECT_EQ(sync.code, 0);
  EXPECT_EQ(sync.out, syncOut);
  EXPECT_EQ(sync.err,
            "note: the policy's mcp_servers is \"enforced\"\nnote: the policy's local_skills is \"deny\"\n");
}

TEST_F(PassOutput, JSONAnswerHasItsKeysInOrder) {
  passOutcome o = Good();
  o.results = {{"cursor", "manual", "", "by hand"}};
  o.mcp.Results.clear();
  o.mcp.Servers.clear();
  o.skills = "";
  // A skills error makes the status 1 even in JSON; standard error stays empty because the JSON
  // carries it as "skills_error".
  o.skillsErr = errs::Error::New("skills <down>");
  Printed p = Print("setup", true, o);
  EXPECT_EQ(p.code, 1);
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.out,
            R"({"expires":"2026-12-18T09:05:00.5Z","local_skills":{"mode":"","status":"ok","skills":[],"count":2},)"
            R"("mcp":{"lockdown":false,"mode":"report","results":[],"servers":[],"clients":[]},"reported":true,)"
            R"("results":[{"client":"cursor","status":"manual","message":"by hand"}],"revision":7,"skills":null,)"
            R"("skills_error":"skills \u003cdown\u003e","tools":[{"client":"cursor","label":"Cursor","installed":true,)"
            R"("models":"manual","models_note":"by hand","rules":"other MCP servers: report; skills people make: not )"
            R"(checked in this tool; keys on disk: allow"}]})" "\n");
  // The two words give the same JSON answer.
  EXPECT_EQ(Print("sync", true, o).out, p.out);
}

// Every exit status by what went wrong, for setup, sync and --json.
TEST_F(PassOutput, ExitStatusMatrix) {
  // spoil mutates a fresh Good outcome; setup, sync and json are the expected statuses, and json
  // applies to both words.
  struct Case {
    const char* name;
    void (*spoil)(passOutcome&);
    int setup, sync, json;
    const char* err;  // what setup prints on standard error
  } cases[] = {
      {"all good", [](passOutcome&) {}, 0, 0, 0, ""},
      {"an adapter failed", [](passOutcome& o) { o.results.push_back({"gemini_cli", "failed", "/g", "bad"}); }, 1, 1,
       1, ""},
      {"an MCP row failed", [](passOutcome& o) { o.mcp.Results.push_back({"cursor", "failed", "", "bad"}); }, 1, 1, 1,
       ""},
      {"the MCP pass failed", [](passOutcome& o) { o.mcpErr = errs::Error::New("mcp.lock busy"); }, 1, 1, 1,
       "Ruvo MCP Gateway: not set up: mcp.lock busy\n"},
      {"the skills pass failed", [](passOutcome& o) { o.skillsErr = errs::Error::New("x"); }, 1, 1, 1, ""},
      {"the local-skills pass failed", [](passOutcome& o) { o.localSkillsErr = errs::Error::New("x"); }, 0, 1, 0, ""},
      {"the report or save failed", [](passOutcome& o) { o.syncErr = errs::Error::New("gateway down"); }, 0, 0, 0,
       "\nnote: could not send this computer's status to your organization: gateway down\n"},
      {"only the save failed",
       [](passOutcome& o) { o.syncErr = errs::Errorf("%w: rename a b: is a directory", agent::ErrNotSaved); }, 0, 0,
       0, "\nnote: could not save the agent's state: rename a b: is a directory\n"},
  };
  // The cases show that a local-skills failure fails only plain sync (0, 1, 0), and that a report
  // failure never changes the status but adds a note.
  for (const auto& c : cases) {
    passOutcome o = Good();
    c.spoil(o);
    Printed setup = Print("setup", false, o);
    EXPECT_EQ(setup.code, c.setup) << c.name;
    EXPECT_EQ(setup.err, c.err) << c.name;
    Printed sync = Print("sync", false, o);
    EXPECT_EQ(sync.code, c.sync) << c.name;
    // Plain sync names no detail on failure, only one line pointing to setup.
    EXPECT_EQ(sync.err, c.sync ? "Something could not be set up; run setup for the details.\n" : "") << c.name;
    EXPECT_EQ(Print("sync", true, o).code, c.json) << c.name;
    EXPECT_EQ(Print("setup", true, o).code, c.json) << c.name;
  }
  // The MCP pass's failure skips the other-servers lines; the report's shows as not sent.
  passOutcome o = Good();
  // An MCP pass error hides the server lines, while a report error removes every claim that the
  // status was sent.
  o.mcpErr = errs::Error::New("busy");
  EXPECT_EQ(Print("setup", false, o).out.find("other MCP server found"), std::string::npos);
  o = Good();
  o.syncErr = errs::Error::New("down");
  EXPECT_EQ(Print("setup", false, o).out.find("was sent"), std::string::npos);
  EXPECT_EQ(Print("sync", false, o).out.find("reported"), std::string::npos);
  EXPECT_NE(Print("sync", true, o).out.find(R"("reported":false)"), std::string::npos);
  // A report that was sent stays sent when only the save failed.
  o.syncErr = errs::Errorf("%w: x", agent::ErrNotSaved);
  EXPECT_NE(Print("setup", false, o).out.find("This computer's status was sent"), std::string::npos);
  EXPECT_NE(Print("sync", false, o).out.find("reported to your organization"), std::string::npos);
  EXPECT_NE(Print("sync", true, o).out.find(R"("reported":true)"), std::string::npos);
}

// With no application, the output is just one error. The application error's text wins; otherwise
// the saved LastError is used if not empty; otherwise it is "not signed in; run login". Standard
// output stays empty, and so does standard error in JSON.
TEST_F(PassOutput, NoApplicationIsOneError) {
  struct Case {
    const char* name;
    bool ran;
    const char* applyErr;
    const char* lastError;
    const char* want;
  } cases[] = {
      {"not signed in", false, "", "", "not signed in; run login"},
      {"sign-in check failed", false, "", "Post \"https://g/oauth/token\": refused", "Post \"https://g/oauth/token\": refused"},
      {"application failed", true, "could not get your organization's settings: bad", "other",
       "could not get your organization's settings: bad"},
  };
  for (const auto& c : cases) {
    passOutcome o = Good();
    o.applyRan = c.ran;
    // An empty text leaves applyErr in its default state, with no error.
    if (*c.applyErr) o.applyErr = errs::Error::New(c.applyErr);
    o.state.LastError = c.lastError;
    for (const char* word : {"setup", "sync"}) {
      Printed p = Print(word, false, o);
      EXPECT_EQ(p.code, 1) << c.name;
      EXPECT_EQ(p.out, "") << c.name;
      EXPECT_EQ(p.err, std::string("error: ") + c.want + "\n") << c.name;
      Printed j = Print(word, true, o);
      EXPECT_EQ(j.code, 1) << c.name;
      // The expected JSON is built with nlohmann so that the quotes in the second case are escaped
      // the same way.
      EXPECT_EQ(j.out, nlohmann::json({{"error", c.want}}).dump() + "\n") << c.name;
      EXPECT_EQ(j.err, "") << c.name;
    }
  }
}

// setup's forced pass hands the later passes the application's rule words
// and its sign-in, as the agent's pass does.
class SetupPassTest : public passes::ApplyTest {};

// The later passes must see the access token of the saved sign-in and the rule words of the
// configured policy, which is why the MCP mode becomes "enforce" and the local-skills mode becomes
// "block".
TEST_F(SetupPassTest, LaterPassesGetTheRuleWordsThroughSetup) {
  store::Session s = SignIn();
  Tools();
  Policy(Configured(std::string(passes::kLaterRuleWords)));
  std::vector<std::string> seen;
  passOutcome o = forcedPass(c_, home_.path(), env_, passes::recordingLaterPasses(seen));
  EXPECT_FALSE(o.applyErr) << o.applyErr.Text();
  EXPECT_EQ(seen, passes::laterPassesSaw(s.AccessToken));
  EXPECT_EQ(o.policyMCP, "enforce");
  EXPECT_EQ(o.mcp.Mode, "enforce");
  EXPECT_EQ(o.skills, R"({"status":"synced","count":2})");
  EXPECT_EQ(o.state.LocalSkills, R"({"mode":"block","status":"ok","skills":[],"count":0})");
}

}  // namespace
}  // namespace cli
