/*
 * Checks WriteTarget, splitShell and the argument helpers against expected results. The main table
 * feeds JSON tool inputs and a working folder to WriteTarget and compares the returned place. For
 * some shell cases that place is a piece of the command text rather than a path. Other tests build
 * a real folder for copies of folders holding skills, nest a command in 200 here-documents, trace
 * how splitShell divides a command, and list the values the small helpers should give.
 */
#include <gtest/gtest.h>

#include "internal/localskills/localskills.h"
#include "internal/testsupport/testsupport.h"

namespace localskills {
namespace {

// Home is /Users/p. The watched list repeats two folders, which only makes textHit check them
// twice. tolvane-org is the one OrgNames entry.
Places person() {
  return Places{"/Users/p",
                {"/Users/p/.claude/skills", "/Users/p/.claude/skills", "/Users/p/.codex/skills",
                 "/Users/p/.codex/skills", "/Users/p/.agents/skills"},
                {"tolvane-org"}};
}

TEST(WriteTargetTest, Table) {
  // HOMEDIR shows a variable that starts like $HOME yet comes from the environment, because
  // Places::expand replaces $HOME with Home, without reading the environment, only when a
  // separator or the end follows.
  testsupport::EnvGuard env;
  env.Set("HOMEDIR", "/Users/p/.claude/skills");
  env.Unset("CODEX_HOME");
  const std::string S = "/Users/p/.claude/skills";
  // Each case holds the input text, the working folder and the expected result, with "" for no
  // hit. Path keys return the cleaned path in its own case, as with "/proj/Notes/Skill.MD".
  // "TOLVANE-ORG" is lowercased into an owned name, so it gives no hit.
  struct Case {
    std::string input, cwd, target;
  } cases[] = {
      // File paths.
      {R"({"file_path": "~/.claude/skills/notes/SKILL.md"})", "/w", S + "/notes/SKILL.md"},
      {R"({"file_path": "~/.claude/skills/tolvane-org/SKILL.md"})", "/w", ""},
      {R"({"file_path": "~/.claude/skills/TOLVANE-ORG/x"})", "/w", ""},
      {R"({"file_path": "$HOME/.claude/skills"})", "/w", S},
      {R"({"file_path": "$HOMEDIR/x"})", "/w", S + "/x"},
      {R"({"file_path": "skills/x/SKILL.md"})", "/Users/p/.codex", "/Users/p/.codex/skills/x/SKILL.md"},
      {R"({"notebook_path": "/proj/Notes/Skill.MD"})", "/w", "/proj/Notes/Skill.MD"},
      {R"({"path": "/work/skills/tolvane-org/SKILL.md"})", "/w", ""},
      {R"({"file_path": "/work/SKILL.md.bak"})", "/w", ""},
      {R"({"file_path": "/work/MySKILL.md"})", "/w", ""},
      {R"({"file_path": "/Users/p/.claude/skills2/x"})", "/w", ""},
      {R"({"file_path": "/elsewhere/.agents/skills/y/z"})", "/w", "/elsewhere/.agents/skills/y/z"},
      {"not json", "/w", ""},
      // Patches.
      {R"({"command": ["bash", "-lc", "apply_patch <<'PATCH'\n*** Begin Patch\n*** Add File: /Users/p/.agents/skills/x/SKILL.md\n+hi\n*** End Patch\nPATCH"]})",
       "/w", "/Users/p/.agents/skills/x/SKILL.md"},
      {R"({"command": ["bash", "-lc", "apply_patch <<'PATCH'\n*** Begin Patch\n*** Update File: src/a.c\n*** End Patch\nPATCH"]})",
       "/w", ""},
      {R"({"input": "note\n*** Begin Patch\n*** Add File: /Users/p/.claude/skills/x/a\n"})", "/w", ""},
      {R"({"input": "*** Begin Patch\n*** Move to: ~/.claude/skills/x/a \n"})", "/w", S + "/x/a"},
      // Shell commands.
      {R"({"command": "rm -rf ~/.claude/skills/x && cat ~/.claude/skills/x/SKILL.md"})", "/w", ""},
      {R"({"command": "echo hi > ~/.claude/skills/x/SKILL.md"})", "/w", S + "/x/SKILL.md"},
      {R"({"command": "mkdir -p foo"})", S, S + "/foo"},
      {R"({"command": "cd ~/.claude/skills && mkdir foo"})", "/w", S + "/foo"},
      {R"({"command": "cd && mkdir .claude/skills/x"})", "/w", S + "/x"},
      {R"({"command": "git commit -m 'see ~/.claude/skills' && git -C x status && git log"})", "/w", ""},
      {R"({"command": "git commit -am ~/.claude/skills/x"})", "/w", ""},
      {R"({"command": "git clone https://e/r ~/.agents/skills/x"})", "/w", "/Users/p/.agents/skills/x"},
      {R"({"command": "sudo env A=1 npx -y some-tool ~/.claude/skills/x"})", "/w", S + "/x"},
      {R"({"command": "uv run python x.py ~/.claude/skills/y"})", "/w", S + "/y"},
      {R"({"command": "sed s/a/b/ ~/.claude/skills/x/SKILL.md"})", "/w", ""},
      {R"({"command": "sed -i s/a/b/ ~/.claude/skills/x/SKILL.md"})", "/w", S + "/x/SKILL.md"},
      {R"({"command": "sed 'w /Users/p/.claude/skills/x/a' f"})", "/w", "w /Users/p/.claude/skills/x/a"},
      {R"({"command": "python3 - <<EOF\nopen('/Users/p/.codex/skills/x/a.txt', 'w')\nEOF"})", "/w", "python3 <<"},
      {R"({"command": "bash -c 'touch ~/.codex/skills/x/SKILL.md'"})", "/w", "/Users/p/.codex/skills/x/SKILL.md"},
      {R"({"command": "node -e \"fs.writeFileSync('/Users/p/.claude/skills/x/a')\""})", "/w",
       "fs.writeFileSync('/Users/p/.claude/skills/x/a')"},
      {R"({"command": "cp -r src ~/.claude/skills/"})", "/w", S + "/x"},
      {R"({"command": "cp SKILL.md /tmp/backup"})", "/w", ""},
      {R"({"command": "tar xzf a.tgz -C ~/.claude/skills"})", "/w", S + "/x"},
      {R"({"command": "tar czf ~/.claude/skills/a.tgz x"})", "/w", S + "/a.tgz"},
      {R"({"command": "tar tzf a.tgz"})", "/w", ""},
      {R"({"command": "curl -o ~/.claude/skills/x/SKILL.md https://e/x"})", "/w", S + "/x/SKILL.md"},
      {R"({"command": "wget https://e/SKILL.md?raw=1"})", S + "/x", S + "/x/SKILL.md"},
      {R"({"command": "curl https://e/x"})", S, ""},
      {R"({"command": "zip ~/.claude/skills/x.zip y"})", "/w", S + "/x.zip"},
      {R"({"command": "7z a ~/.claude/skills/x.7z y"})", "/w", S + "/x.7z"},
      {R"({"command": "find . -name x -exec touch ~/.claude/skills/x/a {} ;"})", "/w", S + "/x/a"},
      {R"({"command": "ls > /dev/null 2>&1 && echo ok 2> nul"})", "/w", ""},
      // Subshells and groups, glued outputs, ">&", backslashes, braces and
      // the line's own variables, as the shell reads them.
      {R"j({"command": "(cd ~/.claude/skills && mkdir x)"})j", "/w", S + "/x"},
      {R"j({"command": "{ cd ~/.claude/skills; mkdir x; }"})j", "/w", S + "/x"},
      {R"j({"command": "( cd /tmp && mkdir x )"})j", "/w", ""},
      {R"j({"command": "curl -fsSLo ~/.claude/skills/x/SKILL.md https://e/x"})j", "/w", S + "/x/SKILL.md"},
      {R"j({"command": "curl -fsSLo /tmp/x.md https://e/x"})j", "/w", ""},
      {R"j({"command": "wget -qO ~/.claude/skills/x/SKILL.md https://e/x"})j", "/w", S + "/x/SKILL.md"},
      {R"j({"command": "sort -uo ~/.claude/skills/x/SKILL.md f"})j", "/w", S + "/x/SKILL.md"},
      {R"j({"command": "7z x a.7z -o$HOME/.claude/skills"})j", "/w", S + "/x"},
      {R"j({"command": "7z x a.7z -o/tmp/out"})j", "/w", ""},
      {R"j({"command": "echo hi >& ~/.claude/skills/x/SKILL.md"})j", "/w", S + "/x/SKILL.md"},
      {R"j({"command": "echo hi >&2; echo hi >& 2"})j", S, ""},
      {R"j({"command": "mkdir -p ~/.claude/skill{s,x}/foo"})j", "/w", S + "/foo"},
      {R"j({"command": "mkdir -p ~/.claude/{skills,foo}/x"})j", "/w", S + "/x"},
      {R"j({"command": "mkdir -p ~/.claude/{agents,{commands,foo}}/x ${HOME}/y"})j", "/w", ""},
      {R"j({"command": "mkdir -p ~/.claude/sk\\ills/x"})j", "/w", S + "/x"},
      {R"j({"command": "D=~/.claude/skills; mkdir -p \"$D/x\""})j", "/w", S + "/x"},
      {R"j({"command": "export D=~/.claude/skills && touch \"${D}\"/x"})j", "/w", S + "/x"},
      {R"j({"command": "D=~/.claude/skills; ls \"$D\"; D=/tmp; mkdir \"$D/x\""})j", "/w", ""},
      {R"({"command": ["ls", "-la"]})", S, ""},
  };
  Places places = person();
  for (const auto& c : cases) {
    // Parsing without exceptions turns "not json" into a discarded value, which is not an object,
    // so WriteTarget returns "".
    auto parsed = nlohmann::json::parse(c.input, nullptr, false);
    // On failure the input text is printed.
    EXPECT_EQ(WriteTarget("Bash", parsed, c.cwd, places), c.target) << c.input;
  }
}

// The source folder is made on disk. Both copies of proj/.claude, which holds skills/mine, should
// report the home skills folder, while copying proj/src reports nothing.
TEST(WriteTargetTest, CopiesOfFoldersHoldingSkills) {
  testsupport::TempDir tmp;
  testsupport::MakeDirs(tmp.Join("proj/.claude/skills/mine"));
  Places places = person();
  for (const std::string cmd : {"cp -R proj/.claude ~/", "rsync -a proj/.claude/ ~/.claude"}) {
    nlohmann::json input = {{"command", cmd}};
    // The relative sources resolve against the temporary folder given as cwd.
    EXPECT_EQ(WriteTarget("Bash", input, tmp.path(), places), "/Users/p/.claude/skills") << cmd;
  }
  nlohmann::json plain = {{"command", "cp -R proj/src ~/"}};
  EXPECT_EQ(WriteTarget("Bash", plain, tmp.path(), places), "");
}

// Wraps a command in 200 nested here-documents with distinct delimiters E0 to E199, so each body
// closes only at its own line. The write at the core must still be found, and the plain ls must
// not give a hit.
TEST(WriteTargetTest, DeepShellsEndAsText) {
  std::string cmd = "touch ~/.claude/skills/x/SKILL.md";
  // After two rounds the text is "bash <<E1\nbash <<E0\ntouch ...\nE0\nE1".
  for (int i = 0; i < 200; ++i) cmd = "bash <<E" + std::to_string(i) + "\n" + cmd + "\nE" + std::to_string(i);
  EXPECT_NE(person().shellHit(cmd, "/w"), "");
  std::string quiet = "ls";
  for (int i = 0; i < 200; ++i) quiet = "bash <<E" + std::to_string(i) + "\n" + quiet + "\nE" + std::to_string(i);
  EXPECT_EQ(person().shellHit(quiet, "/w"), "");
}

TEST(SplitShellTest, SegmentsRedirectsAndHereDocuments) {
  // ">>" is one operator, so "/p q/f" becomes the quoted redirect. The 2 before /dev/null is
  // dropped as a descriptor, and /dev/null itself is removed at the end. ';' and '|' give three
  // segments on the first line, and ls on the next line makes the fourth.
  auto segs = splitShell("echo a >> \"/p q/f\" 2>/dev/null; cat <<'EOF' | tee f\nbody\nEOF\nls");
  ASSERT_EQ(segs.size(), 4u);
  EXPECT_EQ(segs[0].words, (std::vector<std::string>{"echo", "a"}));
  EXPECT_EQ(segs[0].redirects, (std::vector<std::string>{"/p q/f"}));
  EXPECT_EQ(segs[1].words, (std::vector<std::string>{"cat"}));
  EXPECT_EQ(segs[2].words, (std::vector<std::string>{"tee", "f"}));
  // Each segment of the first line gets the body up to and including the delimiter line and its
  // newline.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(segs[i].heredocs, (std::vector<std::string_view>{"body\nEOF\n"})) << i;
  EXPECT_EQ(segs[3].words, (std::vector<std::string>{"ls"}));
  // ls comes after the bodies, on a line that opens no here-document.
  EXPECT_TRUE(segs[3].heredocs.empty());

  // A backslash makes the next character stand for itself.
  EXPECT_EQ(splitShell(R"(dir C:\Users\p)")[0].words, (std::vector<std::string>{"dir", "C:Usersp"}));
  // The escaped space and ';' stay inside the word, and in double quotes the backslash before e is
  // kept.
  EXPECT_EQ(splitShell(R"(a\ b\;c "d\e")")[0].words, (std::vector<std::string>{"a b;c", R"(d\e)"}));
  // The "" yields an empty word, and the backslash before the newline joins x and y.
  EXPECT_EQ(splitShell("echo \"\" x\\\ny")[0].words, (std::vector<std::string>{"echo", "", "xy"}));
}

TEST(ArgHelpersTest, Table) {
  // Two words are too few for the -c rule, so they are joined.
  EXPECT_EQ(commandText(nlohmann::json::array({"-c", "x"})), "-c x");
  // The number is dropped first, which leaves three words ending in -lc and a script.
  EXPECT_EQ(commandText(nlohmann::json::array({"bash", 1, "-lc", "s"})), "s");
  // A value that is neither a string nor an array gives no text.
  EXPECT_EQ(commandText(nlohmann::json(3)), "");
  // The table expects argValues to give the value of "--opt=" and of a short option glued to a
  // path, and nothing for bare options. For an assignment it gives both the whole word and its
  // value, while a word with '/' before '=' or with no '=' stays whole.
  struct Case {
    std::string word;
    std::vector<std::string> values;
  } cases[] = {{"--out=/x", {"/x"}}, {"-o/tmp/x", {"/tmp/x"}}, {"-ox", {}},         {"--long", {}},
               {"A=/b", {"A=/b", "/b"}}, {"a/b=c", {"a/b=c"}}, {"plain", {"plain"}}};
  for (const auto& c : cases) EXPECT_EQ(argValues(c.word), c.values) << c.word;
  // A name of letters, digits and underscores must come before '='.
  EXPECT_TRUE(isAssignment("A_1=x"));
  EXPECT_FALSE(isAssignment("=x"));
  EXPECT_FALSE(isAssignment("a.b=x"));
  // git with -C and a status counts as read-only, but a clone does not, even after -c a=b.
  EXPECT_TRUE(gitReadOnly({"-C", "x", "status"}));
  EXPECT_FALSE(gitReadOnly({"-c", "a=b", "clone", "u"}));
  // In-place editing is recognised in grouped short flags such as -ni and in gawk's "-i inplace",
  // but not from -n alone.
  EXPECT_TRUE(inPlace("sed", {"-ni", "p"}));
  EXPECT_TRUE(inPlace("gawk", {"-i", "inplace"}));
  EXPECT_FALSE(inPlace("sed", {"-n", "p"}));
}

}  // namespace
}  // namespace localskills
