// The agent pass as the background agent runs it:
// - nothing due: the sign-in check (the session and its refresh token from
//   the keychain stand-in, a token with hours left), the decision, the
//   state file saved, as the agent does every minute;
// - due: the same plus the signed policy fetched and verified over
//   loopback TLS from the test gateway and applied to every AI tool (all
//   eleven installed) and the shell alias.
// Each is measured in one long-running process (per pass, as the agent
// repeats it) and as a fresh process doing one pass (with a fresh process
// that does nothing as the yardstick). CPU is user + system time; the
// keychain stand-in's own CPU is shown apart ("security").
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/support/gatewayhome.h"
#include "internal/agent/state.h"
#include "internal/agent/step.h"
#include "internal/passes/agentstep.h"
#include "internal/cli/handlers.h"
#include "internal/httpc/httpc.h"
#include "internal/osfs/osfs.h"
#include "internal/store/store.h"
#include "internal/testsupport/testsupport.h"
#include "test/gateway/fixture.h"

namespace {

double ms(const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }
double cpuOf(const rusage& r) { return ms(r.ru_utime) + ms(r.ru_stime); }

cli::Env agentEnv() {
  cli::Env env;
  env.HTTP = cli::newShortClient();
  env.Keychain = store::KeychainRef::Lazy([] { return store::OS(); });
  return env;
}

// One pass in this process as the agent's loop runs it.
agent::State pass(const agent::Step& step, const agent::State& previous) {
  agent::State next = step.Once(ctx::Context::Background(), previous);
  if (auto err = agent::Save(next)) {
    std::fprintf(stderr, "save: %s\n", err.Text().c_str());
    std::exit(1);
  }
  if (!next.LastError.empty()) {
    std::fprintf(stderr, "pass: %s\n", next.LastError.c_str());
    std::exit(1);
  }
  return next;
}

// Child mode: one pass from the saved state ("idle"), one forced ("due"),
// or nothing ("none").
// It writes its own CPU, its children's (the keychain stand-in) and its
// peak resident size to descriptor 3.
int child(const std::string& what) {
  if (what != "none") {
    cli::Env env = agentEnv();
    std::string home = std::getenv("HOME");
    agent::Step step = passes::agentStep(home, env);
    agent::State s = agent::Load().value;
    if (what == "due") s.AppliedAt.reset();
    pass(step, s);
  }
  rusage self{}, kids{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &kids);
  std::string line = std::to_string(cpuOf(self)) + " " + std::to_string(cpuOf(kids)) + " " +
                     std::to_string(self.ru_maxrss) + "\n";
  if (::write(3, line.data(), line.size()) < 0) return 1;
  return 0;
}

struct Sample {
  double cpu = 0, wall = 0, maxrss_mb = 0, security_cpu = 0;
};

// Runs this program as a child doing `what` and returns its usage.
Sample fresh(const char* self, const std::string& what) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 3);
    ::execl(self, self, "--one", what.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  char buf[128] = {};
  ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
  ::close(fds[0]);
  Sample s;
  s.wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "child %s failed\n", what.c_str());
    std::exit(1);
  }
  double self_cpu = 0, kids_cpu = 0, rss_kb = 0;
  if (n <= 0 || std::sscanf(buf, "%lf %lf %lf", &self_cpu, &kids_cpu, &rss_kb) != 3) std::exit(1);
  s.cpu = self_cpu;
  s.security_cpu = kids_cpu;
  s.maxrss_mb = rss_kb / 1024.0;
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void report(const char* name, const std::vector<Sample>& samples) {
  std::vector<double> cpu, wall, rss, kids;
  for (const auto& s : samples) {
    kids.push_back(s.security_cpu);
    cpu.push_back(s.cpu);
    wall.push_back(s.wall);
    rss.push_back(s.maxrss_mb);
  }
  std::printf("%-40s cpu %7.2f ms  wall %7.2f ms  security cpu %6.2f ms  peak rss %6.1f MB  (median of %zu)\n",
              name, median(cpu), median(wall), median(kids), *std::max_element(rss.begin(), rss.end()),
              samples.size());
}

// Per pass in one process: CPU of this process and of its children (the
// keychain stand-in) over `n` passes.
void inProcess(const char* name, const agent::Step& step, agent::State state, bool due, int n) {
  rusage self0{}, kids0{}, self1{}, kids1{};
  ::getrusage(RUSAGE_SELF, &self0);
  ::getrusage(RUSAGE_CHILDREN, &kids0);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    if (due) state.AppliedAt.reset();
    state = pass(step, state);
  }
  double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  ::getrusage(RUSAGE_SELF, &self1);
  ::getrusage(RUSAGE_CHILDREN, &kids1);
  std::printf("%-40s cpu %7.3f ms  wall %7.3f ms  security cpu %6.3f ms  peak rss %6.1f MB  (mean of %d)\n",
              name, (cpuOf(self1) - cpuOf(self0)) / n, wall / n, (cpuOf(kids1) - cpuOf(kids0)) / n,
              self1.ru_maxrss / 1024.0, n);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--one") return child(argv[2]);

  benchsupport::GatewayHome sandbox("", {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "OPENCODE_CONFIG"});
  testsupport::TempDir& home = sandbox.home;
  testgateway::Gateway& gw = sandbox.gw;
  benchsupport::InstallEveryTool(sandbox.root, home);
  gw.SetRoutes({
      {.host = "app.test", .path = "/chat-backend/desktop/client-config", .json = benchsupport::InstallRecord(gw)},
      {.host = "gateway.test", .path = "/.well-known/jwks.json", .handler = "jwks"},
      {.host = "gateway.test", .path = "/quorlin/policy", .handler = "policy",
       .params = benchsupport::EveryToolPolicy(86400)},
  });
  cli::Env env = agentEnv();
  store::Session session{gw.Origin("gateway.test"), gw.Origin("app.test"), "qv_bench", "ada@example.com",
                         "gat_bench", timeutil::SystemNow().Add(std::chrono::hours(8)), "grt_bench"};
  if (auto [kept, err] = store::Save(env.Keychain.get(), session); err || !kept) {
    std::fprintf(stderr, "session not saved in the keychain stand-in\n");
    return 1;
  }
  agent::Step step = passes::agentStep(home.path(), env);
  agent::State applied = pass(step, agent::State{});  // the first, due, pass

  std::printf("agent pass (all 11 AI tools installed; policy over loopback TLS)\n");
  inProcess("nothing due, in the agent's process", step, applied, false, 300);
  inProcess("due, in the agent's process", step, applied, true, 30);
  std::vector<Sample> none, idle, due;
  for (int i = 0; i < 15; ++i) {
    none.push_back(fresh(argv[0], "none"));
    idle.push_back(fresh(argv[0], "idle"));
    due.push_back(fresh(argv[0], "due"));
  }
  report("fresh process doing nothing", none);
  report("fresh process, one pass, nothing due", idle);
  report("fresh process, one pass, due", due);
  return 0;
}
