/*
 * Runs managedCmd against a temporary root and checks its printed rows, notes and exit codes. The
 * fixture sends every machine path under its temp dir through platform overrides and feeds the MDM
 * keys from a map, where a missing key reads as empty. It also replaces installLocationSafe and
 * claudeDesktopProfileSet, so each test chooses whether the program's location passes and whether
 * a desktop profile exists. Within a test the runs go in order, and each one sees the files the
 * earlier runs left. The fixture tests skip unless run as root; the skippedWhy table runs
 * anywhere.
 */
#include "internal/cli/managedcmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "internal/cli/handlers.h"
#include "internal/config/config.h"
#include "internal/managed/managed.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/secrets/hookfile.h"
#include "internal/testsupport/override.h"
#include "internal/testsupport/testsupport.h"

namespace cli {
namespace {

struct Outcome {
  int code;
  std::string out, err;
};

class ManagedCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "machine-wide files are root's";
  }
  // euid goes to the overrides, so managedCmd can see a caller other than root while the test
  // keeps its own uid.
  Outcome run(const Words& words, std::map<std::string, std::string> keys, int euid = 0) {
    platform::ScopedOverrides over(platform::Overrides{.root = t_.path(), .euid = euid});
    Env env;
    // Only the ServerUrl key answers env.Managed; every key, ServerUrl included, answers
    // env.ManagedKey.
    env.Managed = [keys](const std::string&) -> errs::Result<std::string> {
      auto it = keys.find("ServerUrl");
      return it == keys.end() ? std::string() : it->second;
    };
    env.ManagedKey = [keys](const std::string&, const std::string& key) -> errs::Result<std::string> {
      auto it = keys.find(key);
      return it == keys.end() ? std::string() : it->second;
    };
    env.Now = [] { return timeutil::SystemNow(); };
    std::ostringstream out, err;
    int code = managedCmd(ctx::Context::Background(), words, out, err, env);
    return {code, out.str(), err.str()};
  }
  std::string T(const std::string& p) const { return t_.path() + p; }

  // t_ comes first, so its path exists before over_ and run's overrides use it.
  testsupport::TempDir t_;
  // Everything a test does to machine paths stays under its root.
  platform::ScopedOverrides over_{platform::Overrides{.root = t_.path()}};
  // By default every program location passes the check.
  testsupport::Override<decltype(managed::installLocationSafe)> safe_{
      managed::installLocationSafe, [](const std::string&, const std::string&) { return errs::Error(); }};
  // No desktop profile, so the desktop helper is set up only on a locked computer.
  testsupport::Override<decltype(managed::claudeDesktopProfileSet)> profile_{managed::claudeDesktopProfileSet,
                                                                             [] { return false; }};
};

// Paths relative to the test root; T() puts the root in front.
const std::string kDropIn = "/Library/Application Support/ClaudeCode/managed-settings.d/50-tolvane-quorlin.json";
const std::string kCodex = "/etc/codex/requirements.toml";

TEST_F(ManagedCmdTest, UsageAndRefusals) {
  // The last case shows that --root / resolves to the real machine, so a non-root caller is
  // refused just as for a plain apply.
  struct Case {
    Words words;
    int euid, code;
    std::string err;
  } cases[] = {
      {{}, 0, 2, "usage: managed apply [--root DIR]\n"},
      {{"show"}, 0, 2, "usage: managed apply [--root DIR]\n"},
      {{"apply", "--nope"}, 0, 2, "flag provided but not defined: -nope\n"},
      {{"apply"}, 501, 1, "error: managed apply writes machine-wide settings; run it as root from your MDM\n"},
      {{"apply", "--root", "/"}, 501, 1,
       "error: managed apply writes machine-wide settings; run it as root from your MDM\n"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.words, {}, c.euid);
    EXPECT_EQ(r.code, c.code) << c.err;
    // Only the start of err is compared, since a refusal may go on with a sudo hint.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ManagedCmdTest, UnmanagedComputerRemovesOurFiles) {
  // What an earlier, managed run left.
  managed::Lockdown l{"https://m.example/mcp", "block", "block", "/p/tolvane-quorlin"};
  // An empty root here still writes under t_, because over_ sends machine paths there.
  ASSERT_EQ(managed::Apply("", "report", "", l)[0].Status, "configured");
  ASSERT_EQ(managed::ApplyCodex("", l).Status, "configured");
  ASSERT_EQ(managed::ApplyGemini("", l).Status, "configured");

  Outcome r = run({"apply"}, {});
  // The summary names whatever ServerUrl config::Resolve settles on with no MDM reader.
  auto [resolved, rerr] = config::Resolve("", nullptr);
  const std::string server = resolved.ServerURL;
  const std::string app = T("/Library/Application Support");
  const std::string why = "not needed: no MDM ServerUrl manages this computer";
  // With no ServerUrl nothing is locked: this program's files are removed, the other rows are
  // skipped with the unmanaged reason, and no MCP or keys lines follow the mode line.
  EXPECT_EQ(r.out,
            "claude_code     removed  " + T(kDropIn) + "\n"
            "claude_code_mcp skipped  " + app + "/ClaudeCode/managed-mcp.json  (" + why + ")\n"
            "codex           removed  " + T(kCodex) + "\n"
            "vscode          skipped    (" + why + ")\n"
            "gemini_cli      removed  " + app + "/GeminiCli/settings.json\n"
            "claude_desktop_helper skipped  " + app + "/tolvane-quorlin/claude-desktop-headers  (no Claude Desktop "
            "profile and no server set by your MDM)\n"
            "\nMode report for " + server + ".\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(testsupport::Exists(T(kDropIn)));
  EXPECT_FALSE(testsupport::Exists(T(kCodex)));
  // A rerun changes nothing.
  Outcome again = run({"apply"}, {});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out.find("removed"), std::string::npos);
}

// The install cannot be reached: under an MCP lockdown nothing is touched;
// otherwise the recorded rule and device management's rules apply.
TEST_F(ManagedCmdTest, InstallUnreachable) {
  // This address gets no answer, so every run below has an unreachable install.
  const std::map<std::string, std::string> base = {{"ServerUrl", "http://127.0.0.1:1"}};
  // Adds ServerUrl to a test's keys; a key already in extra is not overwritten.
  auto with = [&](std::map<std::string, std::string> extra) {
    extra.insert(base.begin(), base.end());
    return extra;
  };
  // A codex file this program did not write, which the run must leave alone.
  testsupport::WriteFile(T(kCodex), "# the organization's\n", 0644);
  // The lockdown key makes MCP enforce while the install cannot be reached, so four rows fail and
  // nothing is written.
  Outcome r = run({"apply"}, with({{"QuorlinMcpLockdown", "yes"}}));
  EXPECT_EQ(r.code, 1);
  for (const char* client : {"claude_code ", "claude_code_mcp ", "codex ", "gemini_cli "}) {
    EXPECT_NE(r.out.find(std::string(client)), std::string::npos) << client;
  }
  EXPECT_NE(r.out.find("codex           failed    (could not reach your tolvane install: "), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("MCP servers: enforce, kept as it was: the install could not be reached (QuorlinMcpLockdown)."),
            std::string::npos)
      << r.out;
  EXPECT_EQ(testsupport::ReadFile(T(kCodex)), "# the organization's\n");
  EXPECT_FALSE(testsupport::Exists(T(kDropIn)));

  // Keys blocked by device management, the program where another account
  // could change it: no hook is written, and the rows and lines say why.
  safe_.Set([](const std::string&, const std::string&) { return errs::Error::New("/opt is not owned by root"); });
  // Removed so the next runs start without that file.
  osfs::Remove(T(kCodex));
  // Keys set to block while the location fails the check: no hook goes in, and the run still exits
  // 1 for the unreachable install.
  r = run({"apply"}, with({{"QuorlinSecretsLockdown", "block"}}));
  EXPECT_EQ(r.code, 1);
  const std::string skip = "skipped: tolvane-quorlin is installed where another account can change it (/opt is not "
                           "owned by root); install it with the MDM pack";
  EXPECT_NE(r.out.find("claude_code     skipped  " + T(kDropIn) + "  (key check not applied (see below))"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Keys and credentials on disk: block, " + skip + ".\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("note: could not reach your tolvane install: "), std::string::npos) << r.err;
  EXPECT_FALSE(testsupport::Exists(T(kDropIn)));

  // Once it is installed safely the check goes in; a later unsafe run keeps
  // the hook in place with its rules.
  safe_.Set([](const std::string&, const std::string&) { return errs::Error(); });
  // Both set to block with the location passing, so the hook goes in and the skills line names the
  // check.
  r = run({"apply"}, with({{"QuorlinSecretsLockdown", "block"}, {"QuorlinSkillsLockdown", "block"}}));
  EXPECT_NE(r.out.find("claude_code     configured  " + T(kDropIn)), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Skills people make: block, the check refuses new skills in Claude Code and Codex.\n"),
            std::string::npos);
  // A check an earlier run installed from a safe place keeps its rules
  // while this copy sits where another account could change it.
  const std::string safe = "/usr/local/bin/tolvane-quorlin";
  const managed::Lockdown earlier{"", "block", "block", safe};
  // The earlier hook is written directly, pointing at a program path that passes the check.
  ASSERT_EQ(managed::Apply("", "report", "", earlier)[0].Status, "configured");
  ASSERT_EQ(managed::ApplyCodex("", earlier).Status, "configured");
  // Only that earlier path passes; this run's own copy fails.
  safe_.Set([safe](const std::string&, const std::string& p) {
    return p == safe ? errs::Error() : errs::Error::New("moved");
  });
  // Keys set to report are not allow, so the location check runs, and the kept block/block hook
  // stays as it was.
  r = run({"apply"}, with({{"QuorlinSecretsLockdown", "report"}}));
  EXPECT_NE(r.out.find("claude_code     unchanged  " + T(kDropIn)), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("codex           unchanged  " + T(kCodex)), std::string::npos) << r.out;
  EXPECT_EQ(managed::MachineHook(""), secrets::NewHookModes("block", "block"));
  EXPECT_EQ(managed::CodexMachineHook(""), secrets::NewHookModes("block", "block"));

  // When the kept check's program is no longer safe either, the check goes:
  // its rows fail naming why, and the rest of the run goes on.
  safe_.Set([](const std::string&, const std::string&) { return errs::Error::New("moved"); });
  r = run({"apply"}, with({{"QuorlinSecretsLockdown", "report"}}));
  const std::string why = "  (removed the key check in place: it runs " + safe + ": moved)\n";
  // The codex row fails as well because its machine hook was block/block before this run.
  EXPECT_NE(r.out.find("claude_code     failed  " + T(kDropIn) + why), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("codex           failed  " + T(kCodex) + why), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("claude_desktop_helper "), std::string::npos) << r.out;
  EXPECT_EQ(r.code, 1);
  EXPECT_FALSE(testsupport::Exists(T(kDropIn)));
  EXPECT_FALSE(testsupport::Exists(T(kCodex)));
  // Both machine hooks now read allow/allow, so on the rerun the codex row is no longer
  // relabelled.
  EXPECT_EQ(managed::MachineHook(""), secrets::NewHookModes("allow", "allow"));
  EXPECT_EQ(managed::CodexMachineHook(""), secrets::NewHookModes("allow", "allow"));
  // A rerun finds nothing more to take out.
  r = run({"apply"}, with({{"QuorlinSecretsLockdown", "report"}}));
  EXPECT_EQ(r.out.find("removed the key check"), std::string::npos) << r.out;
  EXPECT_FALSE(testsupport::Exists(T(kDropIn)));
}

// A person's dry run with --root writes as that person: the folders and
// files it makes are its own, so nothing fails half-way, its own Codex file
// is never taken for the organization's, and a second run changes nothing.
TEST_F(ManagedCmdTest, FakeRootRunByAPerson) {
  // A temporary directory given to uid 4321, which the child below becomes.
  testsupport::TempDir fake;
  ASSERT_EQ(::chown(fake.path().c_str(), 4321, 4321), 0);
  const std::map<std::string, std::string> keys = {{"ServerUrl", "http://127.0.0.1:1"},
                                                   {"QuorlinSecretsLockdown", "block"}};
  // The run in a child that became uid 4321; its output comes back through
  // a pipe.
  auto asPerson = [&]() -> Outcome {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      // setgid comes first because once the uid is no longer root, changing the group is refused.
      // Exit codes 3 and 4 mark a failed switch or a failed write, and the parent's exit check
      // catches both.
      if (::setgid(4321) != 0 || ::setuid(4321) != 0) _exit(3);
      Outcome o = run({"apply", "--root", fake.path()}, keys, 4321);
      // The code, out and err travel joined by NUL bytes and are split again in the parent.
      const std::string text = std::to_string(o.code) + '\0' + o.out + '\0' + o.err;
      // write may send fewer bytes than asked, so it loops until all are out.
      for (size_t at = 0; at < text.size();) {
        ssize_t n = ::write(fds[1], text.data() + at, text.size() - at);
        if (n <= 0) _exit(4);
        at += static_cast<size_t>(n);
      }
      _exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    // Reads until end of file, which comes only after the child exits, since the parent closed its
    // own write end.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    size_t a = text.find('\0'), b = text.find('\0', a + 1);
    // Without both separators the child's text comes back whole as err, with code -1.
    if (a == std::string::npos || b == std::string::npos) return {-1, "", text};
    return {std::stoi(text.substr(0, a)), text.substr(a + 1, b - a - 1), text.substr(b + 1)};
  };

  const std::string f = fake.path();
  const std::string app = f + "/Library/Application Support";
  Outcome first = asPerson();
  EXPECT_EQ(first.out.find("failed"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("claude_code     configured  " + f + kDropIn + "\n"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("codex           configured  " + f + kCodex + "\n"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("claude_desktop_helper configured  " + app + "/tolvane-quorlin/claude-desktop-headers\n"),
            std::string::npos)
      << first.out;
  // The install cannot be reached here; that is all standard error says.
  EXPECT_EQ(first.err.rfind("note: could not reach your tolvane install: ", 0), 0u) << first.err;
  // The only newline is the last character, so err is that single note line.
  EXPECT_EQ(first.err.find('\n'), first.err.size() - 1) << first.err;
  struct stat st {};
  ASSERT_EQ(::stat((f + kCodex).c_str(), &st), 0);
  // The codex file written under the fake root belongs to uid 4321.
  EXPECT_EQ(st.st_uid, 4321u);

  Outcome second = asPerson();
  EXPECT_EQ(second.out.find("failed"), std::string::npos) << second.out;
  EXPECT_EQ(second.out.find("configured"), std::string::npos) << second.out;
  // The second run must not take the person's own codex file for the organization's.
  EXPECT_EQ(second.out.find("organization's own"), std::string::npos) << second.out;
  for (const std::string& row : {"claude_code     unchanged  " + f + kDropIn, "codex           unchanged  " + f + kCodex,
                                 "claude_desktop_helper unchanged  " + app + "/tolvane-quorlin/claude-desktop-headers"}) {
    EXPECT_NE(second.out.find(row + "\n"), std::string::npos) << row << "\n" << second.out;
  }
  EXPECT_EQ(second.err, first.err);
}

// Covers the unlocked fixed text, the desktop helper keeping its message, both reasons joined, a
// locked key flag on a client it does not apply to, and the locked default when the message is
// empty.
TEST(SkippedWhyTest, Table) {
  struct Case {
    std::string client, message;
    bool locked, mcpNotApplied, keySkipped;
    std::string want;
  } cases[] = {
      {"codex", "x", false, true, true, "not needed: no MDM ServerUrl manages this computer"},
      {"claude_desktop_helper", "kept", false, false, false, "kept"},
      {"claude_desktop_helper", "", false, false, false, "not needed: no MDM ServerUrl manages this computer"},
      {"claude_code", "x", true, true, true,
       "MCP lockdown not applied: the install serves no MCP gateway; key check not applied (see below)"},
      {"gemini_cli", "x", true, false, true, "x"},
      {"claude_desktop_helper", "", true, true, true, "not needed: nothing is asked of this computer here"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(skippedWhy(c.client, "skipped", "", c.message, c.locked, c.mcpNotApplied, c.keySkipped), c.want)
        << c.client << " " << c.message;
  }
}

}  // namespace
}  // namespace cli
