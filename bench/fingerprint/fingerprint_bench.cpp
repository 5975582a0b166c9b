// passFingerprint as the agent computes it in every pass, on a machine where
// nothing changed: Claude Code and Codex installed, Claude Code's plan
// sign-in asked of the keychain (the `security` stand-in, which holds no
// item, as on a Mac whose Claude Code is not signed in to a plan), the
// policy checksum and the organization skills answered 304 over loopback
// TLS by the test gateway, and the two skills folders empty or holding
// 1,000 skill folders each. Per call: CPU of this process (user + system),
// the stand-in's CPU apart, wall time and the requests the gateway saw.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/support/gatewayhome.h"
#include "internal/passes/agentstep.h"
#include "internal/passes/fingerprint.h"
#include "internal/passes/skillspass.h"
#include "internal/store/store.h"
#include "internal/testsupport/testsupport.h"
#include "test/gateway/fixture.h"

namespace {

double ms(const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }
double cpuOf(const rusage& r) { return ms(r.ru_utime) + ms(r.ru_stime); }

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
  }
}

// `n` calls with the last text as the previous one; each must give it back.
void measure(const char* name, passes::passContext& pass, testgateway::Gateway& gw, double aim_ms, int n) {
  const ctx::Context c = ctx::Context::Background();
  auto [previous, err] = passes::passFingerprint(c, pass, "");
  check(!err, "the first fingerprint");
  gw.ClearRequests();
  rusage self0{}, kids0{}, self1{}, kids1{};
  ::getrusage(RUSAGE_SELF, &self0);
  ::getrusage(RUSAGE_CHILDREN, &kids0);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    auto [text, ferr] = passes::passFingerprint(c, pass, previous);
    check(!ferr && text == previous, "an unchanged fingerprint");
  }
  double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / n;
  ::getrusage(RUSAGE_SELF, &self1);
  ::getrusage(RUSAGE_CHILDREN, &kids1);
  auto requests = gw.Requests();
  for (const auto& r : requests) check(r.HasHeader("If-None-Match"), "a conditional request");
  double cpu = (cpuOf(self1) - cpuOf(self0)) / n;
  std::printf("%-44s cpu %6.3f ms (aim %2.0f ms, ratio %4.2f)  security cpu %6.3f ms  wall %6.3f ms  "
              "requests %4.2f (aim 2)  (mean of %d)\n",
              name, cpu, aim_ms, cpu / aim_ms, (cpuOf(kids1) - cpuOf(kids0)) / n, wall,
              static_cast<double>(requests.size()) / n, n);
}

void skillFolders(const std::string& dir, int n) {
  for (int i = 0; i < n; ++i) testsupport::WriteFile(dir + "/skill-" + std::to_string(i) + "/SKILL.md", "skill");
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 300;
  check(n > 0, "the number of calls");
  benchsupport::GatewayHome sandbox("", {"CLAUDE_CONFIG_DIR", "CODEX_HOME"});
  testsupport::TempDir& home = sandbox.home;
  testgateway::Gateway& gw = sandbox.gw;
  testsupport::MakeDirs(home.Join(".claude"));
  testsupport::MakeDirs(home.Join(".codex"));
  gw.SetRoutes({
      {.host = "gateway.test", .path = "/quorlin/policy", .handler = "policy", .params = R"({"checksum": "c1"})"},
      {.host = "gateway.test", .path = "/quorlin/skills", .handler = "skills",
       .params = R"({"etag": "\"e1\"", "answer": {"sync_skills": false}})"},
  });
  store::Session session{gw.Origin("gateway.test"), gw.Origin("app.test"), "qv_bench", "ada@example.com",
                         "gat_bench", timeutil::SystemNow().Add(std::chrono::hours(8)), "grt_bench"};
  check(!store::Save(nullptr, session).err, "saving the session");

  cmdenv::Env env;
  env.HTTP = cmdenv::newShortClient();
  // As in the agent's pass, whose sign-in check read the session already.
  passes::passContext pass(env);
  pass.home = home.path();
  check(!pass.Session().err, "reading the session");
  // The skills state files carry the ETag the gateway answers 304 to.
  check(!passes::applySkills(ctx::Context::Background(), home.path(), pass).err, "the skills pass");

  std::printf("passFingerprint, nothing changed (Claude Code and Codex installed; loopback TLS)\n");
  measure("empty skills folders", pass, gw, 5, n);
  skillFolders(home.Join(".claude/skills"), 1000);
  skillFolders(home.Join(".codex/skills"), 1000);
  measure("1,000 skill folders in each skills folder", pass, gw, 20, n);
  return 0;
}
