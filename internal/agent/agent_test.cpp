#include "internal/agent/agent.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"

namespace agent {
namespace {

TEST(ForeignOwnerTest, JudgedAgainstEffectiveUser) {
  char tmpl[] = "/tmp/agent-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string link = dir + "/link";
  ASSERT_EQ(symlink("/nonexistent-target", link.c_str()), 0);
  int me = static_cast<int>(geteuid());
  EXPECT_FALSE(ForeignOwner(dir));
  EXPECT_FALSE(ForeignOwner(link));  // the dangling link itself is ours
  EXPECT_FALSE(ForeignOwner(dir + "/missing"));
  {
    platform::ScopedOverrides o({.euid = me + 1});
    EXPECT_TRUE(ForeignOwner(dir));
    EXPECT_TRUE(ForeignOwner(link));
    EXPECT_FALSE(ForeignOwner(dir + "/missing"));
  }
  osfs::RemoveAll(dir);
}

}  // namespace
}  // namespace agent
