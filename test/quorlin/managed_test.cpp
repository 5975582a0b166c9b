// managed apply as device management runs it: the built binary as root
// (TOLVANE_TEST_EUID=0) over a test root, its preferences read through the
// defaults stand-in, the install record and key set from the test gateway.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/managed/managed.h"
#include "internal/managed/orgrule.h"
#include "internal/platform/platform.h"
#include "internal/secrets/hookfile.h"
#include "internal/testsupport/testsupport.h"
#include "internal/timeutil/timeutil.h"
#include "quorlin_e2e.h"
#include "test/gateway/oauth_routes.h"
#include "test/gateway/testkit.h"

namespace e2e {
namespace {

struct Person {
  std::string name;
  uid_t uid;
  std::string mcp, keys, skills;  // the policy's rules
};

class ManagedE2E : public GatewayTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "machine-wide files are root's";
    ASSERT_NO_FATAL_FAILURE(GatewayTest::SetUp());
    Routes(true, true);
    q_.Setenv("TOLVANE_TEST_EUID", "0");
    // Installed where only root can change it.
    program_ = q_.root() + "/usr/local/bin/tolvane-quorlin";
    Install(program_);
  }
  // The built program at `path`: a hard link where the file system allows
  // one (the sanitizer binary is large), else a copy.
  static void Install(const std::string& path) {
    testsupport::MakeDirs(path.substr(0, path.rfind('/')));
    if (::link(TOLVANE_QUORLIN_BIN, path.c_str()) != 0) {
      testsupport::WriteFile(path, testsupport::ReadFile(TOLVANE_QUORLIN_BIN), 0755);
    }
  }
  void Prefs(const std::string& extra) {
    testsupport::WriteManagedPlist(q_.root(), "", "ai.tolvane.desktop",
                                   "<key>ServerUrl</key><string>" + gw_.Origin("app.test") + "</string>" + extra);
  }
  Result Apply(const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{"managed", "apply"};
    args.insert(args.end(), more.begin(), more.end());
    return q_.RunProgram(program_, args);
  }
  // The install record (with or without an MCP gateway, or failing) and
  // the key set, which also holds the key the people's copies are signed
  // with.
  void Routes(bool mcpGateway, bool reachable) {
    auto routes = testgateway::SignInRoutes(gw_);
    nlohmann::json record = nlohmann::json::parse(*routes[0].json);
    if (!mcpGateway) record.erase("mcp_gateway_url");
    routes[0].json = record.dump();
    if (!reachable) routes[0] = {.host = "app.test", .path = routes[0].path, .status = 503, .body = "down\n"};
    nlohmann::json extra = {{"extra", nlohmann::json::array({nlohmann::json::parse(key_.JWK("org-key"))})}};
    routes.push_back(
        {.host = "gateway.test", .path = "/.well-known/jwks.json", .handler = "jwks", .params = extra.dump()});
    gw_.SetRoutes(routes);
  }
  // A person's signed policy copy in their home under `root`, all of it theirs.
  void Copy(const Person& p, const std::string& root) {
    nlohmann::json claims = {
        {"iss", gw_.Origin("gateway.test")}, {"aud", "org-1"}, {"sub", p.name}, {"iat", 1767225600},
        {"exp", 4102444800},
        {"policy", {{"mcp_servers", p.mcp}, {"secrets_on_disk", p.keys}, {"local_skills", p.skills}}}};
    const std::string home = root + "/Users/" + p.name;
    const std::string file = home + "/Library/Application Support/tolvane-quorlin/policy.jws";
    const std::string header = R"({"alg":"ES256","typ":"tolvane-quorlin-policy+jwt","kid":"org-key"})";
    testsupport::WriteFile(file, testkit::MakeJWS(key_, header, claims.dump()), 0600);
    for (std::string at = file; at.size() >= home.size(); at = at.substr(0, at.rfind('/'))) {
      ASSERT_EQ(::chown(at.c_str(), p.uid, 20), 0) << at;
    }
  }

  std::string program_;
  testkit::ES256Key key_ = testkit::ES256Key::Generate();
};

const std::string kApp = "/Library/Application Support";
const std::string kDropIn = kApp + "/ClaudeCode/managed-settings.d/50-tolvane-quorlin.json";
const std::string kMCP = kApp + "/ClaudeCode/managed-mcp.json";
const std::string kCodex = "/etc/codex/requirements.toml";
const std::string kGemini = kApp + "/GeminiCli/settings.json";
const std::string kHelper = kApp + "/tolvane-quorlin/claude-desktop-headers";

TEST_F(ManagedE2E, LockWithMCPLockdownAndKeyCheck) {
  Prefs("<key>QuorlinEnforce</key><string> LOCK </string><key>QuorlinMcpLockdown</key><string>1</string>"
        "<key>QuorlinSecretsLockdown</key><string>block</string>");
  const std::string t = q_.root();
  Result r = Apply();
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string mcp = gw_.Origin("mcp.org.test");
  EXPECT_EQ(r.out,
            "claude_code     configured  " + t + kDropIn + "\n"
            "claude_code_mcp configured  " + t + kMCP + "\n"
            "codex           configured  " + t + kCodex + "\n"
            "vscode          skipped    (VS Code reads its policies from your MDM here: set ChatAllowedMcpServers "
            "to [{\"serverUrl\":\"" + mcp + "\"},{\"serverUrl\":\"" + mcp + "/*\"}] (macOS: domain "
            "com.microsoft.VSCode, the MCP gateway page's MDM packs have the profile; Windows: the VS Code ADMX "
            "policy))\n"
            "gemini_cli      configured  " + t + kGemini + "\n"
            "claude_desktop_helper configured  " + t + kHelper + "\n"
            "\nMode lock for " + gw_.Origin("app.test") + ".\n"
            "MCP servers: enforce (QuorlinMcpLockdown).\n"
            "Keys and credentials on disk: block.\n");
  EXPECT_EQ(r.err, "");

  auto dropIn = nlohmann::json::parse(testsupport::ReadFile(t + kDropIn));
  EXPECT_EQ(dropIn["env"]["ANTHROPIC_BASE_URL"], gw_.Origin("gateway.test"));
  EXPECT_EQ(dropIn["hooks"]["PreToolUse"][0]["hooks"][0]["command"],
            secrets::HookCommand(program_, "block", "allow", "claude_code"));
  EXPECT_EQ(dropIn["permissions"]["deny"].size(), 58u);
  auto mcpFile = nlohmann::json::parse(testsupport::ReadFile(t + kMCP));
  EXPECT_EQ(mcpFile["mcpServers"]["ruvo"]["headersHelper"], program_ + " mcp-headers");
  for (const std::string& p : {kDropIn, kMCP, kCodex, kGemini, kHelper}) {
    struct stat st {};
    ASSERT_EQ(::stat((t + p).c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 07777, p == kHelper ? 0755u : 0644u) << p;
    EXPECT_EQ(st.st_uid, 0u) << p;
  }

  // A rerun changes nothing and asks the gateway no more than before.
  const size_t asked = gw_.Requests().size();
  Result again = Apply();
  EXPECT_EQ(again.code, 0);
  int unchanged = 0;
  for (size_t at = again.out.find(" unchanged  "); at != std::string::npos; at = again.out.find(" unchanged  ", at + 1)) {
    ++unchanged;
  }
  EXPECT_EQ(unchanged, 5) << again.out;
  EXPECT_EQ(gw_.Requests().size() - asked, 2u);

  // A fake root gets what the test root got.
  testsupport::TempDir fake;
  Result there = Apply({"--root", fake.path()});
  EXPECT_EQ(there.code, 0) << there.err;
  for (const std::string& p : {kDropIn, kMCP, kCodex, kGemini, kHelper}) {
    EXPECT_EQ(testsupport::ReadFile(fake.path() + p), testsupport::ReadFile(t + p)) << p;
  }
}

// The golden table: for each row, what `managed apply` prints and the
// machine folders it leaves (bytes, modes, owners), then what a rerun
// prints; the rerun must leave the folders as they were. The files are
// testdata/managed/ROW.txt; TOLVANE_UPDATE_GOLDEN=1 rewrites them from the
// run. Ports, the test root and the time of a run are replaced by names.
struct GoldenRow {
  std::string name;
  bool managed;       // the managed preferences name a server
  std::string prefs;  // their other keys
  std::vector<Person> people;
  enum Setup {
    kNothing,
    kDesktopProfile,     // a Claude Desktop profile sets its bootstrap address
    kUnreachableLater,   // a first run while the install answers, then it fails
    kNoMCPGateway,       // the install record names no MCP gateway
    kUnsafeProgram,      // the program sits in a folder every account may change
    kUnsafeLater,        // a first run installs the check, then its folder opens up
    kOrganizationFiles,  // the organization placed its own files first
  } setup = kNothing;
};
void PrintTo(const GoldenRow& r, std::ostream* os) { *os << r.name; }

const std::string kLockdown = "<key>QuorlinMcpLockdown</key><string>1</string>";
const std::string kLock = "<key>QuorlinEnforce</key><string>lock</string>";
const std::string kKeysBlock = "<key>QuorlinSecretsLockdown</key><string>block</string>";
const std::string kKeysReport = "<key>QuorlinSecretsLockdown</key><string>report</string>";

const GoldenRow kRows[] = {
    {.name = "unlocked", .managed = false, .setup = GoldenRow::kDesktopProfile},
    {.name = "report", .managed = true, .prefs = "<key>QuorlinEnforce</key><string>report</string>"},
    {.name = "lock", .managed = true, .prefs = kLock},
    {.name = "lockdown_by_people",
     .managed = true,
     .people = {{"ada", 501, "report", "allow", "allow"}, {"bo", 502, "enforce", "allow", "allow"}}},
    {.name = "block_by_policy",
     .managed = true,
     .prefs = kLock,
     .people = {{"ada", 501, "allow", "block", "allow"}, {"bo", 502, "report", "report", "block"}}},
    {.name = "install_unreachable",
     .managed = true,
     .prefs = kLockdown + kKeysBlock,
     .setup = GoldenRow::kUnreachableLater},
    {.name = "no_mcp_gateway", .managed = true, .prefs = kLock + kLockdown, .setup = GoldenRow::kNoMCPGateway},
    {.name = "unsafe_program",
     .managed = true,
     .prefs = kLock + kLockdown + kKeysBlock,
     .setup = GoldenRow::kUnsafeProgram},
    {.name = "unsafe_hook_in_place",
     .managed = true,
     .prefs = kLock + kLockdown + kKeysBlock,
     .setup = GoldenRow::kUnsafeLater},
    {.name = "organization_files",
     .managed = true,
     .prefs = kLock + kLockdown + kKeysReport,
     .setup = GoldenRow::kOrganizationFiles},
};

class ManagedGolden : public ManagedE2E, public ::testing::WithParamInterface<GoldenRow> {
 protected:
  // The machine folders, each entry as "kind mode uid:gid path" and a
  // file's bytes after it.
  std::string Tree() const {
    namespace fs = std::filesystem;
    const std::string t = q_.root();
    std::vector<std::string> paths;
    for (const char* top : {"/Library/Application Support", "/etc"}) {
      std::error_code ec;
      for (fs::recursive_directory_iterator it(t + top, ec), end; !ec && it != end; it.increment(ec)) {
        paths.push_back(it->path().string());
      }
    }
    std::sort(paths.begin(), paths.end());
    std::string out;
    for (const std::string& p : paths) {
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) continue;
      const char* kind = S_ISDIR(st.st_mode) ? "dir" : S_ISREG(st.st_mode) ? "file" : "other";
      char head[64];
      std::snprintf(head, sizeof head, "%s %04o %u:%u ", kind, st.st_mode & 07777, st.st_uid, st.st_gid);
      out += head + p.substr(t.size()) + "\n";
      if (S_ISREG(st.st_mode)) {
        std::string data = testsupport::ReadFile(p);
        out += data;
        if (!data.empty() && data.back() != '\n') out += "\n(no newline at the end)\n";
      }
    }
    return out;
  }
  std::string Names(std::string text) const {
    auto replace = [&text](const std::string& from, const std::string& to) {
      for (size_t i = text.find(from); i != std::string::npos; i = text.find(from, i + to.size())) {
        text.replace(i, from.size(), to);
      }
    };
    replace(q_.root(), "$T");
    for (const std::string host : {"app.test", "gateway.test", "mcp.org.test"}) {
      replace(gw_.Origin(host), "https://" + host);
    }
    static const std::regex seen(R"("seen": "[^"]*")");
    return std::regex_replace(text, seen, R"("seen": "$$NOW")");
  }

};

TEST_P(ManagedGolden, OutputAndTree) {
  const GoldenRow& row = GetParam();
  const std::string t = q_.root();
  if (row.managed) Prefs(row.prefs);
  for (const Person& p : row.people) ASSERT_NO_FATAL_FAILURE(Copy(p, t));
  testsupport::WriteFile(t + "/Users/.localized", "", 0644);  // on every Mac; nobody's home
  switch (row.setup) {
    case GoldenRow::kNothing:
      break;
    case GoldenRow::kDesktopProfile:
      testsupport::WriteManagedPlist(t, "", "com.anthropic.claudefordesktop",
                                     "<key>bootstrapUrl</key><string>https://claude.example/bootstrap</string>");
      break;
    case GoldenRow::kUnreachableLater: {
      Result first = Apply();
      ASSERT_EQ(first.code, 0) << first.out << first.err;
      Routes(true, false);
      break;
    }
    case GoldenRow::kNoMCPGateway:
      Routes(false, true);
      break;
    case GoldenRow::kUnsafeProgram:
      program_ = t + "/opt/tolvane/tolvane-quorlin";
      Install(program_);
      ASSERT_EQ(::chmod((t + "/opt").c_str(), 0777), 0);
      break;
    case GoldenRow::kUnsafeLater: {
      program_ = t + "/opt/tolvane/tolvane-quorlin";
      Install(program_);
      Result first = Apply();
      ASSERT_EQ(first.code, 0) << first.out << first.err;
      ASSERT_EQ(::chmod((t + "/opt").c_str(), 0777), 0);
      break;
    }
    case GoldenRow::kOrganizationFiles:
      testsupport::WriteFile(t + kMCP,
                             "{\"mcpServers\": {\"org-tools\": {\"type\": \"http\", \"url\": "
                             "\"https://tools.org.example/mcp\"}}}\n",
                             0644);
      testsupport::WriteFile(t + kApp + "/ClaudeCode/managed-settings.json", "{\"model\": \"org-model\"}\n", 0600);
      testsupport::WriteFile(t + kApp + "/ClaudeCode/managed-settings.d/10-org.json",
                             "{\"permissions\": {\"deny\": [\"WebFetch\"]}}\n", 0644);
      testsupport::WriteFile(t + kCodex, "# the organization's\n[features]\napps = true\n", 0644);
      testsupport::WriteFile(t + kGemini, "{\"mcpServers\": {}}\n", 0644);
      break;
  }

  Result r = Apply();
  const std::string tree = Tree();
  Result again = Apply();
  EXPECT_EQ(Tree(), tree) << "the rerun changed the machine folders";
  const std::string got = Names("exit " + std::to_string(r.code) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err +
                                "--- tree\n" + tree + "--- rerun: exit " + std::to_string(again.code) +
                                "\n--- stdout\n" + again.out + "--- stderr\n" + again.err);
  const std::string golden = std::string(TOLVANE_QUORLIN_TESTDATA) + "/managed/" + row.name + ".txt";
  if (const char* u = std::getenv("TOLVANE_UPDATE_GOLDEN"); u != nullptr && std::string(u) == "1") {
    testsupport::WriteFile(golden, got, 0644);
    return;
  }
  EXPECT_EQ(got, testsupport::ReadFile(golden)) << "TOLVANE_UPDATE_GOLDEN=1 rewrites " << golden;
}

INSTANTIATE_TEST_SUITE_P(Rows, ManagedGolden, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return info.param.name; });

// A fake root gets what the test root gets, the people's copies read from
// its Users folder, and the read-backs find the program and the rules in
// either, though the program's path holds blanks and a quote.
TEST_F(ManagedE2E, FakeRootRoundTrip) {
  const std::string t = q_.root();
  program_ = t + "/opt/it's a place/tolvane-quorlin";
  Install(program_);
  Prefs(kKeysBlock);
  testsupport::TempDir fake;
  const Person people[] = {{"ada", 501, "enforce", "allow", "block"}, {"bo", 502, "report", "report", "allow"}};
  for (const std::string& root : {t, fake.path()}) {
    for (const Person& p : people) ASSERT_NO_FATAL_FAILURE(Copy(p, root));
  }
  Result here = Apply();
  ASSERT_EQ(here.code, 0) << here.out << here.err;
  Result there = Apply({"--root", fake.path()});
  ASSERT_EQ(there.code, 0) << there.out << there.err;
  std::string expected = here.out;  // the rows name the files, never the program
  for (size_t i = expected.find(t); i != std::string::npos; i = expected.find(t, i + fake.path().size())) {
    expected.replace(i, t.size(), fake.path());
  }
  EXPECT_EQ(there.out, expected);
  for (const std::string& p : {kDropIn, kMCP, kCodex, kGemini, kHelper}) {
    EXPECT_EQ(testsupport::ReadFile(fake.path() + p), testsupport::ReadFile(t + p)) << p;
  }

  platform::ScopedOverrides over(platform::Overrides{.root = t});
  const auto now = timeutil::SystemNow();
  for (const std::string& root : {std::string(), fake.path()}) {
    EXPECT_EQ(managed::MachineHook(root), secrets::NewHookModes("block", "block")) << root;
    EXPECT_EQ(managed::CodexMachineHook(root), secrets::NewHookModes("block", "block")) << root;
    EXPECT_EQ(managed::SecretsHookInPlace(root).Program, program_) << root;
    managed::OrgRule rule = managed::RecordedOrgRule(root, gw_.Origin("app.test"), now);
    EXPECT_EQ(rule.PeopleSeen, 2) << root;
    EXPECT_EQ(rule.Rule, "enforce") << root;
    EXPECT_EQ(rule.Secrets, "report") << root;
    EXPECT_EQ(rule.Skills, "block") << root;
  }
}

// A person tries the machine files out under a fake root with their own copy
// of the program: the run writes them all as that person and exits 0, the
// program's place judged against that person rather than root.
TEST_F(ManagedE2E, FakeRootRunByAPerson) {
  constexpr uid_t kPerson = 4321;
  Prefs(kLock + kLockdown + kKeysBlock);
  const std::string home = q_.root() + "/Users/ada";
  const std::string program = home + "/bin/tolvane-quorlin";
  // A copy: a hard link would give the built program itself to the person.
  testsupport::WriteFile(program, testsupport::ReadFile(TOLVANE_QUORLIN_BIN), 0755);
  for (const std::string& p : {program, home + "/bin", home}) ASSERT_EQ(::chown(p.c_str(), kPerson, 20), 0) << p;
  // What the run reads must be open to the person.
  for (const std::string& d : {q_.root(), q_.home(), gw_.Dir()}) ASSERT_EQ(::chmod(d.c_str(), 0755), 0) << d;
  testsupport::TempDir fake;
  ASSERT_EQ(::chown(fake.path().c_str(), kPerson, 20), 0);
  q_.Setenv("TOLVANE_TEST_EUID", std::to_string(kPerson));
  Result r = q_.RunProgram("/usr/bin/setpriv", {"--reuid=" + std::to_string(kPerson), "--regid=20", "--clear-groups",
                                                program, "managed", "apply", "--root", fake.path()});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("failed"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("claude_code_mcp configured  " + fake.path() + kMCP + "\n"), std::string::npos) << r.out;
  for (const std::string& p : {kDropIn, kMCP, kCodex, kGemini, kHelper}) {
    struct stat st {};
    ASSERT_EQ(::stat((fake.path() + p).c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, kPerson) << p;
  }
  auto mcpFile = nlohmann::json::parse(testsupport::ReadFile(fake.path() + kMCP));
  EXPECT_EQ(mcpFile["mcpServers"]["ruvo"]["headersHelper"], program + " mcp-headers");
}

// Without a managed server address, the program's machine files go.
TEST_F(ManagedE2E, UnmanagedRemovesWhatAnEarlierRunWrote) {
  Prefs("<key>QuorlinEnforce</key><string>lock</string><key>QuorlinSecretsLockdown</key><string>report</string>");
  ASSERT_EQ(Apply().code, 0);
  ASSERT_TRUE(testsupport::Exists(q_.root() + kDropIn));
  ::unlink((q_.root() + "/Library/Managed Preferences/ai.tolvane.desktop.plist").c_str());
  Result r = Apply();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("claude_code     removed  "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("codex           removed  "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("claude_desktop_helper removed  "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("MCP servers:"), std::string::npos);
  EXPECT_FALSE(testsupport::Exists(q_.root() + kDropIn));
  EXPECT_FALSE(testsupport::Exists(q_.root() + kCodex));
}

}  // namespace
}  // namespace e2e
