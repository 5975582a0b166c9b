/*
 * Exercises mode parsing, the skill listing, held-record bookkeeping, restore, the fingerprint and
 * the reading of the organization state against a temporary tree. The LocalTest fixture puts the
 * skills folder, the held-skills folder and the state file under one temporary directory. At
 * builds the Folders for a rule, and Hold writes records through save, so each test starts from a
 * known record list. Real fifos, symlinks and file times reach the branches that only the disk can
 * trigger.
 */
#include "internal/localskills/localskills.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "internal/cryptox/cryptox.h"
#include "internal/osfs/osfs.h"
#include "internal/testsupport/testsupport.h"

namespace localskills {
namespace {

TEST(ModeTest, ParseAndStricter) {
  struct Case {
    std::string in, mode;
  } parsed[] = {{"allow", "allow"}, {" Report\n", "report"}, {"BLOCK", "block"}, {"", "allow"}, {"deny", "allow"}};
  for (const auto& c : parsed) EXPECT_EQ(Parse(c.in), c.mode) << c.in;
  struct Pair {
    std::string a, b, want;
  } pairs[] = {{"report", "block", "block"}, {"block", "report", "block"}, {"report", "weird", "report"},
               {"allow", "report", "report"}, {"allow", "", "allow"}};
  // Stricter keeps a when b is not one of the three words.
  for (const auto& c : pairs) EXPECT_EQ(Stricter(c.a, c.b), c.want) << c.a << " " << c.b;
}

class LocalTest : public ::testing::Test {
 protected:
  Folders At(const std::string& rule, std::set<std::string> names = {}) {
    return Folders{dir_, held_, state_, rule, std::move(names)};
  }
  void SkillIn(const std::string& dir, const std::string& content = "x") {
    testsupport::WriteFile(dir + "/SKILL.md", content);
  }
  // An ASSERT inside a void helper stops only the helper, not the calling test.
  void Hold(std::vector<Held> h) { ASSERT_FALSE(save(state_, h)); }

  testsupport::TempDir tmp_;
  std::string dir_ = tmp_.Join("skills");
  std::string held_ = tmp_.Join("state/held-skills");
  std::string state_ = tmp_.Join("state/local-skills-state.json");
};

// The organization's folder, the hidden folder and the folder without SKILL.md are excluded under
// every rule, leaving only mine with the digest of its content.
TEST_F(LocalTest, ListsOnlyPeoplesSkills) {
  SkillIn(dir_ + "/tolvane-org");
  SkillIn(dir_ + "/mine", "mine");
  SkillIn(dir_ + "/.hidden");
  testsupport::WriteFile(dir_ + "/notes/readme", "no skill");
  for (const std::string rule : {"allow", "report", "block"}) {
    localskills::Run r = Apply(At(rule, {"tolvane-org"}));
    EXPECT_EQ(r.Mode, rule);
    EXPECT_EQ(r.Status, "ok") << rule;
    ASSERT_EQ(r.Skills.size(), 1u) << rule;
    EXPECT_EQ(r.Skills[0].Name, "mine");
    EXPECT_EQ(r.Skills[0].Sha256, cryptox::Sha256Hex("mine"));
  }
  // Under allow without the organization's names, nothing is listed.
  EXPECT_TRUE(Apply(At("allow")).Skills.empty());
  // A SKILL.md that cannot be read: listed without a digest, a problem
  // only under a stricter rule.
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  // odd/SKILL.md is a link to a fifo: scan's Lstat accepts it, but fileDigest cannot read it.
  testsupport::MakeDirs(dir_ + "/odd");
  ASSERT_EQ(::symlink((dir_ + "/fifo").c_str(), (dir_ + "/odd/SKILL.md").c_str()), 0);
  // Under allow the note is dropped, so the status stays ok.
  EXPECT_EQ(Apply(At("allow", {"tolvane-org"})).Status, "ok");
  localskills::Run r = Apply(At("report", {"tolvane-org"}));
  EXPECT_EQ(r.Status, "failed");
  EXPECT_NE(r.Message.find("could not read odd/SKILL.md: "), std::string::npos) << r.Message;
  // Index 1, because mine sorts before odd.
  EXPECT_EQ(r.Skills[1].Name, "odd");
  EXPECT_EQ(r.Skills[1].Sha256, "");
}

TEST_F(LocalTest, SixtyAreCountedFiftyListed) {
  // The names s100 to s159 all have the same width, so string order matches number order and the
  // first 50 end at s149.
  for (int i = 0; i < 60; ++i) SkillIn(dir_ + "/s" + std::to_string(100 + i));
  localskills::Run r = Apply(At("report"));
  EXPECT_EQ(r.Count, 60);
  ASSERT_EQ(r.Skills.size(), 50u);
  EXPECT_EQ(r.Skills.front().Name, "s100");
  EXPECT_EQ(r.Skills.back().Name, "s149");
  EXPECT_EQ(Apply(At("report", {})).Status, "ok");
  // A missing folder is no problem.
  ASSERT_FALSE(osfs::RemoveAll(dir_));
  // Even block treats a removed skills folder as ok.
  EXPECT_EQ(Apply(At("block")).Status, "ok");
}

TEST_F(LocalTest, HeldRecordsAreListedAndGoneOnesDropped) {
  SkillIn(held_ + "/kept");
  // One valid record, one whose copy does not exist, and one repeating the first path: reconcile
  // keeps only the first.
  Hold({{"kept", held_ + "/kept", "abc"}, {"gone", held_ + "/gone", ""}, {"twice", held_ + "/kept", ""}});
  localskills::Run r = Apply(At("allow"));
  EXPECT_EQ(r.HeldCount, 1);
  EXPECT_EQ(r.Count, 1);
  ASSERT_EQ(r.Skills.size(), 1u);
  EXPECT_EQ(r.Skills[0].Name, "kept");
  // The listed digest comes from the record, not from the disk.
  EXPECT_EQ(r.Skills[0].Sha256, "abc");
  EXPECT_TRUE(r.Skills[0].Held);
  auto [left, err] = loadState(state_);
  ASSERT_FALSE(err);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Name, "kept");
  std::string text = testsupport::ReadFile(state_);
  EXPECT_EQ(text.back(), '\n');
  // save writes mode 0600 and ends the file with a newline.
  EXPECT_EQ(osfs::Stat(state_).value.Perm(), 0600u);

  // Malformed JSON fails the whole run, while whitespace alone reads as no records.
  testsupport::WriteFile(state_, "{not json");
  r = Apply(At("allow"));
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Message.rfind(state_ + " is unreadable: ", 0), 0u) << r.Message;
  testsupport::WriteFile(state_, "  \n");
  EXPECT_EQ(Apply(At("allow")).Status, "ok");
}

TEST_F(LocalTest, RestorePutsBackAndNeverReplaces) {
  SkillIn(held_ + "/back", "b");
  SkillIn(held_ + "/clash", "c");
  SkillIn(dir_ + "/clash", "already here");
  // back can return. clash already has a folder of that name in the skills folder, so it stays
  // held and that folder's content is untouched.
  Hold({{"back", held_ + "/back", ""}, {"clash", held_ + "/clash", ""}});
  auto [r, err] = Restore(At("allow"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(r.notes, (std::vector<std::string>{"clash stays set aside: a skill with that name exists again"}));
  EXPECT_EQ(testsupport::ReadFile(dir_ + "/back/SKILL.md"), "b");
  EXPECT_EQ(testsupport::ReadFile(dir_ + "/clash/SKILL.md"), "already here");
  auto left = loadState(state_).value;
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Name, "clash");

  // The copy gone: the record goes silently; nothing held is 0.
  ASSERT_FALSE(osfs::RemoveAll(held_ + "/clash"));
  auto [none, nerr] = Restore(At("allow"));
  EXPECT_FALSE(nerr);
  EXPECT_EQ(none.count, 0);
  EXPECT_TRUE(loadState(state_).value.empty());
}

TEST_F(LocalTest, RestoreTrustsNoRecordBlindly) {
  // Records pointing outside held-skills, at a link, or naming a path.
  std::string outside = tmp_.Join("elsewhere");
  SkillIn(outside);
  SkillIn(held_ + "/ok");
  ASSERT_EQ(::symlink(outside.c_str(), (held_ + "/link").c_str()), 0);
  struct Case {
    Held h;
  } cases[] = {{{"x", outside, ""}},           {{"y", held_ + "/link", ""}},  {{"../escape", held_ + "/ok", ""}},
               {{"a/b", held_ + "/ok", ""}},    {{"..", held_ + "/ok", ""}},   {{"z", held_ + "/../../elsewhere", ""}}};
  for (const auto& c : cases) {
    Hold({c.h});
    auto [r, err] = Restore(At("allow"));
    EXPECT_FALSE(err) << c.h.Name;
    EXPECT_EQ(r.count, 0) << c.h.Name;
    ASSERT_EQ(r.notes.size(), 1u) << c.h.Name;
    EXPECT_NE(r.notes[0].find("stays set aside"), std::string::npos);
    EXPECT_EQ(loadState(state_).value.size(), 1u) << c.h.Name;
  }
  // Nothing moved: both source folders remain, and no escape folder appeared in the temporary
  // root, where "../escape" under the skills folder would land.
  EXPECT_TRUE(osfs::Exists(outside + "/SKILL.md"));
  EXPECT_TRUE(osfs::Exists(held_ + "/ok/SKILL.md"));
  EXPECT_FALSE(osfs::Exists(tmp_.Join("escape")));
}

TEST_F(LocalTest, Fingerprint) {
  // A folder that cannot be listed gives the literal "none".
  EXPECT_EQ(localskills::Fingerprint(tmp_.Join("missing")), "none");
  SkillIn(dir_ + "/a");
  std::string first = localskills::Fingerprint(dir_);
  EXPECT_EQ(first.size(), 16u);
  testsupport::WriteFile(dir_ + "/a/other.md", "not the skill file");
  // Files other than SKILL.md do not affect the fingerprint.
  EXPECT_EQ(localskills::Fingerprint(dir_), first);
  // Moving SKILL.md's times 100 seconds ahead changes its mtime, and with it the fingerprint.
  struct timeval later[2] = {{time(nullptr) + 100, 0}, {time(nullptr) + 100, 0}};
  ASSERT_EQ(::utimes((dir_ + "/a/SKILL.md").c_str(), later), 0);
  EXPECT_NE(localskills::Fingerprint(dir_), first);
}

TEST_F(LocalTest, QuorlinOwned) {
  std::string path = tmp_.Join("skills-state.json");
  // A missing state file gives an empty set, not an error.
  EXPECT_TRUE(QuorlinOwned(path).value.empty());
  testsupport::WriteFile(path, R"({"skills": {"a": {}, "b-2": {}}})");
  EXPECT_EQ(QuorlinOwned(path).value, (std::set<std::string>{"tolvane-a", "tolvane-b-2"}));
  // Each text fails either the parse or the skills-object check, and each error begins with the
  // path.
  for (const char* bad : {"[]", "{}", R"({"skills": []})", "nope"}) {
    testsupport::WriteFile(path, bad);
    auto [names, err] = QuorlinOwned(path);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.Text().rfind(path + " is unreadable: ", 0), 0u) << err.Text();
  }
}

}  // namespace
}  // namespace localskills
