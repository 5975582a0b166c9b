// The real `tolvane-quorlin agent` process, as launchd runs it, against the
// local test gateway over a HOME with every AI tool installed:
// - idle: passes in which nothing is due (the sign-in check, the decision,
//   the state saved): CPU per pass from a run of 1 pass and a run of 101
//   passes with no wait between them, and the peak resident size of the
//   longer run;
// - due: one pass that applies the signed policy to every tool and sends
//   the device report, less a one-pass idle run (the program's start).
// - later due passes in a running agent (CPU and page faults), each after
//   the previous pass gave its memory back;
// - memory: the peak resident size of a due pass (the first pass against
//   the TLS gateway), and of a 200-pass run whose first pass is due, read
//   from the running process in the wait after its first pass and after
//   its 200th, beside the trivial C program's peak.
// CPU is user + system time of the agent process together with the
// keychain stand-in it starts for every session read (a waited-for child).
#include <fcntl.h>
#ifdef __APPLE__
#include <libproc.h>
#endif
#include <spawn.h>
#ifdef __linux__
#include <sys/ptrace.h>
#endif
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/support/child.h"
#include "bench/support/gatewayhome.h"
#include "internal/agent/state.h"
#include "internal/store/store.h"
#include "internal/testsupport/testsupport.h"
#include "test/gateway/fixture.h"

extern char** environ;

namespace {

// The program under test: this build's, or another's (QUORLIN_BIN=PATH, a
// release build with the test hooks) to compare.
std::string program() {
  const char* other = std::getenv("QUORLIN_BIN");
  return other != nullptr && *other != 0 ? other : TOLVANE_QUORLIN_BIN;
}

using benchsupport::measured;
using benchsupport::ms;
using benchsupport::Usage;

// Runs the agent for `passes` passes with no wait between them.
Usage agentRun(int passes) {
  std::string n = std::to_string(passes);
  setenv("TOLVANE_TEST_AGENT_PASSES", n.c_str(), 1);
  setenv("TOLVANE_TEST_AGENT_INTERVAL_MS", "0", 1);
  return measured({program(), "agent"}, false);
}

// The peak and present resident size of a running process, in MB; 0 once
// it is gone.
std::pair<double, double> residentOf(pid_t pid) {
#ifdef __APPLE__
  rusage_info_v4 ri{};
  if (proc_pid_rusage(pid, RUSAGE_INFO_V4, reinterpret_cast<rusage_info_t*>(&ri)) != 0) return {0, 0};
  return {ri.ri_lifetime_max_phys_footprint / 1048576.0, ri.ri_resident_size / 1048576.0};
#else
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  double hwm = 0, rss = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::atof(line.c_str() + 6) / 1024;
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atof(line.c_str() + 6) / 1024;
  }
  return {hwm, rss};
#endif
}

// Where a running process's resident pages are, in KB by mapped file
// ("[heap]", "[anon]" for the rest), largest first, with how much of it is
// written to (the rest being clean pages of the file, which the system can
// drop and read again); empty where the system does not tell.
struct Mapped {
  std::string name;
  long kb = 0, dirty_kb = 0;
};
std::vector<Mapped> residentByMapping(pid_t pid) {
  std::map<std::string, Mapped> by;
#ifndef __APPLE__
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string name;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Rss:", 0) == 0) {
      by[name].kb += std::atol(line.c_str() + 4);
    } else if (line.rfind("Private_Dirty:", 0) == 0 || line.rfind("Shared_Dirty:", 0) == 0) {
      by[name].dirty_kb += std::atol(line.c_str() + line.find(':') + 1);
    } else if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
               line.find(':') > line.find(' ')) {
      // "start-end perms offset dev inode [path]"
      const size_t slash = line.find('/'), bracket = line.find('[');
      if (slash != std::string::npos) {
        name = line.substr(line.rfind('/') + 1);
      } else {
        name = bracket != std::string::npos ? line.substr(bracket) : "[anon]";
      }
      by[name].name = name;
    }
  }
#endif
  std::vector<Mapped> out;
  for (auto& [name, m] : by) out.push_back(m);
  std::sort(out.begin(), out.end(), [](const Mapped& a, const Mapped& b) { return a.kb > b.kb; });
  return out;
}

struct Long {
  double hwm_first = 0, rss_first = 0;  // in the wait after the first (due) pass
  double hwm_end = 0, rss_end = 0;      // in the wait after the last counted pass
  double rss_most = 0;                  // the most resident in any wait
  int waits = 0;                        // the waits read
  std::vector<Mapped> by_mapping;       // in the wait after the first pass
};

// Runs the agent for `passes` passes and one more, `interval_ms` apart, and
// reads its resident size in each wait between two passes: from the moment
// no request has reached the gateway for half the interval (a pass's last
// request is followed only by its local work and the give-back) until the
// next pass's first request, the least reading of the wait counting (the
// one after the give-back). The first wait read is the one after the first
// pass's report.
Long agentWatched(int passes, int interval_ms, const testgateway::Gateway& gw) {
  const std::string log = gw.Dir() + "/requests.jsonl";
  auto logSize = [&log] {
    struct stat st {};
    return ::stat(log.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0LL;
  };
  auto reportsSeen = [&gw] {
    int n = 0;
    for (const auto& r : gw.Requests()) n += r.path == "/quorlin/report";
    return n;
  };
  const int before = reportsSeen();
  std::string n = std::to_string(passes + 1), iv = std::to_string(interval_ms);
  setenv("TOLVANE_TEST_AGENT_PASSES", n.c_str(), 1);
  setenv("TOLVANE_TEST_AGENT_INTERVAL_MS", iv.c_str(), 1);
  std::string prog = program(), word = "agent";
  char* argv[] = {prog.data(), word.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, environ) != 0) std::exit(1);
  Long out;
  bool in_wait = false;
  double wait_hwm = 0, wait_rss = 0;
  std::vector<Mapped> wait_mapping;
  long long size = logSize();
  auto changed = std::chrono::steady_clock::now();
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the agent failed (status %d)\n", status);
        std::exit(1);
      }
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (long long s = logSize(); s != size) {
      size = s;
      changed = now;
      if (in_wait) {  // the wait is over: the next pass has begun
        if (out.waits++ == 0) {
          out.hwm_first = wait_hwm;
          out.rss_first = wait_rss;
          out.by_mapping = std::move(wait_mapping);
        }
        out.hwm_end = wait_hwm;
        out.rss_end = wait_rss;
        out.rss_most = std::max(out.rss_most, wait_rss);
        in_wait = false;
      }
    }
    if (!in_wait && now - changed >= std::chrono::milliseconds(interval_ms / 2) &&
        (out.waits > 0 || reportsSeen() > before)) {
      in_wait = true;
      wait_rss = 0;
    }
    if (in_wait) {
      auto [hwm, rss] = residentOf(pid);
      if (hwm > 0 && (wait_rss == 0 || rss < wait_rss)) {
        wait_hwm = hwm;
        wait_rss = rss;
        if (out.waits == 0) wait_mapping = residentByMapping(pid);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return out;
}

// Between passes of the watched runs.
constexpr int kWatchIntervalMs = 200;

// The trivial C program's peak resident size, the floor of any process.
double trivialPeak() { return measured({TOLVANE_TRIVIAL_BIN}, true).rss_mb; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The saved state with the application due again.
void makeDue() {
  agent::State s = agent::Load().value;
  s.AppliedAt.reset();
  if (agent::Save(s)) std::exit(1);
}

}  // namespace

int main() {
  benchsupport::GatewayHome sandbox(
      "/usr/bin:/bin", {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "OPENCODE_CONFIG", "TOLVANE_QUORLIN_SERVER_URL"});
  testgateway::Gateway& gw = sandbox.gw;
  testsupport::InstallDefaults(sandbox.root.path());
  benchsupport::InstallEveryTool(sandbox.root, sandbox.home);
  // The pass completes and a due pass sends its report. A policy that
  // expires within the application interval makes every pass due.
  auto routes = [&gw](int exp_in) {
    gw.SetRoutes({
        {.host = "app.test", .path = "/chat-backend/desktop/client-config", .json = benchsupport::InstallRecord(gw)},
        {.host = "gateway.test", .path = "/.well-known/jwks.json", .handler = "jwks"},
        {.host = "gateway.test", .path = "/quorlin/policy", .handler = "policy",
         .params = benchsupport::EveryToolPolicy(exp_in)},
        {.host = "gateway.test", .method = "POST", .path = "/quorlin/report", .status = 204},
    });
  };
  routes(86400);
  if (!benchsupport::SignIn(gw)) return 1;
  agentRun(1);  // the first pass applies and reports

  std::vector<double> one, many, due, rss_many, rss_due, faults_idle_one, faults_idle_many;
  for (int i = 0; i < 7; ++i) {
    Usage a = agentRun(1);
    Usage b = agentRun(101);
    makeDue();
    Usage d = agentRun(1);
    one.push_back(a.cpu_ms);
    many.push_back(b.cpu_ms);
    due.push_back(d.cpu_ms);
    rss_many.push_back(b.rss_mb);
    faults_idle_one.push_back(static_cast<double>(a.faults));
    faults_idle_many.push_back(static_cast<double>(b.faults));
    rss_due.push_back(d.rss_mb);
  }
  // Later due passes in a running agent, each after the previous pass gave
  // its memory back: an 11-pass run less a 1-pass run, every pass due.
  routes(600);
  std::vector<double> due_one, due_many, faults_one, faults_many;
  for (int i = 0; i < 5; ++i) {
    Usage a = agentRun(1);
    Usage b = agentRun(11);
    due_one.push_back(a.cpu_ms);
    due_many.push_back(b.cpu_ms);
    faults_one.push_back(static_cast<double>(a.faults));
    faults_many.push_back(static_cast<double>(b.faults));
  }
  routes(86400);
  // Memory: a due pass alone, and 200 passes whose first is due.
  std::vector<double> rss_first_pass;
  std::vector<Long> longs;
  for (int i = 0; i < 3; ++i) {
    makeDue();
    rss_first_pass.push_back(agentRun(1).rss_mb);
    makeDue();
    longs.push_back(agentWatched(200, kWatchIntervalMs, gw));
  }
  auto med = [&](double Long::*field) {
    std::vector<double> v;
    for (const auto& l : longs) v.push_back(l.*field);
    return median(v);
  };
  const double trivial = trivialPeak();
  int reports = 0;
  for (const auto& r : gw.Requests()) reports += r.path == "/quorlin/report";
  std::printf("tolvane-quorlin agent (all 11 AI tools installed; policy and report over loopback TLS)\n");
  std::printf("%-46s cpu %7.3f ms, %6.0f page faults\n", "idle pass (101-pass run less 1-pass run)/100",
              (median(many) - median(one)) / 100, (median(faults_idle_many) - median(faults_idle_one)) / 100);
  std::printf("%-46s cpu %7.3f ms\n", "start and one idle pass", median(one));
  std::printf("%-46s cpu %7.3f ms\n", "due pass with its report (less start)", median(due) - median(one));
  std::printf("%-46s cpu %7.3f ms, %6.0f page faults\n", "later due pass, running agent (11 less 1)/10",
              (median(due_many) - median(due_one)) / 10, (median(faults_many) - median(faults_one)) / 10);
  std::printf("%-46s %7.1f MB\n", "peak resident, 101 idle passes", *std::max_element(rss_many.begin(), rss_many.end()));
  std::printf("%-46s %7.1f MB\n", "peak resident, due pass", *std::max_element(rss_due.begin(), rss_due.end()));
  std::printf("(medians of 7 runs, 5 for later due passes; %d reports sent)\n", reports);
  auto mb = [trivial](const char* what, double v) {
    std::printf("%-46s %7.1f MB  %5.2fx trivial\n", what, v, v / trivial);
  };
  // "peak" is the most the process ever held (VmHWM), "resident" what it
  // holds at the reading (VmRSS): memory given back lowers only the latter.
  mb("trivial C program, peak", trivial);
  mb("first TLS pass alone, peak", median(rss_first_pass));
  mb("200 passes: peak after the first (TLS) pass", med(&Long::hwm_first));
  mb("200 passes: resident after the first pass", med(&Long::rss_first));
  mb("200 passes: peak at the end", med(&Long::hwm_end));
  mb("200 passes: resident after the 200th pass", med(&Long::rss_end));
  mb("200 passes: most resident between passes", med(&Long::rss_most));
  std::printf("(peak: the most ever resident (VmHWM), reached during a pass; resident: what the agent\n"
              " holds in the wait after a pass, once it gave memory back (VmRSS); every pass fetches\n"
              " the policy and skills over TLS; medians of 3 runs, %d ms between passes, %d waits read)\n",
              kWatchIntervalMs, longs.front().waits);
  if (!longs.empty() && !longs.front().by_mapping.empty()) {
    std::printf("resident after the first TLS pass by mapping (first run), and of it written to:\n");
    Mapped rest{"everything else"};
    for (size_t i = 0; i < longs.front().by_mapping.size(); ++i) {
      const Mapped& m = longs.front().by_mapping[i];
      if (i < 14) {
        std::printf("  %-42s %7.2f MB %7.2f MB\n", m.name.c_str(), m.kb / 1024.0, m.dirty_kb / 1024.0);
      } else {
        rest.kb += m.kb;
        rest.dirty_kb += m.dirty_kb;
      }
    }
    std::printf("  %-42s %7.2f MB %7.2f MB\n", rest.name.c_str(), rest.kb / 1024.0, rest.dirty_kb / 1024.0);
  }
  return 0;
}
