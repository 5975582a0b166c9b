// Start-up cost of commands against a trivial program: each is started many
// times (fork, exec, wait, output to /dev/null), alternating so that machine
// noise falls on all alike. Prints the mean per run and the ratio.
#include <fcntl.h>
#include <spawn.h>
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

double RunOnce(const std::vector<std::string>& argv) {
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
  waitpid(pid, &status, 0);
  auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&fa);
  return std::chrono::duration<double, std::micro>(end - start).count();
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
  std::vector<std::vector<double>> times(cmds.size());
  for (int r = 0; r < 20; ++r) {
    for (auto& c : cmds) RunOnce(c);  // warm the page cache
  }
  for (int r = 0; r < runs; ++r) {
    for (size_t i = 0; i < cmds.size(); ++i) times[i].push_back(RunOnce(cmds[i]));
  }
  double base = Median(times[0]);
  std::printf("%-40s %10s %8s\n", "command", "median us", "ratio");
  for (size_t i = 0; i < cmds.size(); ++i) {
    std::string name;
    for (const auto& a : cmds[i]) name += (name.empty() ? "" : " ") + a.substr(a.rfind('/') + 1);
    double m = Median(times[i]);
    std::printf("%-40s %10.0f %8.2f\n", name.c_str(), m, m / base);
  }
  return 0;
}
