// A home folder holding every AI tool the program knows, each with settings
// of the person's own, and the organization's policy that asks for all of
// them: what setup works on in the end-to-end and interop tests.
#pragma once

#include <string>

#include "internal/testsupport/testsupport.h"
#include "test/gateway/fixture.h"
#include "test/gateway/oauth_routes.h"

namespace toolfixture {

// The person's own settings, as setup finds them.
inline const std::string kClaudeSettings = R"j({"cleanupPeriodDays": 30, "permissions": {"allow": ["Bash(ls)"]}})j";
inline const std::string kCodexConfig = "# mine\nmodel = \"o3\"\n\n[profiles.work]\nmodel = \"gpt-5\"\n";
inline const std::string kOpenCodeConfig = R"({"username": "ada", "theme": "dark"})";
inline const std::string kZshrc = "export EDITOR=vi\n";

// Every tool installed under `home`, the applications under the test root.
inline void WriteTools(const std::string& home, const std::string& root) {
  testsupport::WriteFile(home + "/.claude/settings.json", kClaudeSettings);
  testsupport::WriteFile(home + "/.codex/config.toml", kCodexConfig);
  testsupport::WriteFile(home + "/.config/opencode/opencode.json", kOpenCodeConfig);
  testsupport::WriteFile(home + "/.zshrc", kZshrc);
  for (const char* app : {"Claude", "Cursor", "ChatGPT", "Microsoft 365 Copilot"}) {
    testsupport::MakeDirs(root + "/Applications/" + app + ".app");
  }
  testsupport::MakeDirs(home + "/Library/Application Support/Code/User");
  testsupport::MakeDirs(home + "/Library/Application Support/Code - Insiders/User");
  testsupport::MakeDirs(home + "/.codeium/windsurf");
  testsupport::MakeDirs(home + "/.gemini");
}

// The policy claim: every tool set up (`configure`), or none.
inline std::string PolicyClaim(bool configure, int revision = 7) {
  std::string clients;
  if (configure) {
    for (const char* c : {"claude_code", "codex", "opencode", "claude_desktop", "cursor", "vscode",
                          "vscode_insiders", "windsurf", "gemini_cli", "chatgpt_desktop", "microsoft_copilot"}) {
      clients += std::string(clients.empty() ? "" : ",") + "\"" + c + "\":\"configure\"";
    }
  }
  return R"({"revision":)" + std::to_string(revision) + R"(,"clients":{)" + clients +
         R"(},"models":["claude-sonnet-4-5","gpt-5"],"default_model":"claude-sonnet-4-5","mcp_servers":"allow"})";
}

// 2030-01-02T03:04:05Z: a fixed expiry, so the text setup prints is fixed.
inline constexpr int64_t kExpiry = 1893553445;

// The routes of the gateway's policy and key set for `claim`.
inline std::vector<testgateway::Route> PolicyRoutes(const std::string& claim, const std::string& checksum = "c1") {
  return {
      {.host = "gateway.test", .path = "/quorlin/policy", .handler = "policy",
       .params = R"({"exp":)" + std::to_string(kExpiry) + R"(,"checksum":")" + checksum + R"(","policy":)" + claim +
                 "}"},
      {.host = "gateway.test", .path = "/.well-known/jwks.json", .handler = "jwks"},
      {.host = "gateway.test", .method = "POST", .path = "/quorlin/report", .status = 204},
  };
}

// The sign-in routes and the policy with every tool set up and the key
// check on ("report"), so a pass reads and writes every file it can.
inline std::vector<testgateway::Route> EveryPassRoutes(const testgateway::Gateway& gw) {
  std::string claim = PolicyClaim(true);
  claim.replace(claim.find(R"("mcp_servers":"allow")"), 21, R"("mcp_servers":"allow","secrets_on_disk":"report")");
  auto routes = testgateway::SignInRoutes(gw);
  for (auto& r : PolicyRoutes(claim)) routes.push_back(r);
  return routes;
}

}  // namespace toolfixture
