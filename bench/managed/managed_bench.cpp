// managed apply as device management runs it over and over: 200 people's
// signed policy copies under a test root, every machine file already as
// it should be. Each run is measured in the same process: wall time, CPU
// (user + system) and the requests it makes (the install record and the
// key set are the two it needs).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/cli/handlers.h"
#include "internal/managed/managed.h"
#include "internal/managed/orgrule.h"
#include "internal/platform/platform.h"
#include "internal/testsupport/testsupport.h"
#include "test/gateway/fixture.h"
#include "test/gateway/oauth_routes.h"
#include "test/gateway/testkit.h"

namespace {

double ms(const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }
double cpuNow() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return ms(r.ru_utime) + ms(r.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "managed_bench: run as root (the copies belong to 200 accounts)\n");
    return 1;
  }
  const int people = argc > 1 ? std::atoi(argv[1]) : 200;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 10;

  testgateway::Gateway gw;
  const testkit::ES256Key key = testkit::ES256Key::Generate();
  auto routes = testgateway::SignInRoutes(gw);
  nlohmann::json extra = {{"extra", nlohmann::json::array({nlohmann::json::parse(key.JWK("org-key"))})}};
  routes.push_back({.host = "gateway.test", .path = "/.well-known/jwks.json", .handler = "jwks",
                    .params = extra.dump()});
  gw.SetRoutes(routes);
  testgateway::EnvScope scope{gw};

  testsupport::TempDir t;
  platform::ScopedOverrides over(platform::Overrides{.root = t.path(), .euid = 0});
  const std::string gateway = gw.Origin("gateway.test");
  const int64_t now = ::time(nullptr);
  for (int i = 0; i < people; ++i) {
    const std::string sub = "person" + std::to_string(i);
    nlohmann::json claims = {{"iss", gateway},      {"aud", "org-1"}, {"sub", sub},
                             {"exp", now + 86400},  {"iat", now},
                             {"policy", {{"mcp_servers", i == 7 ? "enforce" : "report"},
                                         {"secrets_on_disk", "report"}, {"local_skills", "allow"}}}};
    std::string jws = testkit::MakeJWS(
        key, R"({"alg":"ES256","typ":"tolvane-quorlin-policy+jwt","kid":"org-key"})", claims.dump());
    const std::string home = t.path() + "/Users/" + sub;
    testsupport::WriteFile(managed::PolicyFile(home), jws, 0600);
    const uid_t uid = 1000 + i;
    for (std::string p = managed::PolicyFile(home); p.size() >= home.size(); p = p.substr(0, p.rfind('/'))) {
      if (::chown(p.c_str(), uid, uid) != 0) return 1;
    }
  }
  // The program's place counts as safe: this measures the rows, not the walk.
  managed::installLocationSafe = [](const std::string&) { return errs::Error(); };

  cli::Env env;
  const std::string server = gw.Origin("app.test");
  env.Managed = [server](const std::string&) -> errs::Result<std::string> { return server; };
  env.ManagedKey = [](const std::string&, const std::string& k) -> errs::Result<std::string> {
    if (k == "QuorlinEnforce") return std::string("lock");
    if (k == "QuorlinSecretsLockdown") return std::string("block");
    return std::string();
  };
  env.Now = [] { return timeutil::SystemNow(); };

  auto once = [&](double& wall, double& cpu, size_t& requests) {
    std::ostringstream out, err;
    const size_t before = gw.Requests().size();
    const double c0 = cpuNow();
    const auto w0 = std::chrono::steady_clock::now();
    int code = cli::managedCmd(ctx::Context::Background(), {"apply"}, out, err, env);
    wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count();
    cpu = cpuNow() - c0;
    requests = gw.Requests().size() - before;
    if (code != 0) std::fprintf(stderr, "managed apply: %d\n%s%s", code, out.str().c_str(), err.str().c_str());
    return out.str();
  };
  double wall = 0, cpu = 0;
  size_t requests = 0;
  std::string first = once(wall, cpu, requests);
  std::printf("first run (writes): wall %.1f ms, cpu %.1f ms, %zu requests\n", wall, cpu, requests);
  std::vector<double> walls, cpus;
  for (int i = 0; i < runs; ++i) {
    std::string out = once(wall, cpu, requests);
    if (out.find("configured") != std::string::npos) std::fprintf(stderr, "a rerun changed something:\n%s", out.c_str());
    walls.push_back(wall);
    cpus.push_back(cpu);
  }
  std::sort(walls.begin(), walls.end());
  std::sort(cpus.begin(), cpus.end());
  std::printf("%d copies, nothing to change (median of %d): wall %.1f ms, cpu %.1f ms, %zu requests\n", people, runs,
              walls[walls.size() / 2], cpus[cpus.size() / 2], requests);
  return 0;
}
