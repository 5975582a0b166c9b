#include "internal/mcp/instructions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "internal/mcp/mcp.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/testsupport/override.h"
#include "internal/testsupport/testsupport.h"

namespace mcp {
namespace {

using testsupport::Exists;
using testsupport::MakeDirs;
using testsupport::ReadFile;
using testsupport::WriteFile;

const std::string kBegin =
    "<!-- tolvane:begin (written by tolvane Quorlin for your organization; it goes when the organization's MCP rule "
    "is lifted) -->";
const std::string kBeginEOL =
    "<!-- tolvane:begin +eol (written by tolvane Quorlin for your organization; it goes when the organization's MCP "
    "rule is lifted) -->";
const std::string kBody =
    "## Ruvo MCP Gateway\n"
    "Your organization connects its apps, company data and actions through the Ruvo MCP Gateway (the MCP server named "
    "ruvo).\n"
    "For any question about your work apps or company data, or an action in them (mail, calendar, chat, tickets, docs, "
    "CRM, databases), reach for the ruvo tools first: search with tv_search_tools when it is listed, then run the "
    "match it returns.\n"
    "<!-- tolvane:end -->\n";

std::string crlf(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST(InstructionBlock, WithAndWithout) {
  const struct {
    std::string name, data, want;
  } cases[] = {
      {"empty", "", kBegin + "\n" + kBody},
      {"no final EOL", "abc", "abc\n\n" + kBeginEOL + "\n" + kBody},
      {"final LF", "abc\n", "abc\n\n" + kBegin + "\n" + kBody},
      {"CRLF", "a\r\nb\r\n", "a\r\nb\r\n\r\n" + crlf(kBegin + "\n" + kBody)},
      {"CRLF without final EOL", "a\r\nb", "a\r\nb\r\n\r\n" + crlf(kBeginEOL + "\n" + kBody)},
      // The separator is the block's own line ending, after a bare LF.
      {"CRLF ending in a bare LF", "a\r\nb\n", "a\r\nb\n\r\n" + crlf(kBegin + "\n" + kBody)},
      {"blank lines only", "\n\n", "\n\n\n" + kBegin + "\n" + kBody},
      {"orphaned end marker", "x\n<!-- tolvane:end -->\n", "x\n<!-- tolvane:end -->\n\n" + kBegin + "\n" + kBody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string with = withBlock(c.data);
    EXPECT_EQ(with, c.want);
    EXPECT_EQ(withBlock(with), with);
    unblocked back = withoutBlock(with);
    EXPECT_TRUE(back.found);
    EXPECT_EQ(back.data, c.data);
    EXPECT_FALSE(withoutBlock(c.data).found);
  }
}

TEST(InstructionBlock, HandCopiedAndPartialBlocks) {
  const std::string block = kBegin + "\n" + kBody;
  // Two blocks (one copied in by hand) become exactly one at the end.
  std::string two = "mine\n\n" + block + "more\n\n" + block;
  std::string with = withBlock(two);
  EXPECT_EQ(count(with, "tolvane:begin"), 1u);
  EXPECT_EQ(with, "mine\nmore\n\n" + block);
  EXPECT_TRUE(onlyBlock("\n  " + block + "\n"));
  EXPECT_FALSE(onlyBlock("x" + block));
  EXPECT_FALSE(onlyBlock(" \n"));
  // A begin marker without its end is the person's text.
  EXPECT_FALSE(withoutBlock("<!-- tolvane:begin\nmine\n").found);
  // The last begin before the end marker starts the block.
  unblocked u = withoutBlock("<!-- tolvane:begin stray\n" + block);
  EXPECT_EQ(u.data, "<!-- tolvane:begin stray\n");
}

class InstructionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "OPENCODE_CONFIG"}) env.Unset(v);
    env.Set("PATH", home.Join("nobin"));
    state = home.Join(".config/tolvane/mcp-state.json");
    MakeDirs(home.Join(".config/tolvane"));
  }

  MCPSetup locked() const { return MCPSetup{"https://mcp.example/x", true, state, "", "enforce", ""}; }
  std::vector<clients::Result> apply(const MCPSetup& s) {
    MCPRun run;
    applyInstructions(home.path(), run, s);
    return run.Results;
  }
  std::string statusOf(const std::vector<clients::Result>& rows, const std::string& client) {
    for (const auto& r : rows) {
      if (r.Client == client) return r.Status + (r.Message.empty() ? "" : ": " + r.Message);
    }
    return "<none>";
  }
  std::string statePaths() { return ReadFile(instructionsStateFile(state)); }

  testsupport::TempHome home;
  testsupport::EnvGuard env;
  std::string state;
};

TEST_F(InstructionsTest, ApplyThenLiftGivesBackEveryFixture) {
  const struct {
    std::string name;
    std::optional<std::string> data;  // nothing: no file
    bool gone = false;                // the file goes with the block
  } fixtures[] = {
      // Only a file the block brought goes; a blank one that was there stays.
      {"no file", std::nullopt, true},
      {"blank", "\n"},
      {"empty", ""},
      {"white space without a final EOL", " \t"},
      {"blank CRLF lines", "\r\n\r\n"},
      {"no final EOL", "abc"},
      {"CRLF", "one\r\ntwo\r\n"},
      {"mixed", "one\r\ntwo\nthree"},
      {"CRLF ending in a bare LF", "one\r\ntwo\n"},
      {"unicode", "r\xc3\xa8gle\n"},
  };
  const std::string file = home.Join(".claude/CLAUDE.md");
  for (const auto& f : fixtures) {
    SCOPED_TRACE(f.name);
    testsupport::TempDir keep;
    MakeDirs(home.Join(".claude"));
    if (f.data) WriteFile(file, *f.data, 0640);
    EXPECT_EQ(statusOf(apply(locked()), "claude_code_instructions"), "configured");
    EXPECT_EQ(count(ReadFile(file), "tolvane:begin"), 1u);
    EXPECT_NE(statePaths().find("\"" + file + "\": \"claude_code\""), std::string::npos) << statePaths();

    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    EXPECT_EQ(statusOf(apply(locked()), "claude_code_instructions"), "unchanged");
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);  // not rewritten

    auto rows = LiftInstructions(home.path(), state);
    EXPECT_EQ(statusOf(rows, "claude_code_instructions"), "removed");
    if (!f.gone) {
      EXPECT_EQ(ReadFile(file), *f.data);
      struct stat lifted {};
      ASSERT_EQ(::stat(file.c_str(), &lifted), 0);
      EXPECT_EQ(lifted.st_mode & 0777, 0640u);
    } else {
      EXPECT_FALSE(Exists(file));
    }
    EXPECT_FALSE(Exists(instructionsStateFile(state)));
    EXPECT_TRUE(LiftInstructions(home.path(), state).empty());
    ::unlink(file.c_str());
    ::unlink((file + ".tolvane-backup").c_str());
  }
}

TEST_F(InstructionsTest, TargetsAndTheirChoices) {
  MakeDirs(home.Join(".claude"));
  MakeDirs(home.Join(".codex"));
  MakeDirs(home.Join(".config/opencode"));
  MakeDirs(home.Join(".gemini"));
  MakeDirs(home.Join(".codeium/windsurf"));
  MakeDirs(home.Join(".cursor"));
  // Codex: the person's own override file takes the block; AGENTS.md loses its one.
  WriteFile(home.Join(".codex/AGENTS.override.md"), "my override\n");
  WriteFile(home.Join(".codex/AGENTS.md"), "base\n\n" + kBegin + "\n" + kBody);
  // OpenCode without its own AGENTS.md shares ~/.claude/CLAUDE.md with Claude Code.
  WriteFile(home.Join(".claude/CLAUDE.md"), "claude\n");
  // Windsurf would pass its 6,000 characters.
  WriteFile(home.Join(".codeium/windsurf/memories/global_rules.md"), std::string(5700, 'w'));
  // Gemini: a file over 1 MiB.
  WriteFile(home.Join(".gemini/GEMINI.md"), std::string((1 << 20) + 1, 'g'));

  auto rows = apply(locked());
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(r.Client + " " + r.Status);
  EXPECT_EQ(order, (std::vector<std::string>{"claude_code_instructions configured", "codex_instructions configured",
                                             "gemini_cli_instructions skipped", "windsurf_instructions skipped",
                                             "opencode_instructions unchanged", "cursor_instructions manual"}));
  EXPECT_EQ(statusOf(rows, "gemini_cli_instructions"), "skipped: GEMINI.md is over 1048576 bytes");
  EXPECT_EQ(statusOf(rows, "windsurf_instructions"),
            "skipped: global_rules.md would pass the 6000 characters the tool reads with tolvane's block; shorten it "
            "to make room");
  EXPECT_EQ(ReadFile(home.Join(".codex/AGENTS.md")), "base\n");
  EXPECT_EQ(ReadFile(home.Join(".codex/AGENTS.override.md")), "my override\n\n" + kBegin + "\n" + kBody);
  EXPECT_EQ(statePaths(), "{\n  \"paths\": {\n    \"" + home.Join(".claude/CLAUDE.md") + "\": \"opencode\",\n    \"" +
                              home.Join(".codex/AGENTS.override.md") + "\": \"codex\"\n  }\n}\n");
  EXPECT_EQ(statusOf(rows, "cursor_instructions"),
            "manual: Cursor keeps user rules in its own settings (Cursor Settings > Rules); add the tolvane text there");

  // The override emptied to the block alone: the block moves to AGENTS.md and the override goes.
  WriteFile(home.Join(".codex/AGENTS.override.md"), kBegin + "\n" + kBody);
  rows = apply(locked());
  EXPECT_EQ(statusOf(rows, "codex_instructions"), "configured");
  EXPECT_FALSE(Exists(home.Join(".codex/AGENTS.override.md")));
  EXPECT_EQ(ReadFile(home.Join(".codex/AGENTS.md")), "base\n\n" + kBegin + "\n" + kBody);

  // Without lockdown, or without an address, every block goes.
  MCPSetup open = locked();
  open.URL = "";
  rows = apply(open);
  EXPECT_EQ(statusOf(rows, "cursor_instructions"), "<none>");
  EXPECT_EQ(ReadFile(home.Join(".claude/CLAUDE.md")), "claude\n");
  EXPECT_EQ(ReadFile(home.Join(".codex/AGENTS.md")), "base\n");
  EXPECT_FALSE(Exists(instructionsStateFile(state)));
}

TEST_F(InstructionsTest, NotInstalledKeepsItsBlockUntilLockdownEnds) {
  // Neither Claude Code (its folder is elsewhere) nor OpenCode is installed;
  // OpenCode's file would be ~/.claude/CLAUDE.md, which holds a block.
  env.Set("CLAUDE_CONFIG_DIR", home.Join("claude-elsewhere"));
  const std::string file = home.Join(".claude/CLAUDE.md");
  WriteFile(file, "mine\n\n" + kBegin + "\n" + kBody);
  EXPECT_TRUE(apply(locked()).empty());
  EXPECT_EQ(count(ReadFile(file), "tolvane:begin"), 1u);
  // Without lockdown the block goes whether or not the tool is installed.
  MCPSetup open = locked();
  open.Lockdown = false;
  auto rows = apply(open);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (clients::Result{"instructions", "removed", file, ""}));
  EXPECT_EQ(ReadFile(file), "mine\n");
}

// A person's user id: root never follows links, so tests of following
// run as user 501 when the test runs as root.
int personId() { return geteuid() == 0 ? 501 : static_cast<int>(geteuid()); }

TEST_F(InstructionsTest, LinksAndRefusals) {
  const std::string link = home.Join(".claude/CLAUDE.md");
  MakeDirs(home.Join(".claude"));
  MakeDirs(home.Join("dotfiles"));
  ASSERT_EQ(::chown(home.Join("dotfiles").c_str(), static_cast<uid_t>(personId()), static_cast<gid_t>(-1)), 0);
  WriteFile(home.Join("dotfiles/CLAUDE.md"), "shared\n");
  ASSERT_EQ(::symlink(home.Join("dotfiles/CLAUDE.md").c_str(), link.c_str()), 0);
  {
    // Root never follows a link: the block replaces it, and the file it
    // named stays as it was.
    platform::ScopedOverrides root({.euid = 0});
    EXPECT_EQ(statusOf(apply(locked()), "claude_code_instructions"), "configured");
    EXPECT_TRUE(osfs::Lstat(link).value.IsRegular());
    EXPECT_EQ(ReadFile(link), "shared\n\n" + kBegin + "\n" + kBody);
    EXPECT_EQ(ReadFile(home.Join("dotfiles/CLAUDE.md")), "shared\n");
    EXPECT_EQ(statusOf(LiftInstructions(home.path(), state), "claude_code_instructions"), "removed");
    EXPECT_EQ(ReadFile(link), "shared\n");
    ASSERT_TRUE(osfs::Remove(link).ok());
    ASSERT_TRUE(osfs::Remove(link + ".tolvane-backup").ok());
    ASSERT_EQ(::symlink(home.Join("dotfiles/CLAUDE.md").c_str(), link.c_str()), 0);
  }
  // A person's link is followed: the block goes into the file it names.
  platform::ScopedOverrides person({.euid = personId()});
  EXPECT_EQ(statusOf(apply(locked()), "claude_code_instructions"), "configured");
  struct stat st {};
  ASSERT_EQ(::lstat(home.Join(".claude/CLAUDE.md").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(home.Join("dotfiles/CLAUDE.md")), "shared\n\n" + kBegin + "\n" + kBody);
  // While the folder it names cannot be written, the block stays recorded.
  ASSERT_EQ(::chmod(home.Join("dotfiles").c_str(), 0555), 0);
  EXPECT_EQ(statusOf(LiftInstructions(home.path(), state), "claude_code_instructions"),
            "skipped: " + link + " is a link to " + home.Join("dotfiles/CLAUDE.md") +
                ", in a folder you cannot write (" + home.Join("dotfiles") + "); nothing was changed");
  EXPECT_NE(statePaths().find(link), std::string::npos);
  ASSERT_EQ(::chmod(home.Join("dotfiles").c_str(), 0755), 0);
  EXPECT_EQ(statusOf(LiftInstructions(home.path(), state), "claude_code_instructions"), "removed");
  EXPECT_EQ(ReadFile(home.Join("dotfiles/CLAUDE.md")), "shared\n");

  // A link whose target held only the block keeps the link and its target.
  ::unlink(home.Join("dotfiles/CLAUDE.md.tolvane-backup").c_str());
  WriteFile(home.Join("dotfiles/CLAUDE.md"), "");
  EXPECT_EQ(statusOf(apply(locked()), "claude_code_instructions"), "configured");
  (void)LiftInstructions(home.path(), state);
  EXPECT_TRUE(Exists(home.Join("dotfiles/CLAUDE.md")));
  EXPECT_EQ(ReadFile(home.Join("dotfiles/CLAUDE.md")), "");

  // A dangling link: skipped while blocks are wanted, ignored when they go.
  ::unlink(home.Join("dotfiles/CLAUDE.md").c_str());
  EXPECT_EQ(statusOf(apply(locked()), "claude_code_instructions"),
            "skipped: CLAUDE.md is a link that leads nowhere; fix it so tolvane can keep its instructions there");
  EXPECT_TRUE(LiftInstructions(home.path(), state).empty());

  // A blank file whose backup copy holds the person's text is never written.
  ::unlink(home.Join(".claude/CLAUDE.md").c_str());
  WriteFile(home.Join(".claude/CLAUDE.md"), "");
  WriteFile(home.Join(".claude/CLAUDE.md.tolvane-backup"), "old rules\n");
  EXPECT_EQ(statusOf(apply(locked()), "claude_code_instructions"),
            "skipped: CLAUDE.md is empty; restore it from CLAUDE.md.tolvane-backup (or delete both), then run setup "
            "again");
  EXPECT_EQ(ReadFile(home.Join(".claude/CLAUDE.md")), "");
  // ... unless that copy holds only the block.
  WriteFile(home.Join(".claude/CLAUDE.md.tolvane-backup"), kBegin + "\n" + kBody);
  EXPECT_EQ(statusOf(apply(locked()), "claude_code_instructions"), "configured");

  // Not a regular file.
  ::unlink(home.Join(".claude/CLAUDE.md").c_str());
  MakeDirs(home.Join(".claude/CLAUDE.md"));
  EXPECT_EQ(statusOf(apply(locked()), "claude_code_instructions"), "skipped: CLAUDE.md is not a regular file");
  // Sign-out cannot take that block out: the path stays recorded.
  auto rows = LiftInstructions(home.path(), state);
  EXPECT_EQ(statusOf(rows, "claude_code_instructions"),
            "skipped: " + home.Join(".claude/CLAUDE.md") + ": CLAUDE.md is not a regular file");
  EXPECT_NE(statePaths().find(home.Join(".claude/CLAUDE.md")), std::string::npos);
}

// Keeps anyone, root included, from changing the entries of `dir`: the mode
// alone does not stop root. False where the file system cannot.
bool lockFolder(const std::string& dir, bool lock) {
  // The tests' own PATH holds no tools.
  const std::string cmd =
      std::string("PATH=/usr/bin:/bin:/usr/sbin:/sbin chattr ") + (lock ? "+i" : "-i") + " '" + dir + "' 2>/dev/null";
  if (!lock && geteuid() == 0) (void)std::system(cmd.c_str());
  if (::chmod(dir.c_str(), lock ? 0555 : 0755) != 0) return false;
  return !lock || geteuid() != 0 || std::system(cmd.c_str()) == 0;
}

// ~/.claude/CLAUDE.md holds a block it cannot lose, and OpenCode, which is
// not installed, would fall back to that file and had recorded it: one row
// names it, under Claude Code, whether the blocks go at sign-out or in a
// pass without lockdown.
TEST_F(InstructionsTest, AFileThatCannotBeWrittenIsOneRow) {
  const std::string file = home.Join(".claude/CLAUDE.md");
  const std::string dotfiles = home.Join("dotfiles");
  const std::string withBlock = "mine\n\n" + kBegin + "\n" + kBody;
  const struct {
    std::string name;
    std::function<bool()> make;  // false: the machine cannot show this fault
    std::string message;
    std::function<void()> undo;
  } fixtures[] = {
      {"link into a folder you cannot write",
       [&] {
         MakeDirs(dotfiles);
         WriteFile(dotfiles + "/CLAUDE.md", withBlock);
         EXPECT_EQ(::chown(dotfiles.c_str(), static_cast<uid_t>(personId()), static_cast<gid_t>(-1)), 0);
         EXPECT_EQ(::symlink((dotfiles + "/CLAUDE.md").c_str(), file.c_str()), 0);
         return ::chmod(dotfiles.c_str(), 0555) == 0;
       },
       file + " is a link to " + dotfiles + "/CLAUDE.md, in a folder you cannot write (" + dotfiles +
           "); nothing was changed",
       [&] { ASSERT_EQ(::chmod(dotfiles.c_str(), 0755), 0); }},
      {"read-only file in a folder you cannot write",
       [&] {
         WriteFile(file, withBlock, 0444);
         EXPECT_EQ(::chown(home.Join(".claude").c_str(), static_cast<uid_t>(personId()), static_cast<gid_t>(-1)), 0);
         return lockFolder(home.Join(".claude"), true);
       },
       home.Join(".claude") + " cannot be written to; fix its permissions with: chmod u+w \"" + home.Join(".claude") +
           "\"",
       [&] { ASSERT_TRUE(lockFolder(home.Join(".claude"), false)); }},
  };
  platform::ScopedOverrides person({.euid = personId()});
  for (const auto& f : fixtures) {
    SCOPED_TRACE(f.name);
    MakeDirs(home.Join(".claude"));
    WriteFile(instructionsStateFile(state), "{\"paths\":{\"" + file + "\":\"opencode\"}}");
    if (!f.make()) {
      f.undo();
      GTEST_SKIP() << "this machine cannot keep root from writing a folder";
    }
    MCPSetup open = locked();
    open.Lockdown = false;
    const clients::Result once{"claude_code_instructions", "skipped", file, f.message};
    EXPECT_EQ(LiftInstructions(home.path(), state), std::vector<clients::Result>{once});
    EXPECT_EQ(apply(open), std::vector<clients::Result>{once});
    EXPECT_NE(statePaths().find(file), std::string::npos);  // tried again later
    // Under lockdown with OpenCode installed, the file without its block
    // (rewritten in place) cannot take one: told once too.
    auto rewrite = [&](const std::string& text) { std::ofstream(file, std::ios::trunc) << text; };
    rewrite("mine\n");
    MakeDirs(home.Join(".config/opencode"));
    EXPECT_EQ(apply(locked()), std::vector<clients::Result>{once});
    ASSERT_TRUE(osfs::Remove(home.Join(".config/opencode")).ok());
    rewrite(withBlock);
    f.undo();
    const clients::Result removed{"claude_code_instructions", "removed", file, ""};
    EXPECT_EQ(LiftInstructions(home.path(), state), std::vector<clients::Result>{removed});
    EXPECT_FALSE(Exists(instructionsStateFile(state)));
    ::unlink(file.c_str());
    ::unlink((file + ".tolvane-backup").c_str());
  }
}

TEST_F(InstructionsTest, EditsMadeMeanwhileAreKept) {
  MakeDirs(home.Join(".claude"));
  const std::string file = home.Join(".claude/CLAUDE.md");
  WriteFile(file, "v0\n");
  int edits = 0;
  testsupport::Override meanwhile(beforeReplace);
  const struct {
    std::string name;
    int editsAllowed;
    std::string status;
    std::string content;
  } cases[] = {
      {"one edit: redone", 1, "configured", "v1\n\n" + kBegin + "\n" + kBody},
      {"edited every time: left", 99, "skipped: CLAUDE.md changed while tolvane was updating it; it is tried again in "
                                      "the next pass",
       "v2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    edits = 0;
    WriteFile(file, "v0\n");
    meanwhile.Set([&](const std::string& path) {
      if (edits < c.editsAllowed) WriteFile(path, "v" + std::to_string(++edits) + "\n");
    });
    EXPECT_EQ(statusOf(apply(locked()), "claude_code_instructions"), c.status);
    EXPECT_EQ(ReadFile(file), c.content);
  }
  // Taking the block out checks the same way.
  meanwhile.Set([](const std::string&) {});
  WriteFile(file, "mine\n\n" + kBegin + "\n" + kBody);
  WriteFile(instructionsStateFile(state), "{\"paths\":{\"" + file + "\":\"claude_code\"}}");
  meanwhile.Set([&](const std::string& path) {
    WriteFile(path, "rewritten " + std::to_string(++edits) + "\n\n" + kBegin + "\n" + kBody);
  });
  auto rows = LiftInstructions(home.path(), state);
  EXPECT_EQ(statusOf(rows, "claude_code_instructions"),
            "skipped: " + file + ": CLAUDE.md changed while tolvane was updating it; it is tried again in the next pass");
  EXPECT_NE(statePaths().find(file), std::string::npos);
}

TEST_F(InstructionsTest, StateFileFaults) {
  MakeDirs(home.Join(".claude"));
  const std::string file = home.Join(".claude/CLAUDE.md");
  // Unreadable state counts as empty; the pass still writes and records.
  WriteFile(instructionsStateFile(state), "not json");
  EXPECT_EQ(statusOf(apply(locked()), "claude_code_instructions"), "configured");
  EXPECT_NE(statePaths().find(file), std::string::npos);
  // A recorded file no target names any more loses its block at sign-out.
  const std::string other = home.Join("elsewhere/rules.md");
  WriteFile(other, "x\n\n" + kBegin + "\n" + kBody);
  WriteFile(instructionsStateFile(state), "{\"paths\":{\"" + other + "\":\"windsurf\"}}");
  auto rows = LiftInstructions(home.path(), state);
  EXPECT_EQ(statusOf(rows, "instructions"), "removed");  // Windsurf is not installed
  EXPECT_EQ(ReadFile(other), "x\n");
  // While blocks are wanted, such a path is left alone.
  WriteFile(other, "x\n\n" + kBegin + "\n" + kBody);
  WriteFile(instructionsStateFile(state), "{\"paths\":{\"" + other + "\":\"windsurf\"}}");
  (void)apply(locked());
  EXPECT_EQ(count(ReadFile(other), "tolvane:begin"), 1u);
  EXPECT_NE(statePaths().find(other), std::string::npos);
}

}  // namespace
}  // namespace mcp
