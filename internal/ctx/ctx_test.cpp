/*
 * Tests contexts through their public calls: Background never ends, cancels and deadlines reach
 * children and wake sleepers and polls, and PollTimeoutMs derives its time-out as documented.
 * Cancels run from a second thread after 20 ms while the main thread blocks. Bounds on elapsed
 * time far below the wait's length show that the wait ended early.
 */
#include "internal/ctx/ctx.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <thread>

namespace ctx {
namespace {

using namespace std::chrono_literals;

TEST(CtxTest, BackgroundNeverDone) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_TRUE(bg.Sleep(1ms));
}

TEST(CtxTest, CancelReachesChildrenAndWakesSleepers) {
  auto [parent, cancel] = Context::Background().WithCancel();
  auto [child, cancelChild] = parent.WithTimeout(10s);
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Clock::now();
  // The 5 s sleep must end soon after the parent's cancel, with false.
  EXPECT_FALSE(child.Sleep(5s));
  EXPECT_LT(Clock::now() - start, 4s);
  t.join();
  EXPECT_TRUE(child.Err().Is(Canceled));
  EXPECT_TRUE(parent.Err().Is(Canceled));
  // Cancelling an already cancelled child does nothing more.
  cancelChild();
}

TEST(CtxTest, DeadlineEndsSleepAndReportsIt) {
  auto [c, cancel] = Context::Background().WithTimeout(10ms);
  EXPECT_FALSE(c.Sleep(5s));
  EXPECT_TRUE(c.Err().Is(DeadlineExceeded));
  // A child of a finished context is finished from the start.
  auto [d, cancel2] = c.WithCancel();
  EXPECT_TRUE(d.Done());
  cancel();
  cancel2();
}

TEST(CtxTest, ChildKeepsEarlierParentDeadline) {
  auto [p, c1] = Context::Background().WithTimeout(1s);
  auto [c, c2] = p.WithTimeout(1h);
  ASSERT_TRUE(c.Deadline());
  EXPECT_EQ(*c.Deadline(), *p.Deadline());
  c1();
  c2();
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A zero time-out checks readiness without waiting.
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(CtxTest, WakeFdBecomesReadableOnCancel) {
  EXPECT_EQ(Context::Background().WakeFd(), -1);

  // Asked for before the cancel, by a waiter on another thread.
  auto [parent, cancel] = Context::Background().WithCancel();
  auto [child, cancelChild] = parent.WithTimeout(1h);
  int fd = child.WakeFd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(child.WakeFd(), fd) << "one descriptor per context";
  EXPECT_FALSE(Readable(fd));
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  pollfd p{fd, POLLIN, 0};
  auto start = Clock::now();
  // The parent's cancel must make the child's descriptor readable within the 10 s poll.
  EXPECT_EQ(::poll(&p, 1, 10000), 1);
  EXPECT_LT(Clock::now() - start, 5s);
  t.join();
  EXPECT_TRUE(child.Done());

  // Asked for after the cancel: readable at once.
  auto [late, cancelLate] = Context::Background().WithCancel();
  cancelLate();
  EXPECT_TRUE(Readable(late.WakeFd()));
  cancelChild();
}

TEST(CtxTest, PollTimeoutFollowsTheDeadline) {
  EXPECT_EQ(Context::Background().PollTimeoutMs(), -1);
  EXPECT_EQ(Context::Background().PollTimeoutMs(70), 70);
  auto [c, cancel] = Context::Background().WithCancel();
  // No 50 ms cap applies, because WakeFd succeeds and there is no deadline, so the wait is
  // unbounded.
  EXPECT_EQ(c.PollTimeoutMs(), -1);
  auto [d, cancel2] = c.WithTimeout(2s);
  int ms = d.PollTimeoutMs();
  // Just after a 2 s timeout, the rounded-up time left must lie between 1000 and 2000 ms.
  EXPECT_GT(ms, 1000);
  EXPECT_LE(ms, 2000);
  EXPECT_EQ(d.PollTimeoutMs(30), 30);
  // A negative timeout sets a deadline already past, which clamps to 0.
  auto [e, cancel3] = c.WithTimeout(-1s);
  EXPECT_EQ(e.PollTimeoutMs(), 0);
  cancel();
}

}  // namespace
}  // namespace ctx
