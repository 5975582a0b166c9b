// Running a program to its end from a benchmark: its CPU time, page faults
// and peak resident size.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#ifdef __linux__
#include <sys/ptrace.h>
#endif
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace benchsupport {

inline double ms(const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }

struct Usage {
  double wall_ms = 0;
  double cpu_ms = 0;
  double rss_mb = 0;  // the peak resident size
  long faults = 0;    // page faults (minor and major)
};

// The peak resident size (VmHWM) of a process that has just ended, in MB.
// On Linux, ru_maxrss of a child spawned from this large process would
// carry this process's own size over the exec, so the child is traced and
// its figure read from /proc as it exits.
#ifdef __linux__
inline double peakAtExit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
  }
  return 0;
}
#endif

// Runs `prog args...` to its end (standard output to /dev/null when
// `quiet`); exits on failure.
inline Usage measured(std::vector<std::string> args, bool quiet) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Usage out;
  int status = 0;
  rusage ru{};
  const auto start = std::chrono::steady_clock::now();
#ifdef __linux__
  pid_t pid = fork();
  if (pid < 0) std::exit(1);
  if (pid == 0) {
    if (quiet) {
      int fd = open("/dev/null", O_WRONLY);
      dup2(fd, 1);
    }
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execve(argv[0], argv.data(), environ);
    _exit(127);
  }
  waitpid(pid, &status, 0);  // stopped at its exec
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  for (;;) {
    if (wait4(pid, &status, 0, &ru) != pid) std::exit(1);
    if (!WIFSTOPPED(status)) break;
    long sig = WSTOPSIG(status);
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      out.rss_mb = peakAtExit(pid);
      sig = 0;
    }
    ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(sig));
  }
#else
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (quiet) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&fa);
  if (wait4(pid, &status, 0, &ru) != pid) std::exit(1);
  out.rss_mb = ru.ru_maxrss / 1048576.0;  // bytes on macOS
#endif
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (status %d)\n", args[0].c_str(), status);
    std::exit(1);
  }
  out.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  out.cpu_ms = ms(ru.ru_utime) + ms(ru.ru_stime);
  out.faults = ru.ru_minflt + ru.ru_majflt;
  return out;
}

}  // namespace benchsupport
