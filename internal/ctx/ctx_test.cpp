#include "internal/ctx/ctx.h"

#include <gtest/gtest.h>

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
  EXPECT_FALSE(child.Sleep(5s));
  EXPECT_LT(Clock::now() - start, 4s);
  t.join();
  EXPECT_TRUE(child.Err().Is(Canceled));
  EXPECT_TRUE(parent.Err().Is(Canceled));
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

}  // namespace
}  // namespace ctx
