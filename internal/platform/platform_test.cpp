/*
 * Checks that ScopedOverrides reroots absolute paths and replaces the user and clock answers, and
 * that the process's own values return once the scope ends.
 */
#include "internal/platform/platform.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace platform {
namespace {

TEST(PlatformTest, PathUnderRoot) {
  EXPECT_EQ(Path(kSecurity), "/usr/bin/security");
  {
    ScopedOverrides o({.root = "/tmp/r/"});
    EXPECT_EQ(Path(kSecurity), "/tmp/r/usr/bin/security");
    EXPECT_EQ(Path("relative"), "relative");
  }
  // Outside the scope, the root no longer applies.
  EXPECT_EQ(Path(kDefaults), "/usr/bin/defaults");
}

TEST(PlatformTest, UserAndClockOverrides) {
  ScopedOverrides o({.euid = 0, .uid = 501, .user = "ana",
                     .now = [] { return timeutil::FromUnix(42); }});
  EXPECT_EQ(Euid(), 0);
  EXPECT_EQ(Uid(), 501);
  EXPECT_EQ(UserName(), "ana");
  EXPECT_EQ(Now().sec, 42);
}

TEST(PlatformTest, DefaultsAreTheProcess) {
  EXPECT_EQ(Euid(), static_cast<int>(geteuid()));
  EXPECT_FALSE(UserName().empty());
}

}  // namespace
}  // namespace platform
