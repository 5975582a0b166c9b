// Start-up cost of commands against a trivial program: each is started many
// times (spawn, exec, wait, output to /dev/null), alternating so that machine
// noise falls on all alike. Prints per command the median wall time, the
// median CPU time (user + system, which a busy machine disturbs less) with
// their ratios to the trivial program, and the peak resident memory.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Sample {
  double wall_us = 0;
  double cpu_us = 0;
  long max_rss_kb = 0;
};

Sample RunOnce(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  int status;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&fa);
  Sample s;
  s.wall_us = std::chrono::duration<double, std::micro>(end - start).count();
  s.cpu_us = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
  s.max_rss_kb = ru.ru_maxrss;
  return s;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s TRIVIAL PROGRAM [ARG]... [-- PROGRAM [ARG]...]...\n", argv[0]);
    return 2;
  }
  int runs = std::getenv("RUNS") ? std::atoi(std::getenv("RUNS")) : 300;
  std::vector<std::vector<std::string>> cmds{{argv[1]}};
  std::vector<std::string> cur;
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "--") {
      if (!cur.empty()) cmds.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(argv[i]);
    }
  }
  if (!cur.empty()) cmds.push_back(cur);
  std::vector<std::vector<double>> wall(cmds.size()), cpu(cmds.size());
  std::vector<long> rss(cmds.size(), 0);
  for (int r = 0; r < 20; ++r) {
    for (auto& c : cmds) RunOnce(c);  // warm the page cache
  }
  for (int r = 0; r < runs; ++r) {
    for (size_t i = 0; i < cmds.size(); ++i) {
      Sample s = RunOnce(cmds[i]);
      wall[i].push_back(s.wall_us);
      cpu[i].push_back(s.cpu_us);
      rss[i] = std::max(rss[i], s.max_rss_kb);
    }
  }
  double base_wall = Median(wall[0]);
  double base_cpu = Median(cpu[0]);
  std::printf("%-32s %9s %6s %9s %6s %9s\n", "command", "wall us", "ratio", "cpu us", "ratio",
              "peak KB");
  for (size_t i = 0; i < cmds.size(); ++i) {
    std::string name;
    for (const auto& a : cmds[i]) name += (name.empty() ? "" : " ") + a.substr(a.rfind('/') + 1);
    double w = Median(wall[i]);
    double c = Median(cpu[i]);
    std::printf("%-32s %9.0f %6.2f %9.0f %6.2f %9ld\n", name.c_str(), w, w / base_wall, c,
                base_cpu > 0 ? c / base_cpu : 0.0, rss[i]);
  }
  return 0;
}
