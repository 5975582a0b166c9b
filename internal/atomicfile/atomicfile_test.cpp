#include "internal/atomicfile/atomicfile.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <sstream>

#include "internal/osfs/osfs.h"
#include "internal/testsupport/testsupport.h"

namespace atomicfile {
namespace {

class AtomicFileTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) { return dir_ + "/" + name; }
  mode_t ModeOf(const std::string& p) { return osfs::Stat(p).value.Perm(); }
  std::vector<std::string> Entries() { return osfs::ReadDir(dir_).value; }

  testsupport::TempDir tmp_;
  std::string dir_ = tmp_.path();
  std::ostringstream notices_;
  ScopedNoticeStream noticesTo_{notices_};
};

TEST_F(AtomicFileTest, ReadFileTakesOnlyRegularFilesUpToTheCap) {
  std::string p = Path("state.json");
  ASSERT_FALSE(WriteMode(p, "12345", 0600));
  EXPECT_EQ(ReadFile(p, 5).value, "12345");
  auto [cut, cerr] = ReadFile(p, 4);
  EXPECT_TRUE(cerr.Is(ErrTooLarge));
  EXPECT_EQ(cerr.Text(), "read " + p + ": file too large (over 4 bytes)");
  EXPECT_EQ(cut, "");
  EXPECT_TRUE(ReadFile(Path("missing"), 10).err.Is(osfs::ErrNotExist));

  // 100 MB: refused from its size, without reading it.
  std::string big = Path("big");
  int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 100 << 20), 0);
  ::close(fd);
  EXPECT_TRUE(ReadFile(big, kStateFileCap).err.Is(ErrTooLarge));

  // A link to a device that never ends, and a FIFO with no writer: refused
  // at once (a blocking open of the FIFO would wait for ever).
  std::string zero = Path("zero");
  ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
  auto [z, zerr] = ReadFile(zero, kSmallFileCap);
  EXPECT_TRUE(zerr.Is(ErrNotRegular));
  EXPECT_EQ(zerr.Text(), "read " + zero + ": not a regular file");
  std::string fifo = Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(ReadFile(fifo, kSmallFileCap).err.Is(ErrNotRegular));
  EXPECT_TRUE(ReadFile(dir_, kSmallFileCap).err.Is(ErrNotRegular));

  // ReadState goes through it: an error, not a hang.
  auto [found, serr] = ReadState(fifo, [](std::string_view) { return errs::Error(); });
  EXPECT_FALSE(found);
  EXPECT_TRUE(serr.Is(ErrNotRegular));
}

TEST_F(AtomicFileTest, KeepAndForcedModes) {
  std::string p = Path("settings.json");
  ASSERT_FALSE(Write(p, "one", 0600));
  EXPECT_EQ(ModeOf(p), 0600u);
  ASSERT_EQ(chmod(p.c_str(), 0644), 0);
  ASSERT_FALSE(Write(p, "two", 0600));
  EXPECT_EQ(ModeOf(p), 0644u);  // kept
  EXPECT_EQ(osfs::ReadTrusted(p).value, "two");
  ASSERT_FALSE(WriteMode(p, "three", 0600));
  EXPECT_EQ(ModeOf(p), 0600u);  // forced
  EXPECT_EQ(osfs::ReadTrusted(p).value, "three");
  EXPECT_EQ(Entries(), std::vector<std::string>{"settings.json"});  // no temporary left
}

TEST_F(AtomicFileTest, KeepsOtherOwnerWhenRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to another owner";
  std::string p = Path("tool.json");
  ASSERT_FALSE(Write(p, "x", 0644));
  ASSERT_EQ(chown(p.c_str(), 1234, 1235), 0);
  ASSERT_FALSE(Write(p, "y", 0600));
  auto fi = osfs::Stat(p).value;
  EXPECT_EQ(fi.uid, 1234u);
  EXPECT_EQ(fi.gid, 1235u);
  ASSERT_FALSE(WriteMode(p, "z", 0600));
  EXPECT_EQ(osfs::Stat(p).value.uid, 0u);  // forced writes belong to the writer
}

TEST_F(AtomicFileTest, PersonCannotGiveFilesAway) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  std::string p = Path("mine.json");
  ASSERT_FALSE(Write(p, "x", 0666));
  ASSERT_EQ(chown(dir_.c_str(), 4321, 4321), 0);
  ASSERT_EQ(chown(p.c_str(), 1234, 1234), 0);  // someone else's file in a folder we own
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(4321) != 0 || setuid(4321) != 0) _exit(3);
    _exit(Write(p, "y", 0600) ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto fi = osfs::Stat(p).value;
  EXPECT_EQ(fi.uid, 4321u);  // the chown failed quietly
  EXPECT_EQ(fi.Perm(), 0666u);
  EXPECT_EQ(osfs::ReadTrusted(p).value, "y");
}

TEST_F(AtomicFileTest, MissingFolderFailsAndLeavesNothing) {
  errs::Error err = Write(Path("nope/state.json"), "x", 0600);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(osfs::ErrNotExist));
  EXPECT_TRUE(Entries().empty());
}

TEST_F(AtomicFileTest, SymlinkTargetBecomesRegularFile) {
  std::string real = Path("real.json");
  std::string link = Path("link.json");
  ASSERT_FALSE(Write(real, "original", 0600));
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  ASSERT_FALSE(Write(link, "new", 0600));
  EXPECT_TRUE(osfs::Lstat(link).value.IsRegular());
  EXPECT_EQ(osfs::ReadTrusted(link).value, "new");
  EXPECT_EQ(osfs::ReadTrusted(real).value, "original");
}

TEST_F(AtomicFileTest, FailureRemovesTemporary) {
  // The rename fails when the target is a non-empty folder; the temporary
  // file must not stay behind.
  std::string p = Path("occupied");
  ASSERT_FALSE(osfs::MkdirAll(p + "/inside", 0700));
  errs::Error err = Write(p, "x", 0600);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("rename "), std::string::npos) << err.Text();
  EXPECT_EQ(Entries(), std::vector<std::string>{"occupied"});
}

// A writer killed at random moments leaves the old or the new content,
// never a torn or empty file.
TEST_F(AtomicFileTest, KilledWriterNeverTearsTheTarget) {
  std::string p = Path("state.json");
  const std::string a(256 * 1024, 'a');
  const std::string b(200 * 1024, 'b');
  ASSERT_FALSE(WriteMode(p, a, 0600));
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay(0, 4000);
  for (int round = 0; round < 150; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) errs::Ignore(WriteMode(p, (i % 2) ? a : b, 0600));
    }
    usleep(static_cast<useconds_t>(delay(rng)));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::string got = osfs::ReadTrusted(p).value;
    ASSERT_TRUE(got == a || got == b) << "round " << round << ": " << got.size() << " bytes";
  }
  // Stray temporaries may remain; they are hidden and never the target.
  for (const auto& name : Entries()) {
    if (name != "state.json") {
      EXPECT_EQ(name.front(), '.');
      EXPECT_TRUE(name.size() > 4 && name.substr(name.size() - 4) == ".tmp") << name;
    }
  }
}

TEST_F(AtomicFileTest, ReadStateMissingBlankDamaged) {
  int calls = 0;
  auto parse = [&](std::string_view data) -> errs::Error {
    ++calls;
    if (data.front() != '{' || data.back() != '}') return errs::Error::New("unexpected end of JSON input");
    return {};
  };
  auto [found, err] = ReadState(Path("state.json"), parse);
  EXPECT_FALSE(found);
  EXPECT_FALSE(err);

  std::string blank = Path("blank.json");
  ASSERT_FALSE(Write(blank, "\n", 0600));
  EXPECT_FALSE(ReadState(blank, parse).value);
  EXPECT_FALSE(ReadState(blank, parse).err);
  EXPECT_EQ(notices_.str(), "tolvane-quorlin: " + blank +
                                " is empty (likely cut short by a crash); starting it over\n");
  EXPECT_EQ(calls, 0);

  std::string damaged = Path("state2.json");
  ASSERT_FALSE(Write(damaged, "{", 0600));
  auto r = ReadState(damaged, parse);
  EXPECT_FALSE(r.value);
  EXPECT_TRUE(r.err.Is(ErrDamaged));
  EXPECT_EQ(r.err.Text(), "state2.json: damaged: unexpected end of JSON input");

  ASSERT_FALSE(Write(damaged, "{}", 0600));
  EXPECT_TRUE(ReadState(damaged, parse).value);
}

// A write removes the temporary files killed writes of the same file left
// beside it once they are ten minutes old, and nothing else.
TEST_F(AtomicFileTest, WriteRemovesItsOwnStaleTemporaries) {
  const struct {
    std::string name;
    int age_minutes;
    bool kept;
    uid_t owner = geteuid();
  } rows[] = {
      {".settings.json.3735928559.tmp", 11, false},
      {".settings.json.7.tmp", 60 * 24, false},
      {".settings.json.12.tmp", 9, true},          // a write may still be under way
      {".config.toml.7.tmp", 60, true},            // another file's
      {".settings.json.bak.7.tmp", 60, true},      // another file's, same start
      {".json.7.tmp", 60, true},                   // another file's, same end
      {".settings.json.12x.tmp", 60, true},        // not a name a write makes
      {"settings.json.12.tmp", 60, true},
      {".settings.json.13.tmp", 60, true, geteuid() + 1},  // another user's
  };
  for (const auto& r : rows) {
    const std::string path = Path(r.name);
    testsupport::WriteFile(path, "gat_secret", 0600);
    if (r.owner != geteuid() && ::chown(path.c_str(), r.owner, static_cast<gid_t>(-1)) != 0) {
      ASSERT_NE(geteuid(), 0u) << "chown " << path;
      ::unlink(path.c_str());  // a person cannot give files away: no such row
      continue;
    }
    const timeval tv[2] = {{time(nullptr) - r.age_minutes * 60, 0}, {time(nullptr) - r.age_minutes * 60, 0}};
    ASSERT_EQ(utimes(path.c_str(), tv), 0);
  }
  ASSERT_FALSE(Write(Path("settings.json"), "{}", 0600));
  for (const auto& r : rows) {
    if (r.owner != geteuid() && geteuid() != 0) continue;
    EXPECT_EQ(testsupport::Exists(Path(r.name)), r.kept) << r.name;
  }
  EXPECT_EQ(osfs::ReadTrusted(Path("settings.json")).value, "{}");
}

TEST_F(AtomicFileTest, ReportOncePerKey) {
  Report("k", "first");
  Report("k", "second");
  Report("j", "third");
  EXPECT_EQ(notices_.str(), "tolvane-quorlin: first\ntolvane-quorlin: third\n");
}

}  // namespace
}  // namespace atomicfile
