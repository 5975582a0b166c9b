/*
 * Sends interrupt signals to the test process, or to a forked child, and checks what follows. The
 * interrupt context is cancelled, and receivers get the signal on the watcher thread. A second
 * signal with no receiver left ends the process.
 */
#include "internal/platform/signals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

namespace platform {
namespace {

// The context's wake descriptor turns readable once it is cancelled; the wait gives up after 10 s.
bool WaitDone(const ctx::Context& c) {
  pollfd p{c.WakeFd(), POLLIN, 0};
  return ::poll(&p, 1, 10000) == 1;
}

TEST(SignalsTest, TerminationCancelsTheInterruptContextAndReachesReceivers) {
  ctx::Context c = InterruptContext();
  EXPECT_FALSE(c.Done());
  std::atomic<int> got{0};
  std::atomic<bool> terminal{true};
  {
    SignalSubscription sub = OnSignals([&](const SignalEvent& ev) {
      terminal = ev.from_terminal;
      got = ev.sig;
    });
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(WaitDone(c));
    EXPECT_TRUE(c.Err().Is(ctx::Canceled));
    // The receiver runs on the watcher thread after the context is cancelled, so the test polls
    // for up to a second.
    for (int i = 0; i < 1000 && got == 0; ++i) usleep(1000);
    EXPECT_EQ(got, SIGTERM);
    EXPECT_FALSE(terminal) << "sent by a process, not the terminal";
  }
  // A receiver gone hears nothing more, while one still subscribed does.
  got = 0;
  std::atomic<int> other{0};
  SignalSubscription sub2 = OnSignals([&](const SignalEvent& ev) { other = ev.sig; });
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  for (int i = 0; i < 1000 && other == 0; ++i) usleep(1000);
  EXPECT_EQ(other, SIGINT);
  // The first subscription ended with its block, so got stays 0.
  EXPECT_EQ(got, 0);
}

// After the context is cancelled, a second signal nobody takes ends the
// program as the default action would.
TEST(SignalsTest, SecondSignalWithNobodyListeningEndsTheProgram) {
  // Runs in a child because the second SIGTERM kills the process that receives it.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ctx::Context c = InterruptContext();
    ::kill(::getpid(), SIGTERM);
    if (!WaitDone(c)) _exit(3);
    ::kill(::getpid(), SIGTERM);
    for (int i = 0; i < 100; ++i) usleep(100000);
    // Exit code 4 means the second signal did not end the child.
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
}  // namespace platform
