// The agent's lines and JSON of status.
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "internal/agent/state.h"
#include "internal/cli/handlers.h"
#include "internal/passes/selfupdate.h"
#include "internal/jsonx/jsonx.h"
#include "internal/testsupport/override.h"
#include "internal/testsupport/testsupport.h"

namespace cli {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// The fixed "now" that every test in this file passes to agentStatusLines, so the printed ages
// depend only on the saved times.
const timeutil::Time kNow = timeutil::FromUnix(1765000000);

// Each test gets a temporary home, so agent::Save and agent::Load work on a state of its own.
// agentInstalled is replaced to report installed_, and the session gets a device key and an email
// so its identity can match a saved SignedInAs.
class AgentStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_.DeviceKey = "qv_key";
    session_.Email = "ada@example.com";
  }

  std::string Lines() {
    std::ostringstream out;
    agentStatusLines(out, kNow, session_);
    return out.str();
  }

  testsupport::TempHome home_;
  bool installed_ = true;
  // The override lasts for the fixture's life, and the lambda reads installed_ on each call, so a
  // test can flip it between calls.
  testsupport::Override<decltype(passes::agentInstalled)> agent_{passes::agentInstalled, [this] { return installed_; }};
  store::Session session_;
};

// No state is saved yet, so agent::Load fails. An installed agent then prints "not run yet", and
// the JSON holds only "installed".
TEST_F(AgentStatusTest, NotInstalledOrNotRunYet) {
  installed_ = false;
  EXPECT_EQ(Lines(), "agent:     not installed (run install-agent to keep tools signed in)\n");
  EXPECT_EQ(jsonx::Encode(agentStatus(session_)).value, R"({"installed":false})");
  installed_ = true;
  EXPECT_EQ(Lines(), "agent:     installed, not run yet\n");
  EXPECT_EQ(jsonx::Encode(agentStatus(session_)).value, R"({"installed":true})");
}

// agoText adds half a minute before dividing. 29 s gives (29+30)/60 = 0, printed "0s"; 30 s gives
// 1, printed "1m0s"; 2m31s = 151 s gives (151+30)/60 = 3, printed "3m0s".
TEST_F(AgentStatusTest, DurationsToTheMinute) {
  struct Case {
    timeutil::Duration ago;
    std::string text;
  } cases[] = {
      {seconds(0), "0s"},          {seconds(29), "0s"},           {seconds(30), "1m0s"},
      {minutes(2), "2m0s"},        {minutes(2) + seconds(31), "3m0s"}, {minutes(65), "1h5m0s"},
      {minutes(60 * 26), "26h0m0s"},
  };
  for (const auto& c : cases) {
    agent::State s;
    s.CheckedAt = kNow.Add(-c.ago);
    // Save returns an error value; false means the state was written for Lines to load.
    ASSERT_FALSE(agent::Save(s));
    EXPECT_EQ(Lines(), "agent:     last check " + c.text + " ago\n") << c.text;
  }
}

// The passes' records under the first line, in their order, a record with
// nothing to say left out; the last error after them.
TEST_F(AgentStatusTest, RecordLinesInOrder) {
  // In the first round the Secrets record is in allow mode and gives no line. Once it is in report
  // mode with a count, its line sits between the local-skills and skills lines.
  agent::State s;
  s.CheckedAt = kNow;
  s.LocalSkills = R"({"mode": "report", "status": "ok", "count": 2})";
  s.Secrets = R"({"mode": "allow", "rule": "allow", "status": "ok"})";
  s.Skills = R"({"status": "synced", "count": 1})";
  s.LastError = "skills: a; b";
  ASSERT_FALSE(agent::Save(s));
  EXPECT_EQ(Lines(),
            "agent:     last check 0s ago\n"
            "           Skills people make: report, 2 found\n"
            "           skills: 1 from your organization in Claude Code\n"
            "           last error: skills: a; b\n");
  s.Secrets = R"({"mode": "report", "rule": "report", "status": "ok", "count": 3})";
  ASSERT_FALSE(agent::Save(s));
  EXPECT_EQ(Lines(),
            "agent:     last check 0s ago\n"
            "           Skills people make: report, 2 found\n"
            "           Keys and credentials on disk: report, 3 found\n"
            "           skills: 1 from your organization in Claude Code\n"
            "           last error: skills: a; b\n");
}

// SignedInAs is set to the identity of the session built in SetUp, which is what lets the tool
// view and the "state" JSON appear.
TEST_F(AgentStatusTest, LinesAndToolViewOfTheOwnSignIn) {
  agent::State s;
  s.CheckedAt = kNow.Add(-minutes(65));
  s.AppliedAt = kNow.Add(-minutes(2));
  s.Revision = 7;
  s.SignedIn = true;
  s.SignedInAs = "qv_key:ada@example.com";
  s.LastError = "could not set up codex (locked)";
  s.Results = R"([{"client":"claude_code","status":"configured"}])";
  ASSERT_FALSE(agent::Save(s));
  std::string lines = Lines();
  // Only the status block up to the blank line is compared exactly; the tool view after it is only
  // checked to be present.
  EXPECT_EQ(lines.substr(0, lines.find("\n\n") + 1),
            "agent:     last check 1h5m0s ago, policy revision 7 applied 2m0s ago\n"
            "           last error: could not set up codex (locked)\n");
  EXPECT_NE(lines.find("\nYour AI tools (as of the last check):\n  "), std::string::npos) << lines;
  auto status = nlohmann::json::parse(jsonx::Encode(agentStatus(session_)).value);
  EXPECT_EQ(status["state"]["revision"], 7);
  EXPECT_EQ(status["state"]["signed_in_as"], "qv_key:ada@example.com");

  // Another sign-in: the lines, but neither the view nor the state.
  session_.Email = "bob@example.com";
  // With another email the identity no longer matches: the status lines stay, but the tool view is
  // dropped.
  lines = Lines();
  EXPECT_EQ(lines.find("Your AI tools"), std::string::npos);
  EXPECT_EQ(jsonx::Encode(agentStatus(session_)).value, R"({"installed":true})");
  // An empty email leaves the JSON with "installed" only, whatever SignedInAs holds.
  session_.Email = "";
  EXPECT_EQ(jsonx::Encode(agentStatus(session_)).value, R"({"installed":true})");
}

}  // namespace
}  // namespace cli
