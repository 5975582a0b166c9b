/*
 * Tests the launchd job: the job file's exact bytes and escaping, the staging label, the parsing
 * of launchctl output, and launchdLoad's bootout, wait, bootstrap and kickstart sequence against a
 * scripted fake launchctl. It also tests writing, installing and uninstalling the job file in a
 * temporary home, with uid and euid overridden through platform::ScopedOverrides.
 */
#include "internal/agent/launchd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <map>

#include "internal/buildinfo/buildinfo.h"
#include "internal/format/format.h"
#include "internal/platform/platform.h"
#include "internal/testsupport/override.h"
#include "internal/testsupport/testsupport.h"

namespace agent {
namespace {

// The expected job file for a program path that holds every escaped character: &, <, ', " and >
// appear as entities in the ProgramArguments string.
const std::string kJob = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>Label</key><string>ai.tolvane.quorlin</string>
  <key>ProgramArguments</key><array><string>/Users/ana/bin/tolvane&amp;co &lt;&#39;x&#34;&gt;/tolvane-quorlin</string><string>agent</string></array>
  <key>RunAtLoad</key><true/>
  <key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict>
  <key>ThrottleInterval</key><integer>60</integer>
  <key>ProcessType</key><string>Background</string>
  <key>LowPriorityIO</key><true/>
</dict>
</plist>
)";

TEST(UnitFor, TheJobFileByteForByte) {
  // The path is the home, then Library/LaunchAgents, then the label with .plist.
  auto [path, text] = UnitFor("darwin", "/Users/ana/bin/tolvane&co <'x\">/tolvane-quorlin", "/Users/ana");
  EXPECT_EQ(path, "/Users/ana/Library/LaunchAgents/ai.tolvane.quorlin.plist");
  EXPECT_EQ(text, kJob);

  // The staging flavor adds .staging to the label, which changes both the file name and the Label
  // key.
  buildinfo::ScopedFlavor staging("staging");
  auto [spath, stext] = UnitFor("darwin", "/p", "/Users/ana");
  EXPECT_EQ(Label(), "ai.tolvane.quorlin.staging");
  EXPECT_EQ(spath, "/Users/ana/Library/LaunchAgents/ai.tolvane.quorlin.staging.plist");
  EXPECT_NE(stext.find("<key>Label</key><string>ai.tolvane.quorlin.staging</string>\n"), std::string::npos);
}

TEST(LaunchctlOutput, NotLoadedAndRunsProgram) {
  // Each phrase appears in different letter case, showing that the match ignores case.
  for (std::string s : {"Boot-out failed: 3: No such process", "Could Not Find service", "job NOT LOADED",
                        "path does not exist", "cannot find it", "not running", "No such file or directory"}) {
    EXPECT_TRUE(notLoaded(s)) << s;
  }
  // An input/output error from bootout is a real failure, not an absent job.
  EXPECT_FALSE(notLoaded("Boot-out failed: 5: Input/output error"));
  EXPECT_FALSE(notLoaded(""));

  // Output shaped like launchctl print with two program lines. The header and the path line have
  // other keys and are skipped.
  const std::string print = "gui/501/ai.tolvane.quorlin = {\n\tactive count = 1\n\tpath = /x.plist\n"
                            "\tprogram = /Applications/t/tolvane-quorlin\n\tprogram = /other\n}\n";
  EXPECT_TRUE(runsProgram(print, "/Applications/t/tolvane-quorlin"));
  EXPECT_FALSE(runsProgram(print, "/other"));  // only the first program line counts
  // Without spaces around the equals sign the line has no key and is skipped.
  EXPECT_FALSE(runsProgram("program=/a\n", "/a"));
  EXPECT_FALSE(runsProgram("", ""));
  // Surrounding spaces are trimmed, but the space inside the value is kept.
  EXPECT_TRUE(runsProgram("  program = /a b  \n", "/a b"));
}

// launchctl without launchd: answers per subcommand from queues (then a
// default), and every call noted.
class FakeLaunchctl {
 public:
  // One scripted reply: the exit status and the combined output.
  struct Answer {
    int exit;
    std::string out;
  };
  // The answers of a subcommand in order; the last one repeats.
  void Script(const std::string& sub, std::deque<Answer> a) { answers[sub] = std::move(a); }

  // Reply queues keyed by subcommand, which is the second word of each command.
  std::map<std::string, std::deque<Answer>> answers;
  // Each command's words joined with spaces, in call order.
  std::vector<std::string> calls;

 private:
  // Replaces runCommand for the fake's lifetime. An unscripted subcommand answers exit 1 with a
  // not-found message, which also makes print report the job as gone.
  testsupport::Override<decltype(runCommand)> run_{
      runCommand, [this](const std::vector<std::string>& words) -> errs::Result<std::string> {
        calls.push_back(format::JoinWords(words, " "));
        auto& q = answers[words.at(1)];
        Answer a = q.empty() ? Answer{1, "Could not find service"} : q.front();
        // The front is popped only while more replies remain, so the last reply repeats and a
        // single scripted reply serves every call.
        if (!q.empty() && q.size() > 1) q.pop_front();
        // Exit 0 returns the output alone. A non-zero exit attaches "exit status N" as the error,
        // which the expected error texts include.
        if (a.exit == 0) return a.out;
        return {a.out, errs::Errorf("exit status %d", a.exit)};
      }};
  // Shorter timings: if print keeps succeeding, the bootout wait lasts at most 300 ms, polled
  // every 10 ms.
  testsupport::Override<std::chrono::milliseconds> wait_{bootoutWait, std::chrono::milliseconds(300)};
  testsupport::Override<std::chrono::milliseconds> poll_{bootoutPoll, std::chrono::milliseconds(10)};
};

const std::string kTarget = "gui/501/ai.tolvane.quorlin";
const std::string kProgram = "/Applications/T.app/tolvane-quorlin";

// Bootout fails, print at once reports the job gone, and bootstrap succeeds: three calls and no
// kickstart.
TEST(LaunchdLoad, NotLoadedIsBootstrapped) {
  FakeLaunchctl f;
  f.Script("bootout", {{3, "Boot-out failed: 3: No such process"}});
  f.Script("print", {{113, "Could not find service"}});
  f.Script("bootstrap", {{0, ""}});
  EXPECT_FALSE(launchdLoad("/h/job.plist", kProgram, 501));
  EXPECT_EQ(f.calls, (std::vector<std::string>{"launchctl bootout " + kTarget, "launchctl print " + kTarget,
                                               "launchctl bootstrap gui/501 /h/job.plist"}));
}

// Bootout, print (gone), failed bootstrap, print (the same program), then a successful kickstart:
// five calls in all.
TEST(LaunchdLoad, TheSameProgramLoadedIsRestarted) {
  FakeLaunchctl f;
  f.Script("bootout", {{0, ""}});
  f.Script("print", {{113, "Could not find service"}, {0, "{\n\tprogram = " + kProgram + "\n}"}});
  f.Script("bootstrap", {{5, "Bootstrap failed: 5: Input/output error"}});
  f.Script("kickstart", {{0, ""}});
  EXPECT_FALSE(launchdLoad("/h/job.plist", kProgram, 501));
  EXPECT_EQ(f.calls.back(), "launchctl kickstart -k " + kTarget);
  EXPECT_EQ(f.calls.size(), 5u);
}

// On each attempt, the print after the failed bootstrap shows an old program, so the loop retries
// once and then gives up after two bootstraps. The bootstrap output appears in the error with its
// trailing newline trimmed.
TEST(LaunchdLoad, AnotherProgramGetsASecondAttemptThenTheRepairAdvice) {
  FakeLaunchctl f;
  f.Script("bootout", {{0, ""}});
  f.Script("print", {{113, "gone"}, {0, "program = /old/tolvane-quorlin"}, {113, "gone"},
                     {0, "program = /old/tolvane-quorlin"}});
  f.Script("bootstrap", {{5, "Bootstrap failed: 5: Input/output error\n"}});
  errs::Error e = launchdLoad("/h/job.plist", kProgram, 501);
  EXPECT_EQ(e.Text(),
            "launchd did not start the agent (launchctl bootstrap gui/501 /h/job.plist: exit status 5 Bootstrap "
            "failed: 5: Input/output error). Run `launchctl bootout " + kTarget +
                "`, check that /h/job.plist belongs to you (ls -l), then run install-agent again");
  int bootstraps = 0;
  for (const auto& c : f.calls) bootstraps += format::HasPrefix(c, "launchctl bootstrap") ? 1 : 0;
  EXPECT_EQ(bootstraps, 2);
}

// Unscripted bootout answers exit 1 and is ignored. The failed kickstart's output follows the
// bootstrap output after a newline, and uid 7 gives domain gui/7.
TEST(LaunchdLoad, AFailedKickstartAddsItsOutput) {
  FakeLaunchctl f;
  f.Script("print", {{113, "gone"}, {0, "program = " + kProgram}});
  f.Script("bootstrap", {{5, "Bootstrap failed: 5"}});
  f.Script("kickstart", {{1, "kickstart: not permitted"}});
  EXPECT_EQ(launchdLoad("/j", kProgram, 7).Text(),
            "launchd did not start the agent (launchctl bootstrap gui/7 /j: exit status 5 Bootstrap failed: 5\n"
            "kickstart: not permitted). Run `launchctl bootout gui/7/ai.tolvane.quorlin`, check that /j belongs to "
            "you (ls -l), then run install-agent again");
}

// Print succeeds twice before failing, so the wait polls three times before bootstrap.
TEST(LaunchdLoad, WaitsForTheBootoutToFinish) {
  FakeLaunchctl f;
  f.Script("print", {{0, "still there"}, {0, "still there"}, {113, "gone"}});
  f.Script("bootstrap", {{0, ""}});
  EXPECT_FALSE(launchdLoad("/j", kProgram, 501));
  EXPECT_EQ(f.calls.size(), 5u);  // bootout, three prints, bootstrap
}

// Overrides the uid to 501, so targets read gui/501. Job() is the job file's path under the
// temporary home.
class JobFileTest : public ::testing::Test {
 protected:
  void SetUp() override { over_ = std::make_unique<platform::ScopedOverrides>(platform::Overrides{.uid = 501}); }
  std::string Job() { return home_.path() + "/Library/LaunchAgents/ai.tolvane.quorlin.plist"; }
  testsupport::TempHome home_;
  std::unique_ptr<platform::ScopedOverrides> over_;
};

TEST_F(JobFileTest, WriteUnitReplacesTheFileAndForcesItsMode) {
  // The first write creates the LaunchAgents folder, with mode 0700.
  ASSERT_FALSE(writeUnit(Job(), "first"));
  struct stat st {};
  ASSERT_EQ(stat((home_.path() + "/Library/LaunchAgents").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Narrowing the file's mode shows that the rewrite sets 0644 again.
  ASSERT_EQ(chmod(Job().c_str(), 0600), 0);
  ASSERT_FALSE(writeUnit(Job(), kJob));
  EXPECT_EQ(testsupport::ReadFile(Job()), kJob);
  ASSERT_EQ(stat(Job().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(JobFileTest, ForeignFolderAndFile) {
  // Only root can chown a file to uid 501 to give it another owner.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of another owner";
  std::string dir = home_.path() + "/Library/LaunchAgents";
  testsupport::MakeDirs(dir);
  testsupport::WriteFile(Job(), "theirs", 0644);
  // A foreign file in our own folder is removed by writeUnit, and the new file belongs to the
  // test's root user.
  ASSERT_EQ(chown(Job().c_str(), 501, 20), 0);
  // A file of another user in our folder is replaced.
  ASSERT_FALSE(writeUnit(Job(), kJob));
  struct stat st {};
  ASSERT_EQ(stat(Job().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);

  // Now the folder itself is foreign. The overridden user name appears in the chown advice, and
  // the path is quoted.
  ASSERT_EQ(chown(dir.c_str(), 501, 20), 0);
  platform::ScopedOverrides me({.euid = 0, .user = "ana"});
  EXPECT_EQ(writeUnit(Job(), kJob).Text(), dir + " belongs to another user, likely from an earlier sudo run; fix it "
                                                 "with: sudo chown ana " + format::Quote(dir));
}

TEST_F(JobFileTest, InstallRefusesRoot) {
  FakeLaunchctl f;
  platform::ScopedOverrides root({.euid = 0});
  auto [unit, err] = Install("/p", home_.path());
  EXPECT_EQ(err.Text(), "the background agent runs for a person, not root; run install-agent without sudo");
  EXPECT_FALSE(testsupport::Exists(Job()));
  EXPECT_TRUE(f.calls.empty());
}

TEST_F(JobFileTest, InstallAsAPerson) {
  FakeLaunchctl f;
  f.Script("bootstrap", {{0, ""}});
  // Under root, the folder is made beforehand and given to uid 501, so writeUnit's ownership check
  // sees it as the person's.
  if (geteuid() == 0) {  // the folder must be the person's, as it would be
    testsupport::MakeDirs(home_.path() + "/Library/LaunchAgents");
    ASSERT_EQ(chown((home_.path() + "/Library/LaunchAgents").c_str(), 501, 20), 0);
  }
  // With euid and uid both 501, Install passes the root check and the ownership check and
  // bootstraps in gui/501.
  platform::ScopedOverrides person({.euid = 501, .uid = 501});
  auto [unit, err] = Install(kProgram, home_.path());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(unit.path, Job());
  EXPECT_EQ(testsupport::ReadFile(Job()), unit.text);
  EXPECT_TRUE(Installed(home_.path()));
  // Bootout and print are unscripted: print reports the job gone at once, so the successful
  // bootstrap is the last call.
  EXPECT_EQ(f.calls.back(), "launchctl bootstrap gui/501 " + Job());
}

// Without a file, Uninstall makes no calls. With an input/output error from bootout it fails and
// keeps the file. With a not-found answer it treats the job as unloaded and removes the file. That
// makes two bootout calls in all.
TEST_F(JobFileTest, UninstallCases) {
  FakeLaunchctl f;
  // Nothing installed: nothing to stop.
  EXPECT_FALSE(Uninstall(home_.path()));
  EXPECT_TRUE(f.calls.empty());
  EXPECT_FALSE(Installed(home_.path()));

  testsupport::WriteFile(Job(), kJob);
  f.Script("bootout", {{5, "Boot-out failed: 5: Input/output error"}});
  EXPECT_EQ(Uninstall(home_.path()).Text(),
            "launchctl bootout gui/501/ai.tolvane.quorlin: exit status 5 Boot-out failed: 5: Input/output error");
  EXPECT_TRUE(Installed(home_.path()));

  f.Script("bootout", {{113, "Could Not Find service \"ai.tolvane.quorlin\" in domain for user gui: 501"}});
  EXPECT_FALSE(Uninstall(home_.path()));
  EXPECT_FALSE(Installed(home_.path()));
  EXPECT_EQ(f.calls.size(), 2u);
}

}  // namespace
}  // namespace agent
