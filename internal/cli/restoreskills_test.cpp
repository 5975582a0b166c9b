// restore-skills: skills set aside by an earlier version put back.
#include <gtest/gtest.h>

#include <sstream>

#include "internal/cli/handlers.h"
#include "internal/localskills/localskills.h"
#include "internal/store/store.h"
#include "internal/testsupport/testsupport.h"

namespace cli {
namespace {

// Each test runs under a temporary home, so the state directory and ~/.claude/skills start empty.
class RestoreSkillsTest : public ::testing::Test {
 protected:
  std::string StateDir() { return store::Dir().value; }
  // Both buffers are cleared first, so each call's output can be compared whole.
  int Restore(const Words& words) {
    out_.str("");
    err_.str("");
    return restoreSkillsCmd(ctx::Context::Background(), words, out_, err_, Env{});
  }
  testsupport::TempHome home_;
  std::ostringstream out_, err_;
};

TEST_F(RestoreSkillsTest, RestoreSkills) {
  std::string held = StateDir() + "/held-skills";
  std::string state = StateDir() + "/local-skills-state.json";
  std::string skills = home_.Join(".claude/skills");
  testsupport::WriteFile(held + "/back/SKILL.md", "b");
  testsupport::WriteFile(held + "/clash/SKILL.md", "c");
  testsupport::WriteFile(skills + "/clash/SKILL.md", "mine");
  // There are three records. back has a held copy and no rival. clash collides with a skill
  // already in the folder. gone has no held copy at all.
  ASSERT_FALSE(localskills::save(state, {{"back", held + "/back", ""}, {"clash", held + "/clash", ""},
                                         {"gone", held + "/gone", ""}}));
  EXPECT_EQ(Restore({}), 0) << err_.str();
  // Only back is put back and clash is noted. gone produces no note at all, so the count is 1.
  EXPECT_EQ(out_.str(), "note: clash stays set aside: a skill with that name exists again\n1 skill(s) put back in " +
                            skills + ".\n");
  EXPECT_EQ(testsupport::ReadFile(skills + "/back/SKILL.md"), "b");
  EXPECT_EQ(testsupport::ReadFile(skills + "/clash/SKILL.md"), "mine");

  // --to elsewhere; a record naming a path is only noted.
  testsupport::WriteFile(held + "/odd/SKILL.md", "o");
  // ../x would reach outside the skills folder, so it is only noted. clash has no rival in the new
  // folder and is restored there.
  ASSERT_FALSE(localskills::save(state, {{"clash", held + "/clash", ""}, {"../x", held + "/odd", ""}}));
  std::string to = home_.Join("other");
  EXPECT_EQ(Restore({"--to", to}), 0) << err_.str();
  EXPECT_EQ(testsupport::ReadFile(to + "/clash/SKILL.md"), "c");
  EXPECT_NE(out_.str().find("note: \"../x\" stays set aside"), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("1 skill(s) put back in " + to + ".\n"), std::string::npos);

  // A corrupt state file fails the command with exit 1, and an unknown flag gives 2.
  testsupport::WriteFile(state, "{broken");
  EXPECT_EQ(Restore({}), 1);
  EXPECT_NE(err_.str().find("is unreadable"), std::string::npos);
  EXPECT_EQ(Restore({"--bogus"}), 2);
}

}  // namespace
}  // namespace cli
