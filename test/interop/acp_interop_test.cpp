// The official ACP SDK against the built program: its client app is the
// editor of `tolvane-quorlin acp` (signed out at first, against the test
// gateway's sign-in and cloud stand-in), and reaches an agent written with
// the SDK's agent app through `tolvane-quorlin acp run`. Every line the
// program hands the editor is checked against the SDK's schemas.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/osfs/osfs.h"
#include "internal/proc/proc.h"
#include "test/gateway/fixture.h"
#include "test/gateway/oauth_routes.h"
#include "test/interop/interop.h"
#include "test/quorlin/acp_fixture.h"
#include "test/quorlin/quorlin_e2e.h"

namespace {

using nlohmann::json;
using testgateway::Route;

// Name and version handed to interop::Ensure, which installs or finds the package.
const interop::Package kSDK{"@agentclientprotocol/sdk", "2.12.1", ""};

class ACPInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sdk = interop::Ensure(kSDK);
    // Only an install failure skips the test; any other error from Ensure fails it.
    if (!sdk.skip.empty()) GTEST_SKIP() << "the ACP SDK cannot be installed: " << sdk.skip;
    ASSERT_EQ(sdk.error, "");
    // osfs::Dir is applied twice to the SDK's bin path. The result is given to the editor as
    // node_modules and to the program as TOLVANE_ACP_SDK.
    modules_ = osfs::Dir(osfs::Dir(sdk.bin));
    ASSERT_EQ(gw_.Error(), "");
    q_.InstallOpen();
    testsupport::InstallSwVers(q_.root());
    testsupport::InstallDefaults(q_.root());
    testsupport::MakeDirs(q_.StateDir());
  }

  json Env() {
    // A fixed environment with a narrow PATH, no colour and leak detection off. The server URL
    // points at the gateway's app.test origin.
    json env = {{"HOME", q_.home()},
                {"TOLVANE_TEST_ROOT", q_.root()},
                {"PATH", "/usr/bin:/bin"},
                {"SUDO_USER", ""},
                {"NO_COLOR", "1"},
                {"ASAN_OPTIONS", "detect_leaks=0"},
                {"TOLVANE_QUORLIN_SERVER_URL", gw_.Origin("app.test")},
                {"TOLVANE_ACP_SDK", modules_}};
    // Gateway variables are written last and replace any key of the same name above.
    for (const auto& [k, v] : gw_.Env()) env[k] = v;
    return env;
  }

  // Runs the SDK editor with `cfg` (plus where everything is) and returns
  // its summary.
  json Drive(json cfg) {
    // `cfg` is taken by value, so each call adds the locations to its own copy.
    cfg["node_modules"] = modules_;
    cfg["bin"] = TOLVANE_QUORLIN_BIN;
    cfg["env"] = Env();
    testsupport::WriteFile(work_.path() + "/config.json", cfg.dump());
    // The editor prints its JSON summary on stdout and must exit 0.
    auto out = interop::RunOffline({"node", TOLVANE_ACP_EDITOR, work_.path() + "/config.json"}, work_.path(), true);
    EXPECT_EQ(out.exit_code, 0) << out.out << out.err;
    // With exceptions off, bad output parses to a discarded value that is not an object. The empty
    // object returned then fails the caller's contains() checks.
    json got = json::parse(out.out, nullptr, false);
    EXPECT_TRUE(got.is_object()) << out.out << out.err;
    if (!got.is_object()) return json::object();
    // "failed" carries the editor's own failure message. "invalid" lists lines that failed the SDK
    // schemas and must be empty.
    EXPECT_FALSE(got.contains("failed")) << got["failed"].get<std::string>();
    EXPECT_EQ(got["invalid"], json::array()) << got["invalid"].dump(2);
    return got;
  }

  std::vector<testgateway::Recorded> Requests(const std::string& method, const std::string& prefix) {
    return acpfixture::Requests(gw_, method, prefix);
  }

  testgateway::Gateway gw_;
  e2e::Quorlin q_;
  testsupport::TempDir work_;
  std::string modules_;
};

// The first update of `updates` that `match` accepts; null when none does.
json Find(const json& updates, const std::function<bool(const json&)>& match) {
  // Linear scan; the earliest match wins.
  for (const auto& u : updates) {
    if (match(u)) return u;
  }
  return json();
}

json Update(const json& updates, const std::string& kind, const std::string& id) {
  // A missing toolCallId compares as "", so an update without one never matches a real id.
  return Find(updates, [&](const json& u) { return u["sessionUpdate"] == kind && u.value("toolCallId", "") == id; });
}

TEST_F(ACPInterop, SDKEditorSignsInAndRunsAWholeSession) {
  const std::string origin = gw_.Origin("gateway.test");
  // The second editor's load replays the third turn as it stands.
  json turns = json::array({acpfixture::Full(), acpfixture::Short(), acpfixture::Past(), acpfixture::UntilStopped()});
  std::vector<Route> routes = testgateway::SignInRoutes(gw_);
  routes.push_back({.host = "gateway.test", .path_prefix = "/quorlin/", .handler = "cloud",
                    .params = json{{"agents", acpfixture::TwoAgents(origin)}, {"turns", turns}}.dump()});
  gw_.SetRoutes(routes);

  // Maps approval tool call ids to the option the SDK's permission handler picks.
  json got = Drive({{"mode", "editor"}, {"answers", {{"approval-ap1", "allow_once"}, {"approval-ap2", "reject_once"}}}});
  ASSERT_TRUE(got.contains("turns")) << got.dump(2);

  EXPECT_EQ(got["initialize"]["result"]["protocolVersion"], 1);
  EXPECT_EQ(got["initialize"]["result"]["authMethods"][0]["id"], "tolvane-login");
  // Before sign-in, opening a session fails with code -32000 and this message.
  EXPECT_EQ(got["signedOut"]["error"],
            json({{"code", -32000}, {"message", "Sign in to tolvane first: this computer is not signed in."}}));
  // The device sign-in: the browser stand-in was opened, the session saved.
  EXPECT_EQ(got["authenticate"], json({{"result", json::object()}})) << got["exit"]["stderr"];
  EXPECT_NE(testsupport::ReadFile(q_.OpenCalls()), "");
  EXPECT_TRUE(testsupport::Exists(q_.StateDir() + "/session.json"));
  const std::string sid = got["session"]["result"]["sessionId"];
  EXPECT_EQ(sid.substr(0, 3), "tv-");
  EXPECT_EQ(got["session"]["result"]["configOptions"][0]["options"].size(), 2u);
  ASSERT_EQ(got["turns"].size(), 4u);
  // All four turns report the same single session.
  for (const auto& t : got["turns"]) EXPECT_EQ(t["sessions"], json::array({sid})) << t.dump();

  // The full turn: text, tool calls, plans, the three approvals, the link.
  json t1 = got["turns"][0];
  EXPECT_EQ(t1["result"]["stopReason"], "end_turn") << t1.dump();
  EXPECT_EQ(t1["result"]["_meta"]["tolvane"],
            json({{"conversationId", "conv-1"}, {"conversationUrl", origin + "/app/c/conv-1"}}));
  json u = t1["updates"];
  ASSERT_FALSE(u.empty());
  EXPECT_EQ(u.front(), json({{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "Hello "}}}}));
  EXPECT_EQ(Update(u, "tool_call", "t1")["kind"], "execute");
  json result = Update(u, "tool_call_update", "t1");
  EXPECT_EQ(result["status"], "completed");
  // Tool output is cut to 4000 characters and followed by "\n...".
  EXPECT_EQ(result["content"][0]["content"]["text"], std::string(4000, 'r') + "\n...");
  int plans = 0;
  // A bool adds as 0 or 1, so this counts plan updates.
  for (const auto& x : u) plans += x["sessionUpdate"] == "plan";
  EXPECT_EQ(plans, 2);
  // An approval's tool call shows its title, a blank line, then the command.
  EXPECT_EQ(Update(u, "tool_call", "approval-ap1")["content"][0]["content"]["text"], "List files\n\nls -la");
  EXPECT_EQ(Update(u, "tool_call_update", "approval-ap1")["status"], "completed");
  EXPECT_EQ(Update(u, "tool_call_update", "approval-ap2")["status"], "failed");
  json ap3 = Update(u, "tool_call_update", "approval-ap3");
  EXPECT_EQ(ap3["status"], "completed");
  EXPECT_EQ(ap3["content"][0]["content"]["text"], "Approved by Ann in tolvane");
  const std::string link = "\n\n[Open this conversation in tolvane](" + origin + "/app/c/conv-1)\n";
  EXPECT_EQ(u.back()["content"]["text"], link);

  // What the SDK's permission handler was asked and answered.
  std::map<std::string, json> asked;
  for (const auto& a : got["asked"]) asked[a["toolCall"]["toolCallId"]] = a;
  EXPECT_EQ(asked["approval-ap1"]["answer"], "allow_once");
  EXPECT_EQ(asked["approval-ap1"]["options"].size(), 3u);
  EXPECT_EQ(asked["approval-ap2"]["answer"], "reject_once");
  EXPECT_EQ(asked["approval-ap2"]["toolCall"]["title"], "Jira asks: Pick a board?");
  // ap3 was decided in the web app, so its pending question is withdrawn and it posts no answer;
  // hence only two approval POSTs.
  EXPECT_EQ(asked["approval-ap3"]["answer"], "withdrawn") << "decided in the web app";
  auto approvals = Requests("POST", "/quorlin/cloud/conversations/conv-1/approvals/");
  ASSERT_EQ(approvals.size(), 2u);
  EXPECT_EQ(approvals[0].path, "/quorlin/cloud/conversations/conv-1/approvals/ap1");
  // allow_once sends approved true and reject_once sends approved false, each with always false.
  EXPECT_EQ(json::parse(approvals[0].body), json({{"approved", true}, {"always", false}}));
  EXPECT_EQ(approvals[1].path, "/quorlin/cloud/conversations/conv-1/approvals/ap2");
  EXPECT_EQ(json::parse(approvals[1].body), json({{"approved", false}, {"always", false}}));

  // The second turn of the conversation: no link again.
  EXPECT_EQ(got["turns"][1]["result"]["stopReason"], "end_turn");
  // The link is appended only on a conversation's first turn.
  for (const auto& x : got["turns"][1]["updates"]) EXPECT_NE(x["content"]["text"], link);

  // The other agent: a new conversation, linked once.
  EXPECT_EQ(got["notAnAgent"]["error"], json({{"code", -32602}, {"message", "\"nobody\" is not one of your agents"}}));
  EXPECT_EQ(got["switched"]["result"]["configOptions"][0]["currentValue"], "agent-2");
  json t3 = got["turns"][2];
  EXPECT_EQ(t3["result"]["_meta"]["tolvane"]["conversationId"], "conv-2");
  EXPECT_EQ(t3["updates"].back()["content"]["text"],
            "\n\n[Open this conversation in tolvane](" + origin + "/app/c/conv-2)\n");

  // The second process: the past conversation, without asking anything.
  json load = got["load"];
  EXPECT_TRUE(load.contains("result")) << load.dump();
  EXPECT_EQ(load["updates"],
            json::parse(R"([{"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"What changed?"}},
                            {"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Two files."}}])"));
  EXPECT_EQ(load["asked"], json::array());
  EXPECT_EQ(load["exit"]["code"], 0) << load["exit"]["stderr"];

  // A cancel: "cancelled", and the cloud turn stopped.
  json t4 = got["turns"][3];
  EXPECT_EQ(t4["result"]["stopReason"], "cancelled") << t4.dump();
  EXPECT_EQ(t4["result"]["_meta"]["tolvane"]["conversationId"], "conv-2");
  // Cancelling reports "cancelled" and sends exactly one stop request for that conversation.
  EXPECT_EQ(Requests("POST", "/quorlin/cloud/conversations/conv-2/stop").size(), 1u);

  // Every message: the right agent and conversation, and the acp client.
  auto messages = Requests("POST", "/quorlin/cloud/messages");
  ASSERT_EQ(messages.size(), 4u);
  // A first message to an agent has no conversation_id; the follow-up carries the conversation's
  // id.
  const std::vector<json> sent = {
      {{"text", "Do it"}, {"mode", "auto"}, {"agent_id", "agent-1"}, {"client", "acp"}},
      {{"text", "More"}, {"mode", "auto"}, {"agent_id", "agent-1"}, {"conversation_id", "conv-1"}, {"client", "acp"}},
      {{"text", "What changed?"}, {"mode", "auto"}, {"agent_id", "agent-2"}, {"client", "acp"}},
      {{"text", "Long job"}, {"mode", "auto"}, {"agent_id", "agent-2"}, {"conversation_id", "conv-2"}, {"client", "acp"}},
  };
  for (size_t i = 0; i < messages.size(); i++) EXPECT_EQ(json::parse(messages[i].body), sent[i]) << i;
  int cloud = 0;
  // Every request to a cloud or acp path must carry a User-Agent ending in " acp", and there must
  // be more than ten such requests.
  for (const auto& r : gw_.Requests()) {
    if (!r.path.starts_with("/quorlin/cloud/") && !r.path.starts_with("/quorlin/acp/")) continue;
    cloud++;
    EXPECT_TRUE(r.Header("User-Agent").ends_with(" acp")) << r.method << " " << r.path << ": " << r.Header("User-Agent");
  }
  EXPECT_GT(cloud, 10);
  EXPECT_EQ(got["exit"]["code"], 0) << got["exit"]["stderr"];
  // The sign-in prompt was written to stderr.
  EXPECT_NE(got["exit"]["stderr"].get<std::string>().find("To sign this computer in to tolvane, open:"),
            std::string::npos);
}

TEST_F(ACPInterop, SDKEditorReachesAnSDKAgentThroughAcpRun) {
  // node's path becomes the command of every allowed agent.
  auto [node, nerr] = proc::LookPath("node");
  ASSERT_FALSE(nerr) << nerr.Text();
  acpfixture::SignedIn(q_, gw_);
  const json agentArgs = {TOLVANE_ACP_AGENT};
  // Each call reinstalls all routes with a policy of three allowed agents and custom agents
  // permitted. gateway_url is set only when one is given.
  auto policy = [&](const std::string& gateway) {
    json agents = json::array({
        {{"id", "gemini"}, {"name", "Gemini CLI"}, {"command", node}, {"args", {TOLVANE_ACP_AGENT, "--experimental-acp"}}},
        {{"id", "claude-code-acp"}, {"command", node}, {"args", agentArgs}},
        {{"id", "mine"}, {"command", node}, {"args", agentArgs}, {"model_env", {{"MY_URL", "{gateway}/x?k={token}"}}}},
    });
    json p = {{"acp_agents", {{"allowed", agents}, {"allow_custom", true}}}};
    if (!gateway.empty()) p["gateway_url"] = gateway;
    std::vector<Route> routes = testgateway::SignInRoutes(gw_);
    routes.push_back({.host = "gateway.test", .path = "/.well-known/jwks.json", .handler = "jwks"});
    routes.push_back({.host = "gateway.test", .path = "/quorlin/policy", .handler = "policy",
                      .params = json{{"policy", p}}.dump()});
    gw_.SetRoutes(routes);
  };
  const std::string gw = gw_.Origin("gateway.test");
  const std::string elsewhere = "https://elsewhere.example";

  struct Case {
    json run;        // the editor's case
    json argv, env;  // what the agent reports
    int exit;
  };
  // Built-in agents get model variables that replace inherited ones of the same name. Args after
  // "--" follow the agent's own. A custom agent named after "--" keeps the inherited value and
  // gets none. An agent's exit code passes through, a killed agent gives 1, and SIGTERM to the run
  // is answered with 7.
  const std::vector<Case> cases = {
      // Built-in variables; an inherited one of the same name is replaced.
      {{{"args", {"gemini", "--", "--verbose"}}, {"env", {{"GOOGLE_GEMINI_BASE_URL", elsewhere}}}},
       {"--experimental-acp", "--verbose"},
       {"GEMINI_API_KEY=gat_person", "GOOGLE_GEMINI_BASE_URL=" + gw + "/gemini"},
       0},
      {{{"args", {"claude-code-acp"}}, {"env", {{"ANTHROPIC_BASE_URL", elsewhere}}}},
       json::array(),
       {"ANTHROPIC_AUTH_TOKEN=gat_person", "ANTHROPIC_BASE_URL=" + gw},
       0},
      // A custom agent after "--" gets no model variables.
      {{{"args", {"my-own", "--", node, TOLVANE_ACP_AGENT, "--flag"}}, {"env", {{"ANTHROPIC_BASE_URL", elsewhere}}}},
       {"--flag"},
       {"ANTHROPIC_BASE_URL=" + elsewhere},
       0},
      // The agent's exit code passes through; killed, acp run exits 1.
      {{{"args", {"gemini"}}, {"prompt", "exit 4"}}, nullptr, nullptr, 4},
      {{{"args", {"gemini"}}, {"prompt", "kill"}}, nullptr, nullptr, 1},
      // SIGTERM to acp run reaches the agent, which answers and exits 7.
      {{{"args", {"gemini"}}, {"term", true}}, {"--experimental-acp"}, nullptr, 7},
      // With the policy's own gateway (trailing slash): the agent's model_env.
      {{{"args", {"mine", "a", "b"}}}, {"a", "b"}, {"MY_URL=" + gw + "/x?k=gat_person"}, 0},
  };
  json first = json::array(), second = json::array();
  // Every case but the last goes to the first run, which has no policy gateway. The last runs
  // against a gateway with a trailing slash, which the expectation shows joined with a single
  // slash.
  for (size_t i = 0; i < cases.size(); i++) (i + 1 < cases.size() ? first : second).push_back(cases[i].run);
  policy("");
  json got = Drive({{"mode", "run"}, {"cases", first}});
  policy(gw + "/");
  json more = Drive({{"mode", "run"}, {"cases", second}});
  ASSERT_TRUE(got.contains("cases") && more.contains("cases")) << got.dump(2) << more.dump(2);
  json all = got["cases"];
  for (const auto& c : more["cases"]) all.push_back(c);
  ASSERT_EQ(all.size(), cases.size());

  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    const json& r = all[i];
    const std::string what = c.run.dump();
    EXPECT_EQ(r["initialize"]["result"]["agentInfo"]["name"], "sdk-agent") << what << r.dump();
    EXPECT_EQ(r["exit"]["code"], c.exit) << what << r["exit"].dump();
    // Cases with a null argv are those where the agent is gone, so the prompt gets no stopReason.
    if (c.argv.is_null()) {
      EXPECT_FALSE(r["prompt"].contains("stopReason")) << what << ": the prompt has no answer when the agent is gone";
      continue;
    }
    EXPECT_EQ(r["prompt"]["stopReason"], "end_turn") << what;
    // The agent reports its argv and environment as JSON in its reply text. A bad report parses to
    // a discarded value, which fails the comparisons below.
    json report = json::parse(r.value("text", ""), nullptr, false);
    EXPECT_EQ(report["argv"], c.argv) << what;
    // A null env means the environment is not checked for that case.
    if (!c.env.is_null()) {
      EXPECT_EQ(report["env"], c.env) << what;
    }
    if (c.run.contains("term")) {
      EXPECT_EQ(r["afterTerm"], json::array({"got SIGTERM"})) << what;
    }
  }
}

}  // namespace
