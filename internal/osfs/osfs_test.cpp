/*
 * Tests the osfs calls on a real temporary folder and the path helpers on text alone. Each
 * OsfsTest case gets a fresh TempDir, and dir_ holds its path. The cases cover error text and
 * sentinels, creating and listing folders, removal that does not follow links, the two one-step
 * renames and the read limit.
 */
#include "internal/osfs/osfs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/testsupport/testsupport.h"

namespace osfs {
namespace {

class OsfsTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_;
  // Members are set up in the order they are declared, so tmp_ exists before dir_ reads its path.
  std::string dir_ = tmp_.path();
};

TEST(PathTest, CleanJoinDirBaseTable) {
  struct Case {
    std::string in, clean;
  } cases[] = {{"", "."}, {"a//b/./c/..", "a/b"}, {"/../x", "/x"}, {"../a", "../a"},
               {"/", "/"}, {"a/", "a"}, {"./", "."}};
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.clean) << c.in;
  EXPECT_EQ(Join("/a/", "b"), "/a/b");
  EXPECT_EQ(Dir("/a/b"), "/a");
  EXPECT_EQ(Dir("b"), ".");
  EXPECT_EQ(Dir("/b"), "/");
  EXPECT_EQ(Base("/a/b/"), "b");
  EXPECT_EQ(Base("/"), "/");
}

TEST_F(OsfsTest, MissingFileIsRecognisable) {
  auto [data, err] = ReadTrusted(dir_ + "/nope");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrNotExist));
  EXPECT_EQ(err.Text(), "open " + dir_ + "/nope: no such file or directory");
  EXPECT_TRUE(Lstat(dir_ + "/nope").err.Is(ErrNotExist));
}

TEST_F(OsfsTest, MkdirAllReadDirRemoveAll) {
  std::string deep = dir_ + "/a/b/c";
  ASSERT_FALSE(MkdirAll(deep, 0700));
  // A second call finds the folder already there and returns no error.
  ASSERT_FALSE(MkdirAll(deep, 0700));  // again is fine
  // Only the owner bits are compared, because the umask may clear the others.
  EXPECT_EQ(Stat(deep).value.Perm() & 0700, 0700u);
  FILE* f = fopen((dir_ + "/a/z").c_str(), "w");
  fputs("x", f);
  fclose(f);
  // The recursion reaches "a/z", finds a plain file there and fails with ENOTDIR.
  EXPECT_TRUE(MkdirAll(dir_ + "/a/z/q", 0700));  // a file is in the way
  auto [names, err] = ReadDir(dir_ + "/a");
  ASSERT_FALSE(err);
  // Returned in byte order without "." and "..", so the nested folder "b" and the file "z" come
  // out as listed.
  EXPECT_EQ(names, (std::vector<std::string>{"b", "z"}));
  EXPECT_EQ(ReadTrusted(dir_ + "/a/z").value, "x");
  // A limit of 0 means no cap.
  EXPECT_TRUE(ReadTrusted(dir_ + "/a/z", 0).ok());
  ASSERT_FALSE(RemoveAll(dir_ + "/a"));
  EXPECT_FALSE(Exists(dir_ + "/a"));
  EXPECT_FALSE(RemoveAll(dir_ + "/a"));  // missing is fine
}

TEST_F(OsfsTest, RemoveAllNeverFollowsLinks) {
  // Outside: a folder and a file that links inside the tree point at.
  testsupport::MakeDirs(dir_ + "/outside/sub");
  testsupport::WriteFile(dir_ + "/outside/sub/keep", "k");
  testsupport::WriteFile(dir_ + "/outside/file", "f");
  testsupport::MakeDirs(dir_ + "/tree/a/b");
  testsupport::WriteFile(dir_ + "/tree/a/b/x", "x");
  ASSERT_EQ(::symlink((dir_ + "/outside").c_str(), (dir_ + "/tree/a/to-folder").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ + "/outside/file").c_str(), (dir_ + "/tree/a/b/to-file").c_str()), 0);
  // The links to outside are removed as names inside the tree, so the outside folder and file keep
  // their contents.
  ASSERT_FALSE(RemoveAll(dir_ + "/tree"));
  EXPECT_FALSE(Exists(dir_ + "/tree"));
  EXPECT_EQ(testsupport::ReadFile(dir_ + "/outside/sub/keep"), "k");
  EXPECT_EQ(testsupport::ReadFile(dir_ + "/outside/file"), "f");

  // The top itself a link: the link goes, its target stays.
  ASSERT_EQ(::symlink((dir_ + "/outside").c_str(), (dir_ + "/top").c_str()), 0);
  // The top is a link to a folder, so lstat sees a non-folder and only the link is unlinked.
  ASSERT_FALSE(RemoveAll(dir_ + "/top"));
  EXPECT_FALSE(Lstat(dir_ + "/top").ok());
  EXPECT_EQ(testsupport::ReadFile(dir_ + "/outside/sub/keep"), "k");
}

TEST_F(OsfsTest, RenameExchangeSwapsBoth) {
  testsupport::MakeDirs(dir_ + "/a");
  testsupport::WriteFile(dir_ + "/a/f", "from a");
  testsupport::WriteFile(dir_ + "/b", "file b");
  // Swaps a folder and a file: afterwards "b" is the folder that holds "f", and "a" is the file.
  ASSERT_FALSE(RenameExchange(dir_ + "/a", dir_ + "/b"));
  EXPECT_EQ(testsupport::ReadFile(dir_ + "/b/f"), "from a");
  EXPECT_EQ(testsupport::ReadFile(dir_ + "/a"), "file b");
  // One of the two names is missing, so ENOENT comes back and maps to ErrNotExist.
  EXPECT_TRUE(RenameExchange(dir_ + "/a", dir_ + "/missing").Is(ErrNotExist));
}

TEST_F(OsfsTest, RenameNoReplaceNeverReplaces) {
  testsupport::MakeDirs(dir_ + "/a");
  testsupport::WriteFile(dir_ + "/a/f", "new");
  testsupport::MakeDirs(dir_ + "/b");
  // Even an empty folder at the target blocks the rename with EEXIST, and the source stays where
  // it was.
  errs::Error err = RenameNoReplace(dir_ + "/a", dir_ + "/b");
  EXPECT_TRUE(err.Is(ErrExist)) << err.Text();
  EXPECT_TRUE(Exists(dir_ + "/a/f"));
  EXPECT_FALSE(RenameNoReplace(dir_ + "/a", dir_ + "/c"));
  EXPECT_EQ(testsupport::ReadFile(dir_ + "/c/f"), "new");
  EXPECT_FALSE(Exists(dir_ + "/a"));
}

TEST_F(OsfsTest, ReadLimit) {
  FILE* f = fopen((dir_ + "/big").c_str(), "w");
  // 100 writes of 10 bytes make a 1000-byte file, so limit 999 fails and limit 1000 reads all of
  // it.
  for (int i = 0; i < 100; ++i) fputs("0123456789", f);
  fclose(f);
  EXPECT_TRUE(ReadTrusted(dir_ + "/big", 999).err);
  EXPECT_EQ(ReadTrusted(dir_ + "/big", 1000).value.size(), 1000u);
}

}  // namespace
}  // namespace osfs
