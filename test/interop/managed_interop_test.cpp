// The real Claude Code, Codex and Gemini CLI obey the machine-wide files
// `managed apply` writes. On macOS they read them from "/Library/Application
// Support" and "/etc/codex"; on Linux from /etc/claude-code, /etc/codex and
// /etc/gemini-cli. Each tool runs in a mount namespace of its own where an
// overlay on /etc holds copies of what the built program wrote under its
// test root (the tools ignore a settings path given in the environment, or
// refuse one with a world-writable parent). The namespace is private: the
// real /etc never changes, which the test checks after every run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/format/format.h"
#include "internal/proc/proc.h"
#include "internal/testsupport/testsupport.h"
#include "test/gateway/oauth_routes.h"
#include "test/interop/interop.h"
#include "test/quorlin/quorlin_e2e.h"

namespace {

const interop::Package kClaudeCode{"@anthropic-ai/claude-code", "2.1.349", "claude"};
const interop::Package kCodex{"@openai/codex", "0.177.3", "codex"};
const interop::Package kGemini{"@google/gemini-cli", "0.72.0", "gemini"};

const char* const kEtcFolders[] = {"/etc/claude-code", "/etc/codex", "/etc/gemini-cli"};

// Mounts the overlay in a fresh, private mount namespace and runs the rest
// of the arguments there: sh -c SCRIPT sh UPPER WORK PROGRAM ARGS...
const std::string kInNamespace =
    "mount --make-rprivate / && "
    "mount -t overlay overlay -o \"lowerdir=/etc,upperdir=$1,workdir=$2\" /etc && shift 2 && exec \"$@\"";

// What the host sees at the three folders: kept to show the namespace's
// overlay never reaches it.
std::string hostEtc() {
  std::string out;
  for (const char* p : kEtcFolders) out += std::string(p) + (testsupport::Exists(p) ? " present\n" : " absent\n");
  auto [mounts, err] = proc::Run({"findmnt", "-n", "-o", "TARGET,FSTYPE", "/etc"});
  return out + "mount on /etc: " + mounts.out;
}

class ManagedInterop : public e2e::GatewayTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting an overlay on /etc needs root";
    auto got = interop::EnsureAll({kClaudeCode, kCodex, kGemini});
    if (!got.skip.empty()) GTEST_SKIP() << got.skip;
    ASSERT_TRUE(got.error.empty()) << got.error;
    bins_ = got.bins;
    ASSERT_NO_FATAL_FAILURE(GatewayTest::SetUp());

    // managed apply as device management runs it: an MCP lockdown and the
    // key check, the program where only root can change it.
    auto routes = testgateway::SignInRoutes(gw_);
    routes.push_back({.host = "gateway.test", .path = "/.well-known/jwks.json", .handler = "jwks"});
    gw_.SetRoutes(routes);
    testsupport::WriteManagedPlist(q_.root(), "", "ai.tolvane.desktop",
                                   "<key>ServerUrl</key><string>" + gw_.Origin("app.test") +
                                       "</string><key>QuorlinMcpLockdown</key><string>1</string>"
                                       "<key>QuorlinSecretsLockdown</key><string>block</string>");
    q_.Setenv("TOLVANE_TEST_EUID", "0");
    const std::string program = q_.root() + "/usr/local/bin/tolvane-quorlin";
    testsupport::MakeDirs(q_.root() + "/usr/local/bin");
    if (::link(TOLVANE_QUORLIN_BIN, program.c_str()) != 0) {
      testsupport::WriteFile(program, testsupport::ReadFile(TOLVANE_QUORLIN_BIN), 0755);
    }
    e2e::Result r = q_.RunProgram(program, {"managed", "apply"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    // The copies, where Linux builds of the tools look for them.
    const std::string app = q_.root() + "/Library/Application Support";
    testsupport::MakeDirs(upper());
    testsupport::MakeDirs(scratch_.path() + "/work");
    for (const auto& [from, to] : {std::pair<std::string, std::string>{app + "/ClaudeCode", "claude-code"},
                                   {q_.root() + "/etc/codex", "codex"},
                                   {app + "/GeminiCli", "gemini-cli"}}) {
      auto [out, err] = proc::Run({"cp", "-a", from, upper() + "/" + to});
      ASSERT_FALSE(err) << out.err;
    }
    before_ = hostEtc();
    auto [probe, perr] = proc::Run({"unshare", "--mount", "sh", "-c", kInNamespace, "sh", upper(),
                                    scratch_.path() + "/work", "test", "-f", "/etc/codex/requirements.toml"});
    if (perr) {
      GTEST_SKIP() << "no private mount namespace with an overlay on /etc here: "
                   << format::Trim(probe.err + " " + perr.Text());
    }

    home_ = q_.home();
    interop::SandboxToolEnv(env_, home_);
    testsupport::MakeDirs(project());
  }
  std::string upper() const { return scratch_.path() + "/upper"; }
  std::string project() const { return home_ + "/p"; }

  // The tool's output, with the overlay or (for comparison) without; the
  // real /etc is checked to be as before either way.
  proc::Output Run(size_t tool, const std::vector<std::string>& args, bool overlay = true) {
    std::vector<std::string> argv;
    if (overlay) {
      argv = {"unshare", "--mount", "sh", "-c", kInNamespace, "sh", upper(), scratch_.path() + "/work"};
    }
    argv.push_back(bins_[tool]);
    argv.insert(argv.end(), args.begin(), args.end());
    proc::Output out = interop::RunOffline(argv, project());
    EXPECT_EQ(out.exit_code, 0) << out.out << out.err;
    EXPECT_EQ(hostEtc(), before_) << "the real /etc changed";
    return out;
  }

  testsupport::TempDir scratch_;
  testsupport::EnvGuard env_;
  std::vector<std::string> bins_;
  std::string home_, before_;
};

// The lines of `text` whose first word is `name`.
std::vector<std::string> linesOf(const std::string& text, const std::string& name) {
  std::vector<std::string> out;
  for (const std::string& line : format::Split(text, "\n")) {
    if (format::HasPrefix(line, name + " ")) out.push_back(line);
  }
  return out;
}

TEST_F(ManagedInterop, ClaudeCodeListsOnlyTheGateway) {
  testsupport::WriteFile(home_ + "/.claude.json", R"({"mcpServers":{"docs":{"command":"true"}}})", 0600);
  auto names = [](const std::string& listing) {
    std::vector<std::string> out;
    for (const std::string& line : format::Split(listing, "\n")) {
      const size_t colon = line.find(": ");
      if (colon != std::string::npos && line.find(' ') > colon) out.push_back(line.substr(0, colon));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names(Run(0, {"mcp", "list"}, false).out), std::vector<std::string>{"docs"});
  EXPECT_EQ(names(Run(0, {"mcp", "list"}).out), std::vector<std::string>{"ruvo"});
}

TEST_F(ManagedInterop, CodexDisablesThePersonsServersAndPinsFeatures) {
  // The person asks for the opposite of what the requirements pin.
  testsupport::WriteFile(home_ + "/.codex/config.toml",
                         "[features]\napps = true\nhooks = false\n\n[mcp_servers.docs]\ncommand = \"true\"\n\n"
                         "[mcp_servers.far]\nurl = \"http://127.0.0.1:9/far\"\n",
                         0600);
  const std::string listed = Run(1, {"mcp", "list"}).out;
  for (const char* name : {"docs", "far"}) {
    auto lines = linesOf(listed, name);
    ASSERT_EQ(lines.size(), 1u) << listed;
    EXPECT_NE(lines[0].find("disabled: requirements (/etc/codex/requirements.toml)"), std::string::npos) << lines[0];
  }
  const auto without = linesOf(Run(1, {"mcp", "list"}, false).out, "docs");
  ASSERT_EQ(without.size(), 1u);
  EXPECT_NE(without[0].find(" enabled "), std::string::npos) << without[0];

  struct {
    bool overlay;
    std::string apps, hooks;
  } cases[] = {{false, "true", "false"}, {true, "false", "true"}};
  for (const auto& c : cases) {
    const std::string features = Run(1, {"features", "list"}, c.overlay).out;
    auto value = [&](const std::string& name) {
      auto lines = linesOf(features, name);
      if (lines.size() != 1) return std::string("(no single line)");
      const std::string line(format::Trim(lines[0]));
      return line.substr(line.rfind(' ') + 1);
    };
    EXPECT_EQ(value("apps"), c.apps) << "overlay " << c.overlay;
    EXPECT_EQ(value("hooks"), c.hooks) << "overlay " << c.overlay;
  }
}

TEST_F(ManagedInterop, GeminiBlocksThePersonsServer) {
  testsupport::WriteFile(home_ + "/.gemini/settings.json", R"({"mcpServers":{"docs":{"command":"true"}}})", 0600);
  testsupport::WriteFile(home_ + "/.gemini/trustedFolders.json", nlohmann::json{{project(), "TRUST_FOLDER"}}.dump(),
                         0600);
  auto statuses = [](const proc::Output& out) {
    std::vector<std::string> got;
    for (const auto& s : interop::GeminiServers(out.out + "\n" + out.err)) got.push_back(s.name + " " + s.status);
    std::sort(got.begin(), got.end());
    return got;
  };
  EXPECT_EQ(statuses(Run(2, {"mcp", "list"}, false)), std::vector<std::string>{"docs Disconnected"});
  EXPECT_EQ(statuses(Run(2, {"mcp", "list"})), (std::vector<std::string>{"docs Blocked", "ruvo Disconnected"}));
}

}  // namespace
