/*
 * Runs other programs without a shell through posix_spawn, in three ways: Run captures both
 * outputs and feeds the input through non-blocking pipes in one poll loop, killing the child's
 * process group when the deadline passes or the context ends; Start leaves a child on /dev/null
 * with a detached thread to reap it; StartChild hands back a Child that shares our streams. Each
 * start goes through Resolve and then Spawn. Every pipe and /dev/null end is moved above
 * descriptor 2 before Spawn dups it onto the child's 0, 1 and 2.
 */
#include "internal/proc/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "internal/format/format.h"
#include "internal/osfs/osfs.h"
#include "internal/osfs/sysdep.h"
#include "internal/platform/signals.h"

// Read by Environment for the child's environment and passed as it is by Exec.
extern char** environ;

namespace proc {
namespace {

using Clock = std::chrono::steady_clock;


// Gives the NAME in the "signal: NAME" errors of Run; an unlisted number such as 20 falls back to
// "signal 20".
std::string SignalText(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    default: return format::Sprintf("signal %d", sig);
  }
}

// Owns one descriptor, where -1 means none, and closes it when destroyed. It is move-only, a move
// leaves the source at -1, and Close may be called again safely.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A close-on-exec descriptor numbered 3 or above, so that the dup2 file
// actions onto 0, 1 and 2 can never clobber one another even when our own
// standard streams are closed.
errs::Error Above2(Fd& fd) {
  if (fd.get() > 2) return {};
  // F_DUPFD_CLOEXEC picks the lowest free number from 3 up, and the assignment below closes the
  // low one through Fd's move assignment; for example descriptor 1 becomes 3 or higher and 1 is
  // freed.
  int n = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (n < 0) return errs::Errorf("fcntl: %s", osfs::Reason(errno));
  fd = Fd(n);
  return {};
}

// Both ends come back close-on-exec and above 2; on a failure, ends already made stay in r and w,
// whose owners close them.
errs::Error MakePipe(Fd& r, Fd& w) {
  int p[2];
  if (int e = osfs::sys::CloexecPipe(p); e != 0) return errs::Errorf("pipe: %s", osfs::Reason(e));
  r = Fd(p[0]);
  w = Fd(p[1]);
  if (auto err = Above2(r)) return err;
  return Above2(w);
}

errs::Error OpenDevNull(Fd& fd, int flags) {
  int n = ::open("/dev/null", flags | O_CLOEXEC);
  if (n < 0) return errs::Errorf("open /dev/null: %s", osfs::Reason(errno));
  fd = Fd(n);
  return Above2(fd);
}

// Any of the three execute bits counts, whoever owns the file; stat follows symlinks, and a folder
// never counts.
bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Keeps our entries whose key no entry of set names, in their order, and then appends set's
// entries. A key is the text before the first '=', or the whole entry when it has none. For
// example, environ {A=1, B=2} with set {B=3, B=4} gives {A=1, B=4}.
std::vector<std::string> Environment(const std::vector<std::string>& set) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    std::string_view key = kv.substr(0, kv.find('='));
    bool replaced = std::any_of(set.begin(), set.end(), [&](const std::string& s) {
      return std::string_view(s).substr(0, s.find('=')) == key;
    });
    if (!replaced) env.emplace_back(kv);
  }
  // A later entry for the same key wins, as with repeated setenv calls.
  for (size_t i = 0; i < set.size(); ++i) {
    std::string_view key = std::string_view(set[i]).substr(0, set[i].find('='));
    bool later = false;
    for (size_t j = i + 1; j < set.size(); ++j) {
      if (std::string_view(set[j]).substr(0, set[j].find('=')) == key) later = true;
    }
    if (!later) env.push_back(set[i]);
  }
  return env;
}

// The pointers point into v's strings, so v must outlive their use and stay unchanged; the
// trailing null ends the list as argv and envp need.
std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// The child's standard streams; -1 keeps ours as they are.
struct Stdio {
  int in, out, err;
};

// Starts path with argv through posix_spawn: the child gets our environment
// with `env_set` applied, the three descriptors as its standard streams, its
// signal mask cleared and SIGPIPE back to the default action, and no other
// descriptor of ours.
errs::Result<pid_t> Spawn(const std::string& path, const std::vector<std::string>& argv,
                          const std::vector<std::string>& env_set, const std::string& dir,
                          bool own_group, Stdio fds) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (int e = posix_spawn_file_actions_init(&fa); e != 0) {
    return errs::Errorf("fork/exec %s: %s", path, osfs::Reason(e));
  }
  if (int e = posix_spawnattr_init(&attr); e != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return errs::Errorf("fork/exec %s: %s", path, osfs::Reason(e));
  }
  int e = 0;
  // Only the first failing call is kept; later setup calls still run, but posix_spawn is skipped
  // and that first reason is reported.
  auto step = [&e](int r) {
    if (e == 0 && r != 0) e = r;
  };
  const int std_fds[3] = {fds.in, fds.out, fds.err};
  // Index i is the child's stream number, so fds.in lands on 0, fds.out on 1 and fds.err on 2.
  for (int i = 0; i < 3; ++i) {
    if (std_fds[i] >= 0) {
      step(posix_spawn_file_actions_adddup2(&fa, std_fds[i], i));
    } else {
#ifdef __APPLE__
      // Everything else closes at exec there (POSIX_SPAWN_CLOEXEC_DEFAULT).
      step(posix_spawn_file_actions_addinherit_np(&fa, i));
#endif
    }
  }
  if (!dir.empty()) step(posix_spawn_file_actions_addchdir_np(&fa, dir.c_str()));
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // Receives the flags before setflags runs at the end, so it may add to them.
  step(osfs::sys::SpawnCloseOthers(&fa, &flags));
  if (own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child the leader of a new group whose id is its pid, which Run's
    // kill(-pid) relies on to reach the child's descendants too.
    step(posix_spawnattr_setpgroup(&attr, 0));
  }
  // The empty mask undoes any signal we have blocked, such as BlockSigpipe's SIGPIPE, and def
  // gives SIGPIPE its default action even if we ignore it.
  sigset_t empty, def;
  sigemptyset(&empty);
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  step(posix_spawnattr_setsigmask(&attr, &empty));
  step(posix_spawnattr_setsigdefault(&attr, &def));
  step(posix_spawnattr_setflags(&attr, flags));

  pid_t pid = -1;
  if (e == 0) {
    // These vectors must outlive the posix_spawn call because cargv and cenv point into them.
    std::vector<std::string> env = Environment(env_set);
    std::vector<char*> cargv = CStrings(argv);
    std::vector<char*> cenv = CStrings(env);
    e = posix_spawn(&pid, path.c_str(), &fa, &attr, cargv.data(), cenv.data());
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (e != 0) {
    // The child's chdir and a missing program both give ENOENT, so a missing dir is checked and
    // named; for example, dir "/t/nowhere" gives "chdir /t/nowhere: no such file or directory".
    if (!dir.empty() && e == ENOENT && ::access(dir.c_str(), F_OK) != 0) {
      return errs::Errorf("chdir %s: %s", dir, osfs::Reason(e));
    }
    return errs::Errorf("fork/exec %s: %s", path, osfs::Reason(e));
  }
  return pid;
}

errs::Result<std::string> Resolve(const std::vector<std::string>& argv) {
  // A path with a slash is not checked here; a missing or non-executable file shows up as Spawn's
  // fork/exec error.
  if (argv.empty() || argv[0].empty()) return errs::Error::New("exec: no command");
  if (argv[0].find('/') != std::string::npos) return argv[0];
  return LookPath(argv[0]);
}

// Blocks SIGPIPE in this thread while it writes to a child's input, so that
// a child that exits without reading gives EPIPE instead of ending us.
class BlockSigpipe {
 public:
  BlockSigpipe() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGPIPE);
    // old_ holds the mask from before, which the destructor restores and Consume consults.
    pthread_sigmask(SIG_BLOCK, &s, &old_);
  }
  ~BlockSigpipe() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  // Takes away a SIGPIPE our failed write left pending, unless one was
  // already blocked before we started.
  void Consume() {
    // A SIGPIPE pending while it was already blocked before need not be ours, so it is left alone.
    if (sigismember(&old_, SIGPIPE)) return;
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
      sigset_t s;
      sigemptyset(&s);
      sigaddset(&s, SIGPIPE);
      int sig = 0;
      // Taking the pending signal here keeps the destructor's unblocking from delivering it and
      // ending the process.
      sigwait(&s, &sig);
    }
  }

 private:
  sigset_t old_;
};

// One captured output: the read end of the child's pipe, and the Output string and cut flag it
// fills, keeping at most limit bytes.
struct Sink {
  Fd fd;
  std::string* buf;
  bool* cut;
  size_t limit;
};

// Reads what is ready on s; false at end of stream or on a read error.
bool Drain(Sink& s) {
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(s.fd.get(), chunk, sizeof chunk);
    if (n > 0) {
      // For example, limit 1000 with 900 bytes kept and 300 read keeps 100 and sets the cut flag;
      // the rest is read and dropped, so the child is never stalled.
      size_t room = s.buf->size() < s.limit ? s.limit - s.buf->size() : 0;
      size_t take = std::min(room, static_cast<size_t>(n));
      s.buf->append(chunk, take);
      if (take < static_cast<size_t>(n)) *s.cut = true;
      // A short read means the pipe is empty for now; a full chunk means more may wait, so reading
      // goes on.
      if (static_cast<size_t>(n) < sizeof chunk) return true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // EAGAIN only means "nothing more now" and keeps the stream open; any other error ends it like
    // end of stream.
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

void SetNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// A status that is neither an exit nor a signal leaves both fields at their defaults, -1 and 0.
void DecodeStatus(int status, Output& out) {
  if (WIFEXITED(status)) {
    out.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  }
}

// How long one poll may wait: until the deadline, or as long as the context
// allows (for ever when its wake descriptor covers it).
int WaitMs(const std::optional<Clock::time_point>& deadline, const ctx::Context* c) {
  int ms = -1;
  if (deadline) {
    // Rounding up keeps poll from waking just short of the deadline and spinning; 1.2 ms left
    // gives 2, and a passed deadline gives 0.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    ms = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
  }
  return c != nullptr ? c->PollTimeoutMs(ms) : ms;
}

pid_t WaitPid(pid_t pid, int* status, int flags) {
  for (;;) {
    pid_t r = ::waitpid(pid, status, flags);
    // Any other failure returns -1 with errno set, and status is untouched.
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

}  // namespace

errs::Result<std::string> LookPath(const std::string& file) {
  if (file.find('/') != std::string::npos) {
    if (IsExecutableFile(file)) return file;
    struct stat st {};
    // A file that exists but is a folder or has no execute bit is reported as EACCES; otherwise
    // stat's own reason is used.
    int e = ::stat(file.c_str(), &st) != 0 ? errno : EACCES;
    return errs::Errorf("exec: %q: %s", file, osfs::Reason(e));
  }
  std::string cand = SearchPath(file);
  // %w wraps ErrNotFound, so callers can match it with Is.
  if (cand.empty()) return errs::Errorf("exec: %q: %w", file, ErrNotFound);
  // A PATH entry such as "." or "bin" yields a relative candidate, which is refused rather than
  // run.
  if (cand.front() != '/') {
    return errs::Errorf("exec: %q: cannot run executable found relative to current directory", cand);
  }
  return cand;
}

std::string SearchPath(const std::string& file) {
  const char* path = std::getenv("PATH");
  std::string_view list = path != nullptr ? path : "";
  if (list.empty()) return "";
  for (const std::string& dir0 : format::Split(list, ":")) {
    // For example, PATH "/bin::/usr/bin" tries "/bin/file", then "./file", then "/usr/bin/file".
    std::string dir = dir0.empty() ? "." : dir0;
    std::string cand = dir + "/" + file;
    if (IsExecutableFile(cand)) return cand;
  }
  return "";
}

errs::Result<Output> Run(const std::vector<std::string>& argv, const Options& o) {
  // Every error comes back with out, so a failed run still reports what was captured.
  Output out;
  auto [path, lerr] = Resolve(argv);
  if (lerr) return {out, lerr};

  std::optional<Clock::time_point> deadline;
  if (o.timeout.count() > 0) deadline = Clock::now() + o.timeout;
  if (o.context != nullptr) {
    if (auto cerr = o.context->Err()) return {out, errs::Errorf("%w", cerr)};
    // The earlier deadline wins: a 30 s timeout with a context due in 200 ms gives 200 ms.
    if (auto d = o.context->Deadline(); d && (!deadline || *d < *deadline)) deadline = *d;
  }
  // Only a killable child gets its own process group, and only then does the wait below watch the
  // clock through a helper thread.
  bool killable = deadline.has_value() || o.context != nullptr;
  const int wake = o.context != nullptr ? o.context->WakeFd() : -1;

  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  errs::Error err;
  if (o.has_stdin) {
    err = MakePipe(in_r, in_w);
  } else {
    err = OpenDevNull(in_r, O_RDONLY);
  }
  if (!err) err = MakePipe(out_r, out_w);
  if (!err) err = MakePipe(err_r, err_w);
  if (err) return {out, err};

  auto [pid, serr] = Spawn(path, argv, o.env_set, o.dir, killable, {in_r.get(), out_w.get(), err_w.get()});
  // Our copies of the child's ends must go, or no end of stream would ever arrive on the outputs
  // and the input would never see EPIPE.
  in_r.Close();
  out_w.Close();
  err_w.Close();
  if (serr) return {out, serr};

  Sink sinks[2] = {{std::move(out_r), &out.out, &out.out_cut, o.output_limit},
                   {std::move(err_r), &out.err, &out.err_cut, o.output_limit}};
  for (auto& s : sinks) SetNonBlocking(s.fd.get());
  size_t written = 0;
  if (o.has_stdin) {
    SetNonBlocking(in_w.get());
    // With no data, closing at once gives the child end of input.
    if (o.stdin_data.empty()) in_w.Close();
  }

  errs::Error stop;  // why the child was killed
  {
    BlockSigpipe guard;
    // Outputs and input share one loop with non-blocking ends, so a child filling stderr while we
    // write its input, or the reverse, cannot deadlock us. The poll set is rebuilt each round from
    // the descriptors still open; which maps each entry to 0 or 1 for a sink, 2 for the input and
    // 3 for the wake descriptor.
    for (;;) {
      pollfd pfds[4];
      int n = 0;
      int which[4];
      for (int i = 0; i < 2; ++i) {
        if (sinks[i].fd.get() >= 0) {
          pfds[n] = {sinks[i].fd.get(), POLLIN, 0};
          which[n++] = i;
        }
      }
      if (in_w.get() >= 0) {
        pfds[n] = {in_w.get(), POLLOUT, 0};
        which[n++] = 2;
      }
      // Every stream is closed, but the child may not have exited yet; the wait below covers that.
      if (n == 0) break;
      // The context's wake descriptor ends the wait as soon as it is cancelled.
      if (wake >= 0) {
        pfds[n] = {wake, POLLIN, 0};
        which[n++] = 3;
      }

      int r = ::poll(pfds, n, WaitMs(deadline, o.context));
      if (r < 0 && errno != EINTR) {
        stop = errs::Errorf("poll: %s", osfs::Reason(errno));
        break;
      }
      // These checks run after every wake, even while data keeps flowing, so a busy child is still
      // stopped on time.
      if (o.context != nullptr && o.context->Done()) {
        stop = errs::Errorf("%w", o.context->Err());
        break;
      }
      if (deadline && Clock::now() >= *deadline) {
        stop = errs::Errorf("%w", ctx::DeadlineExceeded);
        break;
      }
      if (r <= 0) continue;
      for (int k = 0; k < n; ++k) {
        if (pfds[k].revents == 0 || which[k] == 3) continue;
        if (which[k] < 2) {
          // POLLHUP on an output also goes through Drain, so data left in the pipe is read before
          // it closes.
          if (!Drain(sinks[which[k]])) sinks[which[k]].fd.Close();
          continue;
        }
        if (pfds[k].revents & (POLLERR | POLLHUP | POLLNVAL)) {
          in_w.Close();
          continue;
        }
        ssize_t w = ::write(in_w.get(), o.stdin_data.data() + written, o.stdin_data.size() - written);
        if (w > 0) {
          written += static_cast<size_t>(w);
          if (written == o.stdin_data.size()) in_w.Close();
        } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          // The child closed its input (EPIPE) or it broke otherwise; what it
          // did not read is dropped.
          if (errno == EPIPE) guard.Consume();
          in_w.Close();
        }
      }
    }
  }
  // Closes the input if the loop stopped early with data still unwritten.
  in_w.Close();

  int status = 0;
  if (!stop && !killable) {
    // Without a deadline or context nothing can stop the child, so a blocking wait is enough.
    WaitPid(pid, &status, 0);
  } else {
    // The outputs are closed but the child may still run: a helper thread
    // waits for it and says so through a pipe, while this one keeps
    // watching the clock and the context.
    Fd exit_r, exit_w;
    if (!stop) {
      if (auto perr = MakePipe(exit_r, exit_w)) stop = perr;
    }
    std::thread waiter;
    if (!stop) {
      // status is written by the helper only before its pipe write, and is read here only after
      // join or after the helper is known not to exist.
      waiter = std::thread([pid = pid, &status, w = exit_w.get()] {
        WaitPid(pid, &status, 0);
        char b = 1;
        while (::write(w, &b, 1) < 0 && errno == EINTR) {
        }
      });
    }
    while (!stop) {
      pollfd pfds[2] = {{exit_r.get(), POLLIN, 0}, {wake, POLLIN, 0}};
      // When there is no wake descriptor only the first entry is polled.
      int r = ::poll(pfds, wake >= 0 ? 2 : 1, WaitMs(deadline, o.context));
      if (r > 0 && pfds[0].revents != 0) break;
      if (o.context != nullptr && o.context->Done()) {
        stop = errs::Errorf("%w", o.context->Err());
      } else if (deadline && Clock::now() >= *deadline) {
        stop = errs::Errorf("%w", ctx::DeadlineExceeded);
      }
    }
    if (stop) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      for (auto& s : sinks) s.fd.Close();
      // With no helper thread the child is reaped here; otherwise the helper reaps it after the
      // kill and the join below waits for that.
      if (!waiter.joinable()) WaitPid(pid, &status, 0);
      // Set for any stop, including a poll or pipe failure, since each of them kills the child.
      out.timed_out = true;
    }
    if (waiter.joinable()) waiter.join();
  }
  DecodeStatus(status, out);
  // The stop error wins over the exit status, which is still decoded, so a killed child shows
  // SIGKILL in out.signal.
  if (stop) return {out, stop};
  if (out.signal != 0) {
    return {out, errs::Errorf("signal: %s", SignalText(out.signal))};
  }
  if (out.exit_code != 0) return {out, errs::Errorf("exit status %d", out.exit_code)};
  return out;
}

errs::Error Start(const std::vector<std::string>& argv) {
  auto [path, lerr] = Resolve(argv);
  if (lerr) return lerr;
  Fd in, outerr;
  if (auto err = OpenDevNull(in, O_RDONLY)) return err;
  // One /dev/null descriptor serves as both the output and the error stream.
  if (auto err = OpenDevNull(outerr, O_WRONLY)) return err;
  auto [pid, serr] = Spawn(path, argv, {}, "", false, {in.get(), outerr.get(), outerr.get()});
  if (serr) return serr;
  // Spawn has duped the descriptors, so in and outerr may close on return; the detached thread
  // keeps the child from staying a zombie.
  std::thread([p = pid] {
    int status = 0;
    WaitPid(p, &status, 0);
  }).detach();
  return {};
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // Running the destructor hands any old child to a background reaper before the new pid is
    // taken.
    this->~Child();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

Child::~Child() {
  if (pid_ <= 0) return;
  std::thread([p = pid_] {
    int status = 0;
    WaitPid(p, &status, 0);
  }).detach();
  pid_ = -1;
}

errs::Error Child::Signal(int sig) const {
  // The handle is moved from, empty or already waited for.
  if (pid_ <= 0) return errs::Error::New("process already finished");
  if (::kill(pid_, sig) != 0) return errs::Errorf("kill: %s", osfs::Reason(errno));
  return {};
}

ExitStatus Child::Wait() {
  ExitStatus st;
  if (pid_ <= 0) return st;
  int status = 0;
  {
    const pid_t pid = pid_;
    // The subscription lives only during the wait. Signals from the terminal are skipped because
    // the child, in our group, already gets them.
    platform::SignalSubscription forward = platform::OnSignals([pid](const platform::SignalEvent& ev) {
      if (!ev.from_terminal) ::kill(pid, ev.sig);
    });
    WaitPid(pid_, &status, 0);
  }
  pid_ = -1;
  Output out;
  DecodeStatus(status, out);
  st.code = out.exit_code;
  st.signal = out.signal;
  return st;
}

errs::Result<Child> StartChild(const std::vector<std::string>& argv, const ChildOptions& o) {
  auto [path, lerr] = Resolve(argv);
  if (lerr) return lerr;
  // -1 for all three streams lets the child inherit ours; it stays in our group, and it is reaped
  // only by Wait or when the Child goes.
  auto [pid, serr] = Spawn(path, argv, o.env_set, o.dir, false, {-1, -1, -1});
  if (serr) return serr;
  return Child(pid);
}

errs::Error Exec(const std::string& path, const std::vector<std::string>& argv) {
  std::vector<char*> cargv = CStrings(argv);
  ::execve(path.c_str(), cargv.data(), environ);
  return errs::Errorf("exec %s: %s", path, osfs::Reason(errno));
}

}  // namespace proc
