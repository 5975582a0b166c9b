/*
 * Tests the hook command and settings helpers end to end. Commands built by HookCommand go through
 * /bin/sh, HookExe and ParseHook, to show that each reading agrees with what was built. MergeHook
 * runs against JSON tables that compare the whole resulting document and the changed flag.
 * ApplyHookFile runs on real files in temporary folders, checking statuses, the bytes left on
 * disk, permission bits, a symlinked settings file and its backup. The managed outputs for Claude
 * Code and Codex are checked member by member and, for Codex, parsed back as TOML.
 */
#include "internal/secrets/hookfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/proc/proc.h"
#include "internal/testsupport/testsupport.h"
#include "internal/toolfiles/toolfiles.h"
#include "internal/toolfiles/tomlsafe.h"

namespace secrets {
namespace {

// The words sh makes of the command line, each in brackets.
std::string shellWords(const std::string& command) {
  // printf reuses its format for each argument, so sh's split and unquoted words come back as
  // [w1][w2] and so on. A quoting mistake shows up as split, merged or expanded words.
  auto [out, err] = proc::Run({"/bin/sh", "-c", "printf '[%s]' " + command});
  EXPECT_FALSE(err) << err.Text();
  return out.out;
}

TEST(HookCommandTest, RoundTripThroughShellHookExeAndParseHook) {
  struct Case {
    std::string program, keys, skills, client, want;
  } cases[] = {
      {"/usr/local/bin/tolvane-quorlin", "block", "allow", "claude_code",
       "/usr/local/bin/tolvane-quorlin secret-check --mode block --client claude_code"},
      {"/Users/a b/bin/tolvane-quorlin", " Report ", "block", "codex",
       "'/Users/a b/bin/tolvane-quorlin' secret-check --mode report --skills block --client codex"},
      {"/opt/it's/tq", "sometimes", "Block", "codex", "'/opt/it'\\''s/tq' secret-check --mode allow --client codex"},
      {"/tmp/$HOME/x", "allow", "block", "claude_code",
       "'/tmp/$HOME/x' secret-check --mode allow --skills block --client claude_code"},
  };
  // The cases cover a plain path, and a path with a space plus a padded, mixed-case keys word.
  // They also cover an apostrophe with an unknown keys word and skills "Block", which gives no
  // --skills, and a $ the shell must not expand.
  for (const auto& c : cases) {
    std::string cmd = HookCommand(c.program, c.keys, c.skills, c.client);
    EXPECT_EQ(cmd, c.want);
    EXPECT_EQ(HookExe(cmd), c.program) << cmd;
    // The expected skills mirror HookCommand's exact comparison with block, not Parse.
    EXPECT_EQ(ParseHook(cmd), NewHookModes(c.keys, c.skills == "block" ? "block" : "allow")) << cmd;
    std::string words = "[" + c.program + "][secret-check][--mode][" + Parse(c.keys) + "]" +
                        (c.skills == "block" ? "[--skills][block]" : "") + "[--client][" + c.client + "]";
    // The mode word is Parse(keys), matching what HookCommand put on the line.
    EXPECT_EQ(shellWords(cmd), words);
  }
}

TEST(HookExeTest, RecognisesOnlyThisProgramsHook) {
  struct Case {
    std::string command, want;
  } cases[] = {
      {"/other/copy/tolvane-quorlin-staging secret-check --mode report --client codex",
       "/other/copy/tolvane-quorlin-staging"},
      {"  \"/a b/tq\" secret-check --mode block", "/a b/tq"},
      {"'/it'\\''s/tq' secret-check --mode block", "/it's/tq"},
      {"/usr/bin/tolvane-quorlin check --mode block", "/usr/bin/tolvane-quorlin"},
      {"C:\\Tools\\Tolvane-Quorlin.exe check --mode block", "C:\\Tools\\Tolvane-Quorlin.exe"},
      {"/usr/bin/linter check --mode block", ""},
      {"/usr/bin/tolvane-quorlin secret-check --client codex", ""},
      {"npx prettier --write", ""},
      {"", ""},
  };
  // A program path counts before secret-check even for a differently named copy. The check form
  // needs a base name starting with tolvane-quorlin, matched case-insensitively across
  // backslashes. A command lacking --mode, another tool's command and the empty string all give
  // "".
  for (const auto& c : cases) EXPECT_EQ(HookExe(c.command), c.want) << c.command;
}

// The cases show quotes trimmed off the value and the last --mode winning. They also show --skills
// report having no effect, and a trailing --mode with no value leaving allow.
TEST(ParseHookTest, Table) {
  struct Case {
    std::string command;
    HookModes want;
  } cases[] = {
      {"/p secret-check --mode \"block\"", {"block", "allow"}},
      {"/p secret-check --client codex", {"allow", "allow"}},
      {"/p secret-check --mode report --mode 'block' --skills block", {"block", "block"}},
      {"/p secret-check --skills report --mode REPORT", {"report", "allow"}},
      {"/p secret-check --mode", {"allow", "allow"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHook(c.command), c.want) << c.command;
}

TEST(MergeHookTest, Table) {
  const std::string cmd = "/new/tolvane-quorlin secret-check --mode block --client claude_code";
  // ours is the group MergeHook appends for cmd with matcher M. Results are compared as parsed
  // JSON, so key order in these strings does not matter.
  const std::string ours = R"({"matcher":"M","hooks":[{"type":"command","command":")" + cmd + R"(","timeout":10}]})";
  // An earlier hook of this program with another path and mode, which MergeHook must drop.
  const std::string old = R"({"type":"command","command":"/old/tolvane-quorlin secret-check --mode report"})";
  const std::string lint = R"({"type":"command","command":"lint"})";
  struct Case {
    std::string name, before, command, after;
    bool changed;
  } cases[] = {
      {"adds to an empty object", "{}", cmd, R"({"hooks":{"PreToolUse":[)" + ours + "]}}", true},
      {"keeps another hook in the group, drops ours, appends last",
       R"({"a":1,"hooks":{"Stop":[],"PreToolUse":[{"matcher":"X","hooks":[)" + lint + "," + old + "]}]}}",
       cmd,
       R"({"a":1,"hooks":{"PreToolUse":[{"hooks":[)" + lint + R"(],"matcher":"X"},)" + ours + R"(],"Stop":[]}})",
       true},
      {"our up-to-date group last is unchanged", R"({"hooks":{"PreToolUse":[)" + ours + "]}}", cmd,
       R"({"hooks":{"PreToolUse":[)" + ours + "]}}", false},
      {"our group not last moves", R"({"hooks":{"PreToolUse":[)" + ours + R"(,{"hooks":[)" + lint + "]}]}}", cmd,
       R"({"hooks":{"PreToolUse":[{"hooks":[)" + lint + "]}," + ours + "]}}", true},
      {"removing our only group removes hooks", R"({"x":true,"hooks":{"PreToolUse":[)" + ours + "]}}", "",
       R"({"x":true})", true},
      {"odd groups stay", R"({"hooks":{"PreToolUse":[3,{"hooks":[]},{"matcher":"Y"}]}})", "",
       R"({"hooks":{"PreToolUse":[3,{"hooks":[]},{"matcher":"Y"}]}})", false},
      {"hooks of the wrong type is replaced", R"({"hooks":[1]})", cmd,
       R"({"hooks":{"PreToolUse":[)" + ours + "]}}", true},
      {"removing from nothing", "{}", "", "{}", false},
  };
  // A lint hook sharing a group with the old entry keeps that group with lint alone, the new group
  // goes last, and Stop stays. Our group already last reports no change, but first it moves.
  // Removing the only group deletes hooks, odd groups survive, and a non-object hooks is replaced.
  for (const auto& c : cases) {
    auto doc = nlohmann::json::parse(c.before);
    // Every call uses matcher M, so ours is exactly the group expected.
    EXPECT_EQ(MergeHook(doc, "M", c.command), c.changed) << c.name;
    EXPECT_EQ(doc, nlohmann::json::parse(c.after)) << c.name << ": " << doc.dump();
  }
}

constexpr const char* kCmd = "/bin/tolvane-quorlin secret-check --mode block --client claude_code";
// The exact text written for a new file: two-space indent, keys in sorted order (command, timeout,
// type; hooks before matcher) and a trailing newline.
const std::string kFile = std::string("{\n  \"hooks\": {\n    \"PreToolUse\": [\n      {\n        \"hooks\": [\n"
                                      "          {\n            \"command\": \"") +
                          kCmd +
                          "\",\n            \"timeout\": 10,\n            \"type\": \"command\"\n          }\n"
                          "        ],\n        \"matcher\": \"M\"\n      }\n    ]\n  }\n}\n";

// Permission bits including setuid, setgid and sticky, or -1 when the path cannot be stat'ed.
int modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(ApplyHookFileTest, StatusesAndWhatIsLeftOnDisk) {
  struct Case {
    std::string name;
    std::optional<std::string> before;  // none: missing
    bool backup;
    std::string command, status, err;
    std::optional<std::string> after;  // none: missing
  } cases[] = {
      {"missing, added", std::nullopt, false, kCmd, "configured", "", kFile},
      {"missing, removed", std::nullopt, false, "", "unchanged", "", std::nullopt},
      {"blank beside a backup", " \n", true, kCmd, "skipped", "", " \n"},
      {"blank, added", "\n", false, kCmd, "configured", "", kFile},
      {"blank, removed", "\n", false, "", "unchanged", "", "\n"},
      {"not JSON, added", "{oops", false, kCmd, "failed",
       "settings.json is not valid JSON; fix it so the key check can be added", "{oops"},
      {"not JSON, removed", "{oops", false, "", "unchanged", "", "{oops"},
      {"JSON null, added", "null", false, kCmd, "failed",
       "settings.json is not valid JSON; fix it so the key check can be added", "null"},
      {"JSON null, removed", "null", false, "", "unchanged", "", "null"},
      {"already there", kFile, false, kCmd, "unchanged", "", kFile},
      {"removed, numbers kept", R"({"n": 1.50, "big": 12345678901234567890, "hooks": {}})", false, "", "removed",
       "", "{\n  \"big\": 12345678901234567890,\n  \"n\": 1.50\n}\n"},
      {"a key twice is never rewritten", R"({"a": 1, "a": 2})", false, kCmd, "failed", "", R"({"a": 1, "a": 2})"},
  };
  // A missing file is created only when adding, and a blank file beside a backup is skipped.
  // Unparsable text and JSON null fail when adding but are left alone when removing. The numbers
  // case writes 1.50 and a 20-digit integer back byte for byte after dropping the empty hooks. A
  // duplicated key makes the write refused.
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    const std::string path = dir.Join("tool/settings.json");
    if (c.before) testsupport::WriteFile(path, *c.before, 0600);
    if (c.backup) testsupport::WriteFile(path + ".tolvane-backup", "{}", 0600);
    auto r = ApplyHookFile(path, "M", c.command);
    EXPECT_EQ(r.Status, c.status) << c.name;
    // The error text is checked only where a case names one; the duplicate-key case checks just
    // the status.
    if (!c.err.empty()) EXPECT_EQ(r.Err.Text(), c.err) << c.name;
    if (c.status != "failed") EXPECT_FALSE(r.Err) << c.name << ": " << r.Err.Text();
    EXPECT_EQ(testsupport::Exists(path), c.after.has_value()) << c.name;
    if (c.after) EXPECT_EQ(testsupport::ReadFile(path), *c.after) << c.name;
    // A file made from nothing gets mode 0600.
    if (!c.before && c.after) EXPECT_EQ(modeOf(path), 0600) << c.name;
    // When nothing is written for a missing file, not even its folder is created.
    if (!c.before && !c.after) EXPECT_FALSE(testsupport::Exists(dir.Join("tool"))) << c.name;
  }
}

TEST(ApplyHookFileTest, KeepsModeLinkAndBackupAndWritesOnlyOnChange) {
  testsupport::TempDir dir;
  const std::string real = dir.Join("dotfiles/settings.json");
  const std::string link = dir.Join("claude/settings.json");
  // The real file starts at 0644, so the test can show that an existing mode survives.
  testsupport::WriteFile(real, R"({"model": "x"})", 0644);
  testsupport::MakeDirs(dir.Join("claude"));
  // claude/settings.json is a symlink to the real file under dotfiles.
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  // Root's writes never follow a link; as root, act as a person who owns
  // the folders.
  testsupport::EnvGuard env;
  if (::geteuid() == 0) {
    env.Set("TOLVANE_TEST_EUID", "501");
    // The folders and the real file go to uid 501, matching the TOLVANE_TEST_EUID value set above.
    for (const char* p : {"dotfiles", "dotfiles/settings.json", "claude"}) {
      ASSERT_EQ(::chown(dir.Join(p).c_str(), 501, 501), 0);
    }
  }

  auto r = ApplyHookFile(link, "M", kCmd);
  EXPECT_EQ(r.Status, "configured") << r.Err.Text();
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  // The write went through the link; the link was not replaced by a regular file.
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(modeOf(real), 0644);
  // The one-time backup sits beside the link path and holds the original bytes.
  EXPECT_EQ(testsupport::ReadFile(link + ".tolvane-backup"), R"({"model": "x"})");
  auto doc = nlohmann::json::parse(testsupport::ReadFile(real));
  EXPECT_EQ(doc["model"], "x");
  EXPECT_EQ(doc["hooks"]["PreToolUse"][0]["hooks"][0]["command"], kCmd);

  // A second pass with the same command leaves the file alone.
  struct stat before {};
  ASSERT_EQ(::stat(real.c_str(), &before), 0);
  EXPECT_EQ(ApplyHookFile(link, "M", kCmd).Status, "unchanged");
  struct stat after {};
  ASSERT_EQ(::stat(real.c_str(), &after), 0);
  // The same inode shows the second call found no change and did not replace the file.
  EXPECT_EQ(before.st_ino, after.st_ino);

  EXPECT_EQ(ApplyHookFile(link, "M", "").Status, "removed");
  // Removing the only hook drops hooks entirely, and the file is rewritten in the indented form
  // with just model.
  EXPECT_EQ(testsupport::ReadFile(real), "{\n  \"model\": \"x\"\n}\n");
}

TEST(ClaudeManagedTest, MembersByRule) {
  EXPECT_FALSE(ClaudeManaged("allow", "allow", "/p").has_value());
  // nonsense parses to allow, and report skills is not block, so nothing is managed.
  EXPECT_FALSE(ClaudeManaged("nonsense", "report", "/p").has_value());

  // Skills block alone still installs the hook, with --mode allow, and adds neither env nor
  // permissions.
  auto skillsOnly = ClaudeManaged("allow", "block", "/p");
  ASSERT_TRUE(skillsOnly);
  auto [text, err] = toolfiles::encodeJSONDoc(*skillsOnly, true);
  ASSERT_FALSE(err);
  EXPECT_EQ(text,
            "{\n  \"hooks\": {\n    \"PreToolUse\": [\n      {\n        \"hooks\": [\n          {\n"
            "            \"command\": \"/p secret-check --mode allow --skills block --client claude_code\",\n"
            "            \"timeout\": 10,\n            \"type\": \"command\"\n          }\n        ],\n"
            "        \"matcher\": \"Write|Edit|MultiEdit|NotebookEdit|Bash|PowerShell\"\n      }\n    ]\n  }\n}\n");

  // A program path with a space must still read back through HookExe after shell quoting.
  auto report = ClaudeManaged("report", "allow", "/a b/tolvane-quorlin");
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["env"], (nlohmann::json{{"HISTFILE", "/dev/null"}, {"HISTSIZE", "0"}, {"SAVEHIST", "0"}}));
  EXPECT_FALSE(report->contains("permissions"));
  const std::string cmd = (*report)["hooks"]["PreToolUse"][0]["hooks"][0]["command"];
  EXPECT_EQ(HookExe(cmd), "/a b/tolvane-quorlin");
  EXPECT_EQ(ParseHook(cmd), NewHookModes("report", "allow"));

  auto block = ClaudeManaged("block", "allow", "/p");
  ASSERT_TRUE(block);
  const auto& deny = (*block)["permissions"]["deny"];
  // Two rules per credential path gives 29 × 2 = 58, with the first and last following the array
  // order.
  ASSERT_EQ(deny.size(), 58u);
  EXPECT_EQ(deny[0], "Edit(~/.ssh)");
  EXPECT_EQ(deny[1], "Edit(~/.ssh/**)");
  EXPECT_EQ(deny[57], "Edit(~/Library/Application Support/tolvane/**)");
  EXPECT_TRUE(block->contains("env"));
  // The object holds hooks, env and permissions, and nothing else.
  EXPECT_EQ(block->size(), 3u);
}

TEST(CodexManagedTOMLTest, ExactTextReadBack) {
  EXPECT_EQ(CodexManagedTOML("allow", "allow", "/p"), "");
  EXPECT_EQ(CodexManagedTOML("block", "allow", "/usr/local/bin/tolvane-quorlin"),
            "[[hooks.PreToolUse]]\nmatcher = \"^(Bash|apply_patch|Edit|Write)$\"\n\n[[hooks.PreToolUse.hooks]]\n"
            "type = \"command\"\ncommand = \"/usr/local/bin/tolvane-quorlin secret-check --mode block --client "
            "codex\"\ntimeout = 10\n");

  // Programs containing a space, an apostrophe, double quotes, a backslash and < & > must survive
  // JSON escaping read as TOML basic strings.
  for (std::string program : {"/Users/a b/it's \"q\"/tolvane-quorlin", "/x/<&>\\/tq"}) {
    std::string text = CodexManagedTOML("report", "block", program);
    if (program.find('<') != std::string::npos) {
      EXPECT_NE(text.find("\\u003c\\u0026\\u003e"), std::string::npos) << text;
    }
    auto parsed = toolfiles::tomlParse(text);
    ASSERT_TRUE(parsed.table) << parsed.error << "\n" << text;
    auto* group = (*parsed.table)["hooks"]["PreToolUse"][0].as_table();
    ASSERT_NE(group, nullptr);
    EXPECT_EQ((*group)["matcher"].value<std::string>(), std::string(kCodexMatcher));
    auto* hook = (*group)["hooks"][0].as_table();
    ASSERT_NE(hook, nullptr);
    EXPECT_EQ((*hook)["type"].value<std::string>(), "command");
    EXPECT_EQ((*hook)["timeout"].value<int64_t>(), 10);
    std::string cmd = (*hook)["command"].value<std::string>().value_or("");
    // The command read back from TOML equals the one HookCommand builds, and HookExe and ParseHook
    // read it as built.
    EXPECT_EQ(cmd, HookCommand(program, "report", "block", "codex"));
    EXPECT_EQ(HookExe(cmd), program);
    EXPECT_EQ(ParseHook(cmd), NewHookModes("report", "block"));
  }
}

}  // namespace
}  // namespace secrets
