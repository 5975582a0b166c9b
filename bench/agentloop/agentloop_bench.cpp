// The real `tolvane-quorlin agent` process, as launchd runs it, against the
// local test gateway over a HOME with every AI tool installed:
// - idle: passes in which nothing is due (the sign-in check, the decision,
//   the state saved): CPU per pass from a run of 1 pass and a run of 101
//   passes with no wait between them, and the peak resident size of the
//   longer run;
// - due: one pass that applies the signed policy to every tool and sends
//   the device report, less a one-pass idle run (the program's start).
// - memory: the peak resident size of a due pass (the first pass against
//   the TLS gateway), and of a 200-pass run whose first pass is due, read
//   from the running process after its first pass and at its end, beside
//   the trivial C program's.
// CPU is user + system time of the agent process together with the
// keychain stand-in it starts for every session read (a waited-for child).
#include <fcntl.h>
#ifdef __APPLE__
#include <libproc.h>
#endif
#include <spawn.h>
#include <sys/resource.h>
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

double ms(const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }

struct Usage {
  double cpu_ms = 0;
  double rss_mb = 0;
};

// Runs the agent for `passes` passes with no wait between them.
Usage agentRun(int passes) {
  std::string n = std::to_string(passes);
  setenv("TOLVANE_TEST_AGENT_PASSES", n.c_str(), 1);
  setenv("TOLVANE_TEST_AGENT_INTERVAL_MS", "0", 1);
  std::string prog = program(), word = "agent";
  char* argv[] = {prog.data(), word.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, environ) != 0) std::exit(1);
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "the agent failed (status %d)\n", status);
    std::exit(1);
  }
  return {ms(ru.ru_utime) + ms(ru.ru_stime), ru.ru_maxrss / 1024.0};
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
// ("[heap]", "[anon]" for the rest), largest first; empty where the system
// does not tell.
std::vector<std::pair<std::string, long>> residentByMapping(pid_t pid) {
  std::map<std::string, long> kb;
#ifndef __APPLE__
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string name;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Rss:", 0) == 0) {
      kb[name] += std::atol(line.c_str() + 4);
    } else if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
               line.find(':') > line.find(' ')) {
      // "start-end perms offset dev inode [path]"
      const size_t slash = line.find('/'), bracket = line.find('[');
      if (slash != std::string::npos) {
        name = line.substr(line.rfind('/') + 1);
      } else {
        name = bracket != std::string::npos ? line.substr(bracket) : "[anon]";
      }
    }
  }
#endif
  std::vector<std::pair<std::string, long>> out(kb.begin(), kb.end());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

struct Long {
  double hwm_first = 0, rss_first = 0;  // after the first (due) pass
  double hwm_end = 0, rss_end = 0;      // the last reading before the end
  std::vector<std::pair<std::string, long>> by_mapping;  // after the first pass
};

// Runs the agent for `passes` passes, `interval_ms` apart, and reads its
// resident size once the first pass has sent its report and until it ends.
Long agentWatched(int passes, int interval_ms, const testgateway::Gateway& gw) {
  auto reportsSeen = [&gw] {
    int n = 0;
    for (const auto& r : gw.Requests()) n += r.path == "/quorlin/report";
    return n;
  };
  const int before = reportsSeen();
  std::string n = std::to_string(passes), iv = std::to_string(interval_ms);
  setenv("TOLVANE_TEST_AGENT_PASSES", n.c_str(), 1);
  setenv("TOLVANE_TEST_AGENT_INTERVAL_MS", iv.c_str(), 1);
  std::string prog = program(), word = "agent";
  char* argv[] = {prog.data(), word.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, environ) != 0) std::exit(1);
  Long out;
  bool first = false;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the agent failed (status %d)\n", status);
        std::exit(1);
      }
      break;
    }
    auto [hwm, rss] = residentOf(pid);
    if (hwm > 0) {
      out.hwm_end = hwm;
      out.rss_end = rss;
    }
    if (!first && reportsSeen() > before) {
      // The report is the first pass's last request; let it finish.
      std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms / 2));
      std::tie(out.hwm_first, out.rss_first) = residentOf(pid);
      out.by_mapping = residentByMapping(pid);
      first = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return out;
}

// The trivial C program's peak resident size, the floor of any process.
double trivialPeak() {
  std::string prog = TOLVANE_TRIVIAL_BIN;
  char* argv[] = {prog.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, environ) != 0) std::exit(1);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  posix_spawn_file_actions_destroy(&fa);
  return ru.ru_maxrss / 1024.0;
}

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
  testsupport::TempDir root, home;
  testgateway::Gateway gw;
  if (!gw.Error().empty()) {
    std::fprintf(stderr, "gateway: %s\n", gw.Error().c_str());
    return 1;
  }
  testgateway::EnvScope scope(gw);
  setenv("HOME", home.path().c_str(), 1);
  setenv("TOLVANE_TEST_ROOT", root.path().c_str(), 1);
  setenv("PATH", "/usr/bin:/bin", 1);
  for (const char* v : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "OPENCODE_CONFIG", "TOLVANE_QUORLIN_SERVER_URL"}) {
    unsetenv(v);
  }
  testsupport::InstallSecurity(root.path());
  testsupport::InstallDefaults(root.path());
  for (const char* d : {".claude", ".codex", ".config/opencode", ".gemini", ".codeium/windsurf", ".cursor",
                        "Library/Application Support/Code/User", "Library/Application Support/Code - Insiders/User"}) {
    testsupport::MakeDirs(home.Join(d));
  }
  for (const char* app : {"Claude", "Cursor", "ChatGPT", "Microsoft 365 Copilot"}) {
    testsupport::MakeDirs(root.Join(std::string("Applications/") + app + ".app"));
  }
  gw.SetRoutes({
      {.host = "gateway.test", .path = "/.well-known/jwks.json", .handler = "jwks"},
      {.host = "gateway.test", .path = "/quorlin/policy", .handler = "policy",
       .params = R"({"exp_in": 86400, "policy": {"revision": 3, "models": ["m1", "m2"], "default_model": "m1",
         "clients": {"claude_code": "configure", "codex": "configure", "opencode": "configure",
         "claude_desktop": "configure", "cursor": "configure", "vscode": "configure",
         "vscode_insiders": "configure", "windsurf": "configure", "gemini_cli": "configure",
         "chatgpt_desktop": "configure", "microsoft_copilot": "configure"}}})"},
      {.host = "gateway.test", .method = "POST", .path = "/quorlin/report", .status = 204},
  });
  store::Session session{gw.Origin("gateway.test"), gw.Origin("app.test"), "qv_bench", "ada@example.com",
                         "gat_bench", timeutil::SystemNow().Add(std::chrono::hours(8)), "grt_bench"};
  auto kc = store::KeychainRef::Lazy([] { return store::OS(); });
  if (auto [kept, err] = store::Save(kc.get(), session); err || !kept) {
    std::fprintf(stderr, "session not saved in the keychain stand-in\n");
    return 1;
  }
  agentRun(1);  // the first pass applies and reports

  std::vector<double> one, many, due, rss_many, rss_due;
  for (int i = 0; i < 7; ++i) {
    Usage a = agentRun(1);
    Usage b = agentRun(101);
    makeDue();
    Usage d = agentRun(1);
    one.push_back(a.cpu_ms);
    many.push_back(b.cpu_ms);
    due.push_back(d.cpu_ms);
    rss_many.push_back(b.rss_mb);
    rss_due.push_back(d.rss_mb);
  }
  // Memory: a due pass alone, and 200 passes whose first is due.
  std::vector<double> rss_first_pass;
  std::vector<Long> longs;
  for (int i = 0; i < 3; ++i) {
    makeDue();
    rss_first_pass.push_back(agentRun(1).rss_mb);
    makeDue();
    longs.push_back(agentWatched(200, 20, gw));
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
  std::printf("%-44s cpu %7.3f ms\n", "idle pass (101-pass run less 1-pass run)/100",
              (median(many) - median(one)) / 100);
  std::printf("%-44s cpu %7.3f ms\n", "start and one idle pass", median(one));
  std::printf("%-44s cpu %7.3f ms\n", "due pass with its report (less start)", median(due) - median(one));
  std::printf("%-44s %7.1f MB\n", "peak resident, 101 idle passes", *std::max_element(rss_many.begin(), rss_many.end()));
  std::printf("%-44s %7.1f MB\n", "peak resident, due pass", *std::max_element(rss_due.begin(), rss_due.end()));
  std::printf("(medians of 7 runs; %d reports sent)\n", reports);
  auto mb = [trivial](const char* what, double v) {
    std::printf("%-44s %7.1f MB  %5.2fx trivial\n", what, v, v / trivial);
  };
  mb("trivial C program, peak resident", trivial);
  mb("peak resident, first TLS pass alone", median(rss_first_pass));
  mb("200 passes: peak after the first (TLS) pass", med(&Long::hwm_first));
  mb("200 passes: resident after the first pass", med(&Long::rss_first));
  mb("200 passes: peak at the end", med(&Long::hwm_end));
  mb("200 passes: resident at the end", med(&Long::rss_end));
  std::printf("(memory: medians of 3 runs, 20 ms between passes)\n");
  if (!longs.empty() && !longs.front().by_mapping.empty()) {
    std::printf("resident after the first TLS pass by mapping (first run):\n");
    long rest = 0;
    for (size_t i = 0; i < longs.front().by_mapping.size(); ++i) {
      const auto& [name, kb] = longs.front().by_mapping[i];
      if (i < 12) {
        std::printf("  %-42s %7.2f MB\n", name.c_str(), kb / 1024.0);
      } else {
        rest += kb;
      }
    }
    std::printf("  %-42s %7.2f MB\n", "everything else", rest / 1024.0);
  }
  return 0;
}
