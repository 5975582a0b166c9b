/*
 * Tests the remaining machine-wide rows under a temporary root. One is a settings file counted as
 * ours only for its exact text in a root-owned file; another is an advice-only row that writes
 * nothing. Others cover a shell helper script and the row that installs it, and
 * installLocationSafe, which judges whether another account could change the program's path. The
 * fixture skips unless running as root, since the tests chown files and expect root-owned results.
 * A dry run under a fake root is judged in a child process that has given up root for an ordinary
 * uid.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "internal/managed/managed.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/proc/proc.h"
#include "internal/testsupport/override.h"
#include "internal/testsupport/testsupport.h"

namespace managed {
namespace {

class MachineFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "machine-wide files are root's";
  }
  std::string T(const std::string& machine_path) const { return root_.path() + machine_path; }

  testsupport::TempDir root_;
  platform::ScopedOverrides over_{platform::Overrides{.root = root_.path()}};
};

// Returns -1 for a missing path, so a comparison with a real mode fails instead of matching zero.
int permOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Only text equal to geminiSystemSettings output for the current or older server name counts as
// ours, with blank space around it allowed. The same content written compactly, with an extra
// member, a second server, another name or an empty address does not count.
TEST(GeminiSettingsTest, OursOnlyForExactlyOurText) {
  const std::string ruvo = geminiSystemSettings("ruvo", "https://m.example/<mcp>");
  EXPECT_EQ(ruvo,
            "{\n  \"mcp\": {\n    \"allowed\": [\n      \"ruvo\"\n    ]\n  },\n  \"mcpServers\": {\n    \"ruvo\": {\n"
            "      \"httpUrl\": \"https://m.example/\\u003cmcp\\u003e\"\n    }\n  }\n}\n");
  struct Case {
    std::string name, data;
    bool ours;
  } cases[] = {
      {"ours", ruvo, true},
      {"older name", geminiSystemSettings("tolvane", "https://m"), true},
      {"blank around", "\n " + ruvo + "\n\n", true},
      {"compact", R"({"mcp":{"allowed":["ruvo"]},"mcpServers":{"ruvo":{"httpUrl":"https://m"}}})", false},
      {"third member", R"({"mcp":{"allowed":["ruvo"]},"mcpServers":{"ruvo":{"httpUrl":"https://m"}},"x":1})", false},
      {"two servers", R"({"mcp":{},"mcpServers":{"ruvo":{"httpUrl":"https://m"},"b":{}}})", false},
      {"another name", geminiSystemSettings("other", "https://m"), false},
      {"empty address", geminiSystemSettings("ruvo", ""), false},
      {"not JSON", "{", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isOurGeminiSettings(c.data), c.ours) << c.name;
}

TEST_F(MachineFilesTest, GeminiRows) {
  const std::string path = T(std::string(kGeminiSystemSettings));
  const Lockdown l{"https://m.example/mcp", "allow", "allow", ""};
  EXPECT_EQ(ApplyGemini("", {}),
            (Result{"gemini_cli", "skipped", path, "not needed: no MCP lockdown is asked of this computer"}));
  // The older name's file is ours and is brought up to date.
  testsupport::WriteFile(path, geminiSystemSettings("tolvane", "https://old"), 0644);
  EXPECT_EQ(ApplyGemini("", l), (Result{"gemini_cli", "configured", path, ""}));
  EXPECT_EQ(testsupport::ReadFile(path), geminiSystemSettings("ruvo", l.MCPURL));
  EXPECT_EQ(permOf(path), 0644);
  EXPECT_EQ(ApplyGemini("", l).Status, "unchanged");
  EXPECT_EQ(ApplyGemini("", {}).Status, "removed");

  // Any other text, even with the same members, stays in place and earns advice instead.
  const std::string theirs = R"({"mcpServers": {}, "mcp": {}, "ui": 1})";
  testsupport::WriteFile(path, theirs, 0644);
  EXPECT_EQ(ApplyGemini("", l).Message,
            "Gemini CLI's system settings were not written by tolvane (your organization's own, or a file someone "
            "else created); define only the ruvo server there (httpUrl https://m.example/mcp) and set mcp.allowed "
            "to [\"ruvo\"]");
  EXPECT_EQ(ApplyGemini("", {}).Message,
            "not needed: no MCP lockdown is asked of this computer; the settings.json here is your organization's "
            "own and stays as it is");
  EXPECT_EQ(testsupport::ReadFile(path), theirs);
  // Our text in a file a person owns is not ours.
  testsupport::WriteFile(path, geminiSystemSettings("ruvo", l.MCPURL), 0644);
  // The exact text in a file another account owns is not ours, so the removal request skips and
  // leaves it.
  ASSERT_EQ(::chown(path.c_str(), 501, 501), 0);
  EXPECT_EQ(ApplyGemini("", {}).Status, "skipped");
  EXPECT_TRUE(testsupport::Exists(path));
}

TEST(VSCodeTest, AdviceOnly) {
  EXPECT_EQ(VSCodeAllowedMCP("https://m/&/"),
            R"([{"serverUrl":"https://m/\u0026/"},{"serverUrl":"https://m/\u0026"},{"serverUrl":"https://m/\u0026/*"}])");
  EXPECT_EQ(ApplyVSCode("", {}),
            (Result{"vscode", "skipped", "",
                    "not needed: no MCP lockdown is asked of this computer (on this OS VS Code takes its policy from "
                    "your MDM)"}));
  EXPECT_EQ(ApplyVSCode("/fake", {"https://m", "", "", ""}),
            (Result{"vscode", "skipped", "",
                    "VS Code reads its policies from your MDM here: set ChatAllowedMcpServers to "
                    "[{\"serverUrl\":\"https://m\"},{\"serverUrl\":\"https://m/*\"}] (macOS: domain "
                    "com.microsoft.VSCode, the MCP gateway page's MDM packs have the profile; Windows: the VS Code "
                    "ADMX policy)"}));
}

// The script runs the program while it is there, else says so and prints
// an empty object.
TEST_F(MachineFilesTest, HelperScriptBothWays) {
  // The blank and apostrophe in the path test the script's shell quoting.
  const std::string program = T("/opt/it's here/tolvane-quorlin");
  const std::string script = ClaudeDesktopHelper(program);
  EXPECT_EQ(script.substr(0, 10), "#!/bin/sh\n");
  const std::string helper = T("/helper");
  testsupport::WriteFile(helper, script, 0755);

  // Before the program exists, the script succeeds, prints an empty JSON object on stdout and
  // gives the reason on stderr.
  auto [missing, merr] = proc::Run({"/bin/sh", helper});
  EXPECT_FALSE(merr);
  EXPECT_EQ(missing.out, "{}\n");
  EXPECT_EQ(missing.err, "tolvane-quorlin is not installed at " + program +
                             "; reinstall it with your organization's package\n");

  // Once a program exists at the path, the echo shows the script runs it with desktop-headers as
  // its first argument.
  testsupport::WriteFile(program, "#!/bin/sh\necho \"ran $1\"\n", 0755);
  auto [ran, rerr] = proc::Run({"/bin/sh", helper});
  EXPECT_FALSE(rerr);
  EXPECT_EQ(ran.out, "ran desktop-headers\n");
}

TEST_F(MachineFilesTest, HelperRow) {
  const std::string path = T("/Library/Application Support/tolvane-quorlin/claude-desktop-headers");
  const std::string program = "/usr/local/bin/tolvane-quorlin";
  const std::string why = "no Claude Desktop profile and no server set by your MDM";
  testsupport::Override safe(installLocationSafe, [](const std::string&, const std::string&) { return errs::Error(); });
  EXPECT_EQ(ApplyClaudeDesktopHelper("", false, program), (Result{"claude_desktop_helper", "skipped", path, why}));
  EXPECT_EQ(ApplyClaudeDesktopHelper("", true, program).Status, "configured");
  EXPECT_EQ(testsupport::ReadFile(path), ClaudeDesktopHelper(program));
  EXPECT_EQ(permOf(path), 0755);
  EXPECT_EQ(ApplyClaudeDesktopHelper("", true, program).Status, "unchanged");
  // 0700 differs from the 0755 the helper needs, so the next call rewrites it.
  ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
  EXPECT_EQ(ApplyClaudeDesktopHelper("", true, program).Status, "configured");
  EXPECT_EQ(permOf(path), 0755);

  // Once the install check fails, the row skips and removes the existing helper rather than leave
  // one that would run the program.
  safe.Set([](const std::string&, const std::string&) { return errs::Error::New("/usr/local is not owned by root"); });
  EXPECT_EQ(ApplyClaudeDesktopHelper("", true, program),
            (Result{"claude_desktop_helper", "skipped", path,
                    "tolvane-quorlin is installed where another account can change it (/usr/local/bin/tolvane-quorlin)"
                    ": /usr/local is not owned by root; Claude Desktop is not set up here until it is installed where "
                    "only an administrator can change it"}));
  EXPECT_FALSE(testsupport::Exists(path));

  safe.Set([](const std::string&, const std::string&) { return errs::Error(); });
  ASSERT_EQ(ApplyClaudeDesktopHelper("", true, program).Status, "configured");
  EXPECT_EQ(ApplyClaudeDesktopHelper("", false, program), (Result{"claude_desktop_helper", "removed", path, why}));
  EXPECT_FALSE(testsupport::Exists(path));
}

TEST_F(MachineFilesTest, InstallLocation) {
  const std::string bin = T("/usr/local/bin");
  testsupport::WriteFile(bin + "/tolvane-quorlin", "x", 0755);
  testsupport::MakeDirs(T("/opt/tool"));
  testsupport::WriteFile(T("/opt/tool/tolvane-quorlin"), "x", 0755);
  // Each setup here gives one reason to reject: /opt/tool belongs to another account, and
  // /opt/open is writable by others.
  ASSERT_EQ(::chown(T("/opt/tool").c_str(), 501, 501), 0);
  testsupport::MakeDirs(T("/opt/open"));
  testsupport::WriteFile(T("/opt/open/tolvane-quorlin"), "x", 0755);
  ASSERT_EQ(::chmod(T("/opt/open").c_str(), 0777), 0);
  // A root-owned link of mode 0777 into the safe folder.
  ASSERT_EQ(::symlink((bin + "/tolvane-quorlin").c_str(), T("/opt/link").c_str()), 0);
  // A safe-looking link into the person's folder.
  ASSERT_EQ(::symlink(T("/opt/tool/tolvane-quorlin").c_str(), T("/usr/local/bin/tq").c_str()), 0);
  struct Case {
    std::string program, err;
  } cases[] = {
      {bin + "/tolvane-quorlin", ""},
      {T("/opt/link"), ""},
      {"tolvane-quorlin", "not an absolute path"},
      {T("/opt/tool/tolvane-quorlin"), T("/opt/tool") + " is not owned by root"},
      {T("/opt/open/tolvane-quorlin"), T("/opt/open") + " is writable by other accounts"},
      {T("/usr/local/bin/tq"), T("/opt/tool") + " is not owned by root"},
  };
  // A relative name fails before any lookup. A link is judged by where it leads: /opt/link
  // resolves into the root-owned bin and passes, while tq in a safe folder leads into /opt/tool
  // and fails on that folder.
  for (const auto& c : cases) {
    errs::Error err = installLocationSafe("", c.program);
    EXPECT_EQ(err ? err.Text() : "", c.err) << c.program;
  }
  // A missing program yields an error matching osfs::ErrNotExist, not a safety message.
  EXPECT_TRUE(installLocationSafe("", T("/missing")).Is(osfs::ErrNotExist));
}

// A person's dry run under a fake root writes as that person: a copy of the
// program in their own folders is as safe as one of root's, one in another
// account's is not, and on the real machine only root's counts.
TEST_F(MachineFilesTest, InstallLocationOfAPersonsDryRun) {
  // The second program's owner is kPerson + 1, so it belongs to a different ordinary account.
  constexpr uid_t kPerson = 4321;
  const std::string mine = T("/Users/ada/bin/tolvane-quorlin");
  const std::string theirs = T("/Users/bo/bin/tolvane-quorlin");
  for (const auto& [program, owner] : {std::pair{mine, kPerson}, std::pair{theirs, kPerson + 1}}) {
    testsupport::WriteFile(program, "x", 0755);
    // The program's folder and its parent both go to the owner at 0755, so only ownership decides
    // the outcome.
    for (const std::string& d : {osfs::Dir(program), osfs::Dir(osfs::Dir(program))}) {
      ASSERT_EQ(::chown(d.c_str(), owner, owner), 0);
      ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
    }
    ASSERT_EQ(::chown(program.c_str(), owner, owner), 0);
  }
  // Opened to 0755 so that the child, no longer root, can reach the paths below the test root.
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  testsupport::TempDir fake;
  // The fake root belongs to the person, as would one made for their own dry run.
  ASSERT_EQ(::chown(fake.path().c_str(), kPerson, kPerson), 0);
  struct Case {
    std::string root, program, err;
  } cases[] = {
      {fake.path(), mine, ""},
      {fake.path(), theirs, T("/Users/bo/bin/tolvane-quorlin") + " is owned neither by root nor by you"},
      {"", mine, mine + " is not owned by root"},
  };
  for (const auto& c : cases) {
    // Judged in a child that became the person.
    std::optional<std::string> got = testsupport::TextFromChild([&]() -> std::string {
      // setgid comes first because after setuid to a non-root uid the process can no longer change
      // its group; the parent stays root for later cases.
      if (::setgid(kPerson) != 0 || ::setuid(kPerson) != 0) return "could not become the person";
      errs::Error err = installLocationSafe(c.root, c.program);
      return err ? err.Text() : "";
    });
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.err) << c.root << " " << c.program;
  }
}

TEST_F(MachineFilesTest, DesktopProfileSet) {
  testsupport::InstallDefaults(root_.path());
  const std::string domain = "com.anthropic.claudefordesktop";
  EXPECT_FALSE(claudeDesktopProfileSet());
  testsupport::WriteManagedPlist(root_.path(), "ada", domain, "<key>other</key><string>x</string>");
  EXPECT_FALSE(claudeDesktopProfileSet());
  testsupport::WriteManagedPlist(root_.path(), "bob", domain,
                                 "<key>bootstrapUrl</key><string>https://bob.example</string>");
  // A profile counts as set only when some account's managed plist for the domain has
  // bootstrapUrl; another key alone does not count.
  EXPECT_TRUE(claudeDesktopProfileSet());
  EXPECT_EQ(plistValue(T("/Library/Managed Preferences/bob/" + domain + ".plist"), "bootstrapUrl"),
            "https://bob.example");
  // A missing plist gives an empty value rather than an error.
  EXPECT_EQ(plistValue(T("/Library/Managed Preferences/nobody.plist"), "bootstrapUrl"), "");
}

}  // namespace
}  // namespace managed
