#include "internal/buildinfo/buildinfo.h"

#include <gtest/gtest.h>

namespace buildinfo {
namespace {

TEST(BuildInfoTest, ProgramNameFollowsFlavor) {
  struct Case {
    std::string_view flavor, name;
  } cases[] = {{"prod", "tolvane-quorlin"},
               {"staging", "tolvane-quorlin-staging"},
               {"Staging", "tolvane-quorlin"},
               {"staging ", "tolvane-quorlin"},
               {"", "tolvane-quorlin"}};
  for (const auto& c : cases) {
    ScopedFlavor f(c.flavor);
    EXPECT_EQ(BinaryName(), c.name) << c.flavor;
    EXPECT_EQ(Flavor(), c.flavor);
  }
  EXPECT_EQ(Flavor(), BuildFlavor);
}

TEST(BuildInfoTest, StampedValues) {
  EXPECT_FALSE(BuildVersion.empty());
  EXPECT_LE(BuildCommit.size(), 8u);
  EXPECT_TRUE(BuildFlavor == "prod" || BuildFlavor == "staging");
}

}  // namespace
}  // namespace buildinfo
