// A program run in a pseudo-terminal by the end-to-end tests: what it
// printed so far, input typed (Ctrl-C included), and its exit status.
#pragma once

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace e2e {

// A program in a pseudo-terminal: what it printed so far, input typed, and
// its exit status.
class Pty {
 public:
  Pty(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& dir) {
    struct winsize ws {};
    ws.ws_col = 200;
    ws.ws_row = 50;
    pid_ = forkpty(&fd_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      if (chdir(dir.c_str()) != 0) _exit(126);
      std::vector<char*> a, e;
      for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
      e.push_back(nullptr);
      execve(a[0], a.data(), e.data());
      _exit(127);
    }
  }
  ~Pty() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  // Reads until `text` appears after `from` (or 20 seconds pass).
  bool WaitFor(const std::string& text, size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (out_.find(text, from) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (!ReadSome(100)) return out_.find(text, from) != std::string::npos;
    }
    return true;
  }
  void Type(const std::string& s) { ASSERT_EQ(write(fd_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Waits for the exit (20 seconds at most) and returns its code, or
  // 128 + the signal.
  int Exit() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (status_ < 0 && std::chrono::steady_clock::now() < deadline) {
      ReadSome(50);
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    while (ReadSome(50)) {
    }
    return status_;
  }
  const std::string& out() const { return out_; }

 private:
  // False at the end of output.
  bool ReadSome(int ms) {
    struct pollfd p {fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return true;
    char buf[4096];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    out_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
  std::string out_;
};

}  // namespace e2e
