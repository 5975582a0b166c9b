#include "internal/buildinfo/buildinfo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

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

// A test may change the flavor while another thread reads it: the reader
// always finds a whole, live text (the sanitizers catch one that is not).
TEST(BuildInfoTest, FlavorChangesWhileAnotherThreadReads) {
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      std::string_view f = Flavor();
      std::string copy(f);
      EXPECT_TRUE(copy == "prod" || copy == "staging" || copy == BuildFlavor) << copy;
    }
  });
  for (int i = 0; i < 2000; ++i) {
    std::string name = i % 2 ? "staging" : "prod";
    ScopedFlavor f(name);
    name.assign("xxxxxxx");  // the scope keeps its own copy
    std::this_thread::yield();
  }
  stop = true;
  reader.join();
}

#ifdef TOLVANE_TEST_HOOKS
// A test build carries the test release key, whatever it was configured with.
TEST(BuildInfoTest, TestBuildCarriesTheTestReleaseKey) {
  std::ifstream in(TOLVANE_TEST_KEY_FILE);
  std::string key;
  in >> key;
  ASSERT_EQ(key.size(), 44u);
  EXPECT_EQ(ReleaseKey, key);
}
#endif

TEST(BuildInfoTest, StampedValues) {
  EXPECT_FALSE(Version().empty());
  EXPECT_LE(BuildCommit.size(), 8u);
  EXPECT_TRUE(BuildFlavor == "prod" || BuildFlavor == "staging");
}

}  // namespace
}  // namespace buildinfo
