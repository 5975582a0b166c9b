/*
 * Tests the machine-wide file writers as root against a temporary root set through platform
 * overrides, so every machine path lands under a test folder. The fixture skips unless the
 * effective uid is 0 and sets a tight umask, so the modes the tests expect prove that the writers
 * set modes themselves. It also stubs installLocationSafe to pass unless a test swaps it. Cases
 * walk each file through skipped, configured, unchanged, rewritten and removed. They check that
 * files another account owns, hard-links or symlinks are neither trusted nor written through, and
 * that an unsafe folder stops every write beneath it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "internal/mcp/mcp.h"
#include "internal/managed/managed.h"
#include "internal/platform/platform.h"
#include "internal/secrets/hookfile.h"
#include "internal/testsupport/override.h"
#include "internal/testsupport/testsupport.h"
#include "internal/toolfiles/tomlsafe.h"

namespace managed {
namespace {

using nlohmann::json;

// Machine paths under a test root, written as root with a tight umask.
class MachineTest : public ::testing::Test {
 protected:
  // Skipping before the umask change means no umask is saved; TearDown runs even after a skip, so
  // it checks the same euid before restoring.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "machine-wide files are root's";
    // With 077, new files would be 0600 and folders 0700, so the 0644 and 0755 expected below show
    // that the writers fix modes rather than inherit them.
    old_umask_ = ::umask(077);
  }
  void TearDown() override {
    if (::geteuid() == 0) ::umask(old_umask_);
  }
  // Prefixes a machine path with the test root, e.g. "/etc/codex/requirements.toml" becomes
  // root_.path() followed by that path, which is where the overridden platform puts an empty-root
  // write.
  std::string T(const std::string& machine_path) const { return root_.path() + machine_path; }

  testsupport::TempDir root_;
  // Declared after root_ so the folder exists before the override names it; members are destroyed
  // in reverse order, so the override ends before the folder is removed.
  platform::ScopedOverrides over_{platform::Overrides{.root = root_.path()}};
  // The program's own place is checked where a test asks for it.
  testsupport::Override<decltype(installLocationSafe)> safe_{
      installLocationSafe, [](const std::string&, const std::string&) { return errs::Error(); }};
  mode_t old_umask_ = 0;
};

// Result of lstatOf; when lstat fails it stays all zero with ok false, so perm and uid then read
// 0.
struct Stat {
  bool ok = false;
  mode_t perm = 0;
  uid_t uid = 0;
  bool link = false;
};
// Uses lstat so a link at the path reports itself, with link true and the link's own owner, not
// its target's; perm keeps permission and special bits only.
Stat lstatOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {true, st.st_mode & 07777, st.st_uid, S_ISLNK(st.st_mode)};
}

// Machine paths without a root; T() and the fake-root loop put them under a root.
const std::string kDropIn = "/Library/Application Support/ClaudeCode/managed-settings.d/50-tolvane-quorlin.json";
const std::string kMCP = "/Library/Application Support/ClaudeCode/managed-mcp.json";
const std::string kCodex = "/etc/codex/requirements.toml";

// ParseMode trims and lowercases, so " LOCK\n" is lock, while an empty text or "locked" falls back
// to report.
TEST(ModeTest, ParseModeAndSecretsOn) {
  EXPECT_EQ(ParseMode(" LOCK\n"), "lock");
  EXPECT_EQ(ParseMode(""), "report");
  EXPECT_EQ(ParseMode("locked"), "report");
  // Lockdown fields here run MCP address, keys mode, skills mode and hook program. secretsOn is on
  // when keys are not allow or skills block. It is off for allow and report, off with no hook
  // program even when both modes block, and the address never counts.
  struct Case {
    Lockdown l;
    bool on;
  } cases[] = {
      {{"", "report", "allow", "/p"}, true},   {{"", "allow", "block", "/p"}, true},
      {{"", "allow", "report", "/p"}, false},  {{"", "block", "block", ""}, false},
      {{"https://m", "allow", "allow", "/p"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(secretsOn(c.l), c.on) << c.l.SecretsMode << c.l.SkillsMode << c.l.HookProgram;
}

// An address with trailing slashes keeps its exact text, then adds the slash-stripped form and its
// wildcard; a clean address yields only itself and its wildcard, and the policy always has exactly
// four members.
TEST(ModeTest, AllowedServers) {
  struct Case {
    std::string url;
    json want;
  } cases[] = {
      {"https://m.example/mcp", json::array({{{"serverUrl", "https://m.example/mcp"}},
                                              {{"serverUrl", "https://m.example/mcp/*"}}})},
      {"https://m.example/mcp//",
       json::array({{{"serverUrl", "https://m.example/mcp//"}},
                    {{"serverUrl", "https://m.example/mcp"}},
                    {{"serverUrl", "https://m.example/mcp/*"}}})},
  };
  for (const auto& c : cases) {
    json p = ClaudeCodeMCPPolicy(c.url);
    EXPECT_EQ(p["allowedMcpServers"], c.want) << c.url;
    EXPECT_EQ(p["allowManagedMcpServersOnly"], true);
    EXPECT_EQ(p["disableClaudeAiConnectors"], true);
    EXPECT_EQ(p["parentSettingsBehavior"], "merge");
    EXPECT_EQ(p.size(), 4u);
  }
}

// A missing value from dropIn means no drop-in. Keys come back sorted, as nlohmann::json objects
// iterate. Lock alone gives allowedProviders and env with two entries, and an MCP address gives
// the four policy members. A key or skill check adds hooks, plus permissions when keys block, and
// env then has five entries.
TEST(DropInTest, MembersByWhatIsAsked) {
  struct Case {
    std::string name, mode;
    Lockdown l;
    std::vector<std::string> members;  // empty: none
    // Zero means the env size is not checked for that case.
    size_t env = 0;
  } cases[] = {
      {"nothing asked", "report", {"", "block", "block", ""}, {}},
      {"lock", "lock", {}, {"allowedProviders", "env"}, 2},
      {"MCP", "report", {"https://m/", "allow", "allow", "/p"}, {"allowManagedMcpServersOnly", "allowedMcpServers",
                                                                 "disableClaudeAiConnectors", "parentSettingsBehavior"}},
      {"lock and block", "lock", {"", "block", "allow", "/p"}, {"allowedProviders", "env", "hooks", "permissions"}, 5},
      {"skills only", "report", {"", "allow", "block", "/p"}, {"hooks"}},
  };
  for (const auto& c : cases) {
    auto d = dropIn(c.mode, "https://gw.example", c.l);
    // A value is expected exactly when members are listed, so an empty members list stands for no
    // drop-in at all.
    ASSERT_EQ(d.has_value(), !c.members.empty()) << c.name;
    if (!d) continue;
    std::vector<std::string> got;
    for (auto& [k, v] : d->items()) got.push_back(k);
    EXPECT_EQ(got, c.members) << c.name;
    if (c.env) EXPECT_EQ((*d)["env"].size(), c.env) << c.name;
    if (c.mode == "lock") EXPECT_EQ((*d)["env"]["ANTHROPIC_BASE_URL"], "https://gw.example") << c.name;
  }
}

TEST_F(MachineTest, DropInLifecycle) {
  // Keys report and skills block, which is why the hook command below carries --mode report
  // --skills block; the address adds the allowed-server members.
  const Lockdown block{"https://m.example/mcp", "report", "block", "/usr/local/bin/tolvane-quorlin"};
  const std::string path = T(kDropIn);
  auto one = [&](const Mode& mode, const Lockdown& l) {
    // An empty root means the machine paths, which the fixture's override maps under root_; each
    // call must yield one row for this client at the drop-in path.
    auto rows = Apply("", mode, "https://gw.example", l);
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Client, "claude_code");
    EXPECT_EQ(rows[0].Path, path);
    return rows[0];
  };
  // Report mode with an empty Lockdown asks for nothing, so no file is written and the row says
  // why.
  Result r = one("report", {});
  EXPECT_EQ(r.Status, "skipped");
  EXPECT_EQ(r.Message,
            "not needed: QuorlinEnforce is not lock, and no MCP lockdown or key check is asked of this computer");

  r = one("lock", block);
  EXPECT_EQ(r.Status, "configured") << r.Message;
  EXPECT_EQ(r.Message, "");
  const std::string cmd = "/usr/local/bin/tolvane-quorlin secret-check --mode report --skills block --client claude_code";
  // The expected bytes are the members in sorted key order, two-space indented, with a final
  // newline; the unchanged check below compares these same bytes.
  EXPECT_EQ(testsupport::ReadFile(path),
            "{\n  \"allowManagedMcpServersOnly\": true,\n  \"allowedMcpServers\": [\n    {\n"
            "      \"serverUrl\": \"https://m.example/mcp\"\n    },\n    {\n"
            "      \"serverUrl\": \"https://m.example/mcp/*\"\n    }\n  ],\n"
            "  \"allowedProviders\": [\n    \"customEndpoint\"\n  ],\n  \"disableClaudeAiConnectors\": true,\n"
            "  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"https://gw.example\",\n"
            "    \"CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY\": \"1\",\n    \"HISTFILE\": \"/dev/null\",\n"
            "    \"HISTSIZE\": \"0\",\n    \"SAVEHIST\": \"0\"\n  },\n  \"hooks\": {\n    \"PreToolUse\": [\n"
            "      {\n        \"hooks\": [\n          {\n            \"command\": \"" +
                cmd +
                "\",\n            \"timeout\": 10,\n            \"type\": \"command\"\n          }\n        ],\n"
                "        \"matcher\": \"Write|Edit|MultiEdit|NotebookEdit|Bash|PowerShell\"\n      }\n    ]\n  },\n"
                "  \"parentSettingsBehavior\": \"merge\"\n}\n");
  // The 0644 and 0755 checks here hold despite the 077 umask set in SetUp.
  EXPECT_EQ(lstatOf(path).perm, 0644);
  EXPECT_EQ(lstatOf(T("/Library/Application Support/ClaudeCode")).perm, 0755);
  EXPECT_EQ(lstatOf(T("/Library/Application Support/ClaudeCode/managed-settings.d")).perm, 0755);
  // The second identical call finds a trusted file with the same mode and bytes, which
  // sameMachineFile requires, so it writes nothing.
  EXPECT_EQ(one("lock", block).Status, "unchanged");
  // Reading the drop-in back recovers the modes its hook command carries.
  EXPECT_EQ(MachineHook(""), secrets::NewHookModes("report", "block"));

  // Anything but root's own file of the exact mode is rewritten.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  // Mode 0666 no longer equals the 0644 the writer asks for, so the file is rewritten and its mode
  // put back.
  EXPECT_EQ(one("lock", block).Status, "configured");
  EXPECT_EQ(lstatOf(path).perm, 0644);
  const std::string other = T("/elsewhere.json");
  // A second hard link raises st_nlink to 2, which readMachineFile refuses to trust, so the next
  // call rewrites the file.
  ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
  EXPECT_EQ(one("lock", block).Status, "configured");
  const std::string theirs = T("/theirs.json");
  testsupport::WriteFile(theirs, "{}", 0644);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // A symlink at the path makes the O_NOFOLLOW open fail with ELOOP, which readMachineFile treats
  // as present but untrusted, so the read-back finds both checks allowed.
  ASSERT_EQ(::symlink(theirs.c_str(), path.c_str()), 0);
  EXPECT_EQ(MachineHook(""), secrets::NewHookModes("allow", "allow"));
  // The rewrite replaces the link itself; the link's target keeps its "{}", so root's write never
  // lands in another file.
  EXPECT_EQ(one("lock", block).Status, "configured");
  EXPECT_FALSE(lstatOf(path).link);
  EXPECT_EQ(testsupport::ReadFile(theirs), "{}");

  // With a managed policy for the same client present, the row still runs, but its message says
  // that policy outranks the drop-in.
  testsupport::WriteManagedPlist(root_.path(), "", "com.anthropic.claudecode", "");
  EXPECT_EQ(one("lock", block).Message,
            "Claude Code also has an MDM policy; put these keys in that profile, it outranks this file");

  // Nothing is asked and the file is root's own, so it is removed, unlike the skip at the start
  // when no file existed.
  EXPECT_EQ(one("report", {}).Status, "removed");
  EXPECT_FALSE(testsupport::Exists(path));
}

// Root must not write where a person could redirect or delete its files.
TEST(MachineFolders, UnsafeFoldersAreNeverWritten) {
  // Runs without the fixture so that each case below gets its own temporary root and override.
  if (::geteuid() != 0) GTEST_SKIP() << "machine-wide files are root's";
  const std::string lib = "/Library", cc = "/Library/Application Support/ClaudeCode";
  struct Case {
    std::string name;
    std::function<void(const std::string& t)> make;
    // The folder, relative to the case's root, that the failure message must name first.
    std::string names;
  } cases[] = {
      {"folder 0777", [&](const std::string& t) { testsupport::MakeDirs(t + cc); ::chmod((t + cc).c_str(), 0777); },
       cc},
      {"folder a person owns",
       [&](const std::string& t) {
         testsupport::MakeDirs(t + cc);
         // Any owner other than the machine owner, uid 0 under an empty root, fails
         // machineFolderSafe.
         ASSERT_EQ(::chown((t + cc).c_str(), 501, 501), 0);
       },
       cc},
      {"a person's link",
       [&](const std::string& t) {
         testsupport::MakeDirs(t + "/elsewhere");
         testsupport::MakeDirs(t + "/Library/Application Support");
         ASSERT_EQ(::symlink((t + "/elsewhere").c_str(), (t + cc).c_str()), 0);
         // lchown changes the link's own owner, which machineFolderSafe checks from lstat before
         // it follows the link.
         ASSERT_EQ(::lchown((t + cc).c_str(), 501, 501), 0);
       },
       cc},
      {"a parent 0777",
       [&](const std::string& t) {
         // Deeper folders are made first; the walk from the root then meets /Library first, finds
         // it writable by others and stops there.
         testsupport::MakeDirs(t + "/Library/Application Support");
         ::chmod((t + lib).c_str(), 0777);
       },
       lib},
  };
  for (const auto& c : cases) {
    testsupport::TempDir root;
    // Each case has a fresh root, so one case's folders cannot affect the next.
    platform::ScopedOverrides over(platform::Overrides{.root = root.path()});
    c.make(root.path());
    // Lock with keys block asks for a drop-in, so the write must reach the folder check and fail
    // there.
    auto rows = Apply("", "lock", "https://gw", {"", "block", "allow", "/p"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Status, "failed") << c.name;
    // rfind at position 0 is a prefix test: the message must begin with the offending folder under
    // this case's root.
    EXPECT_EQ(rows[0].Message.rfind(root.path() + c.names + " is not safe for machine-wide files: ", 0), 0u)
        << c.name << ": " << rows[0].Message;
    // The MCP list lives in the same folder, so it must fail on the same check.
    EXPECT_EQ(ApplyMCP("", true, "https://m", "/p").Status, "failed") << c.name;
    EXPECT_FALSE(testsupport::Exists(root.path() + kDropIn)) << c.name;
    // For the link case, nothing may appear in the folder the link points to either.
    EXPECT_FALSE(testsupport::Exists(root.path() + "/elsewhere/managed-settings.d")) << c.name;
    // Codex's folder is elsewhere and still written.
    EXPECT_EQ(ApplyCodex("", {"https://m", "allow", "allow", ""}).Status, "configured") << c.name;
  }
}

TEST_F(MachineTest, MachineMCPList) {
  const std::string path = T(kMCP);
  // The blank in this path is why the helper command below single-quotes the program.
  const std::string program = "/Users/a b/tolvane-quorlin";
  Result r = ApplyMCP("", false, "", program);
  EXPECT_EQ(r, (Result{"claude_code_mcp", "skipped", path, "not needed: no MCP lockdown is asked of this computer"}));

  r = ApplyMCP("", true, "https://m.example/mcp", program);
  EXPECT_EQ(r.Status, "configured") << r.Message;
  auto doc = json::parse(testsupport::ReadFile(path));
  EXPECT_EQ(doc["mcpServers"]["ruvo"]["headersHelper"], "'/Users/a b/tolvane-quorlin' mcp-headers");
  // The same file the MCP tool table describes.
  EXPECT_EQ(testsupport::ReadFile(path),
            mcp::ManagedMCP("https://m.example/mcp", "'/Users/a b/tolvane-quorlin' mcp-headers"));
  EXPECT_EQ(doc["mcpServers"]["ruvo"]["url"], "https://m.example/mcp");
  EXPECT_EQ(lstatOf(path).perm, 0644);
  // A repeat with the same address and program leaves the file as it is.
  EXPECT_EQ(ApplyMCP("", true, "https://m.example/mcp", program).Status, "unchanged");
  EXPECT_EQ(ApplyMCP("", false, "https://m.example/mcp", program).Status, "removed");
  EXPECT_FALSE(testsupport::Exists(path));

  // A program another account could change is never made every account's
  // headers helper, and a list of ours whose helper runs one goes.
  ASSERT_EQ(ApplyMCP("", true, "https://m.example/mcp", program).Status, "configured");
  // From here the install check rejects every program, as though another account could change it.
  safe_.Set([](const std::string&, const std::string& p) { return errs::Errorf("%s is not owned by root", p); });
  // An existing list of ours whose helper runs the rejected program is removed, and the row fails
  // and names both the program and the reason.
  EXPECT_EQ(ApplyMCP("", true, "https://other.example/mcp", program),
            (Result{"claude_code_mcp", "failed", path,
                    "removed the MCP list in place: its MCP headers helper runs /Users/a b/tolvane-quorlin: "
                    "/Users/a b/tolvane-quorlin is not owned by root"}));
  EXPECT_FALSE(testsupport::Exists(path));
  const Result none{"claude_code_mcp", "failed", path,
                    "the MCP headers helper would run /Users/a b/tolvane-quorlin: /Users/a b/tolvane-quorlin is not "
                    "owned by root"};
  // With no list in place, the same request fails without writing one.
  EXPECT_EQ(ApplyMCP("", true, "https://other.example/mcp", program), none);
  // One whose helper runs another program, which only root can change, stays.
  const std::string safe = "/usr/local/bin/it's tolvane-quorlin";
  safe_.Set([](const std::string&, const std::string&) { return errs::Error(); });
  // This list's helper runs a different program that the next stub still accepts.
  ASSERT_EQ(ApplyMCP("", true, "https://m.example/mcp", safe).Status, "configured");
  const std::string before = testsupport::ReadFile(path);
  safe_.Set([safe](const std::string&, const std::string& p) {
    return p == safe ? errs::Error() : errs::Errorf("%s is not owned by root", p);
  });
  // The new request fails, yet the existing list, whose helper runs only the accepted program,
  // stays byte for byte.
  EXPECT_EQ(ApplyMCP("", true, "https://other.example/mcp", program), none);
  EXPECT_EQ(testsupport::ReadFile(path), before);
  ASSERT_EQ(ApplyMCP("", false, "", program).Status, "removed");

  // The organization's own file stays, whatever is asked.
  const std::string own = R"({"mcpServers": {}})";
  // Root owns this file with mode 0644, but its text is not one this code writes, so it is neither
  // replaced nor removed.
  testsupport::WriteFile(path, own, 0644);
  EXPECT_EQ(ApplyMCP("", true, "https://m.example/mcp", program).Message,
            "your organization keeps its own managed-mcp.json; add the Ruvo MCP Gateway there");
  EXPECT_EQ(ApplyMCP("", false, "", program).Message,
            "not needed: no MCP lockdown is asked of this computer; the managed-mcp.json here is your "
            "organization's own and stays as it is");
  EXPECT_EQ(testsupport::ReadFile(path), own);
}

TEST_F(MachineTest, CodexRequirements) {
  const std::string path = T(kCodex);
  // The address holds a double quote, which the TOML must escape and the parser must read back
  // unchanged.
  const Lockdown l{"https://m.example/mc\"p", "block", "allow", "/usr/local/bin/tolvane-quorlin"};
  EXPECT_EQ(ApplyCodex("", {}), (Result{"codex", "skipped", path,
                                        "not needed: no MCP lockdown or key check is asked of this computer"}));
  Result r = ApplyCodex("", l);
  EXPECT_EQ(r.Status, "configured") << r.Message;
  const std::string text = testsupport::ReadFile(path);
  EXPECT_EQ(text,
            "# written by tolvane-quorlin; removed when your organization lifts its rules\n"
            "[mcp_servers.ruvo]\nidentity = { url = \"https://m.example/mc\\\"p\" }\n\n"
            "[mcp_servers.tolvane]\nidentity = { url = \"https://m.example/mc\\\"p\" }\n\n"
            "[features]\napps = false\nhooks = true\n\n" +
                secrets::CodexManagedTOML("block", "allow", "/usr/local/bin/tolvane-quorlin"));
  // The header comment line is 76 characters, so the first newline sits at index 76; rewording the
  // header moves it.
  EXPECT_EQ(text.find('\n'), 76u);
  // Parsing shows the escaped address and the features table hold as TOML, not only as text.
  auto parsed = toolfiles::tomlParse(text);
  ASSERT_TRUE(parsed.table) << parsed.error;
  EXPECT_EQ((*parsed.table)["mcp_servers"]["ruvo"]["identity"]["url"].value<std::string>(),
            "https://m.example/mc\"p");
  EXPECT_EQ((*parsed.table)["features"]["apps"].value<bool>(), false);
  EXPECT_EQ(lstatOf(path).perm, 0644);
  EXPECT_EQ(lstatOf(T("/etc/codex")).perm, 0755);
  // The read-back takes the check's modes from the written requirements file.
  EXPECT_EQ(CodexMachineHook(""), secrets::NewHookModes("block", "allow"));
  EXPECT_EQ(ApplyCodex("", l).Status, "unchanged");
  EXPECT_EQ(ApplyCodex("", {}).Status, "removed");
  EXPECT_FALSE(testsupport::Exists(path));

  // Another text is the organization's, never written or removed.
  const std::string theirs = "# written by us\n[features]\napps = true\n";
  // Any other text at the path, even with a similar header comment, is the organization's and
  // stays.
  testsupport::WriteFile(path, theirs, 0644);
  EXPECT_EQ(ApplyCodex("", {}).Message,
            "not needed: no MCP lockdown or key check is asked of this computer; the requirements.toml here is "
            "your organization's own and stays as it is");
  EXPECT_EQ(ApplyCodex("", l).Message,
            "your organization keeps its own requirements.toml; allow only the Ruvo MCP Gateway there "
            "([mcp_servers.ruvo] identity url) and set [features] apps = false; add the check there as a "
            "[[hooks.PreToolUse]] running /usr/local/bin/tolvane-quorlin secret-check --mode block --client codex");
  EXPECT_EQ(testsupport::ReadFile(path), theirs);
  // That file carries no check this code reads back, so both modes come back allow.
  EXPECT_EQ(CodexMachineHook(""), secrets::NewHookModes("allow", "allow"));
}

// A fake root gets exactly what the test root gets, and the read-backs find
// the program again, blanks and quotes included.
TEST_F(MachineTest, FakeRootRoundTrip) {
  testsupport::TempDir fake;
  const Lockdown l{"https://m.example/", "report", "block", "/Users/a b/it's/tolvane-quorlin"};
  // The empty root writes under root_ through the override, and the fake path is used as given;
  // both must end with identical bytes.
  for (const std::string& root : {std::string(), fake.path()}) {
    Apply(root, "lock", "https://gw", l);
    ApplyMCP(root, true, l.MCPURL, l.HookProgram);
    ApplyCodex(root, l);
    EXPECT_EQ(MachineHook(root), secrets::NewHookModes("report", "block")) << root;
    EXPECT_EQ(CodexMachineHook(root), secrets::NewHookModes("report", "block")) << root;
    // The program path has a blank and an apostrophe, so this shows the quoting added on write is
    // undone on read.
    HookInPlace in = SecretsHookInPlace(root);
    EXPECT_EQ(in.Program, l.HookProgram) << root;
  }
  for (const std::string& p : {kDropIn, kMCP, kCodex}) {
    EXPECT_EQ(testsupport::ReadFile(fake.path() + p), testsupport::ReadFile(T(p))) << p;
    EXPECT_FALSE(testsupport::ReadFile(T(p)).empty()) << p;
  }
  // A root that is "/" is none.
  EXPECT_EQ(underRoot("/", kCodex), T(kCodex));
  EXPECT_EQ(underRoot("//", kCodex), T(kCodex));
}

// Read-backs trust only a regular file root owns, and never wait on one.
TEST_F(MachineTest, ReadBacksTrustRootsFilesOnly) {
  const Lockdown l{"", "block", "allow", "/p/tolvane-quorlin"};
  // Report mode with keys block still writes a drop-in, for the key check alone.
  ASSERT_EQ(Apply("", "report", "", l)[0].Status, "configured");
  ASSERT_EQ(ApplyCodex("", l).Status, "configured");
  const std::string drop = T(kDropIn), codex = T(kCodex);
  EXPECT_EQ(MachineHook("").Keys, "block");
  // Handing both files to another account leaves their bytes alone but makes them untrusted, so
  // both read-backs fall back to allow.
  ASSERT_EQ(::chown(drop.c_str(), 501, 501), 0);
  ASSERT_EQ(::chown(codex.c_str(), 501, 501), 0);
  EXPECT_EQ(MachineHook("").Keys, "allow");
  EXPECT_EQ(CodexMachineHook("").Keys, "allow");
  // Not the exact file root wrote: rewritten.
  EXPECT_EQ(Apply("", "report", "", l)[0].Status, "configured");
  EXPECT_EQ(lstatOf(drop).uid, 0u);
  ASSERT_EQ(::unlink(drop.c_str()), 0);
  // A FIFO at the drop-in's path: O_NONBLOCK lets open return without a writer, and fstat shows it
  // is not a regular file, so nothing is read or trusted.
  ASSERT_EQ(::mkfifo(drop.c_str(), 0644), 0);
  EXPECT_EQ(MachineHook("").Keys, "allow");
  EXPECT_EQ(SecretsHookInPlace("").Program, "");
}

TEST_F(MachineTest, SettingsProblems) {
  const std::string cc = T("/Library/Application Support/ClaudeCode");
  // No settings folder at all yields no problems.
  EXPECT_TRUE(ClaudeCodeSettingsProblems("").empty());
  testsupport::MakeDirs(cc + "/managed-settings.d");
  ::chmod(cc.c_str(), 0750);
  EXPECT_EQ(ClaudeCodeSettingsProblems(""),
            std::vector<std::string>{cc + ": not readable by every account (mode -rwxr-x---)"});
  ::chmod(cc.c_str(), 0755);
  ::chmod((cc + "/managed-settings.d").c_str(), 0755);
  testsupport::WriteFile(cc + "/managed-settings.json", "null", 0644);
  testsupport::WriteFile(cc + "/managed-settings.d/10-a.json", "{}", 0600);
  testsupport::WriteFile(cc + "/managed-settings.d/20-b.json", " {\"a\": 1} \n", 0644);
  testsupport::WriteFile(cc + "/managed-settings.d/.hidden.json", "x", 0600);
  testsupport::WriteFile(cc + "/managed-settings.d/notes.txt", "x", 0600);
  // 2097153 bytes is one past 2 MB (2 × 1048576), the smallest size the limit must reject.
  testsupport::WriteFile(cc + "/managed-settings.d/30-c.json", std::string(2097153, ' '), 0644);
  // A relative symlink to a valid file still counts as not a regular file.
  ASSERT_EQ(::symlink("20-b.json", (cc + "/managed-settings.d/40-d.json").c_str()), 0);
  ASSERT_EQ(::mkfifo((cc + "/managed-settings.d/50-e.json").c_str(), 0644), 0);
  // The hidden file and the file without .json are skipped, and 20-b.json parses as an object.
  // managed-settings.json holding null fails because JSON null is not an object.
  EXPECT_EQ(ClaudeCodeSettingsProblems(""), (std::vector<std::string>{
                                                cc + "/managed-settings.json: not a JSON object",
                                                cc + "/managed-settings.d/10-a.json: not readable by every account "
                                                     "(mode -rw-------)",
                                                cc + "/managed-settings.d/30-c.json: larger than 2 MB",
                                                cc + "/managed-settings.d/40-d.json: not a regular file",
                                                cc + "/managed-settings.d/50-e.json: not a regular file",
                                            }));
}

// Whatever the tests do, the real machine folders stay as they were.
TEST(MachineGuard, RealFoldersUntouched) {
  // Records whether each real machine folder exists before any writer runs, so that a write
  // escaping the override or fake root shows up as a folder that appeared.
  const char* real[] = {"/Library", "/Users", "/etc/codex", "/etc/claude-code"};
  std::vector<bool> before;
  for (const char* p : real) before.push_back(testsupport::Exists(p));
  {
    testsupport::TempDir t;
    platform::ScopedOverrides over(platform::Overrides{.root = t.path()});
    const Lockdown l{"https://m", "block", "block", "/p"};
    Apply("", "lock", "https://gw", l);
    ApplyMCP("", true, "https://m", "/p");
    ApplyCodex("", l);
    testsupport::TempDir fake;
    Apply(fake.path(), "lock", "https://gw", l);
    ApplyCodex(fake.path(), l);
  }
  for (size_t i = 0; i < std::size(real); ++i) EXPECT_EQ(testsupport::Exists(real[i]), before[i]) << real[i];
}

}  // namespace
}  // namespace managed
