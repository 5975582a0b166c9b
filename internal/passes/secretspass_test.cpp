// The keys-on-disk pass on a temporary home folder, sign-out's lifting and
// the status line.
#include "internal/passes/secretspass.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "internal/osfs/osfs.h"
#include "internal/platform/platform.h"
#include "internal/secrets/events.h"
#include "internal/secrets/hookfile.h"
#include "internal/secrets/scan.h"
#include "internal/secrets/testkeys.h"
#include "internal/store/store.h"
#include "internal/testsupport/override.h"
#include "internal/testsupport/testsupport.h"

namespace passes {
namespace {

using nlohmann::json;
using testsupport::ReadFile;
using testsupport::WriteFile;

// The rules of this program's hook in a settings file; none without one.
std::optional<secrets::HookModes> hookIn(const std::string& path) {
  // Parsing without exceptions turns text that is not JSON into a discarded value, which fails
  // is_object and gives nullopt.
  json j = json::parse(ReadFile(path), nullptr, false);
  if (!j.is_object() || !j.contains("hooks")) return std::nullopt;
  for (const auto& group : j["hooks"].value("PreToolUse", json::array())) {
    for (const auto& h : group.value("hooks", json::array())) {
      const std::string cmd = h.value("command", "");
      // The first PreToolUse command that HookExe recognizes decides the result; other hooks in
      // the file are passed over.
      if (!secrets::HookExe(cmd).empty()) return secrets::ParseHook(cmd);
    }
  }
  return std::nullopt;
}

// Fingerprint → how many times it appears in the list.
std::map<std::string, int> counted(const std::vector<secrets::Finding>& fs) {
  std::map<std::string, int> out;
  for (const auto& f : fs) out[f.Fingerprint]++;
  return out;
}

// The same of the events file.
std::map<std::string, int> countedEvents(const std::string& dir) {
  std::map<std::string, int> out;
  json j = json::parse(ReadFile(osfs::Join(dir, secrets::kEventsFile)), nullptr, false);
  // Anything but a JSON array counts as no events.
  for (const auto& f : j.is_array() ? j : json::array()) out[f.value("fingerprint", "")]++;
  return out;
}

// Waits up to 30 seconds for `path` to appear.
bool waitFor(const std::string& path) {
  // 3000 tries, 10 ms apart, make up the 30 seconds.
  for (int i = 0; i < 3000 && !testsupport::Exists(path); ++i) ::usleep(10000);
  return testsupport::Exists(path);
}

int64_t mtimeNs(const std::string& path) {
  auto [info, err] = osfs::Stat(path);
  // Returns -1 when the file is missing, so before-and-after comparisons still hold for a file
  // that never existed.
  return err ? -1 : info.mtime.UnixNano();
}

class SecretsPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    over_ = std::make_unique<platform::ScopedOverrides>(platform::Overrides{.root = root_.path()});
    // PATH holds only the temporary root's bin, so tools on the real PATH are not seen.
    guard_.Set("PATH", root_.Join("bin"));
    // With both variables unset, Claude Code and Codex use their default folders under the
    // temporary home.
    for (const char* v : {"CLAUDE_CONFIG_DIR", "CODEX_HOME"}) guard_.Unset(v);
    env_.Managed = [](const std::string&) -> errs::Result<std::string> { return std::string(); };
    // Device-management values come from managed_, empty for a key that is not set; each case
    // fills managed_ before its run.
    env_.ManagedKey = [this](const std::string&, const std::string& key) -> errs::Result<std::string> {
      return managed_.contains(key) ? managed_.at(key) : "";
    };
  }

  void SignIn() {
    // The session expires eight hours from now, so the pass sees a live sign-in.
    store::Session s{"https://gateway.test", "https://app.test", "qv_test", "a@org.test", "token",
                     timeutil::SystemNow().Add(std::chrono::hours(8)), "refresh"};
    ASSERT_FALSE(store::Save(nullptr, s).err);
  }
  errs::Result<SecretsRun> Run(std::string_view keys, std::string_view skills = "") {
    passContext pass(env_);
    return applySecrets(c_, home_->path(), keys, skills, pass);
  }
  std::string State(std::string_view name) { return osfs::Join(store::Dir().value, name); }
  std::string Settings() { return home_->Join(".claude/settings.json"); }
  std::string OurHook(std::string_view keys, std::string_view skills, std::string_view client) {
    return secrets::HookCommand(cmdenv::selfCommand().front(), keys, skills, client);
  }
  secrets::Finding Queued(std::string fp) {
    // Queued findings differ only by fingerprint, so counting fingerprints shows whether any were
    // duplicated.
    return {"claude_code", "anthropic", "~/p/a.txt", "project", "blocked", std::move(fp), timeutil::SystemNow()};
  }

  std::optional<testsupport::TempHome> home_{std::in_place};
  testsupport::TempDir root_;
  testsupport::EnvGuard guard_;
  std::unique_ptr<platform::ScopedOverrides> over_;
  ctx::Context c_ = ctx::Context::Background();
  cmdenv::Env env_;
  std::map<std::string, std::string> managed_;
  bool desktop_ = false;
  // The Desktop seam reads desktop_, so each case chooses whether Claude Desktop appears
  // installed.
  testsupport::Override<decltype(claudeDesktopInstalled)> desktopSeam_{claudeDesktopInstalled,
                                                                       [this](const std::string&) { return desktop_; }};
};

TEST_F(SecretsPassTest, RulesToolsAndHooks) {
  SignIn();
  // A settings file that already carries this program's hook in block mode, for the cases that
  // check it is rewritten or taken out.
  const std::string earlier = json{{"hooks", {{"PreToolUse", json::array({{{"matcher", secrets::kClaudeMatcher},
      {"hooks", json::array({{{"type", "command"}, {"command", OurHook("block", "", "claude_code")}}})}}})}}}}.dump();
  // A CLAUDE_CONFIG_DIR inside the temporary home, for the case that moves Claude Code's folder
  // away from ~/.claude.
  const std::string elsewhere = home_->Join("elsewhere");
  struct Case {
    std::string name;
    std::string keys, skills;
    std::map<std::string, std::string> managed;
    std::string settings;  // "-": Claude Code not installed; "": installed, no settings file
    bool codex = false, desktop = false;
    std::string configDir;  // CLAUDE_CONFIG_DIR
    std::string mode, rule, status;
    std::vector<std::string> covered;
    std::optional<secrets::HookModes> hook;  // in Claude Code's settings afterwards
    std::string line;
  } cases[] = {
      {"report with no AI tool", "report", "", {}, "-", false, false, "", "report", "report", "ok", {}, std::nullopt,
       "Keys and credentials on disk: report, 0 found"},
      {"device management makes report block", "report", "", {{"QuorlinSecretsLockdown", "block"}}, "", false, false,
       "", "block", "block", "ok", {"Claude Code"}, secrets::HookModes{"block", "allow"},
       "Keys and credentials on disk: block (Claude Code), 0 found; the check is in your own tool settings, so you "
       "can still remove it"},
      {"a device-management value outside the rules", "report", "", {{"QuorlinSecretsLockdown", "sometimes"}}, "",
       false, false, "", "report", "report", "failed", {}, std::nullopt,
       "Keys and credentials on disk: the report rule could not finish: QuorlinSecretsLockdown"},
      {"allow takes an earlier hook out", "allow", "allow", {}, earlier, false, false, "", "allow", "allow", "ok", {},
       std::nullopt, ""},
      {"skills block alone still needs the hook", "allow", "block", {}, earlier, false, false, "", "allow", "allow",
       "ok", {"Claude Code"}, secrets::HookModes{"allow", "block"}, ""},
      {"settings that are not JSON", "block", "", {}, "{nope", false, false, "", "report", "block", "failed", {},
       std::nullopt, "Keys and credentials on disk: the block rule could not finish: claude_code: "},
      {"Claude Desktop shares ~/.claude", "report", "", {}, "", false, true, "", "report", "report", "ok",
       {"Claude Code", "Claude Desktop"}, secrets::HookModes{"report", "allow"},
       "Keys and credentials on disk: report (Claude Code, Claude Desktop), 0 found"},
      {"CLAUDE_CONFIG_DIR elsewhere leaves Claude Desktop out", "report", "", {}, "", false, true, elsewhere,
       "report", "report", "ok", {"Claude Code"}, std::nullopt,
       "Keys and credentials on disk: report (Claude Code), 0 found"},
      {"Codex waits for trust", "report", "", {}, "-", true, false, "", "report", "report", "ok", {"Codex"},
       std::nullopt, "Keys and credentials on disk: report (Codex), 0 found; Codex runs the check once you trust it "
                     "in /hooks"},
  };
  // Each case gets a new temporary home and signs in again; the state folder under root_ carries
  // over between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // reset comes before emplace, so the old home is torn down before the new one is made.
    home_.reset();
    home_.emplace();
    SignIn();
    managed_ = c.managed;
    desktop_ = c.desktop;
    if (c.configDir.empty()) {
      guard_.Unset("CLAUDE_CONFIG_DIR");
    } else {
      guard_.Set("CLAUDE_CONFIG_DIR", c.configDir);
      testsupport::MakeDirs(c.configDir);
    }
    if (c.settings != "-") testsupport::MakeDirs(home_->Join(".claude"));
    if (c.settings != "-" && !c.settings.empty()) WriteFile(Settings(), c.settings);
    if (c.codex) testsupport::MakeDirs(home_->Join(".codex"));

    auto [run, err] = Run(c.keys, c.skills);
    // The error and the failed status must agree in every case.
    EXPECT_EQ(run.Status == "failed", static_cast<bool>(err)) << err.Text();
    EXPECT_EQ(run.Mode, c.mode);
    EXPECT_EQ(run.Rule, c.rule);
    EXPECT_EQ(run.Status, c.status);
    EXPECT_EQ(run.Covered, c.covered);
    // nullopt in a case means no hook of this program may remain in Claude Code's settings.
    EXPECT_EQ(hookIn(Settings()), c.hook);
    if (c.codex) EXPECT_TRUE(hookIn(home_->Join(".codex/hooks.json")).has_value());
    if (!c.configDir.empty()) EXPECT_TRUE(hookIn(osfs::Join(c.configDir, "settings.json")).has_value());
    // The status line is built from the marshalled record, the same way a stored record is read
    // back.
    auto [text, jerr] = jsonx::Marshal(run);
    ASSERT_FALSE(jerr);
    const std::string line = secretsStatusLine(text);
    // Only the start of the line is compared, because failure lines end in error text that this
    // test does not fix; for example, "claude_code: " is followed by the parser's message.
    EXPECT_EQ(line.substr(0, c.line.size()), c.line) << line;
    // Needed because any line passes the prefix check when the expected line is empty.
    EXPECT_EQ(line.empty(), c.line.empty()) << line;
  }
}

TEST_F(SecretsPassTest, NotSignedInChangesNothing) {
  testsupport::MakeDirs(home_->Join(".claude"));
  // Without SignIn there is no session, so the pass must stop before writing anything.
  auto [run, err] = Run("block");
  EXPECT_TRUE(err.Is(store::ErrNotSignedIn)) << err.Text();
  EXPECT_EQ(run.Status, "failed");
  EXPECT_EQ(run.Message, store::ErrNotSignedIn.Text());
  // Claude Code's folder exists, yet its settings file is not created.
  EXPECT_FALSE(testsupport::Exists(Settings()));
}

TEST_F(SecretsPassTest, QueueEventsAndASecondPassThatWritesNothing) {
  SignIn();
  testsupport::MakeDirs(home_->Join(".claude"));
  // Three queued findings with two fingerprints; aaaa appears twice and is counted once.
  ASSERT_FALSE(secrets::Enqueue(store::Dir().value, {Queued("aaaa"), Queued("aaaa"), Queued("bbbb")}));
  auto [run, err] = Run("report");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(run.Count, 2);
  ASSERT_EQ(run.Findings.size(), 2u);
  // The queue is empty once it has been merged into the events file.
  EXPECT_EQ(secrets::QueueSize(store::Dir().value), 0);
  // Only the default Claude settings file is recorded, with Claude's matcher.
  EXPECT_EQ(json::parse(ReadFile(State(kHookFilesName))), (json{{Settings(), secrets::kClaudeMatcher}}));

  const std::vector<std::string> files = {Settings(), State(kHookFilesName), State(secrets::kEventsFile)};
  std::vector<int64_t> before;
  // Modification times of the settings, record and events files, to show that the second pass
  // rewrites none of them.
  for (const auto& f : files) before.push_back(mtimeNs(f));
  auto [again, aerr] = Run("report");
  ASSERT_FALSE(aerr) << aerr.Text();
  // The count stays at 2, now read from the events file, although the queue is empty.
  EXPECT_EQ(again.Count, 2);
  for (size_t i = 0; i < files.size(); i++) EXPECT_EQ(mtimeNs(files[i]), before[i]) << files[i];

  // The rule turned to allow: hook out, queue and events gone.
  ASSERT_FALSE(secrets::Enqueue(store::Dir().value, {Queued("cccc")}));
  auto [off, oerr] = Run("allow");
  ASSERT_FALSE(oerr) << oerr.Text();
  // Allow clears everything, so cccc is dropped instead of counted.
  EXPECT_EQ(off.Count, 0);
  EXPECT_TRUE(off.Findings.empty());
  EXPECT_FALSE(hookIn(Settings()).has_value());
  // With the hook gone the record is empty, so the file is deleted rather than written empty.
  EXPECT_FALSE(testsupport::Exists(State(kHookFilesName)));
  EXPECT_FALSE(testsupport::Exists(State(secrets::kEventsFile)));
  EXPECT_EQ(secrets::QueueSize(store::Dir().value), 0);
}

// A draining entry the pass cannot read (here a folder holding a file)
// fails one pass, which sets it aside and says where; the findings queued
// behind it count at the next.
TEST_F(SecretsPassTest, AnUnreadableDrainingEntryFailsOnePassThenFindingsFlow) {
  SignIn();
  testsupport::MakeDirs(home_->Join(".claude"));
  const std::string dir = store::Dir().value;
  const std::string draining = osfs::Join(dir, secrets::kDrainingFile);
  // Writing a file inside makes the draining path a folder, which Drain cannot read as a regular
  // file.
  WriteFile(draining + "/x", "x");
  ASSERT_FALSE(secrets::Enqueue(dir, {Queued("aaaa")}));

  auto [run, err] = Run("report");
  EXPECT_TRUE(err);
  EXPECT_EQ(run.Status, "failed");
  const std::string said = "could not read what the key check found: read " + draining +
                           ": not a regular file; set it aside as " + osfs::Join(dir, secrets::kSetAsidePrefix);
  // The message starts with the read error and where the entry was set aside; the set-aside name
  // goes on past this prefix.
  EXPECT_EQ(run.Message.rfind(said, 0), 0u) << run.Message;
  // The bad entry was moved away, so it cannot block the next pass.
  EXPECT_FALSE(testsupport::Exists(draining));

  auto [next, nerr] = Run("report");
  ASSERT_FALSE(nerr) << nerr.Text();
  // aaaa shows up exactly once on the second pass, so it was kept behind the bad entry and not
  // lost.
  EXPECT_EQ(counted(next.Findings), (std::map<std::string, int>{{"aaaa", 1}}));
  EXPECT_EQ(secrets::QueueSize(dir), 0);
}

#ifdef TOLVANE_TEST_HOOKS
// Killed after the queued findings reached the events file but before the
// draining file went: the next pass merges that file again, and every
// finding is still there once.
TEST_F(SecretsPassTest, KilledAfterTheMergeEachFindingStaysOnce) {
  SignIn();
  testsupport::MakeDirs(home_->Join(".claude"));
  const std::string dir = store::Dir().value;
  const std::string draining = osfs::Join(dir, secrets::kDrainingFile);
  ASSERT_FALSE(secrets::Enqueue(dir, {Queued("aaaa"), Queued("bbbb")}));
  const std::string marker = root_.Join("merged");
  // The child runs the pass and stops in pauseAfterMerge; the parent kills it there, leaving the
  // draining file behind.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("TOLVANE_TEST_SECRETS_PAUSE", marker.c_str(), 1);
    (void)Run("report");
    ::_exit(0);
  }
  // The marker appears once the merge has finished and before done() runs.
  const bool paused = waitFor(marker);
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(paused);
  // Shows the child died from the kill and did not finish the pass.
  ASSERT_TRUE(WIFSIGNALED(status));
  const std::map<std::string, int> once = {{"aaaa", 1}, {"bbbb", 1}};
  // Each finding is in the events file exactly once before the rerun.
  ASSERT_EQ(countedEvents(dir), once);
  // The draining file is still there because the kill came before its removal.
  ASSERT_TRUE(testsupport::Exists(draining));
  // A hook queues another finding before the next pass.
  ASSERT_FALSE(secrets::Enqueue(dir, {Queued("cccc")}));

  auto [run, err] = Run("report");
  ASSERT_FALSE(err) << err.Text();
  // The rerun merges the leftover draining file again; cccc stays queued until the following pass.
  EXPECT_EQ(counted(run.Findings), once);
  EXPECT_EQ(run.Count, 2);
  // Merging the same findings a second time adds no duplicates.
  EXPECT_EQ(countedEvents(dir), once);
  EXPECT_FALSE(testsupport::Exists(draining));

  auto [next, nerr] = Run("report");
  ASSERT_FALSE(nerr) << nerr.Text();
  const std::map<std::string, int> all = {{"aaaa", 1}, {"bbbb", 1}, {"cccc", 1}};
  // The following pass drains cccc as well, and each fingerprint appears once.
  EXPECT_EQ(counted(next.Findings), all);
  EXPECT_EQ(next.Count, 3);
  EXPECT_EQ(countedEvents(dir), all);
  EXPECT_EQ(secrets::QueueSize(dir), 0);
}
#endif

// Another process holds mcp.lock for the whole wait: the pass says so and
// changes nothing, and the next one after it let go does the work, the key
// it found kept out of every state file.
TEST_F(SecretsPassTest, BusyLockTouchesNothing) {
  SignIn();
  // The pass waits only 300 ms for the lock, so the busy case ends quickly.
  testsupport::Override wait(secretsLockWait, std::chrono::milliseconds(300));
  const std::string dir = store::Dir().value;
  const std::string settings = R"({"model": "opus"})";
  WriteFile(Settings(), settings);
  // A test key placed in a file Claude Code reads, for the scan to find.
  const std::string key = secrets::testkeys::GitHub();
  WriteFile(home_->Join(".claude/CLAUDE.md"), "export GITHUB_TOKEN=" + key + "\n");
  ASSERT_FALSE(secrets::Enqueue(dir, {Queued("aaaa")}));
  const int64_t queued = secrets::QueueSize(dir);
  const std::string marker = root_.Join("locked");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child takes mcp.lock and sleeps while holding it; the marker tells the parent the lock
    // is held.
    auto [held, lerr] = store::LockMCP(ctx::Context::Background(), std::chrono::seconds(1));
    if (!lerr) WriteFile(marker, "");
    ::sleep(60);
    ::_exit(0);
  }
  const bool locked = waitFor(marker);
  auto [run, err] = Run("block");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(locked);

  // The error text is the store's busy message, and the record carries the same text.
  EXPECT_EQ(err.Text(), store::kMCPBusy);
  EXPECT_EQ(run.Status, "failed");
  EXPECT_EQ(run.Message, store::kMCPBusy);
  // Mode stays allow because the lock failed before any hook was written, while Rule already shows
  // block.
  EXPECT_EQ(run.Mode, "allow");
  EXPECT_EQ(run.Rule, "block");
  auto [text, jerr] = jsonx::Marshal(run);
  ASSERT_FALSE(jerr);
  EXPECT_EQ(secretsStatusLine(text), "Keys and credentials on disk: the block rule could not finish: " +
                                         std::string(store::kMCPBusy));
  // The settings file keeps its exact text.
  EXPECT_EQ(ReadFile(Settings()), settings);
  EXPECT_EQ(secrets::QueueSize(dir), queued);
  // None of the state files the pass writes after taking the lock exists, the draining file
  // included.
  for (std::string_view f : {kHookFilesName, secrets::kEventsFile, secrets::kScanFile, secrets::kDrainingFile}) {
    EXPECT_FALSE(testsupport::Exists(State(f))) << f;
  }

  // Once the child is killed the lock is free, so the same pass does the work.
  auto [after, aerr] = Run("block");
  ASSERT_FALSE(aerr) << aerr.Text();
  EXPECT_EQ(hookIn(Settings()), (secrets::HookModes{"block", "allow"}));
  // Two findings: the queued aaaa and the key on disk.
  EXPECT_EQ(after.Count, 2);
  // The key found on disk is in no file of the state folder.
  auto [names, rerr] = osfs::ReadDir(dir);
  ASSERT_FALSE(rerr);
  EXPECT_TRUE(std::find(names.begin(), names.end(), secrets::kScanFile) != names.end());
  // The raw key text appears in no file of the state folder, the scan file included.
  for (const std::string& n : names) EXPECT_EQ(ReadFile(osfs::Join(dir, n)).find(key), std::string::npos) << n;
}

TEST_F(SecretsPassTest, AnEarlierSettingsFolderKeepsItsHook) {
  SignIn();
  const std::string other = home_->Join("other");
  testsupport::MakeDirs(other);
  guard_.Set("CLAUDE_CONFIG_DIR", other);
  // A first pass with CLAUDE_CONFIG_DIR set records other/settings.json in the state folder's
  // record.
  ASSERT_FALSE(Run("report").err);
  guard_.Unset("CLAUDE_CONFIG_DIR");
  testsupport::MakeDirs(home_->Join(".claude"));

  // With the variable gone, the default folder is the Claude file, and the old folder is reached
  // through the record.
  auto [run, err] = Run("block");
  ASSERT_FALSE(err) << err.Text();
  // The recorded folder is raised to block along with the default one.
  EXPECT_EQ(hookIn(osfs::Join(other, "settings.json")), (secrets::HookModes{"block", "allow"}));
  EXPECT_EQ(hookIn(Settings()), (secrets::HookModes{"block", "allow"}));

  // A JSON array is not an object, so the hook cannot be written into this file.
  WriteFile(osfs::Join(other, "settings.json"), "[1]");
  auto [noted, nerr] = Run("block");
  // Problems in recorded files become only a note: the status stays ok and no error is returned.
  EXPECT_FALSE(nerr) << nerr.Text();
  EXPECT_EQ(noted.Status, "ok");
  EXPECT_EQ(noted.Message.rfind("not set in another settings folder: " + osfs::Join(other, "settings.json") +
                                    ": claude_code: ",
                                0),
            0u)
      << noted.Message;
}

TEST_F(SecretsPassTest, SignOutLiftsOrKeepsWhatDeviceManagementDemands) {
  struct Case {
    std::string name, managed;
    std::optional<secrets::HookModes> hook;
    bool recordKept, eventsKept;
    bool refused = false;  // settings.json holds a key twice, so no rewrite may touch it
  } cases[] = {
      {"device management keeps report", "report", secrets::HookModes{"report", "allow"}, true, true},
      {"nothing from device management", "", std::nullopt, false, false},
      {"a file the rewrite refuses stays recorded", "", secrets::HookModes{"block", "allow"}, true, false, true},
      {"and with device management's rule", "report", secrets::HookModes{"block", "allow"}, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignIn();
    managed_.clear();
    testsupport::MakeDirs(home_->Join(".claude"));
    ::unlink(Settings().c_str());  // a row before may have left it refused
    ASSERT_FALSE(secrets::Enqueue(store::Dir().value, {Queued("dddd")}));
    // A block pass places the hook and records the file; dddd is merged into the events file.
    ASSERT_FALSE(Run("block").err);
    ASSERT_TRUE(hookIn(Settings()).has_value());
    // eeee stays in the queue, to check whether sign-out clears it.
    ASSERT_FALSE(secrets::Enqueue(store::Dir().value, {Queued("eeee")}));
    // A key written twice makes settings.json unreadable for the rewrite, so the block hook stays
    // in place.
    if (c.refused) WriteFile(Settings(), "{\"twice\": 1, \"twice\": 2, " + ReadFile(Settings()).substr(1));

    // Device management's rule is set only now, so the pass above ran under block alone.
    managed_ = {{"QuorlinSecretsLockdown", c.managed}};
    liftSecrets(c_, env_);
    // A managed report rewrites the hook to report, no managed rule takes it out, and a refused
    // file keeps its block hook.
    EXPECT_EQ(hookIn(Settings()), c.hook);
    EXPECT_EQ(testsupport::Exists(State(kHookFilesName)), c.recordKept);
    // The record keeps the settings file exactly when a hook remains in it.
    EXPECT_EQ(loadHookFiles(store::Dir().value).contains(Settings()), c.recordKept);
    EXPECT_EQ(testsupport::Exists(State(secrets::kEventsFile)), c.eventsKept);
    // Events and queue survive only while device management's rule is report.
    EXPECT_EQ(secrets::QueueSize(store::Dir().value) > 0, c.eventsKept);
  }
}

TEST(SecretsStatusLineTest, Table) {
  struct Case {
    std::string raw, line;
  } cases[] = {
      {"", ""},
      {"nope", ""},
      {R"({"mode":"allow","rule":"","status":"ok","findings":[],"count":0})", ""},
      {R"({"mode":"allow","rule":"allow","status":"ok","findings":[],"count":0})", ""},
      {R"({"mode":"allow","rule":"allow","status":"failed","findings":[],"count":0,"message":"boom"})",
       "Keys and credentials on disk: the allow rule could not finish: boom"},
      {R"({"mode":"report","rule":"block","status":"ok","covered":["Codex"],"codex_trust":true,"findings":[],"count":3,"message":"not set in another settings folder: x"})",
       "Keys and credentials on disk: report (Codex), 3 found; the rule is block, but no AI tool here refuses writes "
       "yet, so keys are only reported; Codex runs the check once you trust it in /hooks; not set in another "
       "settings folder: x"},
      {R"({"mode":"block","rule":"block","status":"ok","covered":["Claude Code"],"findings":[],"count":0})",
       "Keys and credentials on disk: block (Claude Code), 0 found"},
  };
  // A failed rule prints even under allow; unreadable input, an empty rule and a successful allow
  // print nothing.
  for (const auto& c : cases) EXPECT_EQ(secretsStatusLine(c.raw), c.line) << c.raw;
}

}  // namespace
}  // namespace passes
