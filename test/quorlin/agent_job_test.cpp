// install-agent and uninstall-agent of the built program, with launchd
// played by the launchctl stand-in under the test root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/format/format.h"
#include "quorlin_e2e.h"

namespace e2e {
namespace {

// The 501 matches the TOLVANE_TEST_UID that SetUp gives the program.
const std::string kTarget = "gui/501/ai.tolvane.quorlin";

class AgentJobE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::InstallLaunchctl(q_.root());
    q_.Setenv("TOLVANE_TEST_UID", "501");
    // Run as a person. Under root that is user 501, whose folder this is.
    if (geteuid() == 0) {
      // The folder goes to uid 501 and TOLVANE_TEST_EUID to 501, so a run under root is not
      // refused the way RootIsRefusedBeforeAnythingIsWritten expects.
      testsupport::MakeDirs(Folder());
      ASSERT_EQ(chown(Folder().c_str(), 501, 20), 0);
      q_.Setenv("TOLVANE_TEST_EUID", "501");
    }
  }

  std::string Folder() { return q_.home() + "/Library/LaunchAgents"; }
  std::string Job() { return Folder() + "/ai.tolvane.quorlin.plist"; }
  std::string State(const std::string& name) { return q_.root() + "/bin/" + name; }
  // Lines hold tab-separated arguments. The log is emptied after reading, so each call sees only
  // the launchctl calls made since the previous one.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    for (const auto& l : format::Split(testsupport::ReadFile(State("launchctl-calls.log")), "\n")) {
      if (!l.empty()) out.push_back(l);
    }
    testsupport::WriteFile(State("launchctl-calls.log"), "");
    return out;
  }
  // Parsed without exceptions, so an unreadable file does not throw here.
  nlohmann::json Jobs() { return nlohmann::json::parse(testsupport::ReadFile(State("launchctl-jobs.json")), nullptr, false); }
  void Loaded(const std::string& program) {
    testsupport::WriteFile(State("launchctl-jobs.json"),
                           nlohmann::json{{kTarget, {{"program", program}, {"path", Job()}}}}.dump());
  }
  // Each subcommand gets a list of scripted answers (exit, out, err), used in order by successive
  // calls.
  void Script(const std::string& json) { testsupport::WriteFile(State("launchctl-script.json"), json); }

  // launchd runs the built program with "agent", restarts it only after an unsuccessful exit, and
  // waits at least 60 seconds between launches.
  std::string Expected() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n"
           "<dict>\n"
           "  <key>Label</key><string>ai.tolvane.quorlin</string>\n"
           "  <key>ProgramArguments</key><array><string>" TOLVANE_QUORLIN_BIN "</string><string>agent</string></array>\n"
           "  <key>RunAtLoad</key><true/>\n"
           "  <key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict>\n"
           "  <key>ThrottleInterval</key><integer>60</integer>\n"
           "  <key>ProcessType</key><string>Background</string>\n"
           "  <key>LowPriorityIO</key><true/>\n"
           "</dict>\n"
           "</plist>\n";
  }

  Quorlin q_;
};

TEST_F(AgentJobE2E, InstallTwiceThenUninstall) {
  Result r = q_.Run({"install-agent"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "The background agent is running and starts at every login.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testsupport::ReadFile(Job()), Expected());
  struct stat st {};
  ASSERT_EQ(stat(Job().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Any old job is booted out first, print confirms it is gone, and only then is the new one
  // bootstrapped.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"bootout\t" + kTarget, "print\t" + kTarget,
                                               "bootstrap\tgui/501\t" + Job()}));
  EXPECT_EQ(Jobs()[kTarget]["program"], TOLVANE_QUORLIN_BIN);

  // Again: the running job is unloaded, the file replaced, the job loaded anew.
  ASSERT_EQ(chmod(Job().c_str(), 0600), 0);
  // A word it does not take is a usage error that touches nothing.
  Result word = q_.Run({"install-agent", "ignored"});
  // The word is refused before any launchctl call, and the earlier chmod to 0600 stays in place.
  EXPECT_EQ(word.code, 2);
  EXPECT_EQ(word.err.rfind("unexpected word \"ignored\"\n", 0), 0u) << word.err;
  EXPECT_TRUE(Calls().empty());
  Result again = q_.Run({"install-agent"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(testsupport::ReadFile(Job()), Expected());
  ASSERT_EQ(stat(Job().c_str(), &st), 0);
  // Back to 0644 although the file was 0600, so the permissions are set on every install.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"bootout\t" + kTarget, "print\t" + kTarget,
                                               "bootstrap\tgui/501\t" + Job()}));

  Result un = q_.Run({"uninstall-agent"});
  ASSERT_EQ(un.code, 0) << un.err;
  EXPECT_EQ(un.out, "The background agent is stopped and removed.\n");
  EXPECT_FALSE(testsupport::Exists(Job()));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"bootout\t" + kTarget}));
  EXPECT_TRUE(Jobs().empty());

  // Nothing installed: nothing to stop, and still a success.
  Result none = q_.Run({"uninstall-agent"});
  // With no plist, nothing is called and the run still succeeds.
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "The background agent is stopped and removed.\n");
  EXPECT_TRUE(Calls().empty());
}

TEST_F(AgentJobE2E, AnotherProgramsJobFailsTheFirstBootstrapThenMakesWay) {
  Loaded("/old/tolvane-quorlin");
  // The first bootout leaves the old job in place, and it looks gone at first.
  Script(R"({"bootout": [{"exit": 0}], "print": [{"exit": 113, "err": "Could not find service"}]})");
  Result r = q_.Run({"install-agent"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Calls(), (std::vector<std::string>{"bootout\t" + kTarget, "print\t" + kTarget,
                                               "bootstrap\tgui/501\t" + Job(), "print\t" + kTarget,
                                               "bootout\t" + kTarget, "print\t" + kTarget,
                                               "bootstrap\tgui/501\t" + Job()}));
  EXPECT_EQ(Jobs()[kTarget]["program"], TOLVANE_QUORLIN_BIN);
}

// The job still loaded after bootstrap runs this same program, so the fifth call restarts it with
// kickstart -k instead of another bootout round.
TEST_F(AgentJobE2E, TheSameProgramStillLoadedIsRestarted) {
  Loaded(TOLVANE_QUORLIN_BIN);
  Script(R"({"bootout": [{"exit": 0}], "print": [{"exit": 113}]})");
  Result r = q_.Run({"install-agent"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> calls = Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[4], "kickstart\t-k\t" + kTarget);
}

TEST_F(AgentJobE2E, TwoFailedAttemptsGiveTheRepairAdvice) {
  Loaded("/old/tolvane-quorlin");
  Script(R"({"bootout": [{"exit": 0}, {"exit": 0}],
             "print": [{"exit": 113}, {"exit": 0, "out": "program = /old/tolvane-quorlin\n"}, {"exit": 113}]})");
  Result r = q_.Run({"install-agent"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: launchd did not start the agent (launchctl bootstrap gui/501 " + Job() +
                       ": exit status 5 Bootstrap failed: 5: Input/output error). Run `launchctl bootout " + kTarget +
                       "`, check that " + Job() + " belongs to you (ls -l), then run install-agent again\n");
  EXPECT_EQ(Calls().size(), 8u);
}

TEST_F(AgentJobE2E, RootIsRefusedBeforeAnythingIsWritten) {
  // The log is created empty first, so Calls has a file to read even when nothing ran.
  testsupport::WriteFile(State("launchctl-calls.log"), "");
  // EUID 0 overrides the 501 from SetUp.
  q_.Setenv("TOLVANE_TEST_EUID", "0");
  Result r = q_.Run({"install-agent"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: the background agent runs for a person, not root; run install-agent without sudo\n");
  EXPECT_FALSE(testsupport::Exists(Job()));
  EXPECT_TRUE(Calls().empty());
}

TEST_F(AgentJobE2E, UninstallOfAJobLaunchdNoLongerKnows) {
  // The plist exists but no job is loaded; uninstall still succeeds and removes the file.
  testsupport::WriteFile(Job(), Expected());
  Result r = q_.Run({"uninstall-agent"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(testsupport::Exists(Job()));

  testsupport::WriteFile(Job(), Expected());
  // A failed bootout exits with 1 and leaves the plist in place.
  Script(R"({"bootout": [{"exit": 5, "err": "Boot-out failed: 5: Input/output error\n"}]})");
  Result failed = q_.Run({"uninstall-agent"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err, "error: launchctl bootout " + kTarget + ": exit status 5 Boot-out failed: 5: Input/output error\n");
  EXPECT_TRUE(testsupport::Exists(Job()));
}

}  // namespace
}  // namespace e2e
