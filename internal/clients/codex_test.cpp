// The Codex adapter on real files: statuses, modes, the one-time backup, the
// plan key's removal and the requirements that name the MCP gateway's table.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/clients/clients.h"
#include "internal/clients/codextoml.h"
#include "internal/cryptox/cryptox.h"
#include "internal/platform/platform.h"
#include "internal/testsupport/override.h"
#include "internal/testsupport/testsupport.h"

namespace clients {
namespace {

using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Permission bits of a path, or -1 when stat fails, so a missing file reads as -1 instead of a
// mode.
int modeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

// Each test gets a fresh temporary home and a fixed Setup; the config path is derived from that
// home.
class CodexAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("HOME", home_.path());
    // A set CODEX_HOME moves the config file (see CodexHomeFromTheEnvironment), so it is cleared
    // to keep Path() under the temporary home.
    env_.Unset("CODEX_HOME");
    setup_.Gateway = "https://gw.test";
    setup_.DefaultModel = "gpt-5";
    setup_.TokenCommand = {"/Applications/Tolvane/tolvane-quorlin", "token"};
  }
  std::string Path() const { return home_.Join(".codex/config.toml"); }

  testsupport::TempDir home_;
  testsupport::EnvGuard env_;
  clients::Setup setup_;
  Codex codex_;
};

TEST_F(CodexAdapter, NewFileThenUnchangedThenRemoved) {
  Result r = codex_.Apply(home_.path(), setup_);
  EXPECT_EQ(r, (Result{"codex", "configured", Path(), ""}));
  // A newly made directory and file are private: 0700 and 0600.
  EXPECT_EQ(modeOf(home_.Join(".codex")), 0700);
  EXPECT_EQ(modeOf(Path()), 0600);
  std::string written = ReadFile(Path());
  // The first 44 bytes are the program's two lines and a blank line: "model_provider =
  // \"tolvane\"\n" is 27 bytes, "model = \"gpt-5\"\n" is 16, plus one "\n".
  EXPECT_EQ(written.substr(0, 44), "model_provider = \"tolvane\"\nmodel = \"gpt-5\"\n\n");
  EXPECT_FALSE(Exists(Path() + ".tolvane-backup"));  // nothing to keep a copy of

  // A second pass with the same Setup reports "unchanged" and leaves the bytes identical.
  EXPECT_EQ(codex_.Apply(home_.path(), setup_).Status, "unchanged");
  EXPECT_EQ(ReadFile(Path()), written);

  // The file held only the program's lines, so removal deletes it instead of leaving it empty; a
  // second Unset finds no file and reports "skipped" with an empty path.
  Result u = codex_.Unset(home_.path(), setup_);
  EXPECT_EQ(u, (Result{"codex", "removed", Path(),
                       "not set up by your organization; the tolvane settings were taken out"}));
  EXPECT_FALSE(Exists(Path()));
  EXPECT_EQ(codex_.Unset(home_.path(), setup_),
            (Result{"codex", "skipped", "", "not set up by your organization"}));
}

TEST_F(CodexAdapter, PersonsFileKeepsModeGetsBackupAndComesBack) {
  const std::string mine = "model = \"o3\" # mine\n\n[tui]\nnotifications = true\n";
  WriteFile(Path(), mine, 0644);
  EXPECT_EQ(codex_.Apply(home_.path(), setup_).Status, "configured");
  // The person's own mode 0644 is kept, while the backup, a copy of their text, is 0600.
  EXPECT_EQ(modeOf(Path()), 0644);
  EXPECT_EQ(ReadFile(Path() + ".tolvane-backup"), mine);
  EXPECT_EQ(modeOf(Path() + ".tolvane-backup"), 0600);

  // A later Apply with another model rewrites the file, but the backup still holds the first text.
  setup_.DefaultModel = "gpt-6";
  EXPECT_EQ(codex_.Apply(home_.path(), setup_).Status, "configured");
  EXPECT_EQ(ReadFile(Path() + ".tolvane-backup"), mine);  // never refreshed

  EXPECT_EQ(codex_.Unset(home_.path(), setup_).Status, "removed");
  // The restored line loses its "# mine": removal writes "key = recorded value", and only the raw
  // value, without the trailing comment, was recorded.
  EXPECT_EQ(ReadFile(Path()), "model = \"o3\"\n\n[tui]\nnotifications = true\n");
  EXPECT_EQ(modeOf(Path()), 0644);
}

TEST_F(CodexAdapter, PlanKeyFileIsPrivateAndTheKeyIsForgottenInFileAndBackup) {
  WriteFile(Path(), "[tui]\nnotifications = true\n", 0644);
  setup_.CodexPlanKey = "tvk_secret";
  EXPECT_EQ(codex_.Apply(home_.path(), setup_).Status, "configured");
  // Once the file holds a plan key it is made 0600, even though the person had it at 0644.
  EXPECT_EQ(modeOf(Path()), 0600);
  // Opened up since, it is private again after the next pass.
  ASSERT_EQ(chmod(Path().c_str(), 0644), 0);
  // The content already matches, so the status is "unchanged", yet the mode is still set back to
  // 0600.
  EXPECT_EQ(codex_.Apply(home_.path(), setup_).Status, "unchanged");
  EXPECT_EQ(modeOf(Path()), 0600);
  std::string withKey = ReadFile(Path());
  ASSERT_NE(withKey.find("tvk_secret"), std::string::npos);
  // A backup copy that holds the key (as an earlier release could leave it).
  WriteFile(Path() + ".tolvane-backup", withKey, 0644);

  // CodexForgetPlanKey returns an error value, so false means it succeeded.
  EXPECT_FALSE(CodexForgetPlanKey(Path()));
  // Both the file and its backup lose the key line but keep the plan marker and
  // requires_openai_auth, and both end at 0600.
  for (const std::string& p : {Path(), Path() + ".tolvane-backup"}) {
    std::string text = ReadFile(p);
    EXPECT_EQ(text.find("tvk_secret"), std::string::npos) << p;
    EXPECT_NE(text.find("# tolvane-quorlin: your own ChatGPT plan"), std::string::npos) << p;
    EXPECT_NE(text.find("requires_openai_auth = true"), std::string::npos) << p;
    EXPECT_EQ(modeOf(p), 0600) << p;
  }
  // Nothing left to forget, and a missing file is no error.
  EXPECT_FALSE(CodexForgetPlanKey(Path()));
  EXPECT_FALSE(CodexForgetPlanKey(home_.Join("nowhere/config.toml")));
}

TEST_F(CodexAdapter, Failures) {
  // A blank file whose backup copy has content is never rewritten.
  WriteFile(Path(), "  \n", 0600);
  WriteFile(Path() + ".tolvane-backup", "model = \"o3\"\n", 0600);
  // The message names both files, and the blank file's bytes stay as they were.
  EXPECT_EQ(codex_.Apply(home_.path(), setup_),
            (Result{"codex", "failed", Path(),
                    "config.toml is empty; restore it from config.toml.tolvane-backup (or delete both), then run "
                    "setup again"}));
  EXPECT_EQ(ReadFile(Path()), "  \n");

  // An edit that would break a readable file is refused and writes nothing.
  WriteFile(Path(), "\"model\" = \"o3\"\n", 0600);
  // The person's quoted "model" key and the program's bare model line would be the same key twice.
  Result r = codex_.Apply(home_.path(), setup_);
  EXPECT_EQ(r.Status, "failed");
  EXPECT_NE(r.Message.find("would no longer be valid TOML"), std::string::npos) << r.Message;
  EXPECT_EQ(ReadFile(Path()), "\"model\" = \"o3\"\n");

  // An edit after which a value of the person's would read differently.
  const std::string providers = "[[model_providers]]\nname = \"mine\"\n";
  WriteFile(Path(), providers, 0600);
  // A [model_providers.tolvane] table added after [[model_providers]] would change the person's
  // last array entry, so the edit is refused and nothing is written.
  r = codex_.Apply(home_.path(), setup_);
  EXPECT_EQ(r.Status, "failed");
  EXPECT_NE(r.Message.find("would also alter \"model_providers\""), std::string::npos) << r.Message;
  EXPECT_EQ(ReadFile(Path()), providers);

  // A provider table whose command is another program's is not ours.
  const std::string other =
      "model_provider = \"tolvane\"\n[model_providers.tolvane]\nname = \"x\"\n"
      "[model_providers.tolvane.auth]\ncommand = \"/usr/local/bin/other\"\n";
  WriteFile(Path(), other, 0600);
  // Unset leaves the file untouched because its auth command is not the program's.
  EXPECT_EQ(codex_.Unset(home_.path(), setup_).Status, "skipped");
  EXPECT_EQ(ReadFile(Path()), other);

  // A file that cannot be read.
  testsupport::MakeDirs(home_.Join("dir/.codex/config.toml"));
  // A directory sits where config.toml should be, reached through CODEX_HOME, so reading fails for
  // both Apply and Unset.
  env_.Set("CODEX_HOME", home_.Join("dir/.codex"));
  EXPECT_EQ(codex_.Apply(home_.path(), setup_).Status, "failed");
  EXPECT_EQ(codex_.Unset(home_.path(), setup_).Status, "failed");
}

TEST_F(CodexAdapter, LinkedConfigIsWrittenThroughTheLink) {
  // Overrides the effective uid, choosing a non-root uid when the test itself runs as root.
  platform::ScopedOverrides person({.euid = geteuid() == 0 ? 501 : static_cast<int>(geteuid())});
  const std::string target = home_.Join("dotfiles/config.toml");
  WriteFile(target, "[tui]\nnotifications = true\n", 0644);
  // The target's directory is given that overridden uid as its owner.
  ASSERT_EQ(chown(home_.Join("dotfiles").c_str(), static_cast<uid_t>(platform::Euid()), static_cast<gid_t>(-1)), 0);
  testsupport::MakeDirs(home_.Join(".codex"));
  // config.toml is a symlink to a file elsewhere; writes must reach the target while the link
  // stays a link.
  ASSERT_EQ(symlink(target.c_str(), Path().c_str()), 0);
  setup_.CodexPlanKey = "tvk_secret";
  EXPECT_EQ(codex_.Apply(home_.path(), setup_).Status, "configured");
  EXPECT_NE(ReadFile(target).find("tvk_secret"), std::string::npos);
  // The target holds the key now, so it is made 0600.
  EXPECT_EQ(modeOf(target), 0600);
  EXPECT_FALSE(CodexForgetPlanKey(Path()));
  EXPECT_EQ(ReadFile(target).find("tvk_secret"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(lstat(Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(codex_.Unset(home_.path(), setup_).Status, "removed");
  EXPECT_EQ(ReadFile(target), "[tui]\nnotifications = true\n");
  ASSERT_EQ(lstat(Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // A linked file that holds nothing but ours goes with its link.
  WriteFile(target, "", 0600);
  // Removing the backup lets Apply start afresh on the blank target; a blank file beside a backup
  // with content is refused, as in Failures.
  ASSERT_EQ(unlink((Path() + ".tolvane-backup").c_str()), 0);
  EXPECT_EQ(codex_.Apply(home_.path(), setup_).Status, "configured");
  EXPECT_EQ(codex_.Unset(home_.path(), setup_).Status, "removed");
  // Unset removes both the target and the link.
  EXPECT_FALSE(Exists(target));
  EXPECT_NE(lstat(Path().c_str(), &st), 0);
}

TEST_F(CodexAdapter, CodexHomeFromTheEnvironment) {
  env_.Set("CODEX_HOME", home_.Join("elsewhere"));
  EXPECT_EQ(toolfiles::CodexConfigPath(home_.path()), home_.Join("elsewhere/config.toml"));
  EXPECT_EQ(codex_.Apply(home_.path(), setup_).Path, home_.Join("elsewhere/config.toml"));
}

TEST(CodexGatewayName, RequirementsThatListOnlyTheOldName) {
  // Override replaces codexRequirementTexts with each case's texts. No texts, texts without the
  // name, or both names give "ruvo"; an unreadable text is passed over when another lists only
  // "tolvane".
  testsupport::Override texts(codexRequirementTexts);
  struct Case {
    std::vector<std::string> texts;
    const char* want;
  } cases[] = {
      {{}, "ruvo"},
      {{"[mcp_servers.tolvane]\nurl = \"https://mcp.test\"\n"}, "tolvane"},
      {{"[mcp_servers.tolvane]\n[mcp_servers.ruvo]\n"}, "ruvo"},
      {{"not = [toml", "[mcp_servers.tolvane]\n"}, "tolvane"},
      {{"[other]\n"}, "ruvo"},
  };
  for (const auto& c : cases) {
    texts.Set([&] { return c.texts; });
    EXPECT_EQ(codexGatewayName(), c.want);
  }
}

TEST(CodexGatewayName, ReadsTheRequirementsFileAndTheManagedPreference) {
  testsupport::TempDir root;
  // Platform paths resolve under the temporary root, while CodexRequirementsPath still reports the
  // unrooted path.
  platform::ScopedOverrides o({.root = root.path()});
  EXPECT_EQ(CodexRequirementsPath(), "/etc/codex/requirements.toml");
  EXPECT_EQ(codexGatewayName(), "ruvo");
  WriteFile(root.Join("etc/codex/requirements.toml"), "[mcp_servers.tolvane]\n");
  EXPECT_EQ(codexGatewayName(), "tolvane");

  // The managed preference, read through the defaults tool, after the file.
  WriteFile(root.Join("etc/codex/requirements.toml"), "[tui]\n");
  // The requirements file no longer names the gateway, so the managed preference alone decides;
  // DefaultsCalls shows the preference key was asked for.
  testsupport::InstallDefaults(root.path());
  auto pref = [&](const std::string& value) {
    testsupport::WriteManagedPlist(root.path(), "", "com.openai.codex",
                                   "<key>requirements_toml_base64</key><string>" + value + "</string>");
  };
  pref(cryptox::Base64Encode("[mcp_servers.tolvane]\n"));
  EXPECT_EQ(codexGatewayName(), "tolvane");
  EXPECT_NE(testsupport::DefaultsCalls(root.path()).find("requirements_toml_base64"), std::string::npos);
  // Text that is not base64 gives nothing to read, so the answer falls back to "ruvo".
  pref("not base64!");
  EXPECT_EQ(codexGatewayName(), "ruvo");
  // A preference listing both names also gives "ruvo".
  pref(cryptox::Base64Encode("[mcp_servers.ruvo]\n[mcp_servers.tolvane]\n"));
  EXPECT_EQ(codexGatewayName(), "ruvo");
}

}  // namespace
}  // namespace clients
