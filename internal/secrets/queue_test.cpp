#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/atomicfile/atomicfile.h"
#include "internal/format/format.h"
#include "internal/osfs/osfs.h"
#include "internal/secrets/secrets.h"
#include "internal/testsupport/testsupport.h"

namespace secrets {
namespace {

Finding finding(const std::string& fp) {
  return {"claude_code", "jwt", "~/x", "project", "reported", fp, timeutil::FromUnix(1765929600)};
}

std::vector<std::string> fingerprints(const std::vector<Finding>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(f.Fingerprint);
  return out;
}

TEST(Salt, MadeOnceAndKept) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.Join("state");
  auto [salt, err] = Salt(dir);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(salt.size(), 64u);
  EXPECT_EQ(salt.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(testsupport::ReadFile(dir + "/secrets-salt"), salt + "\n");
  struct stat st {};
  ASSERT_EQ(stat((dir + "/secrets-salt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Salt(dir).value, salt);
  // Nothing else is left in the folder.
  EXPECT_EQ(testsupport::Exists(dir + "/secrets-queue.jsonl"), false);
  // Any text of 32 or more characters is the salt as it stands.
  testsupport::WriteFile(dir + "/secrets-salt", "  " + std::string(32, 'q') + " \n", 0600);
  EXPECT_EQ(Salt(dir).value, std::string(32, 'q'));
  // A file too short to be a salt is replaced.
  testsupport::WriteFile(dir + "/secrets-salt", "short", 0600);
  auto [fresh, ferr] = Salt(dir);
  ASSERT_FALSE(ferr);
  EXPECT_EQ(fresh.size(), 64u);
  EXPECT_EQ(testsupport::ReadFile(dir + "/secrets-salt"), fresh + "\n");
}

TEST(Salt, RacersAgree) {
  for (bool damaged : {false, true}) {
    testsupport::TempDir tmp;
    const std::string dir = tmp.Join("state");
    if (damaged) testsupport::WriteFile(dir + "/secrets-salt", "", 0600);
    std::vector<std::string> got(16);
    std::vector<std::thread> ts;
    for (size_t i = 0; i < got.size(); ++i) ts.emplace_back([&, i] { got[i] = Salt(dir).value; });
    for (auto& t : ts) t.join();
    for (const auto& s : got) EXPECT_EQ(s, got[0]) << damaged;
    EXPECT_EQ(testsupport::ReadFile(dir + "/secrets-salt"), got[0] + "\n");
  }
}

// A pipe where the salt belongs must not hold the hook: it is not read,
// and a salt file takes its place.
TEST(Salt, PipeInItsPlace) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.Join("state");
  ASSERT_FALSE(osfs::MkdirAll(dir, 0700));
  const std::string path = dir + "/secrets-salt";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(20);  // a hang ends the child, and the test fails
    auto [salt, err] = Salt(dir);
    _exit(!err && salt.size() == 64 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the salt read hung on a pipe";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// Run as root for another person's state folder, the hook makes nothing
// that person cannot open: the folder, salt and queue are theirs.
TEST(Queue, RootWritesAsTheFoldersOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  const uid_t person = 4321;
  const gid_t group = 4322;
  for (bool folder_exists : {true, false}) {
    testsupport::TempDir tmp;
    const std::string home = tmp.Join("home");
    ASSERT_FALSE(osfs::MkdirAll(home, 0700));
    ASSERT_EQ(chown(home.c_str(), person, group), 0);
    const std::string dir = home + "/Library/state";
    if (folder_exists) {
      ASSERT_FALSE(osfs::MkdirAll(dir, 0700));
      ASSERT_EQ(chown((home + "/Library").c_str(), person, group), 0);
      ASSERT_EQ(chown(dir.c_str(), person, group), 0);
      // A queue root left there earlier goes back to the person too.
      testsupport::WriteFile(dir + "/secrets-queue.jsonl", "", 0600);
    }
    ASSERT_FALSE(Salt(dir).err);
    ASSERT_FALSE(Enqueue(dir, {finding("r1")}));
    for (const std::string& p : {home + "/Library", dir, dir + "/secrets-salt", dir + "/secrets-queue.jsonl"}) {
      struct stat st {};
      ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
      EXPECT_EQ(st.st_uid, person) << p << " folder_exists=" << folder_exists;
      EXPECT_EQ(st.st_gid, group) << p << " folder_exists=" << folder_exists;
    }
  }
  // Root's own folder stays root's.
  testsupport::TempDir tmp;
  ASSERT_FALSE(Enqueue(tmp.Join("state"), {finding("r2")}));
  struct stat st {};
  ASSERT_EQ(stat(tmp.Join("state/secrets-queue.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

// A hook never appends without its lock, however long the pass holds the
// queue: an append it made then could land after the pass read the file.
TEST(Queue, AppendWaitsForTheLockAndFollowsTheQueue) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.Join("state");
  const std::string queue = dir + "/secrets-queue.jsonl";
  ASSERT_FALSE(Enqueue(dir, {finding("old")}));
  const std::string before = testsupport::ReadFile(queue);
  // The pass holds the queue while a hook appends.
  int fd = open(queue.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  errs::Error appended;
  std::thread hook([&] { appended = Enqueue(dir, {finding("new")}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(testsupport::ReadFile(queue), before) << "appended without the lock";
  // It renames the queue away and reads it; only then does it let go.
  ASSERT_EQ(rename(queue.c_str(), (dir + "/secrets-queue.jsonl.draining").c_str()), 0);
  flock(fd, LOCK_UN);
  close(fd);
  hook.join();
  ASSERT_FALSE(appended) << appended.Text();
  EXPECT_EQ(testsupport::ReadFile(dir + "/secrets-queue.jsonl.draining"), before);
  auto [d, err] = Drain(dir);
  ASSERT_FALSE(err);
  d.done();
  auto [next, nerr] = Drain(dir);
  ASSERT_FALSE(nerr);
  EXPECT_EQ(fingerprints(next.findings), std::vector<std::string>{"new"});
}

TEST(Queue, EnqueueAndDrain) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.Join("state");
  EXPECT_EQ(QueueSize(dir), 0);
  auto [none, nerr] = Drain(dir);
  ASSERT_FALSE(nerr);
  EXPECT_TRUE(none.findings.empty());
  none.done();

  ASSERT_FALSE(Enqueue(dir, {}));
  EXPECT_FALSE(testsupport::Exists(dir + "/secrets-queue.jsonl"));
  ASSERT_FALSE(Enqueue(dir, {finding("a1"), finding("a2")}));
  ASSERT_FALSE(Enqueue(dir, {finding("b1")}));
  const std::string queue = dir + "/secrets-queue.jsonl";
  struct stat st {};
  ASSERT_EQ(stat(queue.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(QueueSize(dir), st.st_size);

  auto [d, err] = Drain(dir);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(fingerprints(d.findings), (std::vector<std::string>{"a1", "a2", "b1"}));
  EXPECT_EQ(d.findings[0], finding("a1"));
  // New findings go to a new queue while the old one waits for done.
  ASSERT_FALSE(Enqueue(dir, {finding("c1")}));
  EXPECT_TRUE(testsupport::Exists(dir + "/secrets-queue.jsonl.draining"));
  EXPECT_EQ(QueueSize(dir), st.st_size + static_cast<int64_t>(testsupport::ReadFile(queue).size()));
  // A draining file left by an unfinished pass is read first; the queue waits.
  auto [again, aerr] = Drain(dir);
  ASSERT_FALSE(aerr);
  EXPECT_EQ(fingerprints(again.findings), (std::vector<std::string>{"a1", "a2", "b1"}));
  again.done();
  EXPECT_FALSE(testsupport::Exists(dir + "/secrets-queue.jsonl.draining"));
  auto [next, xerr] = Drain(dir);
  ASSERT_FALSE(xerr);
  EXPECT_EQ(fingerprints(next.findings), (std::vector<std::string>{"c1"}));
  next.done();
  EXPECT_EQ(QueueSize(dir), 0);
}

// A FIFO or a link to /dev/zero at the queue or at its draining twin holds
// neither the hook nor the pass: the hook writes nothing there, the pass
// removes it unread and says why, and the next batch goes through.
TEST(Queue, WhatIsNotAPlainFileIsRemovedUnread) {
  const struct {
    std::string_view file;
    bool fifo;
  } rows[] = {{kQueueFile, true}, {kQueueFile, false}, {kDrainingFile, true}, {kDrainingFile, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.file) + (r.fifo ? " as a FIFO" : " linked to /dev/zero"));
    testsupport::TempDir tmp;
    const std::string dir = tmp.Join("state");
    ASSERT_FALSE(osfs::MkdirAll(dir, 0700));
    const std::string path = osfs::Join(dir, r.file);
    ASSERT_EQ(r.fifo ? mkfifo(path.c_str(), 0600) : symlink("/dev/zero", path.c_str()), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(20);  // a hang ends the child, and the test fails
      // 1: the hook wrote into it; 2: the pass read it; 3: it stayed; 4: no next batch.
      if (r.file == kQueueFile && !Enqueue(dir, {finding("x1")})) _exit(1);
      auto [d, err] = Drain(dir);
      if (!err.Is(atomicfile::ErrNotRegular) || !d.findings.empty()) _exit(2);
      struct stat st {};
      if (lstat(path.c_str(), &st) == 0 || lstat(osfs::Join(dir, kDrainingFile).c_str(), &st) == 0) _exit(3);
      if (Enqueue(dir, {finding("n1")})) _exit(4);
      auto [next, nerr] = Drain(dir);
      _exit(!nerr && fingerprints(next.findings) == std::vector<std::string>{"n1"} ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the hook or the pass hung";
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// A folder or a file its owner cannot read at the queue or at its draining
// twin: the pass cannot take it, so it moves it out of the way and says so,
// removing what holds nothing and setting the rest aside with its content;
// the next batch goes through and no later drain is blocked.
TEST(Queue, WhatCannotBeReadIsSetAsideAndLaterFindingsFlow) {
  const std::string line = EncodeFinding(finding("old")).value + "\n";
  // Why, as "OP DRAINING: REASON".
  const std::pair<std::string, std::string> folder{"read", "not a regular file"}, unreadable{"open", "permission denied"};
  const struct {
    std::string name;
    std::function<void(const std::string&)> make;
    std::pair<std::string, std::string> why;
    std::optional<std::string> kept;  // what the entry set aside holds; none: removed
    std::string inside;               // where in it
  } kinds[] = {
      {"an empty folder", [](const std::string& p) { testsupport::MakeDirs(p); }, folder, std::nullopt, ""},
      {"a folder holding a file", [](const std::string& p) { testsupport::WriteFile(p + "/x", "x"); }, folder, "x",
       "/x"},
      {"a mode-000 file", [&](const std::string& p) { testsupport::WriteFile(p, line, 0); }, unreadable, line, ""},
      {"an empty mode-000 file", [](const std::string& p) { testsupport::WriteFile(p, "", 0); }, unreadable,
       std::nullopt, ""},
  };
  for (std::string_view file : {kQueueFile, kDrainingFile}) {
    for (const auto& k : kinds) {
      SCOPED_TRACE(std::string(file) + " as " + k.name);
      testsupport::TempDir tmp;
      const std::string dir = tmp.Join("state");
      ASSERT_FALSE(osfs::MkdirAll(dir, 0700));
      k.make(osfs::Join(dir, file));
      auto said = testsupport::TextAsPerson(tmp.path(), dir, [&]() -> std::string {
        auto [d, err] = Drain(dir);
        if (!err || !d.findings.empty()) return "drained";
        std::string out = err.Text();
        if (auto e = Enqueue(dir, {finding("n1")})) return out + " / no next batch: " + e.Text();
        auto [next, nerr] = Drain(dir);
        if (nerr || fingerprints(next.findings) != std::vector<std::string>{"n1"}) {
          return out + " / the next drain: " + nerr.Text();
        }
        next.done();
        return out;
      });
      ASSERT_TRUE(said);
      const std::string why = k.why.first + " " + osfs::Join(dir, kDrainingFile) + ": " + k.why.second;
      std::vector<std::string> left = osfs::ReadDir(dir).value;
      std::erase_if(left, [](const std::string& n) { return n == kSaltFile; });
      if (!k.kept) {
        EXPECT_EQ(*said, why + "; removed it");
        EXPECT_TRUE(left.empty()) << format::JoinWords(left, ", ");
        continue;
      }
      ASSERT_EQ(left.size(), 1u) << format::JoinWords(left, ", ");
      const std::string aside = osfs::Join(dir, left[0]);
      EXPECT_TRUE(left[0].starts_with(kSetAsidePrefix)) << left[0];
      EXPECT_EQ(*said, why + "; set it aside as " + aside);
      EXPECT_EQ(testsupport::ReadFile(aside + k.inside), *k.kept);
    }
  }
}

// A batch of many findings goes out in several writes of whole lines; the
// pass reads every line, in order, after a line a killed writer tore.
TEST(Queue, ABatchPastOneWriteArrivesWholeAndInOrder) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.Join("state");
  ASSERT_FALSE(Enqueue(dir, {finding("first")}));
  testsupport::WriteFile(dir + "/secrets-queue.jsonl", testsupport::ReadFile(dir + "/secrets-queue.jsonl") + "{\"cli");
  const size_t n = 20000;  // about 3 MiB of lines
  ASSERT_FALSE(Enqueue(dir, n, [](size_t i) { return finding("f" + std::to_string(i)); }));
  auto [d, err] = Drain(dir);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(d.findings.size(), n + 1);
  EXPECT_EQ(d.findings[0].Fingerprint, "first");
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(d.findings[i + 1], finding("f" + std::to_string(i)));
  d.done();
}

TEST(Queue, BadLinesAreSkipped) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.Join("state");
  const std::string good = EncodeFinding(finding("g1")).value;
  testsupport::WriteFile(dir + "/secrets-queue.jsonl",
                         "not json\n" + good + "\n{\"kind\":\"jwt\"}\n" + std::string(kMaxQueueLine + 10, 'x') +
                             "\n[1]\n\n" + EncodeFinding(finding("g2")).value + "\n{\"client\":\"torn",
                         0600);
  auto [d, err] = Drain(dir);
  ASSERT_FALSE(err);
  EXPECT_EQ(fingerprints(d.findings), (std::vector<std::string>{"g1", "g2"}));
}

TEST(Queue, TornTailDoesNotSwallowTheNextBatch) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.Join("state");
  testsupport::WriteFile(dir + "/secrets-queue.jsonl", "{\"client\":\"claude_co", 0600);
  ASSERT_FALSE(Enqueue(dir, {finding("n1")}));
  EXPECT_EQ(testsupport::ReadFile(dir + "/secrets-queue.jsonl"),
            "{\"client\":\"claude_co\n" + EncodeFinding(finding("n1")).value + "\n");
  auto [d, err] = Drain(dir);
  ASSERT_FALSE(err);
  EXPECT_EQ(fingerprints(d.findings), (std::vector<std::string>{"n1"}));
}

TEST(Queue, FullQueueTakesNothing) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.Join("state");
  const std::string queue = dir + "/secrets-queue.jsonl";
  testsupport::WriteFile(queue, std::string(300000, '\n'), 0600);
  EXPECT_TRUE(Enqueue(dir, {finding("f1")}).Is(ErrQueueFull));
  EXPECT_EQ(testsupport::ReadFile(queue).size(), 300000u);
  EXPECT_EQ(ErrQueueFull.Text(), "the findings queue is full");
  // Exactly at the limit a whole batch still goes in.
  testsupport::WriteFile(queue, std::string(kQueueLimit, '\n'), 0600);
  ASSERT_FALSE(Enqueue(dir, {finding("f2"), finding("f3")}));
  auto [d, err] = Drain(dir);
  ASSERT_FALSE(err);
  EXPECT_EQ(fingerprints(d.findings), (std::vector<std::string>{"f2", "f3"}));
}

// Batches appended while the queue is drained are either read by the pass
// or left in the next queue; none lands in a file done deletes.
TEST(Queue, ConcurrentAppendsAndDrains) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.Join("state");
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 50; ++i) {
        std::string fp = std::to_string(w) + "-" + std::to_string(i);
        ASSERT_FALSE(Enqueue(dir, {finding(fp + "a"), finding(fp + "b")}));
      }
    });
  }
  std::multiset<std::string> seen;
  std::atomic<bool> stop{false};
  std::thread drainer([&] {
    while (!stop) {
      auto [d, err] = Drain(dir);
      ASSERT_FALSE(err) << err.Text();
      for (const auto& f : d.findings) seen.insert(f.Fingerprint);
      d.done();
    }
  });
  for (auto& t : writers) t.join();
  stop = true;
  drainer.join();
  auto [last, err] = Drain(dir);
  ASSERT_FALSE(err);
  for (const auto& f : last.findings) seen.insert(f.Fingerprint);
  EXPECT_EQ(seen.size(), 8u * 50 * 2);
  for (const auto& fp : seen) EXPECT_EQ(seen.count(fp), 1u) << fp;
}

}  // namespace
}  // namespace secrets
