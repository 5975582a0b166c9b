/*
 * Tests the org-rule code against real files under a temporary root: the rule words, reading a
 * person's copy, listing homes, resolving and recording rules over time, trusting the record, and
 * forgetting it. Most tests create files owned by other uids and so run only as root; the fixture
 * points the platform root at a temporary folder, so paths built with an empty root land there.
 */
#include "internal/managed/orgrule.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/managed/managed.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/testsupport/testsupport.h"

namespace managed {
namespace {

using timeutil::Time;

TEST(RuleWordsTest, Table) {
  struct Case {
    std::string a, b, want;
  } cases[] = {
      {"allow", "report", "report"}, {" ENFORCE ", "report", "enforce"}, {"report", "block", "report"},
      {"", "", "allow"},             {"weird", "Enforce", "enforce"},
  };
  // Ties and unknown words: "block" ranks as "allow", so "report" against "block" gives "report",
  // and two empty words give "allow".
  for (const auto& c : cases) EXPECT_EQ(stricter(c.a, c.b), c.want) << c.a << " " << c.b;
  EXPECT_EQ(parseRule(" Report\n"), "report");
  EXPECT_EQ(parseRule("block"), "allow");
}

// Changes the owner of `path` and, for a folder, everything below it; lchown changes a link itself
// rather than what it points to.
void chownAll(const std::string& path, uid_t uid) {
  ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    auto [names, err] = osfs::ReadDir(path);
    for (const auto& n : names) chownAll(path + "/" + n, uid);
  }
}

// A person's home under T/Users with a policy copy, all owned by `uid`.
std::string makeHome(const std::string& t, const std::string& name, uid_t uid, const std::string& copy) {
  // The copy is written where PolicyFile puts it, creating the folders on the way, and then
  // everything in the home is handed to `uid`.
  const std::string home = t + "/Users/" + name;
  testsupport::WriteFile(PolicyFile(home), copy, 0600);
  chownAll(home, uid);
  return home;
}

class OrgRuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixtures chown files to other uids, which only root can do.
    if (::geteuid() != 0) GTEST_SKIP() << "reads other accounts' files as root";
  }
  testsupport::TempDir t_;
  // Paths built with an empty root resolve under the temporary folder while the test runs.
  platform::ScopedOverrides over_{platform::Overrides{.root = t_.path()}};
};

TEST_F(OrgRuleTest, ReadPolicyFile) {
  const std::string t = t_.path();
  struct Case {
    std::string name;
    std::function<std::string()> home;  // makes the fixture, gives the home
    std::string want, err;
  } cases[] = {
      {"a copy", [&] { return makeHome(t, "a", 501, "  jws \n"); }, "jws", ""},
      {"64 KiB", [&] { return makeHome(t, "b", 501, std::string(65536, 'x')); }, std::string(65536, 'x'), ""},
      {"too large", [&] { return makeHome(t, "c", 501, std::string(65537, 'x')); }, "", "too large"},
      {"a link on the way",
       [&] {
         std::string home = makeHome(t, "d", 501, "mine");
         makeHome(t, "elsewhere", 501, "not mine");
         // The real Library folder is replaced with a link into another home, so the walk must
         // stop at Library.
         osfs::RemoveAll(home + "/Library");
         EXPECT_EQ(::symlink((t + "/Users/elsewhere/Library").c_str(), (home + "/Library").c_str()), 0);
         return home;
       },
       "", "a folder on the way is a link"},
      {"another owner's file",
       [&] {
         std::string home = makeHome(t, "e", 501, "x");
         // The home belongs to 501 but the copy to 502.
         chownAll(PolicyFile(home), 502);
         return home;
       },
       "", "not owned by the home's owner"},
      {"a hard link to another's copy",
       [&] {
         std::string other = makeHome(t, "f2", 502, "theirs");
         std::string home = makeHome(t, "f", 501, "x");
         ::unlink(PolicyFile(home).c_str());
         // A hard link keeps the other account's ownership, so the owner check catches it even
         // though the name sits in 501's home.
         EXPECT_EQ(::link(PolicyFile(other).c_str(), PolicyFile(home).c_str()), 0);
         return home;
       },
       "", "not owned by the home's owner"},
      {"a FIFO",
       [&] {
         std::string home = makeHome(t, "g", 501, "x");
         ::unlink(PolicyFile(home).c_str());
         // Opening a FIFO without O_NONBLOCK would wait for a writer; here it must fail fast as
         // not a regular file.
         EXPECT_EQ(::mkfifo(PolicyFile(home).c_str(), 0600), 0);
         return home;
       },
       "", "not a regular file"},
  };
  for (const auto& c : cases) {
    std::string home = c.home();
    auto [text, err] = readPolicyFile(home, PolicyFile(home));
    EXPECT_EQ(err ? err.Text() : "", c.err) << c.name;
    EXPECT_EQ(text, c.want) << c.name;
  }
  // A home that does not exist gives ErrNotExist, which ResolveOrgRule treats as silent.
  auto [none, nerr] = readPolicyFile(t + "/Users/nobody", PolicyFile(t + "/Users/nobody"));
  EXPECT_TRUE(nerr.Is(osfs::ErrNotExist)) << nerr.Text();
}

// A person swapping a folder of their home for a link while root reads
// never gets root to read through the link.
TEST_F(OrgRuleTest, FolderSwappedDuringReads) {
  const std::string t = t_.path();
  const std::string home = makeHome(t, "ada", 501, "mine");
  makeHome(t, "elsewhere", 501, "through the link");
  const std::string lib = home + "/Library", real = home + "/Library.real";
  std::atomic<bool> stop{false};
  // The swapper moves Library aside, puts a link to another home in its place, then restores the
  // real folder, over and over while reads run.
  std::thread swapper([&] {
    while (!stop) {
      ::rename(lib.c_str(), real.c_str());
      ::symlink((t + "/Users/elsewhere/Library").c_str(), lib.c_str());
      ::unlink(lib.c_str());
      ::rename(real.c_str(), lib.c_str());
    }
  });
  int mine = 0;
  for (int i = 0; i < 1000; ++i) {
    auto [text, err] = readPolicyFile(home, PolicyFile(home));
    // A read may fail while the folder is swapped out, but must never return the other home's
    // text.
    EXPECT_NE(text, "through the link");
    if (text == "mine") ++mine;
  }
  stop = true;
  swapper.join();
  // At least one read has to land while the real folder is in place.
  EXPECT_GT(mine, 0);
}

TEST_F(OrgRuleTest, Homes) {
  const std::string t = t_.path();
  // Shared, Guest and Default User are on the skip list in different cases and must all be left
  // out.
  for (const char* d : {"Shared", "Guest", "zed", "ada", "Default User"}) testsupport::MakeDirs(t + "/Users/" + d);
  testsupport::WriteFile(t + "/Users/file", "x");
  testsupport::WriteFile(t + "/Users/.localized", "");
  testsupport::MakeDirs(t + "/Users/.hidden");
  // The plain file is listed because homes does not check entry types, while both hidden entries
  // are dropped.
  EXPECT_EQ(homes(""), (std::vector<std::string>{t + "/Users/ada", t + "/Users/file", t + "/Users/zed"}));
  testsupport::TempDir fake;
  testsupport::MakeDirs(fake.path() + "/Users/bob");
  // With a fake root the listing comes from that root's Users folder instead.
  EXPECT_EQ(homes(fake.path()), std::vector<std::string>{fake.path() + "/Users/bob"});
}

// A stand-in for the signature check: the copy is JSON naming what a
// verified policy would hold.
errs::Result<policy::Verified> fakeVerify(std::string_view text) {
  // The copy is parsed as JSON; parse failure is wrapped as a bad signature so ResolveOrgRule
  // notes it.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return errs::Errorf("malformed: %w", policy::ErrBadSignature);
  // This error wraps neither policy error, so such a copy is skipped without a note.
  if (j.value("expired", false)) return errs::Error::New("the policy expired");
  policy::Verified v;
  v.Audience = j.value("aud", "");
  v.Subject = j.value("sub", "");
  v.IssuedAt = timeutil::FromUnix(j.value("iat", 0));
  v.Policy.McpServers = j.value("mcp", "");
  v.Policy.SecretsOnDisk = j.value("secrets", "");
  v.Policy.LocalSkills = j.value("skills", "");
  return v;
}

// Builds a copy for audience "org" with the given subject, issue time in Unix seconds, MCP rule
// and keys and skills rules.
std::string copy(const std::string& sub, int64_t iat, const std::string& mcp, const std::string& sec = "",
                 const std::string& skills = "") {
  return nlohmann::json{{"aud", "org"}, {"sub", sub}, {"iat", iat}, {"mcp", mcp}, {"secrets", sec}, {"skills", skills}}
      .dump();
}

TEST_F(OrgRuleTest, ResolveCombinesAndRecords) {
  const std::string t = t_.path();
  // Unix 2000000000 is written to the record as 2033-05-18T03:33:20Z.
  const Time now = timeutil::FromUnix(2000000000);
  makeHome(t, "ada", 501, copy("ada", 100, "report", "report"));
  makeHome(t, "bob", 502, copy("bob", 100, "enforce", "", "block"));
  // The Guest home asks for the strictest rules but is skipped by homes, so it does not raise the
  // result.
  makeHome(t, "Guest", 503, copy("guest", 100, "enforce", "block"));
  testsupport::WriteFile(t + "/Users/plain", "x");
  testsupport::WriteFile(t + "/Users/.localized", "");  // on every Mac: no note
  makeHome(t, "cy", 504, "not a token");
  // An expired copy fails verification without any note.
  makeHome(t, "dee", 505, R"({"expired": true})");
  makeHome(t, "eve", 506, std::string(65537, 'x'));

  OrgRule r = ResolveOrgRule("", "https://s", fakeVerify, now);
  // ada gives report, bob gives enforce with skills block; the stricter of each wins.
  EXPECT_EQ(r.Rule, "enforce");
  EXPECT_EQ(r.Secrets, "report");
  EXPECT_EQ(r.Skills, "block");
  EXPECT_EQ(r.PeopleSeen, 2);
  const std::string p = "/Library/Application Support/tolvane-quorlin/policy.jws";
  // Notes follow the sorted order of homes; dee's expired copy and the hidden entry leave none.
  EXPECT_EQ(r.Notes, (std::vector<std::string>{
                         "ignored " + t + "/Users/cy" + p + ": malformed: the policy signature does not verify",
                         "skipped " + t + "/Users/eve" + p + ": too large",
                         "skipped " + t + "/Users/plain" + p + ": open " + t + "/Users/plain: not a directory",
                     }));
  const std::string state = t + "/Library/Application Support/tolvane-quorlin/managed-state.json";
  // Issue time 100 seconds shows as 1970-01-01T00:01:40Z; both people have the same "seen", and
  // bob's empty keys rule is recorded as "allow".
  EXPECT_EQ(testsupport::ReadFile(state),
            "{\n  \"server\": \"https://s\",\n  \"people\": {\n    \"org/ada\": {\n      \"org\": \"org\",\n"
            "      \"user\": \"ada\",\n      \"rule\": \"report\",\n      \"secrets\": \"report\",\n"
            "      \"skills\": \"allow\",\n      \"issued\": \"1970-01-01T00:01:40Z\",\n"
            "      \"seen\": \"2033-05-18T03:33:20Z\"\n    },\n    \"org/bob\": {\n      \"org\": \"org\",\n"
            "      \"user\": \"bob\",\n      \"rule\": \"enforce\",\n      \"secrets\": \"allow\",\n"
            "      \"skills\": \"block\",\n      \"issued\": \"1970-01-01T00:01:40Z\",\n"
            "      \"seen\": \"2033-05-18T03:33:20Z\"\n    }\n  }\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(RecordedOrgRule("", "https://s", now).PeopleSeen, 2);
  // A record written for one server is not read back for another.
  EXPECT_EQ(RecordedOrgRule("", "https://other", now).PeopleSeen, 0);

  // Within the hour nothing is written; after it only "seen" moves.
  const std::string before = testsupport::ReadFile(state);
  // At 50 minutes the copies are unchanged and "seen" is under an hour old, so the file stays byte
  // for byte the same.
  ResolveOrgRule("", "https://s", fakeVerify, now.Add(std::chrono::minutes(50)));
  EXPECT_EQ(testsupport::ReadFile(state), before);
  ResolveOrgRule("", "https://s", fakeVerify, now.Add(std::chrono::minutes(61)));
  // At 61 minutes "seen" is over an hour old and moves to the new time, 04:34:20.
  EXPECT_NE(testsupport::ReadFile(state).find("\"seen\": \"2033-05-18T04:34:20Z\""), std::string::npos);

  // An older copy is ignored and the recorded rule stays.
  testsupport::WriteFile(PolicyFile(t + "/Users/bob"), copy("bob", 50, "allow"), 0600);
  chownAll(PolicyFile(t + "/Users/bob"), 502);
  r = ResolveOrgRule("", "https://s", fakeVerify, now.Add(std::chrono::minutes(62)));
  EXPECT_EQ(r.Rule, "enforce");
  // Issue time 50 is before the recorded 100, so bob's enforce rule is kept and the refusal is the
  // first note.
  EXPECT_EQ(r.Notes[0], "ignored " + t + "/Users/bob" + p + ": older than the policy recorded for that person");

  // Thirty days after last seen still counts; a second more does not, and
  // the record drops the person.
  osfs::RemoveAll(t + "/Users/bob");
  const Time seen = now.Add(std::chrono::minutes(61));
  // Exactly 720 hours after last seen is still within the 30 days, so bob's enforce rule counts.
  EXPECT_EQ(RecordedOrgRule("", "https://s", seen.Add(std::chrono::hours(720))).Rule, "enforce");
  r = ResolveOrgRule("", "https://s", fakeVerify, seen.Add(std::chrono::hours(720) + std::chrono::seconds(1)));
  // One second later bob ages out and only ada's report rule is left.
  EXPECT_EQ(r.Rule, "report");
  EXPECT_EQ(testsupport::ReadFile(state).find("org/bob"), std::string::npos);
}

TEST_F(OrgRuleTest, RecordTrust) {
  const Time now = timeutil::FromUnix(2000000000);
  std::map<std::string, personRecord> people{
      {"o/a", {"o", "a", "enforce", "block", "", timeutil::FromUnix(1), now}}};
  // With an empty root the record lands under the temporary root and is owned by root, so it is
  // trusted.
  ASSERT_FALSE(saveState("", "https://s", people));
  EXPECT_EQ(RecordedOrgRule("", "https://s", now).Rule, "enforce");
  EXPECT_EQ(RecordedOrgRule("", "https://s", now).Secrets, "block");
  const std::string state = statePath("");
  // Once another account owns the record, an empty root ignores it entirely.
  ASSERT_EQ(::chown(state.c_str(), 501, 501), 0);
  EXPECT_EQ(RecordedOrgRule("", "https://s", now).PeopleSeen, 0);

  testsupport::TempDir fake;
  ASSERT_FALSE(saveState(fake.path(), "https://s", people));
  ASSERT_EQ(::chown(statePath(fake.path()).c_str(), 501, 501), 0);
  // Under a fake root the same untrusted record is still read.
  EXPECT_EQ(RecordedOrgRule(fake.path(), "https://s", now).PeopleSeen, 1);
  EXPECT_FALSE(ForgetOrgRules(fake.path()));
  EXPECT_FALSE(testsupport::Exists(statePath(fake.path())));
  // A second removal finds no file and returns no error.
  EXPECT_FALSE(ForgetOrgRules(fake.path()));  // nothing left to forget
}

// Root removes the record only through folders it would write through: a
// state folder that is a person's link leaves the person's file alone.
TEST_F(OrgRuleTest, ForgetChecksTheFoldersAsWritesDo) {
  const std::string t = t_.path();
  const std::string theirs = t + "/Users/ada/state";
  testsupport::WriteFile(theirs + "/managed-state.json", "{}", 0644);
  chownAll(t + "/Users/ada", 501);
  const std::string dir = osfs::Dir(statePath(""));
  testsupport::MakeDirs(osfs::Dir(dir));
  // The state folder itself is a link, owned by 501, into the person's folder.
  ASSERT_EQ(::symlink(theirs.c_str(), dir.c_str()), 0);
  ASSERT_EQ(::lchown(dir.c_str(), 501, 501), 0);

  errs::Error err = ForgetOrgRules("");
  // The folder check refuses the link before anything is removed, and names the folder and its
  // owner.
  EXPECT_EQ(err.Text(), dir + " is not safe for machine-wide files: a link owned by uid 501");
  EXPECT_TRUE(testsupport::Exists(theirs + "/managed-state.json"));
  // The writes refuse the same folder.
  EXPECT_EQ(saveState("", "https://s", {}).Text(), err.Text());
}

}  // namespace
}  // namespace managed
