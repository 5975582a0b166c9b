// Claude Code and OpenCode over fixture files in a temporary HOME: for each
// case testdata/ADAPTER/NAME.in is the file before (none: no file),
// NAME.backup an existing backup copy, and NAME.out the exact bytes after
// (none: the file must stay as it was). "@TOKEN@" stands for the token file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/clients/clients.h"
#include "internal/format/format.h"
#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/testsupport/testsupport.h"

namespace clients {
namespace {

// Root of the fixture folders, one subfolder per adapter name.
const std::string kTestdata = TOLVANE_CLIENTS_TESTDATA;

// Replaces every occurrence. The search resumes after the inserted text, so a replacement that
// contains `from` is not scanned again.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size())) s.replace(i, from.size(), to);
  return s;
}

// nullopt means the fixture file is absent, which the test reads as "no file before", "no backup"
// or "file must stay as it was", depending on the suffix.
std::optional<std::string> fixture(const std::string& adapter, const std::string& name) {
  const std::string p = kTestdata + "/" + adapter + "/" + name;
  if (!osfs::Exists(p)) return std::nullopt;
  return testsupport::ReadFile(p);
}

// All setups share the gateway, the token command and two models. "model" adds a default model,
// "spaced" a token command path with a space plus a default model with markup characters, "plan" a
// plan key, and "nomodels" an empty model list. Any other name, such as "plain", gives the base
// setup.
Setup setupNamed(std::string_view name) {
  Setup s{.Gateway = "https://gw.example.com",
          .TokenCommand = {"/usr/local/bin/tolvane-quorlin", "token"},
          .Models = {"claude-sonnet-4-5", "gpt-5"}};
  if (name == "model") s.DefaultModel = "claude-sonnet-4-5";
  if (name == "spaced") {
    s.TokenCommand = {"/Applications/Tolvane Quorlin.app/Contents/MacOS/tolvane-quorlin", "token"};
    s.DefaultModel = "a<b>&c";
  }
  if (name == "plan") s.PlanKey = "sk-plan-NEW";
  if (name == "nomodels") s.Models.clear();
  return s;
}

struct Case {
  std::string adapter;  // "claude_code" or "opencode"
  std::string name;     // fixture name; begins with "apply" or "unset"
  std::string setup;    // see setupNamed
  std::string status;
  std::string message;  // exact; "*" accepts any non-empty text
  bool path;            // the row names the file
};

// Lets gtest name a failing parameter as "adapter/name".
void PrintTo(const Case& c, std::ostream* os) { *os << c.adapter << "/" << c.name; }

// Both configuration variables are cleared so the adapters use their default paths under the
// temporary home.
class AdapterCase : public ::testing::TestWithParam<Case> {
 protected:
  AdapterCase() {
    for (const char* v : {"CLAUDE_CONFIG_DIR", "OPENCODE_CONFIG"}) env_.Unset(v);
  }
  testsupport::TempHome home_;
  testsupport::EnvGuard env_;
  // Initialized from home_, which is declared earlier in the class and so is constructed first.
  std::string token_ = home_.Join("state/opencode-token");
};

// The test writes the .in file, with "@TOKEN@" replaced, and any backup. It backdates the file,
// then runs Apply or Unset depending on the fixture name's prefix and checks the row. Finally it
// compares the file with .out and runs the same call again to confirm nothing more changes.
TEST_P(AdapterCase, Fixture) {
  const Case& c = GetParam();
  auto sub = [&](std::string s) { return replaceAll(std::move(s), "@TOKEN@", token_); };
  std::unique_ptr<Adapter> a;
  std::string path;
  if (c.adapter == "claude_code") {
    a = std::make_unique<ClaudeCode>();
    path = home_.Join(".claude/settings.json");
  } else {
    a = std::make_unique<OpenCode>(token_);
    path = home_.Join(".config/opencode/opencode.json");
  }
  auto in = fixture(c.adapter, c.name + ".in");
  auto backup = fixture(c.adapter, c.name + ".backup");
  auto out = fixture(c.adapter, c.name + ".out");
  if (in) testsupport::WriteFile(path, sub(*in), 0600);
  if (backup) testsupport::WriteFile(path + ".tolvane-backup", *backup, 0600);
  timeutil::Time mtime;
  if (in) {
    // Backdate the file so that any rewrite would show in its time.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(sub(*in).size())), 0);
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    // Saved so the no-.out branch can prove the file was not rewritten.
    mtime = osfs::Stat(path).value.mtime;
  }
  const clients::Setup s = setupNamed(c.setup);
  const bool apply = format::HasPrefix(c.name, "apply");
  Result r = apply ? a->Apply(home_.path(), s) : a->Unset(home_.path(), s);

  EXPECT_EQ(r.Client, c.adapter);
  EXPECT_EQ(r.Status, c.status);
  if (c.message == "*") {
    EXPECT_FALSE(r.Message.empty());
  } else {
    EXPECT_EQ(r.Message, c.message);
  }
  // A case with path false expects an empty Path in the row.
  EXPECT_EQ(r.Path, c.path ? path : "");
  if (out) {
    EXPECT_EQ(testsupport::ReadFile(path), sub(*out));
    // Every expected output is 0600, whether the file was created or rewritten from a 0600
    // fixture.
    EXPECT_EQ(osfs::Stat(path).value.Perm(), 0600u);
    // The first change of a file with content keeps the old bytes once.
    if (in && !format::Trim(*in).empty() && !backup) {
      EXPECT_EQ(testsupport::ReadFile(path + ".tolvane-backup"), sub(*in));
    }
    // Running again changes nothing.
    const timeutil::Time written = osfs::Stat(path).value.mtime;
    Result again = apply ? a->Apply(home_.path(), s) : a->Unset(home_.path(), s);
    // A second Apply reports "unchanged" and a second Unset "skipped". The equal modification time
    // shows neither rewrote the file.
    EXPECT_EQ(again.Status, apply ? "unchanged" : "skipped");
    EXPECT_EQ(testsupport::ReadFile(path), sub(*out));
    EXPECT_EQ(osfs::Stat(path).value.mtime.UnixNano(), written.UnixNano());
  } else if (in) {
    EXPECT_EQ(testsupport::ReadFile(path), sub(*in));
    EXPECT_EQ(osfs::Stat(path).value.mtime.UnixNano(), mtime.UnixNano());
  } else {
    EXPECT_FALSE(testsupport::Exists(path));
  }
  // A backup that was already present is never overwritten.
  if (backup) {
    EXPECT_EQ(testsupport::ReadFile(path + ".tolvane-backup"), *backup);
  }
}

const char* kClaudeInvalid = "settings.json is not valid JSON; fix it and run setup again";
const char* kOpenCodeNotPlain = "opencode.json is not plain JSON (comments?); add the provider by hand or remove them";
const char* kNotSetUp_ = "not set up by your organization";
const char* kTakenOut_ = "not set up by your organization; the tolvane settings were taken out";
// Builds the message for content that a rewrite would not give back as written: the file, what was
// found, and its place as "line L, column C".
std::string refused(const char* file, const char* what, const char* where) {
  return format::Sprintf("%s has %s at %s; a rewrite would change it, so nothing was changed: fix it and run setup again",
                         file, what, where);
}

// Each test is named adapter_fixture, e.g. "claude_code_apply_missing"; the Unset cases with path
// false are the ones that report kNotSetUp without naming a file.
INSTANTIATE_TEST_SUITE_P(
    Adapters, AdapterCase,
    ::testing::Values(
        Case{"claude_code", "apply_missing", "model", "configured", "", true},
        Case{"claude_code", "apply_keeps_rest", "spaced", "configured", "", true},
        Case{"claude_code", "apply_removes_keys", "plain", "configured", "", true},
        Case{"claude_code", "apply_unchanged", "model", "unchanged", "", true},
        Case{"claude_code", "apply_plan_key", "plan", "configured", "", true},
        Case{"claude_code", "apply_plan_key_dropped", "plain", "configured", "", true},
        Case{"claude_code", "apply_plan_only_line", "plain", "configured", "", true},
        Case{"claude_code", "apply_null", "plain", "failed", kClaudeInvalid, true},
        Case{"claude_code", "apply_list", "plain", "failed", kClaudeInvalid, true},
        Case{"claude_code", "apply_invalid", "plain", "failed", kClaudeInvalid, true},
        Case{"claude_code", "apply_blank_backup", "plain", "failed",
             "settings.json is empty; restore it from settings.json.tolvane-backup (or delete both), then run setup "
             "again",
             true},
        Case{"claude_code", "apply_blank", "plain", "configured", "", true},
        // What a rewrite would not give back as written is refused, and
        // only when there is something to write.
        Case{"claude_code", "apply_duplicate_key", "plain", "failed",
             refused("settings.json", "the key \"env\" twice in one object", "line 2, column 2"), true},
        Case{"claude_code", "apply_lone_surrogate", "plain", "failed",
             refused("settings.json", "a lone surrogate \\ud800", "line 1, column 13"), true},
        Case{"claude_code", "apply_not_utf8", "plain", "failed",
             refused("settings.json", "bytes that are not UTF-8", "line 1, column 15"), true},
        Case{"claude_code", "apply_unchanged_duplicate_key", "model", "unchanged", "", true},
        Case{"claude_code", "unset_duplicate_key", "plain", "failed",
             refused("settings.json", "the key \"k\" twice in one object", "line 2, column 17"), true},
        Case{"claude_code", "unset_missing", "plain", "skipped", kNotSetUp_, false},
        Case{"claude_code", "unset_ours", "plain", "removed", kTakenOut_, true},
        Case{"claude_code", "unset_plan_line", "plain", "removed", kTakenOut_, true},
        Case{"claude_code", "unset_env_emptied", "plain", "removed", kTakenOut_, true},
        Case{"claude_code", "unset_not_ours", "plain", "skipped", kNotSetUp_, false},
        Case{"claude_code", "unset_null", "plain", "skipped", kNotSetUp_, false},
        Case{"claude_code", "unset_invalid", "plain", "failed",
             "settings.json is not valid JSON; fix it so the tolvane settings can be taken out", true},
        Case{"opencode", "apply_missing", "model", "configured", "", true},
        Case{"opencode", "apply_keeps_rest", "plain", "configured", "", true},
        Case{"opencode", "apply_unchanged", "plain", "unchanged", "", true},
        Case{"opencode", "apply_no_models", "nomodels", "configured", "", true},
        Case{"opencode", "apply_comments", "plain", "failed", kOpenCodeNotPlain, true},
        Case{"opencode", "apply_null", "plain", "failed", kOpenCodeNotPlain, true},
        Case{"opencode", "apply_list", "plain", "failed", kOpenCodeNotPlain, true},
        Case{"opencode", "apply_blank_backup", "plain", "failed",
             "opencode.json is empty; restore it from opencode.json.tolvane-backup (or delete both), then run setup "
             "again",
             true},
        Case{"opencode", "apply_duplicate_key", "plain", "failed",
             refused("opencode.json", "the key \"provider\" twice in one object", "line 1, column 29"), true},
        Case{"opencode", "unset_lone_surrogate", "plain", "failed",
             refused("opencode.json", "a lone surrogate \\udc00", "line 2, column 12"), true},
        Case{"opencode", "unset_missing", "plain", "skipped", kNotSetUp_, false},
        Case{"opencode", "unset_ours", "plain", "removed", kTakenOut_, true},
        Case{"opencode", "unset_other_providers", "plain", "removed", kTakenOut_, true},
        Case{"opencode", "unset_not_ours", "plain", "skipped", kNotSetUp_, false},
        Case{"opencode", "unset_list", "plain", "skipped", kNotSetUp_, false},
        Case{"opencode", "unset_invalid", "plain", "failed",
             "opencode.json is not plain JSON; take the tolvane provider out by hand", true}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.adapter + "_" + info.param.name; });

// Same environment clearing as AdapterCase, with the default paths of both adapters' files and the
// token file.
class AdapterTest : public ::testing::Test {
 protected:
  AdapterTest() {
    for (const char* v : {"CLAUDE_CONFIG_DIR", "OPENCODE_CONFIG"}) env_.Unset(v);
  }
  // Returns only the permission bits, so comparisons ignore the file type.
  mode_t modeOf(const std::string& p) { return osfs::Stat(p).value.Perm(); }
  testsupport::TempHome home_;
  testsupport::EnvGuard env_;
  std::string settings_ = home_.Join(".claude/settings.json");
  std::string opencode_ = home_.Join(".config/opencode/opencode.json");
  std::string token_ = home_.Join("state/opencode-token");
};

// A folder the adapter creates gets 0700 and a file it creates gets 0600.
TEST_F(AdapterTest, NewFolderAndFileArePrivate) {
  ASSERT_EQ(ClaudeCode().Apply(home_.path(), setupNamed("plain")).Status, "configured");
  EXPECT_EQ(modeOf(home_.Join(".claude")), 0700u);
  EXPECT_EQ(modeOf(settings_), 0600u);
  ASSERT_EQ(OpenCode(token_).Apply(home_.path(), setupNamed("plain")).Status, "configured");
  EXPECT_EQ(modeOf(home_.Join(".config/opencode")), 0700u);
  EXPECT_EQ(modeOf(opencode_), 0600u);
}

// Rewrites keep an existing mode, 0644 or 0640. Owner and group are set and checked only when
// running as root, since only root may chown to other ids.
TEST_F(AdapterTest, RewriteKeepsModeAndOwner) {
  testsupport::WriteFile(settings_, "{}", 0644);
  testsupport::WriteFile(opencode_, "{}", 0640);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(settings_.c_str(), 1234, 1235), 0);
    ASSERT_EQ(::chown(opencode_.c_str(), 1234, 1235), 0);
  }
  ASSERT_EQ(ClaudeCode().Apply(home_.path(), setupNamed("plain")).Status, "configured");
  ASSERT_EQ(OpenCode(token_).Apply(home_.path(), setupNamed("plain")).Status, "configured");
  EXPECT_EQ(modeOf(settings_), 0644u);
  EXPECT_EQ(modeOf(opencode_), 0640u);
  if (root) {
    EXPECT_EQ(osfs::Stat(settings_).value.uid, 1234u);
    EXPECT_EQ(osfs::Stat(opencode_).value.gid, 1235u);
  }
  ASSERT_EQ(ClaudeCode().Unset(home_.path(), {}).Status, "removed");
  EXPECT_EQ(modeOf(settings_), 0644u);
  if (root) {
    EXPECT_EQ(osfs::Stat(settings_).value.uid, 1234u);
  }
}

// With a plan key the file and its backup are both forced to 0600, because the key is written into
// the file as a header line.
TEST_F(AdapterTest, PlanKeyFileIsForcedPrivate) {
  testsupport::WriteFile(settings_, "{\"model\": \"opus\"}", 0644);
  ASSERT_EQ(ClaudeCode().Apply(home_.path(), setupNamed("plan")).Status, "configured");
  EXPECT_EQ(modeOf(settings_), 0600u);
  EXPECT_EQ(modeOf(settings_ + ".tolvane-backup"), 0600u);
  EXPECT_NE(testsupport::ReadFile(settings_).find("x-tolvane-api-key: sk-plan-NEW"), std::string::npos);
}

// The backup taken before the first change stays as it was through a second Apply with different
// content and an Unset.
TEST_F(AdapterTest, BackupIsNeverRefreshed) {
  testsupport::WriteFile(settings_, "{\"model\": \"first\"}\n", 0600);
  ASSERT_EQ(ClaudeCode().Apply(home_.path(), setupNamed("plain")).Status, "configured");
  ASSERT_EQ(ClaudeCode().Apply(home_.path(), setupNamed("plan")).Status, "configured");
  ASSERT_EQ(ClaudeCode().Unset(home_.path(), {}).Status, "removed");
  EXPECT_EQ(testsupport::ReadFile(settings_ + ".tolvane-backup"), "{\"model\": \"first\"}\n");
}

// A folder at the file's path fails both calls, and Apply's row names the expected file path.
TEST_F(AdapterTest, UnreadableFileFails) {
  testsupport::MakeDirs(settings_);  // a folder where the file should be
  Result r = ClaudeCode().Apply(home_.path(), setupNamed("plain"));
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Path, settings_);
  EXPECT_FALSE(r.Message.empty());
  EXPECT_EQ(ClaudeCode().Unset(home_.path(), {}).Status, "failed");
}

// A plain file named .config stops the parent folder from being made, so the write fails and the
// row names the intended file.
TEST_F(AdapterTest, WriteFailureFails) {
  testsupport::WriteFile(home_.Join(".config"), "a file where a folder should be", 0600);
  Result r = OpenCode(token_).Apply(home_.path(), setupNamed("plain"));
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Path, opencode_);
  EXPECT_FALSE(r.Message.empty());
}

// With an empty token file name Apply fails before anything is written.
TEST_F(AdapterTest, OpenCodeNeedsATokenFile) {
  EXPECT_EQ(OpenCode("").Apply(home_.path(), setupNamed("plain")),
            (Result{"opencode", "failed", opencode_, "no token file configured"}));
  EXPECT_FALSE(testsupport::Exists(opencode_));
}

// Unset removes the token file whether there is no config at all or a config whose apiKey points
// at another file; both cases report "skipped".
TEST_F(AdapterTest, OpenCodeUnsetAlwaysDeletesTheTokenFile) {
  for (const char* config : {"", R"({"provider": {"tolvane": {"options": {"apiKey": "{file:/k/other}"}}}})"}) {
    testsupport::WriteFile(token_, "tok", 0600);
    if (*config) testsupport::WriteFile(opencode_, config, 0600);
    EXPECT_EQ(OpenCode(token_).Unset(home_.path(), {}).Status, "skipped");
    EXPECT_FALSE(testsupport::Exists(token_)) << config;
  }
  // A token file that cannot be deleted fails the row.
  testsupport::WriteFile(token_ + "/inside", "x", 0600);
  EXPECT_EQ(OpenCode(token_).Unset(home_.path(), {}).Status, "failed");
  EXPECT_EQ(OpenCode(token_).Unset(home_.path(), {}).Path, opencode_);
}

// Each case removes the file before making it and after checking it, so one case's FIFO or link
// does not leak into the next.
TEST_F(AdapterTest, FilesThatAreNotPlainFilesFailAtOnce) {
  // A FIFO would block a plain open for good; a huge file is not read.
  struct Case {
    std::string file;
    std::function<void(const std::string&)> make;
    std::string reason;
  } cases[] = {
      {settings_, [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {opencode_, [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {settings_, [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }, "not a regular file"},
      {opencode_,
       [](const std::string& p) {
         testsupport::WriteFile(p, "{}", 0600);
         // Grows the file to one byte over 32 MiB without writing content; the adapters reject it
         // with "file too large".
         ASSERT_EQ(::truncate(p.c_str(), (32 << 20) + 1), 0);
       },
       "file too large"},
  };
  for (const Case& c : cases) {
    testsupport::MakeDirs(osfs::Dir(c.file));
    (void)osfs::Remove(c.file);
    c.make(c.file);
    Result r = c.file == settings_ ? ClaudeCode().Apply(home_.path(), setupNamed("plain"))
                                   : OpenCode(token_).Apply(home_.path(), setupNamed("plain"));
    EXPECT_EQ(r.Status, "failed") << c.file;
    EXPECT_NE(r.Message.find(c.reason), std::string::npos) << r.Message;
    Result u = c.file == settings_ ? ClaudeCode().Unset(home_.path(), {}) : OpenCode(token_).Unset(home_.path(), {});
    EXPECT_EQ(u.Status, "failed") << c.file;
    (void)osfs::Remove(c.file);
  }
  // The plan sign-in checks read the tools' own files the same way.
  testsupport::MakeDirs(home_.Join(".codex"));
  // With a FIFO at auth.json the check returns false at once instead of blocking.
  ASSERT_EQ(::mkfifo(home_.Join(".codex/auth.json").c_str(), 0600), 0);
  EXPECT_FALSE(toolfiles::defaultChatGPTPlanLogin(home_.path()));
}

// With a plan key even an "unchanged" Apply resets a 0644 file to 0600; the "plain" pass that
// follows takes the key out.
TEST_F(AdapterTest, PlanKeyFileIsPrivateOnEveryPass) {
  ASSERT_EQ(ClaudeCode().Apply(home_.path(), setupNamed("plan")).Status, "configured");
  ASSERT_EQ(::chmod(settings_.c_str(), 0644), 0);
  EXPECT_EQ(ClaudeCode().Apply(home_.path(), setupNamed("plan")).Status, "unchanged");
  EXPECT_EQ(modeOf(settings_), 0600u);
  // Without a plan key the person's mode stays.
  ASSERT_EQ(ClaudeCode().Apply(home_.path(), setupNamed("plain")).Status, "configured");
  ASSERT_EQ(::chmod(settings_.c_str(), 0644), 0);
  EXPECT_EQ(ClaudeCode().Apply(home_.path(), setupNamed("plain")).Status, "unchanged");
  EXPECT_EQ(modeOf(settings_), 0644u);
}

// Runs as a person: root, who never follows links, acts as user 501.
int personId() { return geteuid() == 0 ? 501 : static_cast<int>(geteuid()); }

TEST_F(AdapterTest, LinkedSettingsAreWrittenThroughTheLink) {
  // Overrides the effective user id so the adapter acts as an ordinary person rather than root.
  platform::ScopedOverrides person({.euid = personId()});
  const std::string target = home_.Join("dotfiles/claude/settings.json");
  testsupport::WriteFile(target, "{\"model\": \"mine\"}\n", 0640);
  // The person must own the target's folder for the write through the link to go ahead.
  ASSERT_EQ(::chown(osfs::Dir(target).c_str(), static_cast<uid_t>(personId()), static_cast<gid_t>(-1)), 0);
  testsupport::MakeDirs(home_.Join(".claude"));
  ASSERT_EQ(::symlink("../dotfiles/claude/settings.json", settings_.c_str()), 0);
  ASSERT_EQ(ClaudeCode().Apply(home_.path(), setupNamed("plain")).Status, "configured");
  // The link itself stays a link; the new content, the target's 0640 mode and the backup all
  // follow the target.
  EXPECT_EQ(osfs::Lstat(settings_).value.mode & S_IFMT, static_cast<mode_t>(S_IFLNK));
  EXPECT_NE(testsupport::ReadFile(target).find("ANTHROPIC_BASE_URL"), std::string::npos);
  EXPECT_EQ(modeOf(target), 0640u);
  // The backup is written beside the link path, not beside the target.
  EXPECT_EQ(testsupport::ReadFile(settings_ + ".tolvane-backup"), "{\"model\": \"mine\"}\n");
  EXPECT_EQ(ClaudeCode().Apply(home_.path(), setupNamed("plain")).Status, "unchanged");
  ASSERT_EQ(ClaudeCode().Unset(home_.path(), {}).Status, "removed");
  EXPECT_EQ(osfs::Lstat(settings_).value.mode & S_IFMT, static_cast<mode_t>(S_IFLNK));
  // Unset rewrites the whole target with two-space indentation and a final newline, so the
  // person's original spacing is not kept.
  EXPECT_EQ(testsupport::ReadFile(target), "{\n  \"model\": \"mine\"\n}\n");
}

// The first link points at a missing file; the second points into a 0555 folder, which cannot be
// written. Each message names both the link and its target.
TEST_F(AdapterTest, LinksThatCannotBeWrittenThroughFail) {
  const std::string locked = home_.Join("locked");
  testsupport::WriteFile(locked + "/settings.json", "{}", 0644);
  ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
  struct Case {
    std::string link;
    std::string message;
  } cases[] = {
      {home_.Join("gone/settings.json"),
       settings_ + " is a link to " + home_.Join("gone/settings.json") +
           ", which does not exist; fix or remove the link, then run setup again"},
      {locked + "/settings.json", settings_ + " is a link to " + locked + "/settings.json, in a folder you cannot write (" +
                                      locked + "); nothing was changed"},
  };
  testsupport::MakeDirs(home_.Join(".claude"));
  for (const Case& c : cases) {
    (void)osfs::Remove(settings_);
    ASSERT_EQ(::symlink(c.link.c_str(), settings_.c_str()), 0);
    platform::ScopedOverrides person({.euid = personId()});
    Result r = ClaudeCode().Apply(home_.path(), setupNamed("plain"));
    EXPECT_EQ(r.Status, "failed");
    EXPECT_EQ(r.Path, settings_);
    EXPECT_EQ(r.Message, c.message);
  }
  // Root never follows a link: it is replaced, and what it named stays.
  if (geteuid() != 0) return;
  (void)osfs::Remove(settings_);
  ASSERT_EQ(::symlink((locked + "/settings.json").c_str(), settings_.c_str()), 0);
  platform::ScopedOverrides root({.euid = 0});
  // With euid 0 the link itself is replaced by a regular file, and the locked target keeps its
  // "{}".
  ASSERT_EQ(ClaudeCode().Apply(home_.path(), setupNamed("plain")).Status, "configured");
  EXPECT_TRUE(osfs::Lstat(settings_).value.IsRegular());
  EXPECT_EQ(testsupport::ReadFile(locked + "/settings.json"), "{}");
}

// CLAUDE_CONFIG_DIR names the folder that holds settings.json, while OPENCODE_CONFIG names the
// config file itself, which Apply creates.
TEST_F(AdapterTest, FollowsTheEnvironment) {
  env_.Set("CLAUDE_CONFIG_DIR", home_.Join("cfg/claude"));
  env_.Set("OPENCODE_CONFIG", home_.Join("cfg/oc.json"));
  EXPECT_EQ(ClaudeCode().Apply(home_.path(), setupNamed("plain")).Path, home_.Join("cfg/claude/settings.json"));
  EXPECT_EQ(OpenCode(token_).Apply(home_.path(), setupNamed("plain")).Path, home_.Join("cfg/oc.json"));
  EXPECT_TRUE(testsupport::Exists(home_.Join("cfg/oc.json")));
}

// withPlanKey drops carriage returns and blank lines, matches the header name in any case, and
// writes it back in lower case. It removes the whole member when no line is left. hasPlanKey is
// false for a bare name with no colon, yet that line is still removed.
TEST(PlanKeyTest, HeaderLines) {
  const struct {
    std::string headers;  // "-" : no key
    std::string key;
    std::string want;  // "-" : key deleted
    bool had;
  } cases[] = {
      {"x-a: 1\r\n\nX-TOLVANE-API-KEY: old", "new", "x-a: 1\nx-tolvane-api-key: new", true},
      {"x-a: 1\nx-tolvane-api-key: old", "", "x-a: 1", true},
      {"x-tolvane-api-key: old", "", "-", true},
      {"-", "k", "x-tolvane-api-key: k", false},
      {"-", "", "-", false},
      {"x-tolvane-api-key", "", "-", false},  // no colon: not a header, but still ours to drop
      {"  \n ", "", "-", false},
  };
  for (const auto& c : cases) {
    nlohmann::json env = nlohmann::json::object();
    if (c.headers != "-") env["ANTHROPIC_CUSTOM_HEADERS"] = c.headers;
    EXPECT_EQ(hasPlanKey(env), c.had) << c.headers;
    withPlanKey(env, c.key);
    if (c.want == "-") {
      EXPECT_FALSE(env.contains("ANTHROPIC_CUSTOM_HEADERS")) << c.headers;
    } else {
      EXPECT_EQ(env.value("ANTHROPIC_CUSTOM_HEADERS", ""), c.want) << c.headers;
    }
  }
  // A non-string header member does not count as a key, and withPlanKey replaces it with the
  // single key line.
  nlohmann::json notString = {{"ANTHROPIC_CUSTOM_HEADERS", 5}};
  EXPECT_FALSE(hasPlanKey(notString));
  withPlanKey(notString, "k");
  EXPECT_EQ(notString["ANTHROPIC_CUSTOM_HEADERS"], "x-tolvane-api-key: k");
}

// Members keep the order client, status, path, message, and empty path or message is left out.
TEST(ResultTest, JSONLeavesOutEmptyFields) {
  EXPECT_EQ(ToJSON(Result{"cursor", "manual", "", "do this"}).dump(),
            R"({"client":"cursor","status":"manual","message":"do this"})");
  EXPECT_EQ(ToJSON(Result{"opencode", "configured", "/p", ""}).dump(),
            R"({"client":"opencode","status":"configured","path":"/p"})");
}

}  // namespace
}  // namespace clients
