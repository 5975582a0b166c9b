/*
 * Checks that a path's owner is compared with the effective user rather than the real one: a
 * directory and a dangling link made here are ours, and a missing path is never foreign.
 */
#include "internal/agent/agent.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/testsupport/testsupport.h"

namespace agent {
namespace {

TEST(ForeignOwnerTest, JudgedAgainstEffectiveUser) {
  testsupport::TempDir tmp;
  std::string dir = tmp.path();
  std::string link = dir + "/link";
  ASSERT_EQ(symlink("/nonexistent-target", link.c_str()), 0);
  int me = static_cast<int>(geteuid());
  EXPECT_FALSE(ForeignOwner(dir));
  EXPECT_FALSE(ForeignOwner(link));  // the dangling link itself is ours
  EXPECT_FALSE(ForeignOwner(dir + "/missing"));
  {
    // With the effective uid raised by one, both existing paths turn foreign, while the missing
    // path still does not.
    platform::ScopedOverrides o({.euid = me + 1});
    EXPECT_TRUE(ForeignOwner(dir));
    EXPECT_TRUE(ForeignOwner(link));
    EXPECT_FALSE(ForeignOwner(dir + "/missing"));
  }
}

}  // namespace
}  // namespace agent
