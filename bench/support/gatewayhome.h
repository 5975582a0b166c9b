// The set-up the agent benchmarks share: the loopback test gateway, a
// sandbox HOME and stand-ins' root in temporary folders, and the homes and
// policy of a machine with every AI tool installed.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>

#include "internal/store/store.h"
#include "internal/testsupport/testsupport.h"
#include "test/gateway/fixture.h"

namespace benchsupport {

// The gateway started and this process's environment pointed at it and at
// the sandbox: HOME, TOLVANE_TEST_ROOT, PATH (`path`, or the stand-ins'
// bin folder when empty), the variables in `unset` unset, and the keychain
// stand-in installed. A gateway that cannot start ends the benchmark.
class GatewayHome {
 public:
  GatewayHome(const std::string& path, std::initializer_list<const char*> unset) {
    if (!gw.Error().empty()) {
      std::fprintf(stderr, "gateway: %s\n", gw.Error().c_str());
      std::exit(1);
    }
    scope_.emplace(gw);
    setenv("HOME", home.path().c_str(), 1);
    setenv("TOLVANE_TEST_ROOT", root.path().c_str(), 1);
    setenv("PATH", path.empty() ? root.Join("bin").c_str() : path.c_str(), 1);
    for (const char* v : unset) unsetenv(v);
    testsupport::InstallSecurity(root.path());
  }

  testsupport::TempDir root, home;
  testgateway::Gateway gw;

 private:
  std::optional<testgateway::EnvScope> scope_;
};

// Every AI tool's folder in `home` and every desktop app under `root`.
inline void InstallEveryTool(const testsupport::TempDir& root, const testsupport::TempDir& home) {
  for (const char* d : {".claude", ".codex", ".config/opencode", ".gemini", ".codeium/windsurf", ".cursor",
                        "Library/Application Support/Code/User", "Library/Application Support/Code - Insiders/User"}) {
    testsupport::MakeDirs(home.Join(d));
  }
  for (const char* app : {"Claude", "Cursor", "ChatGPT", "Microsoft 365 Copilot"}) {
    testsupport::MakeDirs(root.Join(std::string("Applications/") + app + ".app"));
  }
}

// The install record, which names no MCP gateway, so the MCP pass has
// nothing to reach and a due pass completes.
inline std::string InstallRecord(const testgateway::Gateway& gw) {
  return R"({"environment":"test","app_url":")" + gw.Origin("app.test") + R"(","llm_gateway_url":")" +
         gw.Origin("gateway.test") + R"("})";
}

// The policy handler's parameters: a policy configuring every tool that
// expires in `exp_in` seconds.
inline std::string EveryToolPolicy(int exp_in) {
  return R"({"exp_in": )" + std::to_string(exp_in) +
         R"(, "policy": {"revision": 3, "models": ["m1", "m2"], "default_model": "m1",
         "clients": {"claude_code": "configure", "codex": "configure", "opencode": "configure",
         "claude_desktop": "configure", "cursor": "configure", "vscode": "configure",
         "vscode_insiders": "configure", "windsurf": "configure", "gemini_cli": "configure",
         "chatgpt_desktop": "configure", "microsoft_copilot": "configure"}}})";
}

// Signs the HOME in: a session with hours left saved through the keychain
// stand-in. False when it could not be saved.
inline bool SignIn(const testgateway::Gateway& gw) {
  store::Session session{gw.Origin("gateway.test"), gw.Origin("app.test"), "qv_bench", "ada@example.com",
                         "gat_bench", timeutil::SystemNow().Add(std::chrono::hours(8)), "grt_bench"};
  auto kc = store::KeychainRef::Lazy([] { return store::OS(); });
  auto [kept, err] = store::Save(kc.get(), session);
  if (err || !kept) std::fprintf(stderr, "session not saved in the keychain stand-in\n");
  return !err && kept;
}

}  // namespace benchsupport
