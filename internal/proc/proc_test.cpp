/*
 * Checks Run, Start, StartChild, Exec and LookPath against real children, mostly /bin/sh -c
 * scripts, each test getting a fresh temporary folder from ProcTest. Gone proves a child was
 * reaped by polling kill(pid, 0) until it gives ESRCH, which a zombie does not. Tests that change
 * PATH, the working folder or the environment restore them before their expectations run, so a
 * failure leaves nothing changed. The last tests point our own standard streams at files with
 * RedirectStd, or catch our signals, to check what StartChild's children share.
 */
#include "internal/proc/proc.h"
#include "internal/platform/signals.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace proc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

// Tests only: a small shell script as the child.
std::vector<std::string> Sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

class ProcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/proc_test.XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl in place, so tmpl then names the new folder.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Removes the folder together with everything the test put in it.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string Slurp(const std::string& path) {
    // A missing file gives an empty string, which the waiting loops below read as "not written
    // yet".
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  void WriteExecutable(const std::string& path, const std::string& text) {
    // The temporary stream is flushed and closed at the end of this statement, before chmod runs.
    std::ofstream(path) << text;
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }
  // Waits up to 10 s for pid to be gone entirely (exited and reaped).
  static bool Gone(pid_t pid) {
    for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
      // Only ESRCH counts, since a zombie still answers signal 0 until it is reaped.
      if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    }
    return false;
  }

  std::string dir_;
};

// Both streams are captured whatever the exit code, and only a non-zero code becomes an "exit
// status N" error.
TEST_F(ProcTest, ExitStatusAndOutputs) {
  struct Case {
    std::string script;
    int code;
    std::string err_text;
  } cases[] = {
      {"echo out; echo err >&2", 0, ""},
      {"echo out; echo err >&2; exit 1", 1, "exit status 1"},
      {"echo out; echo err >&2; exit 44", 44, "exit status 44"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto [out, err] = proc::Run(Sh(c.script));
    EXPECT_EQ(err.Text(), c.err_text);
    EXPECT_EQ(out.exit_code, c.code);
    EXPECT_EQ(out.signal, 0);
    EXPECT_FALSE(out.timed_out);
    EXPECT_EQ(out.out, "out\n");
    EXPECT_EQ(out.err, "err\n");
  }
}

TEST_F(ProcTest, KilledBySignal) {
  // The shell kills itself, so there is no exit code and exit_code stays -1.
  auto [out, err] = proc::Run(Sh("kill -TERM $$"));
  EXPECT_EQ(err.Text(), "signal: terminated");
  EXPECT_EQ(out.signal, SIGTERM);
  EXPECT_EQ(out.exit_code, -1);
}

TEST_F(ProcTest, BigOutputOnBothStreamsDoesNotDeadlock) {
  // Each stream far beyond a pipe's buffer, stderr filled first.
  Options o;
  o.output_limit = 8 << 20;
  // If the streams were read one after the other, the child would block on a full stderr pipe
  // while we waited on stdout; 3000000 plus 5 bytes make up the expected stderr.
  auto [out, err] = proc::Run(Sh("head -c 3000000 /dev/zero | tr '\\0' e >&2; "
                           "head -c 3000001 /dev/zero | tr '\\0' o; "
                           "head -c 5 /dev/zero | tr '\\0' e >&2"),
                        o);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(out.out, std::string(3000001, 'o'));
  EXPECT_EQ(out.err, std::string(3000005, 'e'));
  EXPECT_FALSE(out.out_cut);
  EXPECT_FALSE(out.err_cut);
}

TEST_F(ProcTest, OutputBeyondTheLimitIsCutAndTheChildRunsOn) {
  Options o;
  o.output_limit = 1000;
  std::string marker = dir_ + "/finished";
  // 200000 bytes against a limit of 1000 keep the first 1000 and set out_cut; the marker file
  // proves the child kept writing and reached exit 3.
  auto [out, err] = proc::Run(Sh("head -c 200000 /dev/zero | tr '\\0' x; echo short >&2; "
                           "touch '" + marker + "'; exit 3"),
                        o);
  EXPECT_EQ(err.Text(), "exit status 3");
  EXPECT_EQ(out.exit_code, 3);
  EXPECT_EQ(out.out, std::string(1000, 'x'));
  EXPECT_TRUE(out.out_cut);
  EXPECT_EQ(out.err, "short\n");
  EXPECT_FALSE(out.err_cut);
  EXPECT_EQ(access(marker.c_str(), F_OK), 0);
}

TEST_F(ProcTest, StdinIsDelivered) {
  std::string data;
  // About 3 MB, more than a pipe holds, so writes and reads must take turns within the same poll
  // loop.
  for (int i = 0; data.size() < 3000000; ++i) data += "line " + std::to_string(i) + "\n";
  Options o;
  o.has_stdin = true;
  o.stdin_data = data;
  o.output_limit = 8 << 20;
  auto [out, err] = proc::Run({"cat"}, o);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(out.out, data);
}

TEST_F(ProcTest, EmptyOrMissingStdinReadsAsEndOfInput) {
  // false gives /dev/null and true with empty data gives a pipe closed at once; both reach cat as
  // end of input.
  for (bool has : {false, true}) {
    Options o;
    o.has_stdin = has;
    auto [out, err] = proc::Run(Sh("cat; echo done"), o);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(out.out, "done\n");
  }
}

TEST_F(ProcTest, ChildThatIgnoresStdinDoesNotHurtUs) {
  // Far more input than a pipe holds; the child exits without reading it,
  // so our write fails with EPIPE, which must not end this process.
  Options o;
  o.has_stdin = true;
  o.stdin_data = std::string(4 << 20, 'i');
  for (int code : {0, 5}) {
    // exec 0<&- closes the shell's input before it reads anything; the codes 0 and 5 show that the
    // exit status still comes through.
    auto [out, err] = proc::Run(Sh("exec 0<&-; echo bye; exit " + std::to_string(code)), o);
    EXPECT_EQ(out.exit_code, code);
    EXPECT_EQ(out.out, "bye\n");
  }
}

TEST_F(ProcTest, TimeoutKillsTheWholeGroupPromptly) {
  Options o;
  o.timeout = 200ms;
  auto start = Clock::now();
  // The grandchild holds the output pipe too; only a kill of the whole
  // process group ends the run.
  auto [out, err] = proc::Run(Sh("sleep 30 & echo $!; sleep 30"), o);
  auto took = Clock::now() - start;
  EXPECT_TRUE(err.Is(ctx::DeadlineExceeded)) << err.Text();
  EXPECT_EQ(err.Text(), "context deadline exceeded");
  EXPECT_TRUE(out.timed_out);
  EXPECT_EQ(out.signal, SIGKILL);
  EXPECT_LT(took, 10s);
  // atoi reads the first line, which is the grandchild's pid.
  pid_t grandchild = std::atoi(out.out.c_str());
  ASSERT_GT(grandchild, 0) << out.out;
  EXPECT_TRUE(Gone(grandchild));
}

TEST_F(ProcTest, TimeoutAppliesAfterTheChildClosesItsOutputs) {
  Options o;
  o.timeout = 200ms;
  // The child closes both outputs, so the loop ends with nothing to poll and only the later wait
  // can enforce the timeout.
  auto [out, err] = proc::Run(Sh("exec >/dev/null 2>&1; sleep 30"), o);
  EXPECT_TRUE(err.Is(ctx::DeadlineExceeded)) << err.Text();
  EXPECT_TRUE(out.timed_out);
}

TEST_F(ProcTest, ContextCancelKillsTheChild) {
  auto [c, cancel] = ctx::Context::Background().WithCancel();
  Options o;
  o.context = &c;
  // The cancel comes from another thread while Run is blocked in poll.
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = Clock::now();
  auto [out, err] = proc::Run({"sleep", "30"}, o);
  t.join();
  EXPECT_TRUE(err.Is(ctx::Canceled)) << err.Text();
  EXPECT_TRUE(out.timed_out);
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST_F(ProcTest, ContextDeadlineAndDoneContext) {
  // The deadline here comes only from the context, with no timeout set.
  auto [c, cancel] = ctx::Context::Background().WithTimeout(200ms);
  Options o;
  o.context = &c;
  auto [out, err] = proc::Run({"sleep", "30"}, o);
  EXPECT_TRUE(err.Is(ctx::DeadlineExceeded)) << err.Text();
  EXPECT_TRUE(out.timed_out);

  // A context that is already done starts nothing.
  std::string marker = dir_ + "/ran";
  auto [done, cancel2] = ctx::Context::Background().WithCancel();
  cancel2();
  o.context = &done;
  // A context already cancelled must fail before anything is spawned, which the missing marker
  // proves.
  auto [out2, err2] = proc::Run(Sh("touch '" + marker + "'"), o);
  EXPECT_TRUE(err2.Is(ctx::Canceled)) << err2.Text();
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
  cancel();
}

// A timeout goes through the helper-thread wait even for a child that exits at once, and must not
// mark it as timed out.
TEST_F(ProcTest, QuickChildWithTimeoutSucceeds) {
  Options o;
  o.timeout = 30s;
  auto [out, err] = proc::Run(Sh("echo hi"), o);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(out.out, "hi\n");
  EXPECT_FALSE(out.timed_out);
}

TEST_F(ProcTest, StartFailures) {
  const char* old = getenv("PATH");
  std::string saved = old ? old : "";
  // PATH names only the empty temporary folder, so the lookup must fail.
  setenv("PATH", dir_.c_str(), 1);
  auto [out, err] = proc::Run({"tolvane-no-such-tool"});
  auto serr = Start({"tolvane-no-such-tool"});
  setenv("PATH", saved.c_str(), 1);
  EXPECT_TRUE(err.Is(ErrNotFound));
  EXPECT_EQ(err.Text(), "exec: \"tolvane-no-such-tool\": executable file not found in $PATH");
  EXPECT_TRUE(serr.Is(ErrNotFound));

  auto [out2, err2] = proc::Run({dir_ + "/missing"});
  EXPECT_EQ(err2.Text(), "fork/exec " + dir_ + "/missing: no such file or directory");
  EXPECT_EQ(out2.exit_code, -1);
  EXPECT_EQ(Start({dir_ + "/missing"}).Text(), "fork/exec " + dir_ + "/missing: no such file or directory");

  WriteExecutable(dir_ + "/notexec", "#!/bin/sh\n");
  // Mode 0644 takes away the execute bits, so posix_spawn fails with EACCES.
  chmod((dir_ + "/notexec").c_str(), 0644);
  EXPECT_EQ(proc::Run({dir_ + "/notexec"}).err.Text(), "fork/exec " + dir_ + "/notexec: permission denied");

  EXPECT_EQ(proc::Run({}).err.Text(), "exec: no command");
}

TEST_F(ProcTest, LookPathSearchesPathInOrder) {
  std::string a = dir_ + "/a", b = dir_ + "/b";
  mkdir(a.c_str(), 0755);
  mkdir(b.c_str(), 0755);
  WriteExecutable(b + "/tool", "#!/bin/sh\necho from b \"$0\" \"$@\"\n");
  // A folder named tool in a and a non-executable a/tool2 are skipped, so both names resolve to b.
  mkdir((a + "/tool").c_str(), 0755);  // a folder of that name does not count
  std::ofstream(a + "/tool2") << "#!/bin/sh\n";  // nor a file without execute bits
  WriteExecutable(b + "/tool2", "#!/bin/sh\necho b2\n");
  const char* old = getenv("PATH");
  std::string saved = old ? old : "";
  setenv("PATH", (a + ":" + b).c_str(), 1);
  auto [path, lerr] = LookPath("tool");
  // "x y" reaches the script as one argument; the script's $0 is the path the kernel ran, so the
  // output shows b/tool.
  auto [out, err] = proc::Run({"tool", "x y"});
  auto [out2, err2] = proc::Run({"tool2"});
  // relative-dir comes first on PATH and is found from dir_, yet LookPath must refuse it.
  setenv("PATH", ("relative-dir:" + saved).c_str(), 1);
  mkdir((dir_ + "/relative-dir").c_str(), 0755);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  WriteExecutable(dir_ + "/relative-dir/tool3", "#!/bin/sh\n");
  auto [rel, rerr] = LookPath("tool3");
  ASSERT_EQ(chdir(cwd), 0);
  setenv("PATH", saved.c_str(), 1);

  EXPECT_FALSE(lerr);
  EXPECT_EQ(path, b + "/tool");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(out.out, "from b " + b + "/tool x y\n");
  EXPECT_EQ(out2.out, "b2\n");
  EXPECT_THAT(rerr.Text(), HasSubstr("relative to current directory"));
}

TEST_F(ProcTest, DirectoryAndEnvironment) {
  setenv("PROC_TEST_KEEP", "kept", 1);
  setenv("PROC_TEST_REPLACE", "old", 1);
  Options o;
  o.dir = dir_;
  // The added value holds a second '=', which only the first '=' splits; grep -c must count one
  // PROC_TEST_REPLACE entry.
  o.env_set = {"PROC_TEST_REPLACE=new", "PROC_TEST_ADD=a=b"};
  auto [out, err] = proc::Run(Sh("pwd; echo $PROC_TEST_KEEP $PROC_TEST_REPLACE $PROC_TEST_ADD; "
                           "env | grep -c PROC_TEST_REPLACE"),
                        o);
  unsetenv("PROC_TEST_KEEP");
  unsetenv("PROC_TEST_REPLACE");
  ASSERT_FALSE(err) << err.Text();
  char real[4096];
  // realpath is used because the folder may be reached through a symlink, which pwd resolves.
  ASSERT_NE(realpath(dir_.c_str(), real), nullptr);
  EXPECT_EQ(out.out, std::string(real) + "\nkept new a=b\n1\n");

  o.dir = dir_ + "/nowhere";
  // A missing working folder is reported as a chdir error, not as fork/exec.
  EXPECT_EQ(proc::Run(Sh("true"), o).err.Text(), "chdir " + dir_ + "/nowhere: no such file or directory");
}

TEST_F(ProcTest, ChildGetsNoOtherDescriptorsAndDefaultSigpipe) {
  int leaky = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 3);
  // We ignore SIGPIPE here, yet the child must have the default action, so kill -PIPE ends it
  // before "survived" is printed.
  auto old = signal(SIGPIPE, SIG_IGN);
#ifdef __APPLE__
  const std::string list = "ls /dev/fd";
#else
  const std::string list = "ls /proc/$$/fd";
#endif
  auto [out, err] = proc::Run(Sh(list + "; kill -PIPE $$; echo survived"));
  signal(SIGPIPE, old);
  close(leaky);
  EXPECT_EQ(out.signal, SIGPIPE) << out.out;
  EXPECT_EQ(err.Text(), "signal: broken pipe");
  EXPECT_THAT(out.out, ::testing::Not(HasSubstr(std::to_string(leaky) + "\n")));
  // The child still has 0, 1 and 2, but not the leaked descriptor.
  EXPECT_THAT(out.out, HasSubstr("0\n1\n2\n"));
}

TEST_F(ProcTest, StartReturnsAtOnceAndLeavesNoZombie) {
  std::string go = dir_ + "/go", pidfile = dir_ + "/pid";
  // Held back until the test lets it go, so Start cannot have waited for it.
  auto started = std::async(std::launch::async, [&] {
    // The pid is written to a .tmp file and then moved into place, so Slurp never sees half a
    // line.
    return Start(Sh("while [ ! -e '" + go + "' ]; do sleep 0.01; done; echo $$ > '" +
                    pidfile + ".tmp'; mv '" + pidfile + ".tmp' '" + pidfile + "'"));
  });
  ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(started.get());
  EXPECT_NE(access(pidfile.c_str(), F_OK), 0);
  std::ofstream(go) << "";
  std::string pid;
  for (auto end = Clock::now() + 10s; pid.empty() && Clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
    pid = Slurp(pidfile);
  }
  ASSERT_FALSE(pid.empty());
  // A zombie still answers signal 0; a reaped child does not.
  EXPECT_TRUE(Gone(std::atoi(pid.c_str())));
}

TEST_F(ProcTest, ExecReplacesTheProcess) {
  // The threadsafe style re-runs the test binary for the death test, since this process has
  // threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exec happens in the death test's child, whose exit code must be the script's 7.
  EXPECT_EXIT(Exec("/bin/sh", {"sh", "-c", "exit 7"}), ::testing::ExitedWithCode(7), "");
  EXPECT_EQ(Exec(dir_ + "/missing", {"missing"}).Text(),
            "exec " + dir_ + "/missing: no such file or directory");
}

}  // namespace
}  // namespace proc

namespace proc {
namespace {

// Points one of our standard streams at `path` for the life of the object.
class RedirectStd {
 public:
  // saved_ keeps a copy of the stream so the destructor can put it back; a file that is created
  // gets mode 0600.
  RedirectStd(int fd, const std::string& path, int flags) : fd_(fd), saved_(::dup(fd)) {
    int f = ::open(path.c_str(), flags, 0600);
    ::dup2(f, fd);
    ::close(f);
  }
  ~RedirectStd() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  int fd_, saved_;
};

TEST_F(ProcTest, ChildSharesOurStreamsAndReportsHowItEnded) {
  std::ofstream(dir_ + "/in") << "from our input\n";
  {
    RedirectStd in(0, dir_ + "/in", O_RDONLY);
    RedirectStd out(1, dir_ + "/out", O_WRONLY | O_CREAT | O_TRUNC);
    RedirectStd err(2, dir_ + "/err", O_WRONLY | O_CREAT | O_TRUNC);
    // The child reads our redirected input and writes into our redirected output and error files.
    auto [child, serr] = StartChild(Sh("read l; echo \"got $l\"; echo oops >&2; exit 3"));
    ASSERT_FALSE(serr) << serr.Text();
    EXPECT_GT(child.Pid(), 0);
    ExitStatus st = child.Wait();
    EXPECT_EQ(st.code, 3);
    EXPECT_EQ(st.signal, 0);
    EXPECT_EQ(st.ShellStatus(), 3);
    // Wait resets the pid to -1.
    EXPECT_EQ(child.Pid(), -1);
  }
  EXPECT_EQ(Slurp(dir_ + "/out"), "got from our input\n");
  EXPECT_EQ(Slurp(dir_ + "/err"), "oops\n");

  auto [killed, kerr] = StartChild(Sh("kill -KILL $$"));
  ASSERT_FALSE(kerr);
  ExitStatus st = killed.Wait();
  EXPECT_EQ(st.signal, SIGKILL);
  // The shell form of a death by SIGKILL is 128 plus the signal number.
  EXPECT_EQ(st.ShellStatus(), 128 + SIGKILL);

  auto [missing, merr] = StartChild({"no-such-program-here"}, ChildOptions{});
  EXPECT_EQ(merr.Text(), "exec: \"no-such-program-here\": executable file not found in $PATH");
  auto [bad, berr] = StartChild({dir_ + "/absent"});
  EXPECT_THAT(berr.Text(), HasSubstr("fork/exec " + dir_ + "/absent: no such file or directory"));
}

// A termination sent to us while we wait reaches the child, whose own way
// of ending decides the status.
TEST_F(ProcTest, ChildGetsTheSignalsWeAreSent) {
  // Signals are caught from here on, so a late one cannot end the test.
  platform::SignalSubscription caught = platform::OnSignals([](const platform::SignalEvent&) {});
  // The trap turns a TERM into exit 7, and the ready file tells the sender that the trap is set.
  auto [child, err] = StartChild(
      Sh("trap 'exit 7' TERM; echo ready > " + dir_ + "/ready; while :; do sleep 0.05; done"));
  ASSERT_FALSE(err);
  pid_t pid = child.Pid();
  // The sender waits for the ready file, gives Wait time to subscribe, and then sends SIGTERM to
  // this process, not to the child.
  std::thread sender([this] {
    for (int i = 0; i < 500 && Slurp(dir_ + "/ready").empty(); ++i) usleep(10000);
    usleep(100000);  // Wait has subscribed by now
    ::kill(::getpid(), SIGTERM);
  });
  ExitStatus st = child.Wait();
  sender.join();
  // Exit code 7 shows that the forwarded TERM reached the child's trap.
  EXPECT_EQ(st.code, 7);
  EXPECT_TRUE(Gone(pid));
}

}  // namespace
}  // namespace proc
