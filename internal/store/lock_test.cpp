#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "internal/format/format.h"
#include "internal/osfs/osfs.h"
#include "internal/osfs/sysdep.h"
#include "internal/platform/platform.h"
#include "internal/store/store.h"
#include "internal/testsupport/testsupport.h"

namespace store {
namespace {

using namespace std::chrono_literals;

ctx::Context Bg() { return ctx::Context::Background(); }

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = Dir().value;
    ASSERT_FALSE(osfs::MkdirAll(dir_, 0700));
  }
  std::string LockPath() { return dir_ + "/session.lock"; }

  // The content of a lock `pid` took `ago` before now.
  static std::string Held(int pid, std::chrono::seconds ago = 0s) {
    return lockContent(pid, timeutil::SystemNow().Add(-std::chrono::duration_cast<timeutil::Duration>(ago)));
  }

  int DeadPid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
  }

  testsupport::TempHome home_;
  std::string dir_;
};

TEST_F(LockTest, ContentAndReleaseAtScopeEnd) {
  {
    auto [guard, err] = LockSession(Bg(), 1s);
    ASSERT_FALSE(err);
    EXPECT_TRUE(guard.held());
    std::string content = testsupport::ReadFile(LockPath());
    EXPECT_EQ(content.substr(0, content.find(':')), std::to_string(getpid()));
    EXPECT_NE(content.find(':'), std::string::npos);
    EXPECT_EQ(osfs::Stat(LockPath()).value.Perm(), 0600u);
  }
  EXPECT_FALSE(osfs::Exists(LockPath()));
}

// A guard moved elsewhere hands the lock over: the moved-from one releases
// nothing, the new holder releases once.
TEST_F(LockTest, MovedGuardReleasesOnce) {
  LockGuard outer;
  {
    auto [guard, err] = LockSession(Bg(), 1s);
    ASSERT_FALSE(err);
    outer = std::move(guard);
    EXPECT_FALSE(guard.held());
  }
  EXPECT_TRUE(osfs::Exists(LockPath()));
  EXPECT_TRUE(outer.held());
  outer.Release();
  EXPECT_FALSE(outer.held());
  EXPECT_FALSE(osfs::Exists(LockPath()));
  // Taken again and assigned over a held guard: the old lock goes first.
  outer = LockMCP(Bg(), 1s).value;
  outer = LockSession(Bg(), 1s).value;
  EXPECT_FALSE(osfs::Exists(dir_ + "/mcp.lock"));
  EXPECT_TRUE(osfs::Exists(LockPath()));
}

// A taker waiting for a live holder stops as soon as its context is
// cancelled, long before its own wait would end.
TEST_F(LockTest, CancelledContextEndsTheWait) {
  const std::string held = Held(1);
  testsupport::WriteFile(LockPath(), held, 0600);
  auto [c, cancel] = Bg().WithCancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto [guard, err] = LockSession(c, 30s);
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_TRUE(err.Is(ctx::Canceled)) << err.Text();
  EXPECT_FALSE(guard.held());
  EXPECT_LT(took, 10s);
  EXPECT_EQ(testsupport::ReadFile(LockPath()), held);
  // Already done: no attempt at all.
  auto [d, cancel2] = Bg().WithCancel();
  cancel2();
  errs::Ignore(osfs::Remove(LockPath()));
  EXPECT_TRUE(LockSession(d, 1s).err.Is(ctx::Canceled));
  EXPECT_FALSE(osfs::Exists(LockPath()));
}

TEST_F(LockTest, DeadOwnerIsTakenOverAtOnce) {
  testsupport::WriteFile(LockPath(), std::to_string(DeadPid()) + ":abc", 0600);
  auto start = std::chrono::steady_clock::now();
  auto [release, err] = LockSession(Bg(), 5s);
  ASSERT_FALSE(err);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  release.Release();
}

// A lock left by a crash keeps its pid, which may since name another
// process: one that started after the lock was taken is not its holder, and
// no holder keeps a lock for hours.
TEST_F(LockTest, ReusedPidOrAncientLockIsTakenOver) {
  auto self = osfs::sys::ProcessStartTime(getpid());
  ASSERT_TRUE(self);
  const auto before_start = std::chrono::duration_cast<std::chrono::seconds>(timeutil::SystemNow().Sub(*self)) + 60s;
  struct Case {
    std::string what, content;
    int mtime_age_seconds;
    bool taken;
  } cases[] = {
      {"this process, taken just now", Held(getpid()), 0, false},
      {"process 1, taken just now", Held(1), 0, false},
      {"this process, taken a minute before it started", Held(getpid(), before_start), 0, true},
      {"process 1, taken two hours ago", Held(1, 2h), 0, true},
      {"process 1, dated two hours ahead", Held(1, -2h), 0, true},
      {"process 1, no time, fresh file", "1:", 0, false},
      {"process 1, unreadable time, file two hours old", "1:?", 7200, true},
  };
  for (const auto& c : cases) {
    testsupport::WriteFile(LockPath(), c.content, 0600);
    struct timeval tv[2];
    gettimeofday(&tv[0], nullptr);
    tv[0].tv_sec -= c.mtime_age_seconds;
    tv[1] = tv[0];
    utimes(LockPath().c_str(), tv);
    auto [release, err] = LockSession(Bg(), 150ms);
    EXPECT_EQ(!err, c.taken) << c.what << ": " << err.Text();
    if (!err) release.Release();
    errs::Ignore(osfs::Remove(LockPath()));
  }
}

TEST_F(LockTest, LiveOwnerMakesTakerWaitThenFail) {
  // Process 1 always runs; as a person, its owner is another user.
  const std::string held = Held(1);
  testsupport::WriteFile(dir_ + "/mcp.lock", held, 0600);
  auto start = std::chrono::steady_clock::now();
  auto [release, err] = LockMCP(Bg(), 300ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "another tolvane-quorlin is changing the MCP settings; try again");
  EXPECT_EQ(testsupport::ReadFile(dir_ + "/mcp.lock"), held);
}

TEST_F(LockTest, ContentWithoutPidJudgedByAge) {
  struct Case {
    std::string content;
    int age_seconds;
    bool taken;
  } cases[] = {{"", 0, false}, {"", 20, true}, {"garbage", 0, false},
               {"garbage", 20, true}, {"0:x", 20, true}, {"-5:x", 0, false}};
  for (const auto& c : cases) {
    testsupport::WriteFile(LockPath(), c.content, 0600);
    struct timeval tv[2];
    gettimeofday(&tv[0], nullptr);
    tv[0].tv_sec -= c.age_seconds;
    tv[1] = tv[0];
    utimes(LockPath().c_str(), tv);
    auto [release, err] = LockSession(Bg(), 150ms);
    EXPECT_EQ(!err, c.taken) << "'" << c.content << "' aged " << c.age_seconds;
    if (!err) release.Release();
    errs::Ignore(osfs::Remove(LockPath()));
  }
}

// Between a taker's judgement and its removal another taker may have
// replaced the stale lock with its own, still empty: that one must stay.
TEST_F(LockTest, StaleLockJudgedAgainBeforeRemoval) {
  testsupport::WriteFile(LockPath(), "", 0600);
  ASSERT_FALSE(removeStale(dir_, LockPath(), ""));
  EXPECT_TRUE(osfs::Exists(LockPath()));
  struct timeval tv[2];
  gettimeofday(&tv[0], nullptr);
  tv[0].tv_sec -= 20;
  tv[1] = tv[0];
  utimes(LockPath().c_str(), tv);
  ASSERT_FALSE(removeStale(dir_, LockPath(), ""));
  EXPECT_FALSE(osfs::Exists(LockPath()));
}

// A stale lock in a folder the taker may not change cannot be removed: the
// taker fails with the reason instead of trying again forever.
TEST_F(LockTest, UnremovableStaleLockFails) {
  testsupport::WriteFile(LockPath(), std::to_string(DeadPid()) + ":abc", 0644);
  bool root = geteuid() == 0;
  // As root the taker runs as nobody, who must reach the folder but not
  // write it; the lock is nobody's own (another user's is refused unread).
  for (std::string p = dir_; root && p.size() >= home_.path().size(); p = osfs::Dir(p)) {
    ASSERT_EQ(chmod(p.c_str(), 0755), 0);
  }
  if (root) ASSERT_EQ(chown(LockPath().c_str(), 65534, 65534), 0);
  if (!root) {
    ASSERT_EQ(chmod(dir_.c_str(), 0555), 0);
  }
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (root && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    auto [release, err] = LockSession(Bg(), 200ms);
    if (!err) _exit(2);
    bool named = err.Text() == "remove " + LockPath() + ": permission denied";
    _exit(named ? 0 : 1);
  }
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 100 && ended == 0; ++i) {
    ended = waitpid(pid, &status, WNOHANG);
    if (ended == 0) usleep(50000);
  }
  if (ended == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  chmod(dir_.c_str(), 0700);
  ASSERT_EQ(ended, pid) << "the taker kept trying";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another error, 2: taken, 3: setuid failed";
}

// What cannot be a lock file names no holder: it is taken over without any
// wait, never through a link, and a folder holding anything is refused at
// once, named.
TEST_F(LockTest, WhatCannotBeALockIsNeverWaitedOn) {
  const std::string big = home_.path() + "/big";
  testsupport::WriteFile(big, Held(1) + std::string(70 << 10, ' '), 0600);
  const struct {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string err;  // empty: taken over
  } rows[] = {
      {"an empty folder", [](const std::string& p) { testsupport::MakeDirs(p); }, ""},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, ""},
      {"a link to /dev/zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }, ""},
      {"a dangling link", [](const std::string& p) { ASSERT_EQ(::symlink("/nowhere/x", p.c_str()), 0); }, ""},
      {"a file over 64 KiB naming a live holder", [&](const std::string& p) { testsupport::WriteFile(p, testsupport::ReadFile(big), 0600); }, ""},
      {"a link to a file over 64 KiB", [&](const std::string& p) { ASSERT_EQ(::symlink(big.c_str(), p.c_str()), 0); }, ""},
      {"a folder holding a file", [](const std::string& p) { testsupport::WriteFile(p + "/x", "x"); },
       LockPath() + " is a folder, not a lock file: remove it to go on"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    r.make(LockPath());
    // A wait of its own would end only at its limit: none when taken over.
    auto [guard, err] = LockSession(Bg(), r.err.empty() ? 0ms : 60s);
    if (!r.err.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), r.err);
      EXPECT_EQ(testsupport::ReadFile(LockPath() + "/x"), "x");
      ASSERT_FALSE(osfs::RemoveAll(LockPath()));
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_TRUE(osfs::Lstat(LockPath()).value.IsRegular());
    EXPECT_EQ(testsupport::ReadFile(LockPath()).substr(0, testsupport::ReadFile(LockPath()).find(':')),
              std::to_string(getpid()));
    guard.Release();
    EXPECT_FALSE(osfs::Exists(LockPath()));
  }
  EXPECT_EQ(osfs::Stat(big).value.size, static_cast<int64_t>(Held(1).size() + (70 << 10)));
}

// A lock file that names no holder it can read is never waited on: the
// person's own unreadable file is taken over at once, and another user's
// (left by a run through sudo) is refused at once, named, whatever it holds.
TEST_F(LockTest, UnreadableOrForeignLockEndsAtOnce) {
  const std::string refusal = LockPath() + " belongs to another user, likely from an earlier sudo run; fix it with: sudo rm ";
  const struct {
    std::string name;
    std::function<void(const std::string&)> make;
    bool foreign;     // made by root while the taker acts as user 501
    std::string err;  // empty: taken over
  } rows[] = {
      {"the person's, mode 000, naming a live holder", [](const std::string& p) { testsupport::WriteFile(p, Held(1), 0); },
       false, ""},
      {"the person's, mode 000, empty", [](const std::string& p) { testsupport::WriteFile(p, "", 0); }, false, ""},
      {"another user's, naming a live holder", [](const std::string& p) { testsupport::WriteFile(p, Held(1), 0600); },
       true, refusal + format::Quote(LockPath())},
      {"another user's, mode 000", [](const std::string& p) { testsupport::WriteFile(p, Held(1), 0); }, true,
       refusal + format::Quote(LockPath())},
      {"another user's empty folder", [](const std::string& p) { testsupport::MakeDirs(p); }, true,
       refusal + "-r " + format::Quote(LockPath())},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    r.make(LockPath());
    if (r.foreign) {
      platform::ScopedOverrides other({.euid = static_cast<int>(geteuid()) == 501 ? 502 : 501});
      auto start = std::chrono::steady_clock::now();
      auto [guard, err] = LockSession(Bg(), 30s);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
      EXPECT_EQ(err.Text(), r.err);
      EXPECT_FALSE(guard.held());
      EXPECT_TRUE(osfs::Exists(LockPath())) << "another user's file stays";
      ASSERT_FALSE(osfs::RemoveAll(LockPath()));
      continue;
    }
    // No wait of its own: taken over on the first look, or busy.
    auto said = testsupport::TextAsPerson(home_.path(), dir_, [&]() -> std::string {
      auto [guard, err] = LockSession(Bg(), 0ms);
      if (err) return err.Text();
      std::string content = testsupport::ReadFile(LockPath());
      if (content.substr(0, content.find(':')) != std::to_string(getpid())) return "not the taker's: " + content;
      guard.Release();
      return osfs::Exists(LockPath()) ? "left behind" : "taken";
    });
    EXPECT_EQ(said, "taken");
    errs::Ignore(osfs::RemoveAll(LockPath()));
  }
}

// The taker's own lock is readable whatever the umask, so it never looks
// like one that names no holder.
TEST_F(LockTest, TheLockIsReadableWhateverTheUmask) {
  const mode_t old = ::umask(0477);
  auto [guard, err] = LockSession(Bg(), 1s);
  ::umask(old);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(osfs::Lstat(LockPath()).value.Perm(), 0600u);
  auto said = testsupport::TextAsPerson(home_.path(), dir_, [] { return LockSession(Bg(), 0ms).err.Text(); });
  EXPECT_EQ(said, kSessionBusy) << "a second taker must wait for the first";
}

TEST_F(LockTest, ReleaseLeavesAnotherTakersLock) {
  auto [release, err] = LockSession(Bg(), 1s);
  ASSERT_FALSE(err);
  testsupport::WriteFile(LockPath(), "1:someone-else", 0600);
  release.Release();
  EXPECT_EQ(testsupport::ReadFile(LockPath()), "1:someone-else");
}

TEST_F(LockTest, BusyTextsSayTheProgramName) {
  EXPECT_EQ(kSessionBusy, "another tolvane-quorlin is changing the sign-in; try again");
  testsupport::WriteFile(LockPath(), Held(1), 0600);
  EXPECT_EQ(LockSession(Bg(), 0ms).err.Text(), kSessionBusy);
}

// Many processes taking the same lock, some dying while they hold it: never
// two holders at once. A holder proves it is alone by creating a marker file
// exclusively.
TEST_F(LockTest, ContendersNeverBothHold) {
  const int kProcs = 4;
  const int kRounds = 20;
  std::string marker = dir_ + "/holder";
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kRounds; ++i) {
        auto [release, err] = lockNamed(Bg(), "session.lock", 20s, kSessionBusy);
        if (err) _exit(2);
        int fd = open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        if (fd < 0) _exit(1);
        close(fd);
        usleep(200);
        unlink(marker.c_str());
        release.Release();
        if (p == 0 && i % 10 == 9) {
          // A taker that dies holding the lock: the others must take it over.
          pid_t child = fork();
          if (child == 0) {
            auto [r2, e2] = lockNamed(Bg(), "session.lock", 20s, kSessionBusy);
            _exit(e2 ? 2 : 0);
          }
          waitpid(child, nullptr, 0);
        }
      }
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int status = 0;
    waitpid(k, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1 means two holders at once, 2 a busy lock";
  }
}

}  // namespace
}  // namespace store
