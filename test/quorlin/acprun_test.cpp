// acp run and acp list of the built program against the local test gateway's
// signed policy, with a small shell agent that reports its arguments and
// model variables.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/format/format.h"
#include "acp_fixture.h"
#include "quorlin_e2e.h"
#include "test/gateway/fixture.h"
#include "test/gateway/oauth_routes.h"

namespace e2e {
namespace {

using testgateway::Route;

// Reports what it was started with; AGENT_EXIT is its exit code, and with
// AGENT_TERM it sends SIGTERM to acp run and reports the one it gets back.
constexpr const char* kAgent = R"(#!/bin/sh
if [ -n "$AGENT_TERM" ]; then
  trap 'echo got-term; exit 7' TERM
  sleep 0.3
  kill -TERM $PPID
  sleep 10 &
  wait
  exit 0
fi
if [ -n "$AGENT_KILL" ]; then kill -KILL $$; fi
echo "argv:$*"
read line && echo "stdin:$line"
for v in GOOGLE_GEMINI_BASE_URL GEMINI_API_KEY ANTHROPIC_BASE_URL MY_URL; do
  eval "echo $v=\${$v-unset}"
done
exit ${AGENT_EXIT:-0}
)";

// Each test starts signed in, with a policy that lists four agents and allows custom ones; the
// shell agent the policy names is written into the temporary home first.
class ACPRunE2E : public GatewayTest {
 protected:
  ACPRunE2E() : GatewayTest(Standins::kNone) {}
  // The base SetUp must pass before q_ has a home; the agent script must exist before the policy
  // points at it, and the sign-in comes before the policy route is set.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GatewayTest::SetUp());
    agent_ = q_.home() + "/bin/agent";
    testsupport::MakeDirs(q_.home() + "/bin");
    // Mode 0755 so acp run can start the script directly as an agent command.
    testsupport::WriteFile(agent_, kAgent, 0755);
    acpfixture::SignedIn(q_, gw_);
    Policy(Agents(true));
  }

  // Each agent covers one case: a name with fixed args, no name with its own model_env template, a
  // command missing from PATH, and no command at all. The custom flag becomes allow_custom, and a
  // non-empty gateway becomes gateway_url. For example, Agents(false, gw + "/") yields
  // {"policy":{"acp_agents":{...,"allow_custom":false},"gateway_url":"<gw>/"}}.
  std::string Agents(bool custom, const std::string& gateway = "") {
    nlohmann::json agents = nlohmann::json::array({
        {{"id", "gemini"}, {"name", "Gemini CLI"}, {"command", agent_}, {"args", {"--experimental-acp"}}},
        {{"id", "mine"}, {"command", agent_}, {"model_env", {{"MY_URL", "{gateway}/x?k={token}"}}}},
        {{"id", "a-very-long-agent-id"}, {"name", "Long"}, {"command", "no-such-agent-xyz"}},
        {{"id", "nocmd"}, {"name", "No Command"}},
    });
    nlohmann::json policy = {{"acp_agents", {{"allowed", agents}, {"allow_custom", custom}}}};
    if (!gateway.empty()) policy["gateway_url"] = gateway;
    return nlohmann::json{{"policy", policy}}.dump();
  }
  // Each call rebuilds the whole route list, so the sign-in routes go back in next to the jwks and
  // policy routes on gateway.test.
  void Policy(const std::string& params) {
    std::vector<Route> routes = testgateway::SignInRoutes(gw_);
    routes.push_back({.host = "gateway.test", .path = "/.well-known/jwks.json", .handler = "jwks"});
    routes.push_back({.host = "gateway.test", .path = "/quorlin/policy", .handler = "policy", .params = params});
    gw_.SetRoutes(routes);
  }
  // "acp" is prepended so tests name only the subcommand; the default stdin "hello\n" is the line
  // the agent echoes back as stdin:hello.
  Result Run(std::vector<std::string> args, const std::string& in = "hello\n") {
    args.insert(args.begin(), "acp");
    return q_.Run(args, in);
  }

  std::string agent_;
};

TEST_F(ACPRunE2E, AllowedAgentsGetTheirModelVariablesAndTheStreams) {
  // An inherited variable of the same name is replaced, not followed.
  q_.Setenv("GOOGLE_GEMINI_BASE_URL", "https://elsewhere.example");
  // The policy's args come first, then the ones after "--", which gives "--experimental-acp
  // --verbose".
  Result r = Run({"run", "gemini", "--", "--verbose"});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string gw = gw_.Origin("gateway.test");
  // Gemini's entry has no model_env, yet it gets the gateway origin plus "/gemini" and the access
  // token gat_person; MY_URL belongs only to "mine", so it stays unset.
  EXPECT_EQ(r.out, "argv:--experimental-acp --verbose\nstdin:hello\nGOOGLE_GEMINI_BASE_URL=" + gw +
                       "/gemini\nGEMINI_API_KEY=gat_person\nANTHROPIC_BASE_URL=unset\nMY_URL=unset\n");
  EXPECT_EQ(r.err, "");
  // Own model_env only; a policy gateway with a trailing slash is the same;
  // arguments without "--" pass too.
  Policy(Agents(false, gw + "/"));
  r = Run({"run", "mine", "a", "b"});
  EXPECT_EQ(r.code, 0) << r.err;
  // {gateway} expands to gw with no doubled slash and {token} to gat_person; the inherited
  // GOOGLE_GEMINI_BASE_URL passes untouched because "mine" does not set it.
  EXPECT_EQ(r.out, "argv:a b\nstdin:hello\nGOOGLE_GEMINI_BASE_URL=https://elsewhere.example\nGEMINI_API_KEY=unset\n"
                   "ANTHROPIC_BASE_URL=unset\nMY_URL=" + gw + "/x?k=gat_person\n");
}

TEST_F(ACPRunE2E, CustomAgentsOnlyWhenAllowedAndNeverUnderABuiltInId) {
  // my-own is not in the list but runs because SetUp allows custom agents; the word after "--" is
  // the program and the rest are its args, with no model variables set.
  Result r = Run({"run", "my-own", "--", agent_, "--flag"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "argv:--flag\nstdin:hello\nGOOGLE_GEMINI_BASE_URL=unset\nGEMINI_API_KEY=unset\n"
                   "ANTHROPIC_BASE_URL=unset\nMY_URL=unset\n");
  // %s is the refused id; every refusal exits with status 3.
  const std::string refused =
      "Your organization does not allow the ACP agent \"%s\" on this computer; tolvane-quorlin acp list shows the "
      "ones it allows.\n";
  // The same form that ran my-own is refused for codex-acp, even though custom agents are allowed.
  r = Run({"run", "codex-acp", "--", agent_});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, format::SprintfArgs(refused, {"codex-acp"}));
  // Without "--" there is no program, so the custom form does not apply.
  r = Run({"run", "my-own", agent_});  // no "--"
  EXPECT_EQ(r.code, 3);
  Policy(Agents(false));
  r = Run({"run", "my-own", "--", agent_});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, format::SprintfArgs(refused, {"my-own"}));
  // The agent never started, so nothing reaches stdout.
  EXPECT_EQ(r.out, "");
}

TEST_F(ACPRunE2E, ExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    std::string env;
    int code;
    std::string err;
  };
  // Exit codes: 2 for usage, 1 when the policy names no command, 127 when the command is not
  // found, and otherwise the agent's own outcome, where a SIGKILL becomes 1.
  const std::vector<Case> cases = {
      {{"run"}, "", 2, "usage: acp run <agent id> [-- args]   (acp list shows the ids)\n"},
      {{"run", "--help"}, "", 2, "usage: acp run <agent id> [-- args]   (acp list shows the ids)\n"},
      {{"run", "nocmd"}, "", 1,
       "Your organization allows No Command but names no program to start it; ask your admin to set one.\n"},
      {{"run", "a-very-long-agent-id"}, "", 127,
       "Long is not installed on this computer (no-such-agent-xyz was not found).\n"},
      {{"run", "gemini"}, "AGENT_EXIT", 4, ""},
      {{"run", "gemini"}, "AGENT_KILL", 1, ""},
      // SIGTERM to acp run reaches the agent, which exits by itself.
      {{"run", "gemini"}, "AGENT_TERM", 7, ""},
  };
  for (const auto& c : cases) {
    // Every variable is set to "4", but only AGENT_EXIT reads the value; the others test only that
    // it is non-empty. It is unset again so the next case runs clean.
    if (!c.env.empty()) q_.Setenv(c.env, "4");
    Result r = Run(c.args);
    if (!c.env.empty()) q_.Unsetenv(c.env);
    EXPECT_EQ(r.code, c.code) << c.args.back() << " " << c.env << ": " << r.err;
    EXPECT_EQ(r.err, c.err) << c.args.back() << " " << c.env;
    // The script signals its parent, acp run, after 0.3 s. It waits on a background sleep so the
    // shell can run its trap at once, which prints got-term and exits 7, the code acp run then
    // returns.
    if (c.env == "AGENT_TERM") {
      EXPECT_EQ(r.out, "got-term\n");
    }
  }
}

TEST_F(ACPRunE2E, PolicyFailuresAreExplained) {
  // A policy gateway_url that differs from the signed-in origin is refused with the URL it names.
  Policy(Agents(true, "https://other.example"));
  Result r = Run({"run", "gemini"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "your organization's settings name a gateway other than the one you signed in to (https://other.example); "
            "sign in again\n");
  // list fails on the same mismatch; only its status is checked.
  r = Run({"list"});
  EXPECT_EQ(r.code, 1);
  ::unlink((q_.StateDir() + "/session.json").c_str());
  // With session.json gone, the sign-in message replaces the gateway one.
  r = Run({"run", "gemini"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "This computer is not signed in to tolvane. Run tolvane-quorlin login first.\n");
}

TEST_F(ACPRunE2E, ListShowsTheAllowedAgents) {
  Result r = Run({"list"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Ids pad to 16 characters and a space follows; a-very-long-agent-id (20) gets just one space.
  // An agent without a name shows its id, and a missing command shows as "()". The last line
  // appears only because custom agents are allowed.
  EXPECT_EQ(r.out, "gemini           Gemini CLI  (" + agent_ + " --experimental-acp)\n"
                   "mine             mine  (" + agent_ + ")\n"
                   "a-very-long-agent-id Long  (no-such-agent-xyz)\n"
                   "nocmd            No Command  ()\n"
                   "\n"
                   "Start one in your editor with: tolvane-quorlin acp run <id>\n"
                   "Your organization also lets you start your own: tolvane-quorlin acp run <name> -- <program> [args]\n");
  // In JSON a missing name is "" rather than the id, missing args are null, and a missing command
  // is "".
  r = Run({"list", "--json"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, R"({"agents":[{"id":"gemini","name":"Gemini CLI","command":")" + agent_ +
                       R"(","args":["--experimental-acp"]},{"id":"mine","name":"","command":")" + agent_ +
                       R"(","args":null},{"id":"a-very-long-agent-id","name":"Long","command":"no-such-agent-xyz","args":null},)"
                       R"({"id":"nocmd","name":"No Command","command":"","args":null}],"allow_custom":true})" "\n");
  // allow_custom alone does not add the custom hint once the list is empty.
  Policy(R"({"policy": {"acp_agents": {"allow_custom": true}}})");
  r = Run({"list"});
  EXPECT_EQ(r.out, "Your organization allows no ACP agents on this computer.\n");
  Policy(R"({"policy": {}})");
  r = Run({"list", "--json"});
  EXPECT_EQ(r.out, R"({"agents":[],"allow_custom":false})" "\n");
  // An unknown flag exits with 2 and prints the flag parser's usage text on stderr.
  r = Run({"list", "--bogus"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("Usage of acp list:"), std::string::npos) << r.err;
  // A name in characters wider than a byte still lines up by characters.
  Policy(R"({"policy": {"acp_agents": {"allowed": [{"id": "été", "command": "x"}]}}})");
  r = Run({"list"});
  // été is 3 characters but 5 bytes; 14 spaces follow it, the same 17 columns as gemini.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "été              été  (x)");
}

// With the gateway out of reach both commands say so in one sentence, not
// the chain of errors, whether the saved token is fresh or must be renewed.
TEST_F(ACPRunE2E, UnreachableGatewayIsOneSentence) {
  const std::string reach =
      "Can't reach your organization's gateway. Check your connection; a turn that already started keeps running "
      "in the cloud.\n";
  // One expiry is far ahead and one is past, so both the saved-token path and the renewal path
  // meet the unreachable gateway.
  for (const char* expiry : {"2099-01-01T00:00:00Z", "2001-01-01T00:00:00Z"}) {
    // The session is written by hand with gateway_url away from the test gateway, while server_url
    // still names the test app.
    nlohmann::json s = {{"gateway_url", "https://127.0.0.1:1"}, {"server_url", gw_.Origin("app.test")},
                        {"device_key", "qv_test"}, {"access_token", "gat_person"},
                        {"access_expiry", expiry}, {"refresh_token", "grt_person"}};
    testsupport::WriteFile(q_.StateDir() + "/session.json", s.dump(), 0600);
    // Both commands run for each expiry, four runs in all, and each must print exactly the one
    // sentence.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"list"}, {"run", "gemini"}}) {
      Result r = Run(args);
      EXPECT_EQ(r.code, 1) << expiry << " " << args[0];
      EXPECT_EQ(r.err, reach) << expiry << " " << args[0];
    }
  }
}

TEST_F(ACPRunE2E, UsageOfTheCommand) {
  // -h succeeds, with three lines of usage on stdout.
  Result r = Run({"-h"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.substr(0, 13), "usage: acp   ");
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3);
  // An unknown subcommand exits with 2, prints the same usage on stderr and nothing on stdout.
  r = Run({"bogus"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.substr(0, 13), "usage: acp   ");
}

}  // namespace
}  // namespace e2e
