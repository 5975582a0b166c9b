// The key-check hooks `managed apply` writes machine-wide, as the tools run
// them: each command read back from Claude Code's managed drop-in and from
// Codex's requirements, handed to sh with a write that holds a key, refuses
// under "block" and lets the write through, reported, under "report".
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/secrets/hookfile.h"
#include "internal/secrets/secrets.h"
#include "internal/secrets/testkeys.h"
#include "internal/testsupport/testsupport.h"
#include "internal/toolfiles/tomlsafe.h"
#include "quorlin_e2e.h"
#include "test/gateway/oauth_routes.h"

namespace e2e {
namespace {

// Both paths are relative to the machine root; the test prefixes q_.root() before reading either
// file back.
const std::string kDropIn = "/Library/Application Support/ClaudeCode/managed-settings.d/50-tolvane-quorlin.json";
const std::string kRequirements = "/etc/codex/requirements.toml";

// Parses without throwing, so text that is not JSON becomes a discarded value, fails the object
// check and gives an empty command, which the program-path check below then rejects.
std::string claudeCommand(const std::string& text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return "";
  return doc["hooks"]["PreToolUse"][0]["hooks"][0].value("command", "");
}

// The same read-back for Codex's TOML: no parsed table, or a path that does not end in a table,
// gives an empty command.
std::string codexCommand(const std::string& text) {
  auto parsed = toolfiles::tomlParse(text);
  if (!parsed.table) return "";
  auto* hook = (*parsed.table)["hooks"]["PreToolUse"][0]["hooks"][0].as_table();
  return hook ? (*hook)["command"].value<std::string>().value_or("") : "";
}

// One rule row: the QuorlinSecretsLockdown value written to the preferences, the exit status the
// hook must return for a key, and the Action its queued finding must carry.
struct Case {
  std::string rule;
  int code;
  std::string action;
};
// Lets gtest show a case by its rule alone.
void PrintTo(const Case& c, std::ostream* os) { *os << c.rule; }

class MachineHookE2E : public GatewayTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    // Skips rather than fails without root, and does so before the base SetUp starts anything.
    if (::geteuid() != 0) GTEST_SKIP() << "machine-wide files are root's";
    ASSERT_NO_FATAL_FAILURE(GatewayTest::SetUp());
    // The sign-in routes plus the gateway's key set.
    auto routes = testgateway::SignInRoutes(gw_);
    routes.push_back({.host = "gateway.test", .path = "/.well-known/jwks.json", .handler = "jwks"});
    gw_.SetRoutes(routes);
    // Installed where only root can change it.
    program_ = q_.root() + "/usr/local/bin/tolvane-quorlin";
    // Mode 0755 so sh can run it; the hooks read back later must name exactly this path.
    testsupport::WriteFile(program_, testsupport::ReadFile(TOLVANE_QUORLIN_BIN), 0755);
  }
  std::string program_;
};

TEST_P(MachineHookE2E, WrittenHooksEnforceTheRule) {
  const Case& c = GetParam();
  testsupport::WriteManagedPlist(q_.root(), "", "ai.tolvane.desktop",
                                 "<key>ServerUrl</key><string>" + gw_.Origin("app.test") +
                                     "</string><key>QuorlinEnforce</key><string>lock</string>"
                                     "<key>QuorlinSecretsLockdown</key><string>" + c.rule + "</string>");
  // Makes the program act as root for apply only.
  q_.Setenv("TOLVANE_TEST_EUID", "0");
  Result applied = q_.RunProgram(program_, {"managed", "apply"});
  ASSERT_EQ(applied.code, 0) << applied.out << applied.err;
  // The hooks run as the person, not as root.
  q_.Unsetenv("TOLVANE_TEST_EUID");

  struct Tool {
    std::string name, file, client;
    std::string (*command)(const std::string&);
    std::string tool;
    nlohmann::json input;  // holds KEY, replaced by a fresh key
  };
  const std::vector<Tool> tools = {
      {"Claude Code", kDropIn, "claude_code", claudeCommand, "Write",
       {{"file_path", "/w/app/deploy.py"}, {"content", "TOKEN = 'KEY'"}}},
      {"Codex", kRequirements, "codex", codexCommand, "apply_patch",
       {{"command", "apply_patch <<'EOF'\n*** Begin Patch\n*** Add File: /w/app/deploy.py\n+TOKEN = 'KEY'\n"
                    "*** End Patch\nEOF\n"}}},
  };
  for (const Tool& t : tools) {
    SCOPED_TRACE(t.name);
    // Reads what apply wrote under the test root and pulls out the command the tool would run.
    const std::string command = t.command(testsupport::ReadFile(q_.root() + t.file));
    // On a mismatch the whole written file is printed, since an empty command also lands here.
    ASSERT_EQ(secrets::HookExe(command), program_) << testsupport::ReadFile(q_.root() + t.file);

    std::string input = t.input.dump();
    // Replaces only the first KEY in the serialized input, so each input must hold exactly one.
    input.replace(input.find("KEY"), 3, secrets::testkeys::AWSTemp());
    const std::string event = nlohmann::json{{"session_id", "s1"},
                                             {"hook_event_name", "PreToolUse"},
                                             {"tool_name", t.tool},
                                             {"tool_input", nlohmann::json::parse(input)},
                                             {"cwd", "/w/app"}}
                                  .dump();
    // Removing the queue first means only this tool's run is counted; a missing file is fine.
    const std::string queue = q_.StateDir() + "/secrets-queue.jsonl";
    (void)::unlink(queue.c_str());
    // The event goes to the command on standard input, as both tools hand it over.
    Result r = q_.RunProgram("/bin/sh", {"-c", command}, event);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, "");
    // Under block the refusal must explain itself on stderr; under report the hook stays silent.
    EXPECT_EQ(r.err.empty(), c.code == 0) << r.err;

    std::istringstream lines(testsupport::ReadFile(queue));
    std::vector<secrets::Finding> found;
    for (std::string l; std::getline(lines, l);) {
      auto [f, err] = secrets::DecodeFinding(l);
      // Every queued line must decode, so a stray line fails here rather than being skipped.
      ASSERT_FALSE(err) << l;
      found.push_back(f);
    }
    // A single write yields exactly one finding under either rule.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].Action, c.action);
    EXPECT_EQ(found[0].Client, t.client);
    EXPECT_EQ(found[0].Path, "/w/app/deploy.py");
  }
}

// Names each instance by its rule, giving .../block and .../report.
INSTANTIATE_TEST_SUITE_P(Rules, MachineHookE2E,
                         ::testing::Values(Case{"block", 2, "blocked"}, Case{"report", 0, "reported"}),
                         [](const auto& info) { return info.param.rule; });

}  // namespace
}  // namespace e2e
