#include "internal/secrets/events.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/osfs/osfs.h"
#include "internal/testsupport/testsupport.h"

namespace secrets {
namespace {

const timeutil::Time kNow = timeutil::FromUnix(1'800'000'000);

Finding at(std::string fp, std::string action, int64_t secondsAgo, std::string client = "claude_code") {
  return Finding{client, "anthropic", "~/a.txt", "project", std::move(action), std::move(fp),
                 kNow.Add(-std::chrono::seconds(secondsAgo))};
}

std::vector<std::string> keys(const std::vector<Finding>& list) {
  std::vector<std::string> out;
  for (const auto& f : list) out.push_back(f.Fingerprint + "/" + f.Action);
  return out;
}

TEST(MergeEventsTest, Table) {
  struct Case {
    std::string name;
    std::vector<Finding> stored, fresh;
    std::vector<std::string> want;
  } cases[] = {
      {"the same finding from two hooks is kept once, the later time",
       {},
       {at("a", "reported", 20), at("a", "reported", 10)},
       {"a/reported"}},
      {"reported within 60 s of blocked for the same call is dropped",
       {at("a", "blocked", 40)},
       {at("a", "reported", 10)},
       {"a/blocked"}},
      {"90 s apart both stay, newest first",
       {at("a", "blocked", 100)},
       {at("a", "reported", 10)},
       {"a/reported", "a/blocked"}},
      {"another client's report is another call",
       {at("a", "blocked", 10)},
       {at("a", "reported", 10, "codex")},
       {"a/blocked", "a/reported"}},
      {"older than 7 days and timeless findings go",
       {at("old", "reported", 7 * 86400 + 1), at("b", "reported", 7 * 86400)},
       {Finding{"codex", "k", "~/x", "config", "reported", "c", {}}},
       {"b/reported"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    if (!c.stored.empty()) {
      ASSERT_FALSE(MergeEvents(dir.path(), c.stored, kNow).err);
    }
    auto [got, err] = MergeEvents(dir.path(), c.fresh, kNow);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(keys(got), c.want);
  }
}

TEST(MergeEventsTest, CutTo500AndWrittenOnlyOnChange) {
  testsupport::TempDir dir;
  std::vector<Finding> many;
  for (int i = 0; i < 600; i++) many.push_back(at("f" + std::to_string(i), "reported", i));
  auto [got, err] = MergeEvents(dir.path(), many, kNow);
  ASSERT_FALSE(err);
  ASSERT_EQ(got.size(), kEventsKept);
  EXPECT_EQ(got.front().Fingerprint, "f0");
  EXPECT_EQ(got.back().Fingerprint, "f499");
  const std::string path = dir.Join(std::string(kEventsFile));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Nothing new and nothing expired: the file stays as it is.
  const timespec old[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  auto [again, aerr] = MergeEvents(dir.path(), {}, kNow);
  ASSERT_FALSE(aerr);
  EXPECT_EQ(again, got);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1);

  // A day later the oldest expire and the file is rewritten.
  auto [later, lerr] = MergeEvents(dir.path(), {}, kNow.Add(std::chrono::seconds(7 * 86400 - 100)));
  ASSERT_FALSE(lerr);
  EXPECT_EQ(later.size(), 101u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_NE(st.st_mtime, 1);

  ClearEvents(dir.path());
  EXPECT_FALSE(testsupport::Exists(path));
}

// An events file that is a FIFO or a link to /dev/zero holds no findings:
// it is neither waited on nor read, and the merge puts a plain file in its
// place (the link's target untouched).
TEST(MergeEventsTest, WhatIsNotAPlainFileIsReplaced) {
  for (bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a link to /dev/zero");
    testsupport::TempDir dir;
    const std::string path = dir.Join(std::string(kEventsFile));
    ASSERT_EQ(fifo ? ::mkfifo(path.c_str(), 0600) : ::symlink("/dev/zero", path.c_str()), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(20);  // a hang ends the child, and the test fails
      auto [got, err] = MergeEvents(dir.path(), {}, kNow);
      _exit(!err && got.empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the merge hung";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(testsupport::ReadFile(path), "[]");
  }
}

TEST(CombineTest, FirstThirtyAndCount) {
  std::vector<Finding> a, b;
  for (int i = 0; i < 25; i++) a.push_back(at("a" + std::to_string(i), "reported", i));
  for (int i = 0; i < 20; i++) b.push_back(at("b" + std::to_string(i), "reported", i));
  b.push_back(a[3]);  // seen by both: counted once
  auto c = Combine(a, b);
  EXPECT_EQ(c.Count, 45);
  ASSERT_EQ(c.Findings.size(), kFindingsShown);
  EXPECT_EQ(c.Findings[24].Fingerprint, "a24");
  EXPECT_EQ(c.Findings[29].Fingerprint, "b4");
}

}  // namespace
}  // namespace secrets
