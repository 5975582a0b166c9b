// secret-check as a tool runs it: a fresh process per 10 KB Write event on
// standard input, and per 16 MiB event of distinct keys (its peak). Prints
// the median wall time and the peak resident size per case, and the ratio
// to the trivial C program when it is given. With --content FILE it only
// writes the event's content (with keys) to FILE, for tools that scan
// files; with --command IN -- ARGV... it measures any program the same way,
// reading IN.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/keys/corpus.h"

extern char** environ;

namespace {

std::string content(bool keys) {
  std::string s = keysbench::Code(10 * 1024 - 300, false);
  if (keys) s += "GH = \"" + keysbench::k::GitHub() + "\"\nAWS = \"" + keysbench::k::AWSLong() + "\"\n";
  return s;
}

struct Run {
  double ms;      // wall time
  double cpu_ms;  // user and system time of the child
  long rss_kb;
  int status;
  long faults;  // page faults of the child
};

Run runOnce(const std::vector<std::string>& argv, const std::string& input_file) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, input_file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&fa);
  double cpu = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  return {std::chrono::duration<double, std::milli>(end - start).count(), cpu, ru.ru_maxrss,
          WIFEXITED(status) ? WEXITSTATUS(status) : -1, ru.ru_minflt + ru.ru_majflt};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--content") {
    std::ofstream(argv[2]) << content(true);
    return 0;
  }
  int runs = std::getenv("RUNS") ? std::atoi(std::getenv("RUNS")) : 200;
  if (argc > 4 && std::string(argv[1]) == "--command" && std::string(argv[3]) == "--") {
    std::vector<std::string> cmd(argv + 4, argv + argc);
    std::vector<double> ms, cpu;
    long rss = 0;
    for (int r = 0; r < runs; ++r) {
      Run one = runOnce(cmd, argv[2]);
      ms.push_back(one.ms);
      cpu.push_back(one.cpu_ms);
      rss = std::max(rss, one.rss_kb);
    }
    std::sort(ms.begin(), ms.end());
    std::sort(cpu.begin(), cpu.end());
    std::printf("%.2f ms (cpu %.2f ms) %ld KB\n", ms[ms.size() / 2], cpu[cpu.size() / 2], rss);
    return 0;
  }
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr,
                 "usage: %s TOLVANE-QUORLIN [TRIVIAL [OTHER-TOLVANE-QUORLIN]] | --content FILE | "
                 "--command IN -- ARGV...\n",
                 argv[0]);
    return 2;
  }
  // The yardstick is the trivial C program; OTHER is another build of the
  // program, run in turns with this one so a changing load falls on both.
  std::vector<std::string> bins{argv[1]};
  if (argc == 4) bins.push_back(argv[3]);
  const std::string trivial = argc >= 3 ? argv[2] : "";
  char home[] = "/tmp/hook-bench-XXXXXX";
  if (mkdtemp(home) == nullptr) return 1;
  setenv("HOME", home, 1);
  const std::string state = std::string(home) + "/Library/Application Support/tolvane-quorlin";

  struct Case {
    std::string name;
    std::vector<std::string> args;  // after the program
    std::string input;
    int runs = 0;  // 0: RUNS
  };
  std::vector<Case> cases;
  cases.push_back({"version (start-up)", {"version"}, "/dev/null"});
  for (bool keys : {false, true}) {
    const std::string file = std::string(home) + (keys ? "/keys.json" : "/none.json");
    nlohmann::json e = {{"tool_name", "Write"},
                        {"tool_input", {{"file_path", "/Users/ann/app/handlers.py"}, {"content", content(keys)}}},
                        {"cwd", "/Users/ann/app"}};
    std::ofstream(file) << e.dump();
    for (const char* mode : {"allow", "report", "block"}) {
      if (keys && std::string(mode) == "allow") continue;
      cases.push_back({std::string(mode) + (keys ? ", two keys" : ", no key"),
                       {"secret-check", "--mode", mode}, file});
    }
  }
  {
    // The largest event the hook reads, made of distinct keys: its peak
    // resident size is the figure (aim: at most 64 MiB).
    const std::string file = std::string(home) + "/packed.json";
    nlohmann::json e = {{"tool_name", "Write"},
                        {"tool_input",
                         {{"file_path", "/Users/ann/app/keys.txt"}, {"content", keysbench::PackedKeys((16 << 20) - 4096)}}},
                        {"cwd", "/Users/ann/app"}};
    std::ofstream(file) << e.dump();
    cases.push_back({"report, 16 MiB of keys", {"secret-check", "--mode", "report"}, file, 5});
  }
  // The trivial program runs in turns with every case, so each ratio pairs
  // runs made under the same load; CPU time is the steadier figure on a
  // busy machine.
  std::printf("%-24s %-7s %10s %10s %10s %7s %6s %9s %9s\n", "case", "build", "median ms", "cpu ms", "peak RSS",
              "faults", "status", "x trivial", "cpu x");
  for (const Case& c : cases) {
    const size_t nb = bins.size() + (trivial.empty() ? 0 : 1);
    std::vector<std::vector<double>> ms(nb), cpu(nb);
    std::vector<long> rss(nb, 0), faults(nb, 0);
    std::vector<int> status(nb, 0);
    for (int r = 0; r < (c.runs > 0 ? c.runs : runs); ++r) {
      for (size_t b = 0; b < nb; ++b) {
        const bool yard = b == bins.size();
        // Keep the queue from filling up: the pass would drain it.
        std::remove((state + "/secrets-queue.jsonl").c_str());
        std::vector<std::string> argv_{yard ? trivial : bins[b]};
        if (!yard) argv_.insert(argv_.end(), c.args.begin(), c.args.end());
        Run one = runOnce(argv_, c.input);
        ms[b].push_back(one.ms);
        cpu[b].push_back(one.cpu_ms);
        rss[b] = std::max(rss[b], one.rss_kb);
        status[b] = one.status;
        faults[b] = one.faults;
      }
    }
    for (auto& v : ms) std::sort(v.begin(), v.end());
    for (auto& v : cpu) std::sort(v.begin(), v.end());
    auto med = [](const std::vector<double>& v) { return v[v.size() / 2]; };
    for (size_t b = 0; b < nb; ++b) {
      const bool yard = b == bins.size();
      char ratio[16] = "", cpu_ratio[16] = "";
      if (!trivial.empty()) {
        std::snprintf(ratio, sizeof ratio, "%.2f", med(ms[b]) / med(ms.back()));
        std::snprintf(cpu_ratio, sizeof cpu_ratio, "%.2f", med(cpu[b]) / med(cpu.back()));
      }
      std::printf("%-24s %-7s %10.2f %10.2f %7ld KB %7ld %6d %9s %9s\n", c.name.c_str(),
                  yard ? "trivial" : (b == 0 ? "this" : "other"), med(ms[b]), med(cpu[b]), rss[b], faults[b],
                  status[b], ratio, cpu_ratio);
    }
  }
  std::string cleanup = std::string("rm -rf '") + home + "'";
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
