// The real binary's entry: help, version, unknown words and refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/format/format.h"
#include "quorlin_e2e.h"

namespace e2e {
namespace {

TEST(DispatchE2E, HelpVersionAndUnknown) {
  Quorlin q;
  Result none = q.Run({});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err.rfind("tolvane-quorlin connects your AI tools to tolvane.\n\nCommands:\n", 0), 0u);
  Result help = q.Run({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out, none.err);
  Result version = q.Run({"version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out.rfind("tolvane-quorlin ", 0), 0u);
  EXPECT_NE(version.out.find(", darwin/amd64)\n"), std::string::npos) << version.out;
  Result unknown = q.Run({"--server", "login"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_EQ(unknown.err, "unknown command \"--server\"\n\n" + none.err);
}

// Output that cannot be written is a failure, also for the commands answered
// before anything is set up.
TEST(DispatchE2E, UnwritableOutputFails) {
  Quorlin q;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"version"}, {"help"}, {"config", "show"}}) {
    std::vector<std::string> sh{"-c", "exec \"$0\" \"$@\" >/dev/full", TOLVANE_QUORLIN_BIN};
    sh.insert(sh.end(), args.begin(), args.end());
    Result r = q.RunProgram("/bin/sh", sh);
    EXPECT_EQ(r.code, 1) << args[0] << ": " << r.err;
  }
}

TEST(DispatchE2E, SudoRefusalAsJSON) {
  Quorlin q;
  q.Setenv("TOLVANE_TEST_EUID", "0");
  q.Setenv("SUDO_USER", "ana");
  Result r = q.Run({"login", "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "{\"error\":\"tolvane-quorlin login acts for ana, not root. Run it without sudo: "
            "tolvane-quorlin login --json\"}\n");
  Result managed = q.Run({"managed", "apply"});
  EXPECT_EQ(managed.err.find("acts for"), std::string::npos);
  Result help = q.Run({"help"});
  EXPECT_EQ(help.code, 0);
}

TEST(DispatchE2E, ForeignStateFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another owner";
  Quorlin q;
  testsupport::MakeDirs(q.StateDir());
  ASSERT_EQ(chown(q.StateDir().c_str(), 501, 20), 0);
  testsupport::WriteFile(q.StateDir() + "/state.json", "{}");  // root's
  q.Setenv("TOLVANE_TEST_EUID", "501");
  Result sync = q.Run({"sync"});
  EXPECT_EQ(sync.code, 1);
  EXPECT_EQ(sync.err, "error: " + q.StateDir() +
                          " belongs to another user, likely from an earlier sudo run. Fix it "
                          "with: sudo chown -R \"$(id -un)\" " +
                          format::Quote(q.StateDir()) + "\n");
  EXPECT_EQ(q.Run({"status"}).err.find("belongs to another user"), std::string::npos);
}

}  // namespace
}  // namespace e2e
