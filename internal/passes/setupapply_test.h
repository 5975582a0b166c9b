// Tests only: the policy application's fixture, a temporary HOME with
// fixture AI tools and the local test gateway; the setup and logout tests
// of the commands use it too.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/step.h"
#include "internal/clients/clients.h"
#include "internal/passes/agentstep.h"
#include "internal/passes/selfupdate.h"
#include "internal/passes/setupapply.h"
#include "internal/passes/signin_test.h"
#include "internal/store/store.h"
#include "internal/testsupport/override.h"
#include "internal/testsupport/testsupport.h"
#include "internal/toolfiles/toolfiles.h"
#include "test/gateway/fixture.h"
#include "test/gateway/oauth_routes.h"

namespace passes {

inline int modeOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// A state folder's files and every AI tool's folder live under a temporary
// HOME; system paths under a temporary root; PATH finds no real tool.
class ApplyTest : public passes::SandboxTest {
 protected:
  void SetUp() override {
    Sandbox({"CLAUDE_CONFIG_DIR", "CODEX_HOME", "OPENCODE_CONFIG"});
    Policy(R"({"revision": 5})");
  }

  // Routes: sign-in, the key set, the policy with `params`, the plan key;
  // `first` go before them.
  void Policy(const std::string& params, std::vector<testgateway::Route> first = {}, const std::string& plan = "") {
    std::vector<testgateway::Route> routes = std::move(first);
    for (auto& r : testgateway::SignInRoutes(gw_)) routes.push_back(r);
    routes.push_back({.host = "gateway.test", .path = "/.well-known/jwks.json", .handler = "jwks"});
    routes.push_back({.host = "gateway.test", .path = "/quorlin/policy", .handler = "policy", .params = params});
    routes.push_back({.host = "gateway.test", .method = "POST", .path = "/quorlin/plan-key", .handler = "plan_key",
                      .params = plan});
    routes.push_back({.host = "gateway.test", .method = "POST", .path = "/quorlin/plan-key/revoke",
                      .handler = "plan_key_revoke"});
    routes.push_back({.host = "gateway.test", .method = "POST", .path = "/quorlin/report", .status = 204});
    gw_.SetRoutes(routes);
  }
  // The claim with the three model tools configured.
  static std::string Configured(const std::string& extra = "") {
    return R"({"revision": 5, "policy": {"revision": 5, "clients": {"claude_code": "configure",)"
           R"( "codex": "configure", "opencode": "configure"}, "models": ["m1", "m2"], "default_model": "m1")" +
           extra + "}}";
  }

  // Signs in through the gateway's device flow and saves the session with
  // its access token good for `left`.
  store::Session SignIn(std::chrono::minutes left = std::chrono::minutes(8 * 60)) {
    return passes::signInForTest(c_, env_, gw_, left);
  }

  // Claude Code, Codex and OpenCode installed (their folders exist).
  void Tools() {
    testsupport::MakeDirs(home_.Join(".claude"));
    testsupport::MakeDirs(home_.Join(".codex"));
    testsupport::MakeDirs(home_.Join(".config/opencode"));
  }

  std::vector<testgateway::Recorded> Requests(const std::string& path) {
    std::vector<testgateway::Recorded> out;
    for (auto& r : gw_.Requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  // The policy fetches: the change fingerprint's checksum requests offer
  // the last checksum, a fetch never does.
  size_t PolicyFetches() {
    size_t n = 0;
    for (auto& r : Requests("/quorlin/policy")) n += !r.HasHeader("If-None-Match");
    return n;
  }
  std::string State(const std::string& name) { return store::Dir().value + "/" + name; }
  std::map<std::string, clients::Result> Rows(const passes::Applied& a) {
    std::map<std::string, clients::Result> out;
    for (const auto& r : a.Results) out[r.Client] = r;
    return out;
  }

  bool claude_plan_ = false, chatgpt_plan_ = false, agent_installed_ = false;
  testsupport::Override<decltype(toolfiles::claudePlanLogin)> claude_{
      toolfiles::claudePlanLogin, [this](const std::string&) { return claude_plan_; }};
  testsupport::Override<decltype(toolfiles::chatGPTPlanLogin)> chatgpt_{
      toolfiles::chatGPTPlanLogin, [this](const std::string&) { return chatgpt_plan_; }};
  testsupport::Override<decltype(passes::agentInstalled)> agent_{passes::agentInstalled, [this] { return agent_installed_; }};
};

// The rule words of a policy for the later passes, as Configured's extra.
inline constexpr std::string_view kLaterRuleWords =
    R"(, "mcp_servers": "enforce", "local_skills": "block", "secrets_on_disk": "report")";

// Later passes that note in `seen` the rule words and the pass's token each
// one was handed, and answer fixed outcomes.
inline laterPasses recordingLaterPasses(std::vector<std::string>& seen) {
  auto standIn = [&seen](std::string name, std::string outcome) -> laterPass {
    return [&seen, name, outcome](const ctx::Context& c, passContext& pass,
                                  const agent::Application& a) -> errs::Result<std::string> {
      seen.push_back(name + " " + a.McpServers + "/" + a.LocalSkills + "/" + a.SecretsOnDisk + " " +
                     pass.Token(c).value);
      return outcome;
    };
  };
  return laterPasses{
      .MCP = standIn("mcp", R"({"lockdown":true,"mode":"enforce","results":[],"servers":[]})"),
      .Skills = standIn("skills", R"({"status":"synced","count":2})"),
      .LocalSkills = standIn("local skills", R"({"mode":"block","status":"ok","skills":[],"count":0})"),
      .Secrets = standIn("keys on disk", R"({"mode":"report","rule":"report","status":"ok","findings":[],"count":0})"),
  };
}

// What recordingLaterPasses notes under kLaterRuleWords with `token`.
inline std::vector<std::string> laterPassesSaw(const std::string& token) {
  return {
      "mcp enforce/block/report " + token,
      "skills enforce/block/report " + token,
      "local skills enforce/block/report " + token,
      "keys on disk enforce/block/report " + token,
  };
}

}  // namespace passes
