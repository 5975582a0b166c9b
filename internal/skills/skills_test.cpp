/*
 * Tests for the skills package: the path and slug checks, the Codex view of an answer, fetching
 * from a gateway fixture, and Apply, Off, LoadState, Intact and the sweep against a temporary
 * skills folder. FetchTest replaces the fixture's routes for each case and checks both the result
 * and the single request sent. ApplyTest sends every pass through Run, which reloads the state
 * file, so each pass starts from what the one before it saved. Tree snapshots folders so a test
 * can show that nothing outside owned folders changed. The hook-gated tests fork a child given a
 * pause marker through TOLVANE_TEST_SKILLS_PAUSE, kill it once the marker appears, and check the
 * next pass.
 */
#include "internal/skills/skills.h"

#include <gtest/gtest.h>

#include <optional>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <map>

#include "internal/cryptox/cryptox.h"
#include "internal/osfs/osfs.h"
#include "internal/policy/policy.h"
#include "internal/testsupport/testsupport.h"
#include "test/gateway/fixture.h"

namespace skills {
namespace {

using testgateway::Route;

// Cleaning drops "." parts and repeated slashes and resolves ".." while it stays inside, so
// "a/../b" becomes "b". A path that climbs out, starts with a slash, holds a backslash or NUL, or
// cleans to nothing ("." or "a/..") gives none.
TEST(SafePathTest, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"SKILL.md", "SKILL.md"},   {"a/./b//c.md", "a/b/c.md"}, {"a/../b", "b"},
      {"../x", std::nullopt},     {"/etc/x", std::nullopt},    {"a\\b", std::nullopt},
      {"", std::nullopt},         {std::string("a\0b", 3), std::nullopt},
      {"a/../../x", std::nullopt}, {".", std::nullopt},        {"a/..", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(safePath(c.in), c.out) << c.in;
}

// The cases accept lower-case letters, digits and hyphens up to 64 characters, with "0-x" allowed.
// They refuse a leading hyphen, upper case, spaces, underscores, slashes, ".." and 65 characters.
TEST(SlugTest, Table) {
  for (const std::string& ok : std::vector<std::string>{"a", "0-x", "review-pr", std::string(64, 'a')}) EXPECT_TRUE(validSlug(ok)) << ok;
  for (const std::string& bad : std::vector<std::string>{"", "-a", "A", "a b", "a_b", "a/b", "..", std::string(65, 'a')}) {
    EXPECT_FALSE(validSlug(bad)) << bad;
  }
}

TEST(AnswerTest, ForCodexUsesItsOwnSwitch) {
  // Aggregate order is SyncSkills, SyncCodex, Skills, so Claude Code's switch is on and Codex's is
  // missing; the missing switch reads as false.
  Answer a{true, std::nullopt, {Skill{.Slug = "s"}}};
  EXPECT_EQ(a.ForCodex().SyncSkills, false);
  EXPECT_EQ(a.ForCodex().Skills.size(), 1u);
  // Flipping both switches shows that Codex's view takes only SyncCodex and ignores Claude Code's
  // switch.
  a.SyncCodex = true;
  a.SyncSkills = false;
  EXPECT_EQ(a.ForCodex().SyncSkills, true);
}

class FetchTest : public ::testing::Test {
 protected:
  // A fixture that failed to start would make every case fail for the wrong reason, so SetUp stops
  // the test first.
  void SetUp() override { ASSERT_EQ(gw_.Error(), ""); }
  testgateway::Gateway gw_;
  testgateway::EnvScope scope_{gw_};
  httpc::Client http_{std::chrono::seconds(20)};
  ctx::Context c_ = ctx::Context::Background();
};

TEST_F(FetchTest, Answers) {
  const std::string answer =
      R"({"sync_skills": true, "sync_codex": true, "skills": [{"slug": "a", "name": "A", "sha": "1",)"
      R"( "files": [{"path": "SKILL.md", "content": "hi"}]}]})";
  struct Case {
    std::string name;
    Route route;
    std::string offer;
    std::string err;          // empty: success
    bool notModified = false;
    std::string etag;
    // Only the case with a 1025-byte offer sets this, to expect an empty If-None-Match: an offer
    // that long is not sent.
    std::optional<std::string> sent;  // If-None-Match when it is not the offer
  } cases[] = {
      {"full answer", {.handler = "skills", .params = R"({"etag": "\"e1\"", "answer": )" + answer + "}"}, "", "",
       false, "\"e1\""},
      {"offered etag still holds", {.handler = "skills", .params = R"({"etag": "\"e1\""})"}, "\"e1\"", "", true,
       "\"e1\""},
      {"etag with a control character is not kept",
       {.headers = {{"ETag", "\"e\x01\""}}, .json = answer}, "", "", false, ""},
      {"etag of 1 KiB is kept", {.headers = {{"ETag", std::string(1024, 'e')}}, .json = answer}, "", "", false,
       std::string(1024, 'e')},
      {"etag over 1 KiB is not kept", {.headers = {{"ETag", std::string(1025, 'e')}}, .json = answer}, "", "", false,
       ""},
      {"offered etag over 1 KiB is not sent", {.json = answer}, std::string(1025, 'e'), "", false, "", ""},
      {"304 without an offer", {.status = 304}, "", "/quorlin/skills answered 304"},
      {"refused", {.status = 401}, "", "the gateway did not accept this computer's sign-in"},
      {"not served", {.status = 404}, "", "this tolvane install does not share skills yet"},
      {"server error", {.status = 500}, "", "/quorlin/skills answered 500"},
      {"too large", {.fill_count = kAnswerLimit + 1}, "", "the skills answer is larger than this computer accepts"},
      {"cut connection", {.json = answer, .cut_after = 20}, "", "the connection to gateway.test:"},
      {"switch missing", {.json = R"({"skills": []})"}, "", "the skills answer does not say whether sync is on"},
      {"switch null", {.json = R"({"sync_skills": null})"}, "", "the skills answer does not say whether sync is on"},
      {"not JSON", {.body = "<html>"}, "", "the skills answer could not be read: "},
  };
  for (auto& tc : cases) {
    tc.route.host = "gateway.test";
    tc.route.path = "/quorlin/skills";
    // Clearing the recorded requests for each case makes `seen` hold only this case's request.
    gw_.SetRoutes({tc.route});
    gw_.ClearRequests();
    auto [f, err] = Fetch(c_, http_, gw_.Origin(), "tok", tc.offer);
    if (tc.err.empty()) {
      ASSERT_FALSE(err) << tc.name << ": " << err.Text();
      EXPECT_EQ(f.notModified, tc.notModified) << tc.name;
      EXPECT_EQ(f.etag, tc.etag) << tc.name;
      if (!tc.notModified) {
        EXPECT_EQ(f.answer.SyncSkills, true) << tc.name;
        ASSERT_EQ(f.answer.Skills.size(), 1u) << tc.name;
        EXPECT_EQ(f.answer.Skills[0].Files[0].Content, "hi") << tc.name;
      }
    } else {
      ASSERT_TRUE(err) << tc.name;
      EXPECT_NE(err.Text().find(tc.err), std::string::npos) << tc.name << ": " << err.Text();
    }
    // Every case, failed or not, sends exactly one request with codex=1, the bearer token and the
    // offer, or `sent`, as If-None-Match.
    auto seen = gw_.Requests();
    ASSERT_EQ(seen.size(), 1u) << tc.name;
    EXPECT_EQ(seen[0].query, "codex=1") << tc.name;
    EXPECT_EQ(seen[0].Header("Authorization"), "Bearer tok") << tc.name;
    EXPECT_EQ(seen[0].Header("If-None-Match"), tc.sent.value_or(tc.offer)) << tc.name;
  }
  // Beyond the message text, 401 and 404 must keep their sentinel identities so that callers can
  // tell them apart with Is.
  gw_.SetRoutes({{.host = "gateway.test", .path = "/quorlin/skills", .status = 401}});
  EXPECT_TRUE(Fetch(c_, http_, gw_.Origin(), "tok", "").err.Is(policy::ErrGatewayRefused));
  gw_.SetRoutes({{.host = "gateway.test", .path = "/quorlin/skills", .status = 404}});
  EXPECT_TRUE(Fetch(c_, http_, gw_.Origin(), "tok", "").err.Is(ErrNoSkills));
}

// A skills folder and its state file in a temporary folder.
class ApplyTest : public ::testing::Test {
 protected:
  std::string Folder(const std::string& slug) { return dir_ + "/tolvane-" + slug; }
  // The display name "Skill <slug>" is what shows up in Outcome.Names and in skip messages.
  Skill Make(const std::string& slug, const std::string& sha, std::vector<File> files = {{"SKILL.md", "body"}}) {
    return Skill{.Slug = slug, .Name = "Skill " + slug, .Sha = sha, .Files = std::move(files)};
  }
  // The state is read from disk on every pass. The Codex switch is left missing and the ETag
  // defaults to "\"e\"".
  Outcome Run(std::vector<Skill> list, bool on = true, const std::string& etag = "\"e\"") {
    return Apply(dir_, state_, LoadState(state_), Answer{on, std::nullopt, std::move(list)}, etag);
  }
  // Every path below `root` with its content (or link target), for
  // comparing folders byte for byte.
  std::map<std::string, std::string> Tree(const std::string& root) {
    std::map<std::string, std::string> out;
    auto [names, err] = osfs::ReadDir(root);
    for (const auto& n : names) {
      std::string p = root + "/" + n;
      // Lstat is used so that a link is recorded by its target instead of being followed into a
      // person's folder.
      auto info = osfs::Lstat(p).value;
      if (S_ISLNK(info.mode)) {
        char buf[4096];
        ssize_t k = ::readlink(p.c_str(), buf, sizeof buf);
        // readlink adds no NUL terminator, so only k bytes are used; a failed call (-1) records an
        // empty target.
        out[p] = "-> " + std::string(buf, k > 0 ? static_cast<size_t>(k) : 0);
      } else if (S_ISDIR(info.mode)) {
        // A folder is marked "/" and its entries are merged in under their full paths.
        out[p] = "/";
        for (auto& [k, v] : Tree(p)) out[k] = v;
      } else {
        out[p] = testsupport::ReadFile(p);
      }
    }
    return out;
  }

  testsupport::TempDir tmp_;
  std::string dir_ = tmp_.Join("skills");
  // The state folder does not exist until a pass saves, which is why the skip test drops it from
  // its comparison.
  std::string state_ = tmp_.Join("state/skills-state.json");
  std::string mine_ = tmp_.Join("mine");  // a person's own folder, outside
};

TEST_F(ApplyTest, WritesKeepsAndRecords) {
  // b is listed before a, yet Names comes back sorted by display name.
  auto r = Run({Make("b", "1", {{"SKILL.md", "b"}, {"ref/x.md", "x"}}), Make("a", "1")});
  EXPECT_EQ(r.Status, "synced");
  EXPECT_EQ(r.Count, 2);
  EXPECT_EQ(r.Names, (std::vector<std::string>{"Skill a", "Skill b"}));
  EXPECT_EQ(r.Message, "");
  EXPECT_EQ(testsupport::ReadFile(Folder("b") + "/ref/x.md"), "x");
  State s = LoadState(state_);
  EXPECT_EQ(s.Etag, "\"e\"");
  ASSERT_EQ(s.Skills.count("b"), 1u);
  EXPECT_EQ(s.Skills["b"].Files, (std::vector<std::string>{"SKILL.md", "ref/x.md"}));
  // The recorded digest matches a fresh digest of the folder, which is what Intact compares.
  EXPECT_EQ(s.Skills["b"].Digest, digestOnDisk(Folder("b")).value);
  EXPECT_TRUE(Intact(dir_, s));
  std::string text = testsupport::ReadFile(state_);
  // The state file is written indented by two spaces, with no trailing newline and mode 0600.
  EXPECT_EQ(text.substr(0, 4), "{\n  ");
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(osfs::Stat(state_).value.Perm(), 0600u);

  // Unchanged: nothing is rewritten.
  auto before = osfs::Lstat(Folder("a")).value.mtime;
  ::usleep(20000);
  EXPECT_EQ(Run({Make("b", "1", {{"SKILL.md", "b"}, {"ref/x.md", "x"}}), Make("a", "1")}).Status, "synced");
  EXPECT_EQ(osfs::Lstat(Folder("a")).value.mtime.sec, before.sec);
  EXPECT_EQ(osfs::Lstat(Folder("a")).value.mtime.nsec, before.nsec);

  // A new version replaces the folder; one no longer shared goes.
  r = Run({Make("a", "2", {{"SKILL.md", "new"}})});
  EXPECT_EQ(r.Count, 1);
  EXPECT_EQ(testsupport::ReadFile(Folder("a") + "/SKILL.md"), "new");
  EXPECT_FALSE(osfs::Lstat(Folder("b")).ok());
  // Only tolvane-a remains, so no assembly or old-copy folder is left behind by the replacement or
  // the removal.
  EXPECT_EQ(osfs::ReadDir(dir_).value, (std::vector<std::string>{"tolvane-a"}));  // no leftovers
}

TEST_F(ApplyTest, EditedFolderIsNotIntactAndIsRewritten) {
  Run({Make("a", "1")});
  testsupport::WriteFile(Folder("a") + "/SKILL.md", "edited");
  State s = LoadState(state_);
  // The edited content no longer matches the recorded digest. The next pass with the same sha
  // rewrites the folder anyway.
  EXPECT_FALSE(Intact(dir_, s));
  Run({Make("a", "1")});
  EXPECT_EQ(testsupport::ReadFile(Folder("a") + "/SKILL.md"), "body");
  EXPECT_TRUE(Intact(dir_, LoadState(state_)));
  // A file added or the folder gone also counts as changed.
  testsupport::WriteFile(Folder("a") + "/extra", "x");
  EXPECT_FALSE(Intact(dir_, LoadState(state_)));
  ASSERT_FALSE(osfs::RemoveAll(Folder("a")));
  EXPECT_FALSE(Intact(dir_, LoadState(state_)));
  // An empty state owns nothing, so there is nothing that can fail the check.
  EXPECT_TRUE(Intact(dir_, State{}));
}

TEST_F(ApplyTest, SkippedSkillsLeaveEverythingElseAlone) {
  // A person's folders: one named like ours but never ours, one outside
  // that a planted link points at.
  testsupport::WriteFile(Folder("x") + "/SKILL.md", "theirs");
  testsupport::WriteFile(mine_ + "/SKILL.md", "mine");
  testsupport::MakeDirs(dir_);
  ASSERT_EQ(::symlink(mine_.c_str(), (dir_ + "/tolvane-linked").c_str()), 0);
  auto before = Tree(tmp_.path());

  struct Case {
    std::string path, note;
  } cases[] = {{"../x", "\"../x\""}, {"/etc/x", "\"/etc/x\""}, {"a\\b", "\"a\\\\b\""},
               {"", "\"\""}, {std::string("a\0b", 3), "\"a\\x00b\""}, {"a/../../x", "\"a/../../x\""}};
  for (const auto& c : cases) {
    // Four skills are refused, one per reason: a bad file path, an unowned folder in place, a link
    // in place and an unusable slug. The status is still "synced" with a count of 0.
    auto r = Run({Make("bad", "1", {{"SKILL.md", "ok"}, {c.path, "evil"}}), Make("x", "1"), Make("linked", "1"),
                  Make("Up Per", "1")});
    EXPECT_EQ(r.Status, "synced") << c.note;
    EXPECT_EQ(r.Count, 0) << c.note;
    EXPECT_EQ(r.Message,
              "skipped Skill bad, whose file " + c.note +
                  " is not inside its folder; a skill with an unusable name \"Up Per\"; tolvane-linked, which already "
                  "exists and was not made by tolvane-quorlin; tolvane-x, which already exists and was not made by "
                  "tolvane-quorlin")
        << c.note;
    // SKILL.md was fine, yet no folder appears: one bad path refuses the whole skill.
    EXPECT_FALSE(osfs::Lstat(Folder("bad")).ok()) << c.note;
    // Both "../x" and "a/../../x" would resolve to tmp_/x, so nothing must appear there.
    EXPECT_FALSE(osfs::Exists(tmp_.Join("x"))) << c.note;
    auto after = Tree(tmp_.path());
    // The state file and its folder are the only new entries; everything else, including mine_ as
    // reached through the link, is byte for byte as before.
    after.erase(state_);
    after.erase(tmp_.Join("state"));
    after.erase(dir_);
    before.erase(dir_);
    EXPECT_EQ(after, before) << c.note;
  }
  // A skill with no files is refused too, reported with the placeholder "(no files)".
  auto r = Run({Make("empty", "1", {})});
  EXPECT_EQ(r.Message, "skipped Skill empty, whose file \"(no files)\" is not inside its folder");
}

TEST_F(ApplyTest, OwnedLinkIsReplacedNeverFollowed) {
  Run({Make("a", "1")});
  testsupport::WriteFile(mine_ + "/SKILL.md", "mine");
  ASSERT_FALSE(osfs::RemoveAll(Folder("a")));
  // The owned name now holds a link to a person's folder. The pass replaces the link with a real
  // folder and never writes through it.
  ASSERT_EQ(::symlink(mine_.c_str(), Folder("a").c_str()), 0);
  auto before = Tree(mine_);
  EXPECT_EQ(Run({Make("a", "1")}).Count, 1);
  EXPECT_TRUE(S_ISDIR(osfs::Lstat(Folder("a")).value.mode));
  EXPECT_EQ(testsupport::ReadFile(Folder("a") + "/SKILL.md"), "body");
  // No longer shared: the folder goes, the person's folder stays.
  ASSERT_FALSE(osfs::RemoveAll(Folder("a")));
  ASSERT_EQ(::symlink(mine_.c_str(), Folder("a").c_str()), 0);
  // An empty answer removes the owned name. Only the link goes, and the folder it points at stays
  // unchanged.
  Run({});
  EXPECT_FALSE(osfs::Lstat(Folder("a")).ok());
  EXPECT_EQ(Tree(mine_), before);
}

TEST_F(ApplyTest, HeldSkills) {
  Run({Make("a", "1")});
  Skill held = Make("a", "2", {{"SKILL.md", "newer"}});
  held.Held = true;
  Skill never = Make("b", "1");
  never.Held = true;
  // Held a keeps its earlier copy and its recorded sha 1, and it still counts toward the total.
  // Held b was never written, so nothing appears for it.
  auto r = Run({held, never});
  EXPECT_EQ(r.Count, 1);
  EXPECT_EQ(testsupport::ReadFile(Folder("a") + "/SKILL.md"), "body");
  EXPECT_EQ(LoadState(state_).Skills["a"].Sha, "1");
  EXPECT_FALSE(osfs::Lstat(Folder("b")).ok());
}

TEST_F(ApplyTest, SharingOffRemovesAndRecordsOff) {
  Run({Make("a", "1"), Make("b", "1")});
  testsupport::WriteFile(Folder("own") + "/SKILL.md", "theirs");
  // With sharing off, the owned a and b are removed even though a is still listed. The unowned
  // tolvane-own stays.
  auto r = Run({Make("a", "1")}, false, "\"off-1\"");
  EXPECT_EQ(r.Status, "off");
  EXPECT_EQ(r.Count, 0);
  EXPECT_EQ(osfs::ReadDir(dir_).value, (std::vector<std::string>{"tolvane-own"}));
  State s = LoadState(state_);
  EXPECT_TRUE(s.Off);
  EXPECT_EQ(s.Etag, "\"off-1\"");
  EXPECT_TRUE(s.Skills.empty());
  // And on again.
  EXPECT_EQ(Run({Make("a", "1")}).Count, 1);
  EXPECT_FALSE(LoadState(state_).Off);

  // Off as such: an empty ETag, the off flag as it was, the status word given.
  r = Off(dir_, state_, LoadState(state_), "not_installed");
  EXPECT_EQ(r.Status, "not_installed");
  EXPECT_FALSE(osfs::Lstat(Folder("a")).ok());
  EXPECT_EQ(LoadState(state_).Etag, "");
}

TEST_F(ApplyTest, LoadStateForgivesAndDropsUnusableNames) {
  struct Case {
    std::string text;
    std::string etag;
    std::vector<std::string> slugs;
  } cases[] = {
      {R"({"etag": "e", "skills": {"ok": {"sha": "1", "digest": "d", "files": []}}})", "e", {"ok"}},
      {R"({"etag": "e", "skills": {"ok": {"sha": "1"}, "Bad Name": {"sha": "1"}}})", "", {"ok"}},
      {R"({"etag": "e\u0001", "skills": {}})", "", {}},
      {R"({"etag": ")" + std::string(1025, 'e') + R"(", "skills": {}})", "", {}},
      {R"({"etag": "e", "skills": null})", "e", {}},
      {"not json", "", {}},
      {"[]", "", {}},
  };
  for (const auto& c : cases) {
    testsupport::WriteFile(state_, c.text);
    State s = LoadState(state_);
    EXPECT_EQ(s.Etag, c.etag) << c.text;
    std::vector<std::string> slugs;
    for (const auto& [k, v] : s.Skills) slugs.push_back(k);
    EXPECT_EQ(slugs, c.slugs) << c.text;
  }
  EXPECT_TRUE(LoadState(tmp_.Join("missing.json")).Skills.empty());
}

TEST_F(ApplyTest, LeftoversOfKilledWritesAreSwept) {
  testsupport::WriteFile(dir_ + "/.tolvane-tmp-old/SKILL.md", "half");
  testsupport::WriteFile(dir_ + "/.tolvane-old-0123456789ab/SKILL.md", "prev");
  testsupport::WriteFile(dir_ + "/.tolvane-tmp-young/SKILL.md", "in progress");
  // Both atime and mtime are set an hour back, well past the ten-minute age the sweep needs.
  struct timeval past[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  for (const char* n : {"/.tolvane-tmp-old", "/.tolvane-old-0123456789ab"}) {
    ASSERT_EQ(::utimes((dir_ + n).c_str(), past), 0);
  }
  Run({Make("a", "1")});
  // The young assembly folder stays, since it may still be another run's write in progress.
  EXPECT_EQ(osfs::ReadDir(dir_).value, (std::vector<std::string>{".tolvane-tmp-young", "tolvane-a"}));
}

TEST_F(ApplyTest, AFolderInPlaceButNeverRecordedIsTakenBackOnlyWhenIdentical) {
  // As a write killed after its rename and before the state was saved
  // leaves it.
  Run({Make("a", "1", {{"SKILL.md", "a"}, {"ref/x", "x"}}), Make("b", "1")});
  State lost = LoadState(state_);
  // Saving an empty state mimics a write killed after its rename but before the state was saved.
  ASSERT_FALSE(saveState(state_, State{}));
  testsupport::WriteFile(Folder("b") + "/SKILL.md", "a person's edit");
  auto r = Run({Make("a", "1", {{"SKILL.md", "a"}, {"ref/x", "x"}}), Make("b", "1")});
  // a matches the answer byte for byte and is taken back with the same digest and files. b was
  // edited, so it is treated as foreign and left alone.
  EXPECT_EQ(r.Count, 1);
  EXPECT_EQ(r.Message, "skipped tolvane-b, which already exists and was not made by tolvane-quorlin");
  State s = LoadState(state_);
  ASSERT_EQ(s.Skills.count("a"), 1u);
  EXPECT_EQ(s.Skills["a"].Digest, lost.Skills["a"].Digest);
  EXPECT_EQ(s.Skills["a"].Files, lost.Skills["a"].Files);
  EXPECT_EQ(testsupport::ReadFile(Folder("b") + "/SKILL.md"), "a person's edit");
}

#ifdef TOLVANE_TEST_HOOKS
TEST_F(ApplyTest, KilledMidWriteIsRepairedAndSwept) {
  Run({Make("a", "1", {{"SKILL.md", "v1"}})});
  std::string marker = tmp_.Join("paused");
  for (const char* kind : {"new", "replacing"}) {
    ::unlink(marker.c_str());
    pid_t pid = ::fork();
    // The child is given the pause marker and makes exactly one write before being killed.
    if (pid == 0) {
      ::setenv("TOLVANE_TEST_SKILLS_PAUSE", marker.c_str(), 1);
      // The one write that happens: the new folder b, or a's replacement.
      if (std::string(kind) == "new") {
        Run({Make("a", "1", {{"SKILL.md", "v1"}}), Make("b", "1")});
      } else {
        Run({Make("a", "4", {{"SKILL.md", "v4"}}), Make("b", "1")});
      }
      ::_exit(0);
    }
    // The parent waits up to 30 s (3000 × 10 ms) for the marker that shows the child is mid-write.
    for (int i = 0; i < 3000 && !osfs::Exists(marker); ++i) ::usleep(10000);
    ASSERT_TRUE(osfs::Exists(marker)) << kind;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);

    // The next pass: every folder whole and owned, the state true to them.
    auto r = Run({Make("a", "3", {{"SKILL.md", "v3"}}), Make("b", "1")});
    EXPECT_EQ(r.Status, "synced") << kind;
    EXPECT_EQ(r.Message, "") << kind;
    EXPECT_EQ(r.Count, 2) << kind;
    EXPECT_EQ(testsupport::ReadFile(Folder("a") + "/SKILL.md"), "v3") << kind;
    EXPECT_TRUE(Intact(dir_, LoadState(state_))) << kind;
  }
  // The killed writes' leftovers go once they are old enough.
  std::vector<std::string> left;
  // Leftovers are the entries starting with '.'. They are aged an hour so the next pass sweeps
  // them, and there must be at least one to show that the kill left something.
  for (const auto& n : osfs::ReadDir(dir_).value) {
    if (n[0] != '.') continue;
    left.push_back(n);
    struct timeval past[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimes((dir_ + "/" + n).c_str(), past), 0);
  }
  EXPECT_FALSE(left.empty());
  Run({Make("a", "3", {{"SKILL.md", "v3"}}), Make("b", "1")});
  EXPECT_EQ(osfs::ReadDir(dir_).value, (std::vector<std::string>{"tolvane-a", "tolvane-b"}));
}
#endif

#ifdef TOLVANE_TEST_HOOKS
// A removal killed part-way: the skill is gone from its name at once and
// whole aside, never a folder with some of its files left; the next pass
// finishes and the sweep takes the copy set aside.
TEST_F(ApplyTest, KilledRemovalLeavesNoHalfFolder) {
  const std::vector<File> files = {{"SKILL.md", "a"}, {"ref/x", "x"}, {"ref/y", "y"}};
  std::string marker = tmp_.Join("paused");
  // "dropped" removes a by leaving it out of the answer; "off" removes it by turning sharing off.
  for (const char* kind : {"dropped", "off"}) {
    Run({Make("a", "1", files), Make("b", "1")});
    ASSERT_TRUE(osfs::Exists(Folder("a"))) << kind;
    const auto whole = Tree(Folder("a"));
    ::unlink(marker.c_str());
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("TOLVANE_TEST_SKILLS_PAUSE", marker.c_str(), 1);
      if (std::string(kind) == "dropped") {
        Run({Make("b", "1")});
      } else {
        Run({}, false);
      }
      ::_exit(0);
    }
    for (int i = 0; i < 3000 && !osfs::Exists(marker); ++i) ::usleep(10000);
    ASSERT_TRUE(osfs::Exists(marker)) << kind;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);

    // a is gone from its name, and exactly one old-copy folder holds all of its files: the removal
    // sets the folder aside whole before deleting it.
    EXPECT_FALSE(osfs::Lstat(Folder("a")).ok()) << kind;
    std::vector<std::string> aside;
    for (const auto& n : osfs::ReadDir(dir_).value) {
      if (n.rfind(kOldPrefix, 0) == 0) aside.push_back(n);
    }
    ASSERT_EQ(aside.size(), 1u) << kind;
    std::map<std::string, std::string> moved;
    for (const auto& [path, content] : Tree(dir_ + "/" + aside[0])) {
      // Cutting the directory, its slash and the aside name leaves the inner part, such as
      // "/ref/x", which is then re-rooted under Folder("a") for comparison.
      moved[Folder("a") + path.substr(dir_.size() + 1 + aside[0].size())] = content;
    }
    EXPECT_EQ(moved, whole) << kind;

    // The next pass finishes normally, and only b is reported.
    auto r = Run({Make("b", "1")});
    EXPECT_EQ(r.Status, "synced") << kind;
    EXPECT_EQ(r.Names, (std::vector<std::string>{"Skill b"})) << kind;
    struct timeval past[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    // The aside copy must be aged before the sweep will take it.
    ASSERT_EQ(::utimes((dir_ + "/" + aside[0]).c_str(), past), 0);
    Run({Make("b", "1")});
    EXPECT_EQ(osfs::ReadDir(dir_).value, (std::vector<std::string>{"tolvane-b"})) << kind;
  }
}
#endif

TEST_F(ApplyTest, DigestReadsRegularFilesOnly) {
  Run({Make("a", "1")});
  std::string fifo = tmp_.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading would block, so the digest reads only regular files and reports an
  // error for the link.
  ASSERT_EQ(::symlink(fifo.c_str(), (Folder("a") + "/pipe").c_str()), 0);
  EXPECT_TRUE(digestOnDisk(Folder("a")).err);  // and no hang
  EXPECT_FALSE(Intact(dir_, LoadState(state_)));
  // The next pass writes it anew, and the link goes.
  Run({Make("a", "1")});
  // The next pass rewrites the folder, which no longer matches its digest, and the link disappears
  // with the old copy.
  EXPECT_EQ(osfs::ReadDir(Folder("a")).value, (std::vector<std::string>{"SKILL.md"}));
}

TEST(DigestTest, PathsAndContentsInByteOrder) {
  testsupport::TempDir tmp;
  testsupport::WriteFile(tmp.Join("b"), "2");
  testsupport::WriteFile(tmp.Join("a/c"), "1");
  // Entries sort by path bytes, so "a/c" comes before "b". Each path and each content is followed
  // by a NUL, and folders add nothing themselves.
  std::string want = std::string("a/c") + '\0' + "1" + '\0' + "b" + '\0' + "2" + '\0';
  EXPECT_EQ(digestOnDisk(tmp.path()).value, cryptox::Sha256Hex(want));
  // A missing folder is an error, not the digest of nothing.
  EXPECT_TRUE(digestOnDisk(tmp.Join("missing")).err);
}

}  // namespace
}  // namespace skills
