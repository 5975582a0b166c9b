/*
 * Runs the built program as a child process with its standard streams on pipes, feeds it a script
 * of input lines and collects what it writes, all under a wall-clock limit. RunHelper copies the
 * environment minus the two TOLVANE_INPUT_ variables, then adds the scenario path and a fresh
 * events file in a private temporary folder before forking. One thread writes standard input while
 * the parent polls standard output and standard error, so neither side stalls on a full pipe.
 * After the child is reaped, standard output and the events file are split into lines, and each
 * line is parsed into JSON or null.
 */
#include "driver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace inpute2e {
namespace {

// No empty element follows a final line feed: "a\nb" gives {"a","b"} with endsWithLf false, "a\n"
// gives {"a"} with true, and "" gives {} with true.
std::vector<std::string> split(const std::string& text, bool* endsWithLf = nullptr) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    if (lf == std::string::npos) {
      out.push_back(text.substr(start));
      if (endsWithLf) *endsWithLf = false;
      return out;
    }
    out.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  if (endsWithLf) *endsWithLf = true;
  return out;
}

// A line that fails to parse becomes null, so the parsed list stays index-aligned with the raw
// lines.
json parseOrNull(const std::string& line) {
  try {
    return json::parse(line);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

std::string Scenario(const std::string& name) {
  if (name.empty()) return "";
  return std::string(TOLVANE_INPUT_SCENARIOS) + "/" + name;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

Result RunHelper(const std::string& input, const std::string& scenario, int limitSeconds) {
  Result r;
  char dir[] = "/tmp/input_e2e_XXXXXX";
  if (!mkdtemp(dir)) return r;
  std::string eventsPath = std::string(dir) + "/events.jsonl";

  int in[2], out[2], err[2];
  for (int* p : {in, out, err}) {
    if (pipe(p) != 0) return r;
    // Close-on-exec leaves the child only the copies duplicated onto 0, 1 and 2; a stray inherited
    // copy of in[1] would keep its standard input from ever reaching end of file.
    fcntl(p[0], F_SETFD, FD_CLOEXEC);
    fcntl(p[1], F_SETFD, FD_CLOEXEC);
  }
  // The environment is built before the fork: the child only execs.
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    std::string v = *e;
    // Inherited values are dropped so the run sees only the paths set below.
    if (v.rfind("TOLVANE_INPUT_SCENARIO=", 0) == 0 || v.rfind("TOLVANE_INPUT_EVENTS=", 0) == 0) continue;
    env.push_back(v);
  }
  if (!scenario.empty()) env.push_back("TOLVANE_INPUT_SCENARIO=" + scenario);
  env.push_back("TOLVANE_INPUT_EVENTS=" + eventsPath);
  std::vector<char*> envp;
  // envp points into the strings of env, which stay alive through execve.
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(TOLVANE_INPUT_BIN), nullptr};

  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execve(TOLVANE_INPUT_BIN, argv, envp.data());
    // A failed exec exits with 127, which shows up as the status.
    _exit(127);
  }
  // The parent closes the child's ends, so its reads see end of file once the child exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);

  // The program answers while it reads, so write from a thread of its own.
  std::thread writer([fd = in[1], &input] {
    // With SIGPIPE ignored, writing to a child that has already exited fails with an error instead
    // of killing the test process.
    signal(SIGPIPE, SIG_IGN);
    size_t done = 0;
    while (done < input.size()) {
      ssize_t n = write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fd);
  });

  std::string stdoutText;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    int n = poll(fds, 2, static_cast<int>(left.count()));
    // A failed poll, such as one interrupted by a signal, simply retries; the deadline is checked
    // again on each pass.
    if (n < 0) continue;
    for (auto& f : fds) {
      if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t got = read(f.fd, buf, sizeof buf);
      // End of file or a read error retires that stream, and poll ignores its negative fd from
      // then on.
      if (got <= 0) {
        close(f.fd);
        f.fd = -1;
        open--;
        continue;
      }
      (f.fd == out[0] ? stdoutText : r.err).append(buf, static_cast<size_t>(got));
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Joining after waitpid works because the child's exit closes the read end, which ends any write
  // still blocked.
  writer.join();
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;

  r.lines = split(stdoutText, &r.endsWithLineFeed);
  for (const auto& l : r.lines) r.replies.push_back(parseOrNull(l));
  std::ifstream ev(eventsPath);
  std::stringstream ss;
  ss << ev.rdbuf();
  r.events = split(ss.str());
  for (const auto& l : r.events) r.parsedEvents.push_back(parseOrNull(l));
  std::remove(eventsPath.c_str());
  // rmdir succeeds because the events file, the folder's only content, was just removed.
  rmdir(dir);
  return r;
}

}  // namespace inpute2e
