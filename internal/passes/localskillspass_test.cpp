// The local-skills pass: its mode, its status line and its refusals.
#include "internal/passes/localskillspass.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/store/store.h"
#include "internal/testsupport/testsupport.h"

namespace passes {
namespace {

// Builds an Env whose Managed reader always succeeds with empty text. A ManagedKey reader is added
// only when a value or an error is given, so withLockdown(std::nullopt) stands for a machine with
// no key reader at all. Once added, the reader returns the error if there is one, else the value
// for "QuorlinSkillsLockdown" and empty text for any other key.
cmdenv::Env withLockdown(std::optional<std::string> value, errs::Error err = {}) {
  cmdenv::Env env;
  env.Managed = [](const std::string&) -> errs::Result<std::string> { return std::string(); };
  if (value || err) {
    env.ManagedKey = [value, err](const std::string&, const std::string& key) -> errs::Result<std::string> {
      if (err) return err;
      return key == "QuorlinSkillsLockdown" ? *value : "";
    };
  }
  return env;
}

// The expected mode is the stricter of the two words: "report" with "block" gives "block"; a
// managed word that is no rule ("sometimes") leaves the policy's "report"; an empty policy gives
// way to the managed "report"; with no reader the policy's word stands.
TEST(LocalSkillsModeTest, StricterOfPolicyAndDeviceManagement) {
  struct Case {
    std::string policy;
    std::optional<std::string> key;
    std::string want;
  } cases[] = {{"report", "block", "block"}, {"block", "report", "block"}, {"report", "sometimes", "report"},
               {"", "report", "report"},     {"report", std::nullopt, "report"}};
  for (const auto& c : cases) {
    auto [mode, err] = passes::localSkillsMode(c.policy, withLockdown(c.key));
    EXPECT_FALSE(err);
    EXPECT_EQ(mode, c.want) << c.policy;
  }
  // When the reader fails, the policy's word still comes back, together with an error whose text
  // names the key.
  auto [mode, err] = passes::localSkillsMode("report", withLockdown(std::nullopt, errs::Error::New("boom")));
  EXPECT_EQ(mode, "report");
  EXPECT_EQ(err.Text(), "could not read QuorlinSkillsLockdown: boom");
}

// An empty outcome, text that is not JSON, a missing mode, or allow with zero skills gives no
// line. A held count adds the restore-skills hint, and held skills are taken off the count: block
// with count 3 and held 1 says "2 found", and allow with count 1 and held 1 says nothing of a
// count. A failed status gives only the rule and the message.
TEST(LocalSkillsLineTest, Table) {
  struct Case {
    std::string raw, line;
  } cases[] = {
      {"", ""},
      {"nope", ""},
      {R"({"mode": "", "status": "ok"})", ""},
      {R"({"mode": "allow", "status": "ok", "count": 0})", ""},
      {R"({"mode": "allow", "status": "ok", "count": 2})",
       "Skills people make: allow, 2 listed for your organization (names only)"},
      {R"({"mode": "allow", "status": "ok", "count": 1, "held_count": 1})",
       "Skills people make: allow; 1 set aside by an earlier version, run `tolvane-quorlin restore-skills` to put "
       "them back"},
      {R"({"mode": "report", "status": "ok", "count": 60})", "Skills people make: report, 60 found"},
      {R"({"mode": "block", "status": "ok", "count": 3, "held_count": 1})",
       "Skills people make: block, your AI tools cannot write new skills here (register them with tolvane "
       "instead), 2 found; 1 set aside by an earlier version, run `tolvane-quorlin restore-skills` to put them "
       "back"},
      {R"({"mode": "block", "status": "not_installed", "count": 0})",
       "Skills people make: block, Claude Code is not installed"},
      {R"({"mode": "report", "status": "failed", "count": 1, "held_count": 1, "message": "bad"})",
       "Skills people make: the report rule could not finish: bad"},
  };
  for (const auto& c : cases) EXPECT_EQ(passes::localSkillsStatusLine(c.raw), c.line) << c.raw;
}

// Each test gets a fresh temporary home and an environment guard; StateDir is the store folder
// where the skills state file lives.
class LocalSkillsPassTest : public ::testing::Test {
 protected:
  std::string StateDir() { return store::Dir().value; }
  testsupport::TempHome home_;
  testsupport::EnvGuard guard_;
};

// With PATH pointing at an empty folder and no CLAUDE_CONFIG_DIR, Claude Code is not found, so
// block reports not_installed without an error. A state file holding "[]" then makes "report" fail
// with an error about the kept skills, while "allow" still succeeds.
TEST_F(LocalSkillsPassTest, ApplyUnderBlockWithoutClaudeCode) {
  guard_.Set("PATH", home_.Join("no-bin"));
  guard_.Unset("CLAUDE_CONFIG_DIR");
  auto [r, err] = passes::applyLocalSkills(home_.path(), "block", withLockdown(std::nullopt));
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(r.Status, "not_installed");
  EXPECT_EQ(r.Mode, "block");
  // A damaged organization state stops a strict rule, not "allow".
  testsupport::WriteFile(StateDir() + "/skills-state.json", "[]");
  auto [strict, serr] = passes::applyLocalSkills(home_.path(), "report", withLockdown(std::nullopt));
  EXPECT_EQ(strict.Status, "failed");
  EXPECT_NE(serr.Text().find("could not read which skills tolvane-quorlin keeps: "), std::string::npos);
  EXPECT_FALSE(passes::applyLocalSkills(home_.path(), "allow", withLockdown(std::nullopt)).err);
}

}  // namespace
}  // namespace passes
