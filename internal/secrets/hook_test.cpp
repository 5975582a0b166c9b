/*
 * Tests for the hook's key inspection. Inspect gets tool input as JSON text with "/w" as the
 * working folder, and each case checks the resolved path, the NoFile flag and the set of matched
 * values. isPatch and addedLines are also called directly. Findings are checked for the path
 * masked under the home folder, the path class and salted fingerprints. EncodeFinding,
 * DecodeFinding and ParseHookEvent are checked on both well-formed and malformed input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/jsonx/jsonx.h"
#include "internal/secrets/secrets.h"
#include "internal/secrets/testkeys.h"

namespace secrets {
namespace {

namespace k = testkeys;

// Yields a JSON string literal with quotes and line feeds escaped, so key or patch text can be
// spliced into hand-written JSON.
std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

// What the tools hand the hook for their writing tools and shell commands.
TEST(Inspect, ToolEvents) {
  // Each case expects key where a key is found; other is the replaced text in MultiEdit, which
  // must not be reported, and a second distinct key in "the same key twice".
  const std::string key = k::GitHub(), other = k::AWSLong();
  struct Case {
    const char* name;
    std::string tool, input;
    std::string path;
    bool no_file;
    std::vector<std::string> values;
  };
  const std::string patch_add = "*** Begin Patch\n*** Add File: src/cfg.py\n+TOKEN = \"" + key + "\"\n*** End Patch\n";
  // The key sits only on a "-" line, so addedLines drops it and no value is expected, though the
  // Update File header still gives the path.
  const std::string patch_remove =
      "*** Begin Patch\n*** Update File: /w/cfg.py\n@@\n-TOKEN = \"" + key + "\"\n+TOKEN = env()\n*** End Patch\n";
  // Relative paths join onto "/w": "a.py" becomes "/w/a.py". Input with no path field falls back
  // to "/w" with no_file set, and input that is not JSON parses to null, so it yields nothing.
  const Case cases[] = {
      {"Write", "Write", R"({"file_path":"/w/a.py","content":)" + quoted("t = '" + key + "'") + "}", "/w/a.py",
       false, {key}},
      {"Edit keeps out the replaced text", "Edit",
       R"({"file_path":"/w/a.py","old_string":)" + quoted(key) + R"(,"new_string":"t = os.environ"})", "/w/a.py", false,
       {}},
      {"MultiEdit", "MultiEdit",
       R"({"file_path":"a.py","edits":[{"old_string":)" + quoted(other) + R"(,"new_string":)" + quoted(key) + "}]}",
       "/w/a.py", false, {key}},
      {"NotebookEdit", "NotebookEdit", R"({"notebook_path":"/w/n.ipynb","new_source":)" + quoted(key) + "}",
       "/w/n.ipynb", false, {key}},
      {"Bash", "Bash", R"({"command":)" + quoted("curl -H 'x: " + key + "' https://x.test") + "}", "/w", true, {key}},
      {"Codex shell", "shell", R"({"command":["bash","-lc",)" + quoted("export K=" + key) + "]}", "/w", true, {key}},
      {"apply_patch adds a key", "apply_patch", R"({"input":)" + quoted(patch_add) + "}", "/w/src/cfg.py", false,
       {key}},
      {"a patch that removes a key", "apply_patch", R"({"input":)" + quoted(patch_remove) + "}", "/w/cfg.py", false,
       {}},
      {"a patch in a shell command", "Bash", R"({"command":)" + quoted("apply_patch <<'EOF'\n" + patch_add + "EOF") + "}",
       "/w/src/cfg.py", false, {key}},
      {"the same key twice", "Write",
       R"({"path":"/w/b","content":)" + quoted(key) + R"(,"more":[)" + quoted(key) + "," + quoted(other) + "]}", "/w/b",
       false, {key, other}},
      {"a string at the top", "Other", quoted(key), "/w", true, {key}},
      {"tool input that is not JSON", "Write", "{nope", "/w", true, {}},
  };
  for (const auto& c : cases) {
    Inspection in = Inspect(c.tool, std::string_view(c.input), "/w");
    EXPECT_EQ(in.Path, c.path) << c.name;
    EXPECT_EQ(in.NoFile, c.no_file) << c.name;
    std::vector<std::string> values;
    for (const auto& m : in.Matches) values.push_back(m.Value);
    // Sorting both lists makes the check ignore the order of matches.
    std::sort(values.begin(), values.end());
    std::vector<std::string> want = c.values;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(values, want) << c.name;
  }
}

TEST(Inspect, PatchHelpers) {
  EXPECT_TRUE(isPatch("  \n*** Begin Patch\n"));
  EXPECT_TRUE(isPatch("cd x && apply_patch <<EOF\n*** Begin Patch\n"));
  // No "apply_patch" precedes the marker and the text before it is not blank, so this is not a
  // patch.
  EXPECT_FALSE(isPatch("echo '*** Begin Patch'"));
  // Only "+" lines are kept, without the sign, and each gets a line feed, even the last one, which
  // had none.
  EXPECT_EQ(addedLines("*** Begin Patch\n+a\n-b\n c\n+d"), "a\nd\n");
  EXPECT_EQ(addedLines("+not a patch"), "+not a patch");
  // A header whose path is blank names nothing: the working folder stands.
  Inspection in = Inspect("apply_patch", std::string_view(R"({"input":"*** Begin Patch\n*** Add File:  \n"})"), "/w");
  // The header line passes patchPath's length test but trims to an empty path, so the working
  // folder is used and NoFile is set.
  EXPECT_EQ(in.Path, "/w");
  EXPECT_TRUE(in.NoFile);
}

TEST(Findings, MaskedAndSalted) {
  const std::string key = k::OpenAI();
  Inspection in = Inspect("Write", std::string_view(R"({"file_path":"/Users/ann/p/)" + k::GitHub() +
                                                    R"(/.env","content":)" + quoted(key) + "}"),
                          "/w");
  // The path is text the tool holds too: its key counts.
  ASSERT_EQ(in.Matches.size(), 2u);
  auto fs = in.Findings("salt-of-the-state-folder-0123456789", "codex", "blocked", "/Users/ann");
  ASSERT_EQ(fs.size(), 2u);
  // The test does not fix the order of matches, so the openai finding is moved to the front.
  if (fs[0].Kind != "openai_key") std::swap(fs[0], fs[1]);
  EXPECT_EQ(fs[0].Client, "codex");
  EXPECT_EQ(fs[0].Kind, "openai_key");
  // The home prefix becomes "~" and the key inside the path shows as "[key]".
  EXPECT_EQ(fs[0].Path, "~/p/[key]/.env");
  EXPECT_EQ(fs[0].PathClass, "env");
  EXPECT_EQ(fs[0].Action, "blocked");
  EXPECT_EQ(fs[0].Fingerprint, Fingerprint("salt-of-the-state-folder-0123456789", key));
  EXPECT_TRUE(fs[0].At.IsZero());
  // A shell command's keys end up in the shell's history.
  Inspection sh = Inspect("Bash", std::string_view(R"({"command":)" + quoted(key) + "}"), "/Users/ann/w");
  auto hs = sh.Findings("s", "claude_code", "reported", "/Users/ann");
  ASSERT_EQ(hs.size(), 1u);
  // The command has no path field, so the working folder is the path and NoFile makes the class
  // "history".
  EXPECT_EQ(hs[0].Path, "~/w");
  EXPECT_EQ(hs[0].PathClass, "history");
}

// Fingerprint keeps the first 16 hex digits of the HMAC-SHA256 digest.
TEST(Findings, FingerprintIsTruncatedHMAC) {
  // RFC 4231 test case 1.
  EXPECT_EQ(Fingerprint(std::string(20, '\x0b'), "Hi There"), "b0344c61d8db3853");
}

TEST(Findings, JSONForm) {
  Finding f{"claude_code", "jwt", "~/a<b>&c", "project", "reported", "0123456789abcdef", {}};
  EXPECT_EQ(EncodeFinding(f).value,
            R"({"client":"claude_code","kind":"jwt","path":"~/a\u003cb\u003e\u0026c","path_class":"project",)"
            R"("action":"reported","fingerprint":"0123456789abcdef","at":"0001-01-01T00:00:00Z"})");
  f.At = timeutil::FromUnix(1765929600, 120000000);
  // EncodeFinding zeroes the offset, so the time still prints in UTC with "Z", and 120000000 ns
  // prints as ".12".
  f.At.offset = 3600;
  auto [line, err] = EncodeFinding(f);
  ASSERT_FALSE(err);
  EXPECT_NE(line.find(R"("at":"2025-12-17T00:00:00.12Z")"), std::string::npos) << line;
  auto [back, derr] = DecodeFinding(line);
  ASSERT_FALSE(derr);
  // Offsets are cleared on both sides because the encoded form keeps UTC only.
  f.At.offset = 0;
  back.At.offset = 0;
  EXPECT_EQ(back, f);
  EXPECT_EQ(f.Key(), "0123456789abcdef|~/a<b>&c|reported|claude_code");
  // SameCall leaves out the action, so a blocked and a reported finding for the same call share
  // it.
  EXPECT_EQ(f.SameCall(), "0123456789abcdef|~/a<b>&c|claude_code");
}

TEST(HookEvent, Parse) {
  auto [e, err] = ParseHookEvent(R"({"tool_name":"Write","tool_input":{"a":[1]},"cwd":"/w","other":true})");
  ASSERT_FALSE(err);
  EXPECT_EQ(e.ToolName, "Write");
  EXPECT_EQ(e.Cwd, "/w");
  ASSERT_TRUE(e.ToolInput.is_object());
  EXPECT_EQ(e.ToolInput["a"].size(), 1u);
  // Each input fails: empty or cut-off text, a top-level array, a field of the wrong type, or text
  // after the object.
  for (const char* bad : {"", "{", "[1]", R"({"tool_name":3})", R"({"cwd":{}})", "{} x"}) {
    EXPECT_TRUE(ParseHookEvent(bad).err) << bad;
  }
}

}  // namespace
}  // namespace secrets
