// Running other programs (the system's security, defaults and open tools and
// the like) without a shell: arguments go to the program as they are.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"

namespace proc {

struct Options {
  // Written to the child's standard input when has_stdin; otherwise the
  // child reads /dev/null.
  std::string stdin_data;
  bool has_stdin = false;
  // Longest run; zero means no limit.
  std::chrono::milliseconds timeout{0};
  // When set, the child is killed once the context is done.
  const ctx::Context* context = nullptr;
  // Bytes kept per output stream; the rest is read and dropped so the child
  // runs to its end.
  size_t output_limit = 1 << 20;
  // Working folder of the child; empty keeps ours.
  std::string dir;
  // "K=V" entries added to (or replacing in) our environment for the child.
  std::vector<std::string> env_set;
};

struct Output {
  // The exit status, or -1 when the child did not exit normally.
  int exit_code = -1;
  // The signal that ended the child, or 0.
  int signal = 0;
  // The child was killed because the time-out passed or the context ended.
  bool timed_out = false;
  std::string out, err;
  // Whether out or err was cut at output_limit.
  bool out_cut = false, err_cut = false;
};

// Runs argv and waits for it. argv[0] containing a slash is used as it is;
// otherwise it is looked up on PATH. The error is empty only when the program
// ran and exited 0; a non-zero exit gives "exit status N" together with the
// filled Output; a signal gives "signal: NAME"; a failure to start gives
// "fork/exec PATH: REASON" (or "exec: NAME: executable file not found in
// $PATH"); a time-out or a done context kills the child's process group and
// wraps ctx::DeadlineExceeded or ctx::Canceled.
errs::Result<Output> Run(const std::vector<std::string>& argv, const Options& o = {});

// Starts argv without waiting for it, with its standard streams on /dev/null.
// The child is reaped in the background, so it never stays a zombie. The
// error is only that of starting it.
errs::Error Start(const std::vector<std::string>& argv);

// How a child ended.
struct ExitStatus {
  // The exit status, or -1 when the child did not exit normally.
  int code = -1;
  // The signal that ended the child, or 0.
  int signal = 0;
  // The shell's form: the exit status, or 128 + the signal.
  int ShellStatus() const { return signal != 0 ? 128 + signal : code; }
};

struct ChildOptions {
  // Working folder of the child; empty keeps ours.
  std::string dir;
  // "K=V" entries added to (or replacing in) our environment for the child.
  std::vector<std::string> env_set;
};

// A child that shares our standard streams (the person's terminal, the
// editor's pipes) and stays in our process group, so the terminal's Ctrl-C
// reaches it directly. Move-only. A child never waited for is reaped in the
// background when its handle goes.
class Child {
 public:
  Child() = default;
  explicit Child(int pid) : pid_(pid) {}
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // The child's process id; -1 once waited for.
  int Pid() const { return pid_; }
  // Sends `sig` to the child.
  errs::Error Signal(int sig) const;
  // Waits for the end, meanwhile handing on to the child every SIGINT,
  // SIGTERM and SIGHUP this process is sent (those from the terminal reach
  // the child by themselves).
  ExitStatus Wait();

 private:
  int pid_ = -1;
};

// Starts argv with our standard streams. The error ("fork/exec PATH: REASON",
// "exec: NAME: executable file not found in $PATH") is only that of starting;
// callers that speak the shell's language answer 127 for it.
errs::Result<Child> StartChild(const std::vector<std::string>& argv, const ChildOptions& o = {});

// Replaces this process with the program at path (the environment is kept).
// Returns only when that fails.
errs::Error Exec(const std::string& path, const std::vector<std::string>& argv);

// The path at which `file` would be run: itself when it holds a slash,
// otherwise the first executable match on PATH (a match in a relative
// folder of PATH is refused).
errs::Result<std::string> LookPath(const std::string& file);
// The search itself: the first executable "DIR/file" for the folders of
// PATH in order (an empty entry is "."), relative ones included; empty when
// none.
std::string SearchPath(const std::string& file);

// Errors LookPath wraps when nothing matches.
inline const errs::Error ErrNotFound{errs::kSentinel, "executable file not found in $PATH"};

}  // namespace proc
