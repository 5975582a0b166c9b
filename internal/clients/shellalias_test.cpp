/*
 * Checks stripBlock on edge cases of the markers, then CloudAlias against a temporary home. The
 * CloudAlias tests cover creation, repeated runs, removal, blank-line handling, file modes, the
 * fish function, a symlinked .zshrc and a read failure. Each CloudAlias test builds the files it
 * needs, runs the function once or more, and compares the resulting text, modes and row. The last
 * test sources the written alias in any installed bash, zsh or fish and checks the program gets
 * exactly its arguments.
 */
#include "internal/clients/shellalias.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/format/format.h"
#include "internal/platform/platform.h"
#include "internal/proc/proc.h"
#include "internal/testsupport/testsupport.h"

namespace clients {
namespace {

using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// The program path whose doubly quoted form kBlock spells out.
const std::string kProgram = "/Applications/Tolvane/tolvane-quorlin";

// Exact text of one block as CloudAlias writes it, given the already quoted alias value.
std::string blockFor(const std::string& quotedAlias) {
  return std::string(kAliasBegin) + "\nalias claude=" + quotedAlias + "\n" + std::string(kAliasEnd) + "\n";
}
// shellQuote applied to shellQuote(kProgram) + " claude".
const std::string kBlock = blockFor("''\\''/Applications/Tolvane/tolvane-quorlin'\\'' claude'");

// Permission bits only, or -1 when the path cannot be stat'ed.
int modeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

// Covers the whole block giving "\n" (one line feed is always put back) and a block without its
// final line feed still being found. It also covers both stray-marker cases.
TEST(StripBlock, Cases) {
  struct Case {
    std::string in;
    std::string want;
    bool found;
  } cases[] = {
      {"a\n\n\n" + kBlock + "b\n", "a\nb\n", true},
      {kBlock, "\n", true},
      {"a\n" + kBlock, "a\n", true},
      {"a\n" + kBlock.substr(0, kBlock.size() - 1), "a\n", true},
      {"no block\n", "no block\n", false},
      // A begin marker without its end is no block...
      {std::string(kAliasBegin) + "\nmine\n", std::string(kAliasBegin) + "\nmine\n", false},
      // ...and never pairs with the end of a later block.
      {std::string(kAliasBegin) + "\nmine\n\n" + kBlock, std::string(kAliasBegin) + "\nmine\n", true},
      // An end marker before any begin is left alone.
      {std::string(kAliasEnd) + "\nx\n" + kBlock + "y\n", std::string(kAliasEnd) + "\nx\ny\n", true},
  };
  for (const auto& c : cases) {
    strippedBlock s = stripBlock(c.in);
    EXPECT_EQ(s.text, c.want) << c.in;
    EXPECT_EQ(s.found, c.found) << c.in;
  }
}

// An empty home gets only a new 0644 .zshrc holding the block; the bash files and .config are not
// created. The second run reports unchanged with an empty path.
TEST(CloudAlias, NewZshrcOnlyAndBashFilesOnlyWhenTheyExist) {
  TempDir home;
  Result r = CloudAlias(home.path(), kProgram, true);
  EXPECT_EQ(r.Client, "claude_shell");
  EXPECT_EQ(r.Status, "configured");
  EXPECT_EQ(r.Path, home.Join(".zshrc"));
  EXPECT_EQ(r.Message, "open a new terminal, then claude opens your cloud session");
  EXPECT_EQ(ReadFile(home.Join(".zshrc")), kBlock);
  EXPECT_EQ(modeOf(home.Join(".zshrc")), 0644);
  EXPECT_FALSE(Exists(home.Join(".bashrc")));
  EXPECT_FALSE(Exists(home.Join(".bash_profile")));
  EXPECT_FALSE(Exists(home.Join(".config")));

  Result again = CloudAlias(home.path(), kProgram, true);
  EXPECT_EQ(again.Status, "unchanged");
  EXPECT_EQ(again.Path, "");
}

// A .bashrc with no final line feed and a .zshrc with three both end up with exactly one blank
// line before the block. Paths are listed in start-up file order.
TEST(CloudAlias, ExistingFilesGetAnEmptyLineAndTheBlockOnce) {
  TempDir home;
  WriteFile(home.Join(".bashrc"), "export A=1", 0640);
  WriteFile(home.Join(".zshrc"), "setopt x\n\n\n", 0600);
  Result r = CloudAlias(home.path(), kProgram, true);
  EXPECT_EQ(r.Status, "configured");
  EXPECT_EQ(r.Path, home.Join(".zshrc") + ", " + home.Join(".bashrc"));
  EXPECT_EQ(ReadFile(home.Join(".bashrc")), "export A=1\n\n" + kBlock);
  EXPECT_EQ(ReadFile(home.Join(".zshrc")), "setopt x\n\n" + kBlock);
  // Existing modes stay; the one-time backups hold the old text.
  EXPECT_EQ(modeOf(home.Join(".bashrc")), 0640);
  EXPECT_EQ(modeOf(home.Join(".zshrc")), 0600);
  EXPECT_EQ(ReadFile(home.Join(".bashrc.tolvane-backup")), "export A=1");
  EXPECT_EQ(CloudAlias(home.path(), kProgram, true).Status, "unchanged");
}

// Removal empties .zshrc but keeps the file. .bash_profile has no block, so it is neither changed
// nor listed.
TEST(CloudAlias, RemovalLeavesNoBlankLinesAndKeepsAnEmptyZshrc) {
  TempDir home;
  WriteFile(home.Join(".zshrc"), kBlock);
  WriteFile(home.Join(".bashrc"), "a\n\n\n" + kBlock + "b\n");
  WriteFile(home.Join(".bash_profile"), "untouched\n");
  Result r = CloudAlias(home.path(), kProgram, false);
  EXPECT_EQ(r.Status, "removed");
  EXPECT_EQ(r.Path, home.Join(".zshrc") + ", " + home.Join(".bashrc"));
  EXPECT_EQ(r.Message, "");
  EXPECT_TRUE(Exists(home.Join(".zshrc")));
  EXPECT_EQ(ReadFile(home.Join(".zshrc")), "");
  EXPECT_EQ(ReadFile(home.Join(".bashrc")), "a\nb\n");
  EXPECT_EQ(ReadFile(home.Join(".bash_profile")), "untouched\n");
  EXPECT_EQ(CloudAlias(home.path(), kProgram, false).Status, "unchanged");
}

// With no block anywhere and nothing wanted, no file is created.
TEST(CloudAlias, NotWantedWithNoBlockAnywhereIsUnchanged) {
  TempDir home;
  EXPECT_EQ(CloudAlias(home.path(), kProgram, false).Status, "unchanged");
  EXPECT_FALSE(Exists(home.Join(".zshrc")));
}

// The stray begin marker and its line stay as the person's text. The block is added after them and
// removed again, giving back exactly the original.
TEST(CloudAlias, BeginMarkerWithoutEndNeverCostsThePersonsLines) {
  TempDir home;
  std::string mine = std::string(kAliasBegin) + "\nexport KEEP=1\n";
  WriteFile(home.Join(".zshrc"), mine);
  ASSERT_EQ(CloudAlias(home.path(), kProgram, true).Status, "configured");
  // mine ends in a line feed, so trimming it and adding "\n\n" leaves one blank line.
  EXPECT_EQ(ReadFile(home.Join(".zshrc")), mine + "\n" + kBlock);
  EXPECT_EQ(CloudAlias(home.path(), kProgram, true).Status, "unchanged");
  ASSERT_EQ(CloudAlias(home.path(), kProgram, false).Status, "removed");
  EXPECT_EQ(ReadFile(home.Join(".zshrc")), mine);
}

// The first run finds no fish folder and writes no function. After the folder exists, the function
// is written with a 0755 functions folder. Removal lists .zshrc, created by the first run,
// together with the fish file. A function without the marker survives both adding and removing.
TEST(CloudAlias, FishFunctionOnlyWithAFishFolderAndNeverOverAPersonsOwn) {
  TempDir home;
  CloudAlias(home.path(), kProgram, true);
  EXPECT_FALSE(Exists(home.Join(".config/fish/functions/claude.fish")));

  testsupport::MakeDirs(home.Join(".config/fish"));
  Result r = CloudAlias(home.path(), kProgram, true);
  EXPECT_EQ(r.Status, "configured");
  EXPECT_EQ(r.Path, home.Join(".config/fish/functions/claude.fish"));
  EXPECT_EQ(ReadFile(home.Join(".config/fish/functions/claude.fish")),
            std::string(kFishMarker) +
                "\nfunction claude --wraps claude\n    '/Applications/Tolvane/tolvane-quorlin' claude $argv\nend\n");
  // MkdirAll created the functions folder here, with the mode CloudAlias asks for.
  EXPECT_EQ(modeOf(home.Join(".config/fish/functions")), 0755);
  EXPECT_EQ(modeOf(home.Join(".config/fish/functions/claude.fish")), 0644);

  EXPECT_EQ(CloudAlias(home.path(), kProgram, false).Path,
            home.Join(".zshrc") + ", " + home.Join(".config/fish/functions/claude.fish"));
  EXPECT_FALSE(Exists(home.Join(".config/fish/functions/claude.fish")));

  std::string own = "function claude\n    command claude $argv\nend\n";
  WriteFile(home.Join(".config/fish/functions/claude.fish"), own);
  EXPECT_EQ(CloudAlias(home.path(), kProgram, true).Path, home.Join(".zshrc"));
  EXPECT_EQ(ReadFile(home.Join(".config/fish/functions/claude.fish")), own);
  EXPECT_EQ(CloudAlias(home.path(), kProgram, false).Path, home.Join(".zshrc"));
  EXPECT_EQ(ReadFile(home.Join(".config/fish/functions/claude.fish")), own);
}

// The effective uid is overridden: the real one when not root, a fixed one under root. The link
// target's folder is then chowned to that uid.
TEST(CloudAlias, LinkedZshrcIsWrittenThroughTheLink) {
  TempDir home;
  platform::ScopedOverrides person({.euid = geteuid() == 0 ? 501 : static_cast<int>(geteuid())});
  const std::string target = home.Join("dotfiles/zshrc");
  WriteFile(target, "export A=1\n", 0644);
  ASSERT_EQ(chown(home.Join("dotfiles").c_str(), static_cast<uid_t>(platform::Euid()), static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(symlink("dotfiles/zshrc", home.Join(".zshrc").c_str()), 0);
  EXPECT_EQ(CloudAlias(home.path(), kProgram, true).Status, "configured");
  // The target gets the block while .zshrc stays a link. The backup sits beside the link name.
  EXPECT_EQ(ReadFile(target), "export A=1\n\n" + kBlock);
  struct stat st {};
  ASSERT_EQ(lstat(home.Join(".zshrc").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(home.Join(".zshrc.tolvane-backup")), "export A=1\n");
}

// A folder in place of .zshrc fails the read with an error other than not-found, so the run stops
// with that error and no path.
TEST(CloudAlias, FailureGivesTheErrorAndNoPath) {
  TempDir home;
  testsupport::MakeDirs(home.Join(".zshrc"));  // a folder cannot be read as a file
  Result r = CloudAlias(home.path(), kProgram, true);
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Path, "");
  EXPECT_NE(r.Message, "");
}

// The alias and the fish function run exactly the program, whatever its path
// holds, in every shell that is installed here.
TEST(CloudAlias, QuotedPathsRunInTheRealShells) {
  TempDir home;
  std::string dir = home.Join("it's a \"dir\" $HOME `x` \\ !");
  std::string program = dir + "/tolvane-quorlin";
  testsupport::MakeDirs(dir);
  WriteFile(program, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\n", 0755);
  testsupport::MakeDirs(home.Join(".config/fish"));
  WriteFile(home.Join(".bashrc"), "# mine\n");
  ASSERT_EQ(CloudAlias(home.path(), program, true).Status, "configured");

  struct Shell {
    const char* name;
    std::vector<std::string> argv;
  } shells[] = {
      {"bash", {"bash", "--norc", "-c", "shopt -s expand_aliases\nsource ~/.bashrc\neval 'claude one \"t w o\"'"}},
      {"zsh", {"zsh", "-f", "-c", "source ~/.zshrc\neval 'claude one \"t w o\"'"}},
      {"fish", {"fish", "--no-config", "-c",
                "source ~/.config/fish/functions/claude.fish; claude one 't w o'"}},
  };
  int ran = 0;
  for (const auto& sh : shells) {
    if (!proc::LookPath(sh.name).ok()) continue;
    proc::Options o;
    // HOME points at the temporary home so ~ in the commands finds the written files.
    o.env_set = {"HOME=" + home.path()};
    auto [out, err] = proc::Run(sh.argv, o);
    EXPECT_FALSE(err) << sh.name << ": " << err.Text() << " " << out.err;
    EXPECT_EQ(out.out, "[claude][one][t w o]") << sh.name;
    ran++;
  }
  // Passes vacuously only when none of the three shells is on PATH.
  if (ran == 0) GTEST_SKIP() << "no bash, zsh or fish installed to run the alias";
}

}  // namespace
}  // namespace clients
