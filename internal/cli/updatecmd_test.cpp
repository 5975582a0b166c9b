/*
 * Tests how the update command decides that a copy is updated by something else, and what it
 * prints then. managedElsewhere classifies the running program's path, together with an embedding
 * environment variable, as part of the desktop app, installed by a package manager, or neither.
 * UpdateCmdTest calls updateCmd with a background context, an Env and captured streams, under an
 * environment guard and a temporary home. Its SetUp clears the embedding variable, so each test
 * starts from a copy that would update itself.
 */
#include "internal/passes/selfupdate.h"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/buildinfo/buildinfo.h"
#include "internal/cli/handlers.h"
#include "internal/testsupport/override.h"
#include "internal/testsupport/testsupport.h"

namespace cli {
namespace {

const std::string kDesktop = "this copy is part of tolvane Desktop, which updates it";
const std::string kPackage = "this copy was installed by a package manager, which updates it";

// A "Resources/bin" folder counts in any letter case, but the ".app/Contents" form counts only in
// its exact case. /usr/bin, a Cellar folder and /opt/homebrew/bin count as package-managed;
// /usr/local/bin, a home folder and "/usr/binx" count as neither.
TEST(ManagedElsewhere, PathForms) {
  testsupport::EnvGuard env;
  env.Unset("TOLVANE_QUORLIN_EMBEDDED");
  const struct {
    std::string path, want;
  } cases[] = {
      {"/Applications/tolvane.app/Contents/Resources/bin/tolvane-quorlin", kDesktop},
      {"/Applications/tolvane.app/Contents/MacOS/tolvane-quorlin", kDesktop},
      {"/Applications/tolvane.APP/contents/tolvane-quorlin", ""},  // bundle part in this case only
      {"/opt/tolvane/Resources/Bin/tolvane-quorlin", kDesktop},  // any case
      {"C:\\Program Files\\tolvane\\resources\\bin\\tolvane-quorlin.exe", kDesktop},
      {"/usr/bin/tolvane-quorlin", kPackage},
      {"/usr/local/Cellar/tolvane-quorlin/2026.1/bin/tolvane-quorlin", kPackage},
      {"/opt/homebrew/bin/tolvane-quorlin", kPackage},
      {"/usr/local/bin/tolvane-quorlin", ""},
      {"/Users/ann/bin/tolvane-quorlin", ""},
      {"/usr/binx/tolvane-quorlin", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(passes::managedElsewhere(c.path), c.want) << c.path;

  // Only the value "1" marks the copy embedded, and it wins even over a package path; "true"
  // leaves a home-folder copy unmanaged.
  env.Set("TOLVANE_QUORLIN_EMBEDDED", "1");
  EXPECT_EQ(passes::managedElsewhere("/Users/ann/bin/tolvane-quorlin"), kDesktop);
  EXPECT_EQ(passes::managedElsewhere("/usr/bin/tolvane-quorlin"), kDesktop);  // the desktop comes first
  env.Set("TOLVANE_QUORLIN_EMBEDDED", "true");
  EXPECT_EQ(passes::managedElsewhere("/Users/ann/bin/tolvane-quorlin"), "");
}

// One command run: its exit code and everything written to each stream.
struct Ran {
  int code;
  std::string out, err;
};

class UpdateCmdTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.Unset("TOLVANE_QUORLIN_EMBEDDED"); }
  // A default Env means the command runs with its real hooks.
  Ran Run(const Words& words, Env e = {}) {
    std::ostringstream out, err;
    int code = updateCmd(ctx::Context::Background(), words, out, err, std::move(e));
    return {code, out.str(), err.str()};
  }
  testsupport::EnvGuard env_;
  testsupport::TempHome home_;
  const std::string version_{buildinfo::Version()};
  const std::string name_{buildinfo::BinaryName()};
};

TEST_F(UpdateCmdTest, CopiesThatDoNotUpdateThemselves) {
  env_.Set("TOLVANE_QUORLIN_EMBEDDED", "1");
  Ran text = Run({});
  EXPECT_EQ(text.code, 0);
  EXPECT_EQ(text.out, name_ + " " + version_ + ": " + kDesktop + ".\n");
  EXPECT_EQ(text.err, "");
  Ran json = Run({"--json"});
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.out, R"({"current":")" + version_ + R"(","reason":")" + kDesktop + "\",\"updated\":false}\n");
  env_.Unset("TOLVANE_QUORLIN_EMBEDDED");

  // ManagedKey returns " No " for the auto-update key, and that padded, capitalized value still
  // turns updates off.
  Env off;
  off.ManagedKey = [](const std::string&, const std::string& key) -> errs::Result<std::string> {
    return std::string(key == "QuorlinAutoUpdate" ? " No " : "");
  };
  EXPECT_EQ(Run({}, off).out, name_ + " " + version_ + ": your organization turned automatic updates off.\n");

  // The unit tests run as a local build.
  ASSERT_FALSE(update::Newer("9999.12.31.1", version_));
  Ran local = Run({});
  EXPECT_EQ(local.code, 0);
  EXPECT_EQ(local.out, name_ + " " + version_ + ": a local build does not update itself.\n");
}

TEST_F(UpdateCmdTest, TextForEachPathForm) {
  // Override swaps passes::runningProgram for the rest of the test, so each path reaches updateCmd
  // as the program's own location.
  testsupport::Override program(passes::runningProgram);
  const struct {
    std::string path, reason;
  } cases[] = {
      {"/Applications/tolvane.app/Contents/Resources/bin/tolvane-quorlin", kDesktop},
      {"/opt/tolvane/resources/bin/tolvane-quorlin", kDesktop},
      {"/usr/bin/tolvane-quorlin", kPackage},
      {"/usr/local/Cellar/tolvane-quorlin/1/bin/tolvane-quorlin", kPackage},
      {"/opt/homebrew/bin/tolvane-quorlin", kPackage},
  };
  for (const auto& c : cases) {
    program.Set([&c]() -> errs::Result<std::string> { return c.path; });
    Ran text = Run({});
    EXPECT_EQ(text.code, 0);
    EXPECT_EQ(text.out, name_ + " " + version_ + ": " + c.reason + ".\n") << c.path;
    Ran json = Run({"--json"});
    EXPECT_EQ(json.out, R"({"current":")" + version_ + R"(","reason":")" + c.reason + "\",\"updated\":false}\n");
  }
  // When the program path cannot be found the command exits 1. In text form the error goes to err
  // with an "error: " prefix; in JSON form an {"error": ...} object goes to out.
  program.Set([]() -> errs::Result<std::string> { return errs::Error::New("cannot find executable path"); });
  Ran failed = Run({});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err, "error: cannot find executable path\n");
  Ran failed_json = Run({"--json"});
  EXPECT_EQ(failed_json.code, 1);
  EXPECT_EQ(failed_json.out, "{\"error\":\"cannot find executable path\"}\n");
}

// Both an unknown flag and -h exit 2 with the usage on err and nothing on out; the unknown flag is
// echoed with a single dash.
TEST_F(UpdateCmdTest, BadOptions) {
  Ran bad = Run({"--now"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "flag provided but not defined: -now\nUsage of update:\n  -json\n    \tprint the result as JSON\n");
  Ran help = Run({"-h"});
  EXPECT_EQ(help.code, 2);
  EXPECT_EQ(help.err, "Usage of update:\n  -json\n    \tprint the result as JSON\n");
}

// errNoUpdates keeps its text as given and matches ErrNoUpdates through Is, while a plain error
// with the same text does not match. updateCmd therefore tells the two apart by kind, not by
// wording.
TEST(NoUpdates, CarriesOnlyTheReason) {
  errs::Error e = passes::errNoUpdates("why not");
  EXPECT_EQ(e.Text(), "why not");
  EXPECT_TRUE(e.Is(passes::ErrNoUpdates));
  EXPECT_FALSE(errs::Error::New("why not").Is(passes::ErrNoUpdates));
}

}  // namespace
}  // namespace cli
