/*
 * Tests the command-line dispatcher from the outside: help and version routing, unknown words, the
 * names a build flavor prints, usage errors, refusals under sudo or with a state folder of another
 * owner, and the shared helpers from cmdenv. RunArgs and CommandLineTest::Run both call RunWith
 * and capture the status and the two streams in a Ran. CommandLineTest signs in against a test
 * gateway first, so a command that really acted would leave a request or a changed file. The tests
 * then compare the gateway's request count and a Snapshot of the home and root folders taken
 * before and after.
 */
#include "internal/cli/cli.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/buildinfo/buildinfo.h"
#include "internal/terminal/claude.h"
#include "internal/passes/selfupdate.h"
#include "internal/format/format.h"
#include "internal/httpc/httpc.h"
#include "internal/mcpbridge/bridge.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/store/store.h"
#include "internal/testsupport/testsupport.h"
#include "internal/passes/signin_test.h"
#include "test/gateway/oauth_routes.h"

namespace cli {
namespace {

using cmdenv::Words;

// The exact text usage() must return. It is also what RunWith writes to err when no command or an
// unknown one is given, so any edit to the help must be made here too.
const char kHelp[] =
    "tolvane-quorlin connects your AI tools to tolvane.\n"
    "\n"
    "Commands:\n"
    "  version        print version\n"
    "  login          sign this computer in to tolvane (opens your browser)\n"
    "  logout         sign this computer out\n"
    "  status         show who this computer is signed in as\n"
    "  setup          set up your AI tools to use your organization's gateway, and report this "
    "computer now\n"
    "  sync           apply your organization's latest settings now, in one line (the background "
    "agent checks every minute)\n"
    "  token          print a fresh gateway token (used by your AI tools)\n"
    "  mcp-headers    print the header that signs Claude Code in to your MCP gateway (used by "
    "Claude Code)\n"
    "  desktop-headers  print the headers Claude Desktop signs in to your organization with (used "
    "by Claude Desktop)\n"
    "  install-agent    keep your tools signed in in the background, starting at login\n"
    "  uninstall-agent  stop and remove the background agent\n"
    "  update         install the newest release now (the background agent also does this every "
    "6 hours)\n"
    "  claude         open your cloud Claude Code session in this terminal (claude -p \"...\" runs "
    "one turn;\n"
    "                 claude --upload sends this folder first; claude pull brings it back; claude "
    "--help for more)\n"
    "  acp            let an editor (Zed, JetBrains, ...) talk to your tolvane agents over the "
    "Agent Client Protocol;\n"
    "                 acp run <id> starts an ACP agent your organization allows, acp list shows "
    "them\n"
    "  managed apply    (run as root by your MDM) pin the gateway machine-wide when your "
    "organization chose lock,\n"
    "                 keep Claude Desktop's sign-in helper, and put the check into Claude Code and "
    "Codex\n"
    "  secret-check   (run by Claude Code, Claude Desktop and Codex before a write) keep API keys "
    "out of the files they\n"
    "                 write and, when your organization blocks them, skills made outside tolvane "
    "(check is the same)\n"
    "  restore-skills put back the skills an earlier version set aside (into ~/.claude/skills, or "
    "--to DIR)\n"
    "  config show    print the tolvane server this machine uses\n"
    "  config set-server URL  use your organization's own tolvane (for example "
    "https://tolvane.example.com);\n"
    "                 the default is tolvane cloud. login --server URL saves it too\n"
    "  help           print this help\n";

// The exit status and everything written to out and err during one run.
struct Ran {
  int code;
  std::string out, err;
};

// Runs with a background context. The default Env is empty, so these tests reach only the paths
// that need no clients, keychain or input.
Ran RunArgs(const std::vector<std::string>& args, Env env = {}) {
  std::ostringstream out, err;
  int code = RunWith(ctx::Context::Background(), args, out, err, std::move(env));
  return {code, out.str(), err.str()};
}

TEST(DispatchTest, HelpTextByteForByte) { EXPECT_EQ(usage(), kHelp); }

// With no words the help goes to err with status 2. A help word goes to out with status 0 and
// ignores whatever follows it ("ignored").
TEST(DispatchTest, HelpAndVersionRouting) {
  Ran none = RunArgs({});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err, kHelp);
  EXPECT_EQ(none.out, "");
  for (std::string w : {"help", "-h", "--help"}) {
    Ran r = RunArgs({w, "ignored"});
    EXPECT_EQ(r.code, 0) << w;
    EXPECT_EQ(r.out, kHelp) << w;
    EXPECT_EQ(r.err, "");
  }
  // The expected version line: program name, version, then flavor, commit and platform in
  // parentheses.
  std::string version = "tolvane-quorlin " + std::string(buildinfo::Version()) + " (" +
                        std::string(buildinfo::BuildFlavor) + ", " +
                        std::string(buildinfo::BuildCommit) + ", darwin/amd64)\n";
  // All three spellings give the same line with status 0.
  for (std::string w : {"version", "-v", "--version"}) {
    Ran r = RunArgs({w});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, version);
  }
}

// A staging flavor renames the program in the help, the version line and the state folder under
// the home folder. rfind(x, 0) == 0 is a prefix test.
TEST(DispatchTest, StagingBuildSaysItsName) {
  testsupport::TempHome home;
  buildinfo::ScopedFlavor staging("staging");
  EXPECT_EQ(usage().rfind("tolvane-quorlin-staging connects your AI tools to tolvane.\n", 0), 0u);
  EXPECT_EQ(versionLine().rfind("tolvane-quorlin-staging " + std::string(buildinfo::Version()) +
                                    " (staging, ", 0),
            0u);
  EXPECT_EQ(store::Dir().value, home.path() + "/Library/Application Support/tolvane-quorlin-staging");
  // The lock texts keep the plain name in every flavor.
  EXPECT_EQ(store::kSessionBusy, "another tolvane-quorlin is changing the sign-in; try again");
}

// Messages that name a command say the flavor's program, and the claude
// usage keeps its columns with either name; the lock texts keep the plain
// name (above).
TEST(DispatchTest, MessagesNameTheFlavorsProgram) {
  // Each check runs once per flavor, so a message that hard-codes the plain name fails for
  // staging.
  for (const char* flavor : {"prod", "staging"}) {
    buildinfo::ScopedFlavor scoped(flavor);
    const std::string name(buildinfo::BinaryName());
    // How many characters the flavor's name adds. For staging the "-staging" suffix adds 8, so an
    // explanation expected at column 44 must sit at 52.
    const size_t shift = name.size() - std::string("tolvane-quorlin").size();
    EXPECT_NE(mcpbridge::statusText(401).find(". Run " + name + " login, then"), std::string::npos) << flavor;
    EXPECT_EQ(passes::noFeedReason(), "your tolvane install publishes no updates; your organization updates " + name);
    const std::string u = terminal::claudeUsage();
    EXPECT_EQ(u.rfind(name + " claude: Claude Code", 0), 0u) << u;
    // Each explanation starts in its column, counting from 1.
    const struct {
      std::string form, what;
      size_t column;
    } rows[] = {
        {" claude ", "start a session;", 44},
        {" claude \"fix the build\"", "start with that message", 44},
        {" claude -p ", "run one turn,", 44},
        {" claude -c ", "continue this folder's", 44},
        {" claude --resume <id>", "continue a session by its id", 44},
        {" claude --upload", "send this folder first", 44},
        {" claude upload [DIR]", "send a folder without", 59},
        {" claude pull [NAME]", "bring a sent folder back", 62},
        {" claude pull --session", "bring back a session's own folder", 62},
    };
    for (const auto& r : rows) {
      // Each row's line is located by its newline, two spaces of indent, the program name and the
      // form.
      const size_t line = u.find("\n  " + name + r.form);
      ASSERT_NE(line, std::string::npos) << flavor << r.form;
      // The distance from the newline to the explanation is its column: the newline itself is 0,
      // so the line's first character is column 1.
      EXPECT_EQ(u.find(r.what, line) - line, r.column + shift) << flavor << r.form;  // "\n" is column 0
    }
  }
}

// Case matters ("Login"), and an empty word or one with a newline is still unknown. The trailing
// "login" shows the first word alone decides. The quoted word comes first, then a blank line and
// the full help, all on err with status 2.
TEST(DispatchTest, UnknownCommands) {
  for (std::string w : {"--server", "-x", "helpme", "Login", "", "log\nin"}) {
    Ran r = RunArgs({w, "login"});
    EXPECT_EQ(r.code, 2) << w;
    EXPECT_EQ(r.err, "unknown command " + format::Quote(w) + "\n\n" + kHelp);
    EXPECT_EQ(r.out, "");
  }
}

// Flag errors use the flags package's wording, with a single dash before the name. The error is
// followed by the command's usage.
TEST(DispatchTest, LogoutTakesNoWordsAfterIt) {
  testsupport::TempHome home;
  Ran r = RunArgs({"logout", "--now", "extra"});
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "flag provided but not defined: -now\nUsage of logout:\n  tolvane-quorlin logout\n");
}

// Every file and folder under `root`: files with their mode and content,
// links with their target.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  // With an error_code, a missing root yields an empty map rather than an exception, and the walk
  // stops at the first error.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string path = it->path().string();
    if (it->is_symlink()) {
      out[path] = "link " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      // Files are keyed by full path and record their permission bits in octal followed by their
      // content, so a chmod alone also shows as a change.
      out[path] = format::Sprintf("%o ", static_cast<int64_t>(osfs::Stat(path).value.Perm())) +
                  testsupport::ReadFile(path);
    } else {
      out[path] = "folder";
    }
  }
  return out;
}

// Signed in against the test gateway, with a Claude Code to set up: a
// command that acted would change a file or make a request.
class CommandLineTest : public passes::SandboxTest {
 protected:
  // SUDO_USER is unset so the person-only commands are not refused here. An empty settings file
  // gives setup something it would rewrite.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Sandbox({"CLAUDE_CONFIG_DIR", "CODEX_HOME"}));
    guard_.Unset("SUDO_USER");
    gw_.SetRoutes(testgateway::SignInRoutes(gw_));
    passes::signInForTest(c_, env_, gw_);
    testsupport::WriteFile(home_.path() + "/.claude/settings.json", "{}\n");
  }
  Ran Run(const Words& args) {
    std::ostringstream out, err;
    int code = RunWith(c_, args, out, err, env_);
    return {code, out.str(), err.str()};
  }
  // Home and root paths never overlap, so merge loses no entries.
  std::map<std::string, std::string> Files() {
    auto files = Snapshot(home_.path());
    files.merge(Snapshot(root_.path()));
    return files;
  }
};

// -h or --help after any command word, first or after another word, prints
// that command's usage and does nothing else.
TEST_F(CommandLineTest, HelpAfterAnyCommandWordOnlyPrintsItsUsage) {
  // Every top-level command word, plus the second-level words and the two aliases, claude-key and
  // check.
  std::vector<Words> rows;
  for (const std::string& name : CommandNames()) rows.push_back({name});
  for (const Words& sub : {Words{"config", "show"}, Words{"config", "set-server"}, Words{"config", "clear-server"},
                           Words{"managed", "apply"}, Words{"acp", "run"}, Words{"acp", "list"},
                           Words{"claude", "upload"}, Words{"claude", "pull"}, Words{"claude-key"}, Words{"check"}}) {
    rows.push_back(sub);
  }
  const auto before = Files();
  for (const Words& row : rows) {
    for (const char* flag : {"-h", "--help"}) {
      // The false case puts the flag right after the command. The true case puts a word first,
      // showing options are still read after a positional word.
      for (bool afterAWord : {false, true}) {
        Words args = row;
        if (afterAWord) args.push_back("x");
        args.push_back(flag);
        const std::string label = format::JoinWords(args, " ");
        Ran r = Run(args);
        const std::string& first = row[0];
        // The answers that need nothing keep their status 0: help, the
        // version, acp's own usage, and secret-check, which never refuses
        // over its own words.
        int want = 2;
        // Help, version and secret-check or its alias answer with status 0. Every other command
        // reports its usage with status 2 and prints nothing on out.
        if (first == "help" || first == "version" || first == "secret-check" || first == "check") want = 0;
        // acp's own usage is an answer with status 0, but a help flag after a word (acp x -h) is a
        // usage error with 2.
        if (args == Words{"acp", flag}) want = 0;
        EXPECT_EQ(r.code, want) << label << "\n" << r.out << r.err;
        if (want == 2) EXPECT_EQ(r.out, "") << label;
        // The usage names the command (the version line is its own answer).
        const std::string named = first == "version" ? "tolvane-quorlin " : row.back() == "claude-key" ? "token" : row.back();
        EXPECT_NE((r.out + r.err).find(named), std::string::npos) << label << "\n" << r.out << r.err;
        // Asking for help must make no request and change no file.
        EXPECT_EQ(gw_.Requests().size(), 0u) << label;
        EXPECT_EQ(Files(), before) << label;
      }
    }
  }
}

// Options are read after other words too; a word a command does not take
// is a usage error that changes nothing.
TEST_F(CommandLineTest, WordsACommandDoesNotTakeAreUsageErrors) {
  const std::string to = home_.path() + "/elsewhere";
  const struct {
    Words args;
    // Only a prefix is compared, since the usage that follows differs per command.
    std::string err;  // its beginning
  } cases[] = {
      {{"status", "now", "--json"}, "unexpected word \"now\"\nUsage of status:\n  -json\n"},
      {{"restore-skills", "x", "--to", to}, "unexpected word \"x\"\nUsage of restore-skills:\n  -to string\n"},
      {{"logout", "now"}, "unexpected word \"now\"\nUsage of logout:\n  tolvane-quorlin logout\n"},
      {{"uninstall-agent", "now"}, "unexpected word \"now\"\nUsage of uninstall-agent:\n"},
      {{"setup", "--json", "x"}, "unexpected word \"x\"\nUsage of setup:\n"},
      {{"config", "show", "x", "--json"}, "unexpected word \"x\"\nUsage of config show:\n"},
      {{"config", "clear-server", "x"}, "unexpected word \"x\"\nUsage of config clear-server:\n"},
      {{"config", "set-server", "https://a.example.com", "x"}, "usage: config set-server URL"},
      {{"managed", "apply", "x"}, "unexpected word \"x\"\nUsage of managed apply:\n"},
      {{"acp", "list", "x"}, "unexpected word \"x\"\nUsage of acp list:\n"},
      {{"update", "now"}, "unexpected word \"now\"\nUsage of update:\n"},
      {{"claude", "pull", "a", "b"}, "unexpected word \"b\"\nUsage of claude pull:\n"},
      {{"claude", "upload", ".", "--name", "n", "x"}, "unexpected word \"x\"\nUsage of claude upload:\n"},
  };
  const auto before = Files();
  for (const auto& c : cases) {
    const std::string label = format::JoinWords(c.args, " ");
    Ran r = Run(c.args);
    // Each case is a usage error: status 2 with nothing on out, no request and no file changed.
    EXPECT_EQ(r.code, 2) << label;
    EXPECT_EQ(r.out, "") << label;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << label << "\n" << r.err;
    EXPECT_EQ(gw_.Requests().size(), 0u) << label;
    EXPECT_EQ(Files(), before) << label;
  }
}

class SudoTest : public ::testing::Test {
 protected:
  testsupport::TempHome home_;
  testsupport::EnvGuard env_;
};

TEST_F(SudoTest, PersonCommandsRefusedUnderSudo) {
  // managed apply runs here as root: its machine paths stay under a test root.
  testsupport::TempDir machine;
  // Fakes root with the machine paths moved under a temporary folder, so managed apply writes
  // nothing real.
  platform::ScopedOverrides o({.root = machine.path(), .euid = 0});
  env_.Set("SUDO_USER", "ana");
  // With --json the refusal is a JSON error on out, with status 1 and nothing on err. The
  // suggested command repeats the original words without sudo.
  Ran json = RunArgs({"login", "--server", "https://x.example.com", "--json"});
  EXPECT_EQ(json.code, 1);
  EXPECT_EQ(json.out,
            "{\"error\":\"tolvane-quorlin login acts for ana, not root. Run it without sudo: "
            "tolvane-quorlin login --server https://x.example.com --json\"}\n");
  EXPECT_EQ(json.err, "");

  // refused is true for commands that act for the signed-in person, and false for machine-wide or
  // read-only ones that root may run.
  struct Case {
    std::vector<std::string> args;
    bool refused;
  } cases[] = {
      {{"token"}, true},          {{"status"}, true},
      {{"claude-key"}, true},     {{"config", "set-server", "u"}, true},
      {{"config", "clear-server"}, true},
      {{"config", "show"}, false}, {{"managed", "apply"}, false},
      {{"secret-check"}, false},  {{"update"}, false},
      {{"restore-skills"}, false}, {{"version"}, false},
  };
  for (const auto& c : cases) {
    Ran r = RunArgs(c.args);
    // A refusal is recognised by its text on err. When refused, err must begin with "error:" and
    // the program and command names.
    bool refused = r.err.find("acts for ana, not root") != std::string::npos;
    EXPECT_EQ(refused, c.refused) << c.args[0];
    if (c.refused) {
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err.rfind("error: tolvane-quorlin " + c.args[0] + " acts for ana", 0), 0u);
    }
  }
}

// Root with no SUDO_USER, or one that is empty or root itself, is treated as nobody to act for, so
// status is not refused.
TEST_F(SudoTest, RootWithoutSudoUserOrSudoToRootRuns) {
  platform::ScopedOverrides o({.euid = 0});
  for (const char* user : {"", "root"}) {
    if (*user) {
      env_.Set("SUDO_USER", user);
    } else {
      env_.Unset("SUDO_USER");
    }
    Ran r = RunArgs({"status"});
    EXPECT_EQ(r.err.find("acts for"), std::string::npos) << user;
  }
}

TEST_F(SudoTest, ForeignStateFolderRefusesWritersOnly) {
  // Only root can chown the folder to another uid, so the test is skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another owner";
  env_.Unset("SUDO_USER");
  std::string dir = store::Dir().value;
  ASSERT_FALSE(osfs::MkdirAll(dir, 0700));
  // The folder is given to uid 501, which the euid override below then acts as, while state.json
  // inside stays owned by root. rootLeftover must report that folder.
  ASSERT_EQ(chown(dir.c_str(), 501, 20), 0);
  testsupport::WriteFile(dir + "/state.json", "{}", 0600);  // owned by root
  platform::ScopedOverrides o({.euid = 501});
  EXPECT_EQ(rootLeftover(), dir);
  // sync writes state, so it is refused, and the JSON error carries the chown command to run.
  Ran sync = RunArgs({"sync", "--json"});
  EXPECT_EQ(sync.code, 1);
  EXPECT_EQ(sync.out, "{\"error\":\"" + dir +
                          " belongs to another user, likely from an earlier sudo run. Fix it "
                          "with: sudo chown -R \\\"$(id -un)\\\" \\\"" + dir + "\\\"\"}\n");
  // Commands that only read the state are not refused, even with the leftover present.
  for (std::vector<std::string> args : {std::vector<std::string>{"status"},
                                        {"config", "show"}, {"token"}}) {
    Ran r = RunArgs(args);
    EXPECT_EQ(r.err.find("belongs to another user"), std::string::npos) << args[0];
  }
  // set-server writes the saved server, so it is refused.
  Ran setServer = RunArgs({"config", "set-server", "https://a.example.com"});
  EXPECT_NE(setServer.err.find("belongs to another user"), std::string::npos);
  // Root itself is never refused for this.
  platform::ScopedOverrides root({.euid = 0});
  EXPECT_EQ(RunArgs({"sync"}).err.find("belongs to another user"), std::string::npos);
}

TEST_F(SudoTest, OwnStateFolderOrNoneIsFine) {
  // No state folder at all, or one the current user owns with its own file in it, counts as no
  // leftover.
  EXPECT_EQ(rootLeftover(), "");
  ASSERT_FALSE(osfs::MkdirAll(store::Dir().value, 0700));
  testsupport::WriteFile(store::Dir().value + "/x", "");
  EXPECT_EQ(rootLeftover(), "");
}

TEST(WriteJSONTest, CompactEscapedOrdered) {
  nlohmann::ordered_json v;
  v["z"] = "<a&b>";
  v["a"] = 1;
  std::ostringstream out;
  writeJSON(out, v);
  EXPECT_EQ(out.str(), "{\"z\":\"\\u003ca\\u0026b\\u003e\",\"a\":1}\n");
  std::ostringstream bad;
  writeJSON(bad, nlohmann::ordered_json(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(bad.str(), "\n");
}

TEST(SelfPathTest, StartPathsTable) {
  testsupport::TempDir bin;
  testsupport::WriteFile(bin.path() + "/tq", "", 0755);
  testsupport::EnvGuard env;
  // The first PATH entry does not exist, so a bare name must skip it and be found in the second.
  env.Set("PATH", "/nonexistent:" + bin.path());
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The token command keeps the start path as typed; selfPath cleans it.
  struct Case {
    std::string argv0, command, path;
  } cases[] = {
      {"/usr/local/bin/tolvane-quorlin", "/usr/local/bin/tolvane-quorlin",
       "/usr/local/bin/tolvane-quorlin"},
      {"./build/tq", std::string(cwd) + "/build/tq", std::string(cwd) + "/build/tq"},
      {"build/../tq", std::string(cwd) + "/build/../tq", std::string(cwd) + "/tq"},
      {"tq", bin.path() + "/tq", bin.path() + "/tq"},  // found on PATH, as the shell found it
      {"not-on-path", std::string(cwd) + "/not-on-path", std::string(cwd) + "/not-on-path"},
  };
  for (const auto& c : cases) {
    SetStartPath(c.argv0);
    EXPECT_EQ(selfPath().value, c.path) << c.argv0;
    EXPECT_EQ(selfCommand(), (std::vector<std::string>{c.command, "token"}));
  }
  // With no start path, selfPath fails and selfCommand falls back to the bare program name.
  SetStartPath("");
  EXPECT_EQ(selfPath().err.Text(), "cannot find executable path");
  EXPECT_EQ(selfCommand(), (std::vector<std::string>{"tolvane-quorlin", "token"}));
}

TEST(EnvTest, ColorAndClock) {
  // Color only on a terminal, and only when the second value is unset or empty; any non-empty
  // value such as "1" turns it off.
  EXPECT_TRUE(colorFor(true, std::nullopt));
  EXPECT_TRUE(colorFor(true, std::string("")));
  EXPECT_FALSE(colorFor(true, std::string("1")));
  EXPECT_FALSE(colorFor(false, std::nullopt));
  Env env;
  {
    // With no env.Now, nowOf reads the platform clock override. A set env.Now wins over it.
    platform::ScopedOverrides o({.now = [] { return timeutil::FromUnix(7); }});
    EXPECT_EQ(nowOf(env).sec, 7);
  }
  env.Now = [] { return timeutil::FromUnix(9); };
  EXPECT_EQ(nowOf(env).sec, 9);
}

TEST(EnvTest, ClaudeAlwaysGetsAnInput) {
  auto bg = ctx::Context::Background();
  std::istringstream none;
  // Without env.Stdin the fallback stream itself is returned.
  EXPECT_EQ(&inputOr(bg, Env{}, none), &none);
  Env env;
  env.Stdin = osfs::Input::FromText("x\ny");
  std::string line;
  // With env.Stdin set, a different stream reads its text line by line.
  std::istream& in = inputOr(bg, env, none);
  EXPECT_NE(&in, &none);
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "x");
}

TEST(EnvTest, DefaultEnvStartsNoProcess) {
  testsupport::TempDir root;
  testsupport::InstallSecurity(root.path());
  platform::ScopedOverrides o({.root = root.path()});
  std::string log = testsupport::SecurityState(root.path()) + "/security-calls.log";
  // Building the default environment must not run the keychain tool, so the log is still empty
  // right after.
  Env env = DefaultEnv(nullptr, nullptr);
  EXPECT_EQ(testsupport::ReadFile(log), "");
  ASSERT_TRUE(env.HTTP);
  ASSERT_TRUE(env.Stream);
  // Short requests time out after 30 seconds. The stream client has a zero timeout.
  EXPECT_EQ(env.HTTP->Timeout(), std::chrono::seconds(30));
  EXPECT_EQ(env.Stream->Timeout(), std::chrono::milliseconds(0));
  EXPECT_TRUE(env.Open);
  EXPECT_TRUE(env.InstallAgent);
  EXPECT_TRUE(env.Stdin);
  EXPECT_TRUE(env.Signals);
  EXPECT_TRUE(env.Keychain);  // the probe runs on first use
  EXPECT_NE(testsupport::ReadFile(log).find("default-keychain"), std::string::npos);
}

}  // namespace
}  // namespace cli
