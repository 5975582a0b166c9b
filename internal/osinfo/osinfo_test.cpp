/*
 * Tests MacVersion with a table of inputs, then Version as a whole. For the Version cases, a fake
 * sw_vers is installed under a temporary platform root; each case sets the fake's output, delay
 * and exit code.
 */
#include "internal/osinfo/osinfo.h"

#include <gtest/gtest.h>

#include "internal/platform/platform.h"
#include "internal/testsupport/testsupport.h"

namespace osinfo {
namespace {

TEST(MacVersion, Cases) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"14.5", "14.5"},     {"14.5\n", "14.5"},  {"  15  ", "15"},    {"10.15.7", "10.15.7"},
      {"14.", ""},          {".14", ""},         {"14..5", ""},       {"14.5 beta", ""},
      {"macOS 14.5", ""},   {"", ""},            {"\n", ""},          {"14.5\n15.0", ""},
      {"１４.5", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MacVersion(c.in), c.want) << c.in;
}

class VersionTest : public ::testing::Test {
 protected:
  testsupport::TempDir root_;
  // Points the platform root at the temporary folder, where InstallSwVers puts the tool that each
  // case runs.
  platform::ScopedOverrides over_{{.root = root_.path()}};
};

TEST_F(VersionTest, ReadsSwVers) {
  const struct {
    std::string out;
    int sleep_ms, exit_code;
    std::string want;
  } cases[] = {
      {"14.5 \t\n", 0, 0, "14.5"},
      {"Version 14.5\n", 0, 0, ""},
      {"14.5\n", 0, 1, ""},  // failing exit
      {std::string(50, '1') + "\n", 0, 0, std::string(40, '1')},
      {"14.5\n", 3000, 0, ""},  // past the 2-second limit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    testsupport::InstallSwVers(root_.path(), c.out, c.sleep_ms, c.exit_code);
    EXPECT_EQ(Version(), c.want);
  }
}

// No tool has been installed in the fresh root, so running it fails and Version gives "".
TEST_F(VersionTest, MissingToolGivesEmpty) { EXPECT_EQ(Version(), ""); }

}  // namespace
}  // namespace osinfo
