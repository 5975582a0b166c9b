#include "internal/secrets/scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "internal/atomicfile/atomicfile.h"
#include "internal/jsonx/jsonx.h"
#include "internal/secrets/secrets.h"
#include "internal/secrets/testkeys.h"
#include "internal/testsupport/testsupport.h"

namespace secrets {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

constexpr std::string_view kSalt = "salt-of-the-state-folder-0123456789";
const timeutil::Time kNow = timeutil::FromUnix(1765929600);

std::string fp(const std::string& key) { return Fingerprint(kSalt, key); }

std::set<std::string> fingerprints(const std::vector<Finding>& fs) {
  std::set<std::string> out;
  for (const Finding& f : fs) out.insert(f.Fingerprint);
  return out;
}

// Filler text that holds no key.
std::string filler(size_t n) {
  std::string s;
  while (s.size() < n) s += "{\"type\":\"user\",\"text\":\"plain words only\"}\n";
  s.resize(n);
  if (n > 0) s.back() = '\n';  // a key after it starts a word
  return s;
}

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Unset("CLAUDE_CONFIG_DIR");
    env_.Unset("CODEX_HOME");
    testsupport::MakeDirs(home());
  }
  std::string home() const { return tmp_.Join("home"); }
  std::string at(const std::string& rel) const { return home() + "/" + rel; }
  std::string state() const { return tmp_.Join("state/secrets-scan.json"); }
  void write(const std::string& rel, const std::string& data) { testsupport::WriteFile(at(rel), data, 0644); }
  void append(const std::string& rel, const std::string& data) {
    int fd = ::open(at(rel).c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
  }
  // Writes over part of a file, keeping its size.
  void overwrite(const std::string& rel, size_t off, const std::string& data) {
    int fd = ::open(at(rel).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), static_cast<off_t>(off)), static_cast<ssize_t>(data.size()));
    ::close(fd);
  }
  std::vector<Finding> scan(timeutil::Duration after = {}, bool force = false, int64_t budget = 0) {
    auto [fs, err] = Scan(home(), state(), kSalt, kNow.Add(after), budget, force);
    EXPECT_FALSE(err) << err.Text();
    return fs;
  }
  std::set<std::string> found(timeutil::Duration after = {}, bool force = true, int64_t budget = 0) {
    return fingerprints(scan(after, force, budget));
  }

  testsupport::TempDir tmp_;
  testsupport::EnvGuard env_;
};

TEST_F(ScanTest, TargetsInOrderWithoutDuplicatesLinksOrCredentials) {
  const std::string h = home();
  write(".claude.json", R"({"projects":{")" + h + R"(/p1":{},")" + h + R"(/p2/":{},")" + h +
                            R"(":{},"rel/p":{}}})");
  write(".codex/config.toml", "[projects.\"" + h + "/p2\"]\ntrust_level = \"trusted\"\n  [projects.'" + h +
                                  "/p3']\n[projects.\"" + h + "/p\\\"4\"]\n[projects.\"relative\"]\n" +
                                  "[projects.\"" + h + "/bad\\q\"]\nx = \"[projects.\\\"" + h + "/p5\\\"]\"\n");
  for (const char* f : {"p1/.env", "p1/.env.local", "p1/.envrc", "p1/.env.d/x", "p1/CLAUDE.md"}) write(f, "x");
  write(".claude/projects/b/x.jsonl", "");
  write(".claude/projects/a.jsonl", "");
  write(".claude/projects/notes.txt", "");
  write("outside/o.jsonl", "");
  ASSERT_EQ(::symlink(at("outside/o.jsonl").c_str(), at(".claude/projects/link.jsonl").c_str()), 0);
  ASSERT_EQ(::symlink(at("outside").c_str(), at(".claude/projects/linkdir").c_str()), 0);
  write(".codex/sessions/2026/01/s.jsonl", "");
  write(".codex/archived_sessions/o.jsonl", "");
  write("Library/Application Support/Claude/local-agent-mode-sessions/d/t.jsonl", "");
  // Name order is byte order: capitals first, a name before its longer
  // forms, bytes above ASCII last.
  for (const char* f : {"snap.sh", "\xc3\xa9", "snap", "Snap"}) write(std::string(".claude/shell-snapshots/") + f, "");
  write(".claude/file-history/h/1", "");

  EXPECT_EQ(Projects(h), (std::map<std::string, std::string>{{h, "claude_code"},
                                                             {h + "/p1", "claude_code"},
                                                             {h + "/p2", "claude_code"},
                                                             {h + "/p3", "codex"},
                                                             {h + "/p\"4", "codex"}}));
  // Read up to Claude Code's own cap, past the other state files'.
  const std::string claude = testsupport::ReadFile(at(".claude.json"));
  write(".claude.json", claude + std::string(atomicfile::kStateFileCap, ' '));
  EXPECT_EQ(Projects(h).count(h + "/p1"), 1u);
  write(".claude.json", claude);
  std::vector<std::string> got;
  for (const target& t : Targets(h)) {
    std::string rel = t.path.substr(h.size() + 1);
    got.push_back(t.client + " " + rel + (t.append ? " +" : ""));
  }
  std::vector<std::string> want = {
      "claude_code .claude.json",
      "claude_code .claude/CLAUDE.md",
      "claude_code .claude/settings.json",
      "claude_code .claude/history.jsonl +",
      "codex .codex/AGENTS.md",
      "codex .codex/config.toml",
      "codex .codex/history.jsonl +",
      "shell .bash_history +",
      "shell .zsh_history +",
      "shell .sh_history +",
      "shell .python_history +",
      "shell .node_repl_history +",
      "shell .psql_history +",
      "shell .mysql_history +",
      "shell .local/share/fish/fish_history +",
  };
  // Sorted by path: '"' sorts before the digits.
  for (const char* p : {"p\"4", "p1", "p2", "p3"}) {
    std::string client = std::string(p) == "p1" || std::string(p) == "p2" ? "claude_code" : "codex";
    if (std::string(p) == "p1") {
      want.push_back(client + " p1/.env");
      want.push_back(client + " p1/.env.local");
    }
    for (const char* f : {"CLAUDE.md", "AGENTS.md", ".mcp.json", ".claude/settings.json",
                          ".claude/settings.local.json", ".claude/CLAUDE.md"}) {
      want.push_back(client + " " + p + "/" + f);
    }
  }
  for (const char* w : {"claude_code .claude/projects/a.jsonl +", "claude_code .claude/projects/b/x.jsonl +",
                        "codex .codex/sessions/2026/01/s.jsonl +", "codex .codex/archived_sessions/o.jsonl +",
                        "claude_desktop Library/Application Support/Claude/local-agent-mode-sessions/d/t.jsonl +",
                        "claude_code .claude/shell-snapshots/Snap", "claude_code .claude/shell-snapshots/snap",
                        "claude_code .claude/shell-snapshots/snap.sh", "claude_code .claude/shell-snapshots/\xc3\xa9",
                        "claude_code .claude/file-history/h/1"}) {
    want.push_back(w);
  }
  EXPECT_EQ(got, want);
}

// A file that two walks, or a walk and a project, both reach is listed
// once, as the first one found it.
TEST_F(ScanTest, OverlappingWalksListAFileOnce) {
  const std::string h = home();
  env_.Set("CODEX_HOME", at(".claude/projects/x"));
  write(".claude/projects/x/sessions/a.jsonl", "");
  write(".claude.json", R"({"projects":{")" + h + R"(/.claude/shell-snapshots/p":{}}})");
  write(".claude/shell-snapshots/p/CLAUDE.md", "");
  write(".claude/shell-snapshots/p/snap.sh", "");
  std::map<std::string, std::vector<std::string>> got;
  for (const target& t : Targets(h)) {
    got[t.path.substr(h.size() + 1)].push_back(t.client + (t.append ? " +" : ""));
  }
  EXPECT_EQ(got[".claude/projects/x/sessions/a.jsonl"], std::vector<std::string>{"claude_code +"});
  EXPECT_EQ(got[".claude/shell-snapshots/p/CLAUDE.md"], std::vector<std::string>{"claude_code"});
  EXPECT_EQ(got[".claude/shell-snapshots/p/snap.sh"], std::vector<std::string>{"claude_code"});
}

TEST_F(ScanTest, ProjectAndWalkLimits) {
  // The home folder, listed, counts as one of the 500 projects.
  std::string projects = "\"" + home() + "\":{}";
  for (int i = 0; i <= 500; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "q%03d", i);
    projects += ",\"" + at(name) + "\":{}";
  }
  write(".claude.json", "{\"projects\":{" + projects + "}}");
  for (size_t i = 0; i <= kScanWalkFiles; ++i) write(".codex/sessions/" + std::to_string(i) + ".jsonl", "");
  write(".codex/archived_sessions/o.jsonl", "");

  std::set<std::string> dirs;
  size_t sessions = 0;
  bool archived = false;
  for (const target& t : Targets(home())) {
    std::string rel = t.path.substr(home().size() + 1);
    if (rel[0] == 'q') dirs.insert(rel.substr(0, 4));
    sessions += rel.starts_with(".codex/sessions/");
    archived |= rel.starts_with(".codex/archived_sessions/");
  }
  EXPECT_EQ(dirs.size(), 499u);
  EXPECT_TRUE(dirs.count("q498"));
  EXPECT_FALSE(dirs.count("q499"));
  EXPECT_EQ(sessions, kScanWalkFiles);
  EXPECT_TRUE(archived);
}

TEST(UnderCredentialPath, Table) {
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {"/h/.ssh", true},
      {"/h/.ssh/id_ed25519", true},
      {"/h/.sshx", false},
      {"/h/.config/gh/hosts.yml", true},
      {"/h/.config/ghx", false},
      {"/h/Library/Application Support/tolvane/x", true},
      {"/h/Library/Application Support/Claude/x", false},
      {"/h/notes/../.aws/credentials", true},
      {"/h/.ssh/../notes", false},
      {"/h", false},
      {"/etc/.ssh/x", false},
      {"relative/.ssh", false},
  };
  for (const Case& c : cases) EXPECT_EQ(underCredentialPath(c.path, "/h/"), c.want) << c.path;
  EXPECT_TRUE(underCredentialPath("/.ssh/x", "/"));
}

TEST_F(ScanTest, FindingsAreReportedMaskedOncePerKeyAndAtMostTwentyPerFile) {
  const std::string key = testkeys::GitHub();
  write(".bash_history", "export A=" + key + "\n" + "echo " + key + "\n" + key + " " + key + "\n" + key + "\n");
  std::vector<std::string> many;
  std::string text;
  for (int i = 0; i < 25; ++i) {
    many.push_back(testkeys::GitHub());
    text += "\"k" + std::to_string(i) + "\": \"" + many.back() + "\",\n";
  }
  write(".claude/settings.json", text);

  std::vector<Finding> fs = scan();
  ASSERT_EQ(fs.size(), 21u);
  // Within the hour the same list, in the same order, read back.
  EXPECT_EQ(scan(minutes(5)), fs);
  // Sorted by path: "~/.bash_history" before "~/.claude/...".
  EXPECT_EQ(fs[0], (Finding{"shell", "github_token", "~/.bash_history", "history", "reported", fp(key), {}}));
  for (size_t i = 1; i < fs.size(); ++i) {
    EXPECT_EQ(fs[i].Path, "~/.claude/settings.json");
    EXPECT_EQ(fs[i].Client, "claude_code");
    EXPECT_TRUE(fs[i].At.IsZero());
  }
  // The first 20 in the file are kept.
  std::set<std::string> first20;
  for (int i = 0; i < 20; ++i) first20.insert(fp(many[i]));
  std::set<std::string> got = fingerprints(fs);
  got.erase(fp(key));
  EXPECT_EQ(got, first20);

  const std::string saved = testsupport::ReadFile(state());
  struct stat st {};
  ASSERT_EQ(::stat(state().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(saved.find('\n'), std::string::npos);
  EXPECT_EQ(saved.find(key), std::string::npos);
  for (const std::string& k : many) EXPECT_EQ(saved.find(k), std::string::npos);
}

// A finished scan is reused for an hour; force, an old or missing state, or
// a time far ahead of the clock scans again.
TEST_F(ScanTest, RecentScanReused) {
  struct Case {
    std::string name;
    timeutil::Duration after;
    bool force;
    std::string state;  // written over the first scan's state when set
    bool rescans;
  } cases[] = {
      {"within the hour", minutes(59), false, "", false},
      {"forced", minutes(1), true, "", true},
      {"past the hour", minutes(61), false, "", true},
      {"clock went back a little", -minutes(30), false, "", false},
      {"state dated far ahead", -hours(2), false, "", true},
      {"state without files", minutes(1), false, R"({"scanned_at":"2025-12-17T00:00:00Z"})", true},
      {"state not JSON", minutes(1), false, "{", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(state().c_str());
    const std::string first = testkeys::GitHub(), second = testkeys::AWSLong();
    write(".claude/CLAUDE.md", first + "\n");
    ASSERT_EQ(found({}, false), std::set<std::string>{fp(first)});
    if (!c.state.empty()) testsupport::WriteFile(state(), c.state, 0600);
    const std::string before = testsupport::ReadFile(state());
    write(".claude/CLAUDE.md", second + "\n");
    std::set<std::string> got = found(c.after, c.force);
    EXPECT_EQ(got, std::set<std::string>{c.rescans ? fp(second) : fp(first)});
    if (!c.rescans) EXPECT_EQ(testsupport::ReadFile(state()), before);
  }
}

TEST_F(ScanTest, BudgetLeavesThePassPendingAndTheNextOneGoesOn) {
  const std::string a = testkeys::GitHub(), b = testkeys::GitHub();
  write(".claude/CLAUDE.md", filler(100 << 10) + a);
  write(".claude/settings.json", filler(100 << 10) + b);
  EXPECT_EQ(found({}, false, 150 << 10), std::set<std::string>{fp(a)});
  EXPECT_TRUE(loadScanState(state()).Pending);
  // Within the hour, but pending: scanned on.
  EXPECT_EQ(found(minutes(1), false), (std::set<std::string>{fp(a), fp(b)}));
  EXPECT_FALSE(loadScanState(state()).Pending);
  EXPECT_EQ(found(minutes(2), false), (std::set<std::string>{fp(a), fp(b)}));
}

TEST_F(ScanTest, GrownHistoryResumesAndRewrittenOneStartsOver) {
  const std::string rel = ".claude/history.jsonl";
  const std::string early = testkeys::GitHub(), late = testkeys::GitHub(), hidden = testkeys::GitHub();
  write(rel, filler(5000) + early + filler(64 << 10));
  EXPECT_EQ(found(), std::set<std::string>{fp(early)});
  const int64_t offset = loadScanState(state()).Files.at(at(rel)).Offset;

  // A change far before the old end, outside what identifies the read
  // part, is not read again: only the last 16 KiB before it are.
  overwrite(rel, 5000, hidden);
  append(rel, late + "\n");
  EXPECT_EQ(found(), (std::set<std::string>{fp(early), fp(late)}));
  EXPECT_EQ(loadScanState(state()).Files.at(at(rel)).Offset, offset + static_cast<int64_t>(late.size()) + 1);

  // Rewritten from its start: read whole, the old findings gone.
  const std::string fresh = testkeys::GitHub();
  write(rel, fresh + "\n" + filler(70 << 10));
  EXPECT_EQ(found(), std::set<std::string>{fp(fresh)});
  // Cut shorter than the old offset: read again from the start.
  write(rel, hidden + "\n");
  EXPECT_EQ(found(), std::set<std::string>{fp(hidden)});
}

// A grown history is read again from 16 KiB before where the last scan
// stopped: a key written over the file just inside that is found, one just
// before it is not.
TEST_F(ScanTest, GrownHistoryResumesSixteenKiBEarly) {
  const std::string rel = ".claude/history.jsonl";
  struct Case {
    std::string name;
    int64_t from;  // where "\n" + key + "\n" goes, from the old end
    bool found;
  } cases[] = {
      {"inside the carried part", kScanCarry, true},
      {"just before it", kScanCarry + 1 + static_cast<int64_t>(testkeys::GitHub().size()) + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(state().c_str());
    write(rel, filler(40 << 10));
    ASSERT_EQ(found(), std::set<std::string>{});
    const int64_t offset = loadScanState(state()).Files.at(at(rel)).Offset;
    const std::string key = testkeys::GitHub();
    overwrite(rel, static_cast<size_t>(offset - c.from), "\n" + key + "\n");
    append(rel, filler(100));
    EXPECT_EQ(found(), c.found ? std::set<std::string>{fp(key)} : std::set<std::string>{});
    EXPECT_EQ(loadScanState(state()).Files.at(at(rel)).Offset, offset + 100);
  }
}

TEST_F(ScanTest, KeyCutAtTheEndOfAGrowingFileIsOneFinding) {
  const std::string rel = ".codex/history.jsonl";
  const std::string key = testkeys::Anthropic();
  const std::string head = key.substr(0, 40);
  write(rel, filler(3000) + head);
  ASSERT_EQ(found(), std::set<std::string>{fp(head)});
  append(rel, key.substr(40) + "\n" + filler(100));
  EXPECT_EQ(found(), std::set<std::string>{fp(key)});
  // Grown on without a key: the finding stays.
  append(rel, filler(100));
  EXPECT_EQ(found(), std::set<std::string>{fp(key)});
}

TEST_F(ScanTest, KeyAcrossAChunkBoundaryIsFoundOnce) {
  for (bool history : {true, false}) {
    SCOPED_TRACE(history);
    const std::string rel = history ? ".codex/history.jsonl" : ".codex/AGENTS.md";
    const std::string key = testkeys::Anthropic();
    write(rel, filler(kScanChunk - 30) + key + "\n" + filler(kScanChunk / 2));
    EXPECT_EQ(found(), std::set<std::string>{fp(key)});
    ::unlink(at(rel).c_str());
  }
}

TEST_F(ScanTest, LargeConfigurationReadUpToItsCapAndOnlyWhenChanged) {
  const std::string rel = ".claude.json";
  const std::string near = testkeys::GitHub(), far = testkeys::GitHub(), swapped = testkeys::GitHub();
  std::string text = filler(1 << 20) + near + filler(9 << 20);
  text.replace(9 << 20, far.size(), far);
  write(rel, text);
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at(rel).c_str(), times, 0), 0);
  EXPECT_EQ(found(), std::set<std::string>{fp(near)});
  EXPECT_EQ(loadScanState(state()).Files.at(at(rel)).Offset, kScanFileCap);

  // Same size and time: not read again, even when forced.
  overwrite(rel, 1 << 20, swapped);
  ASSERT_EQ(::utimensat(AT_FDCWD, at(rel).c_str(), times, 0), 0);
  EXPECT_EQ(found(), std::set<std::string>{fp(near)});
  // A new time: read again.
  times[1].tv_sec += 5;
  ASSERT_EQ(::utimensat(AT_FDCWD, at(rel).c_str(), times, 0), 0);
  EXPECT_EQ(found(), std::set<std::string>{fp(swapped)});
}

TEST_F(ScanTest, LinksPipesAndCredentialFoldersAreNotRead) {
  const std::string h = home();
  write(".claude.json", R"({"projects":{")" + h + R"(/linked":{},")" + h + R"(/piped":{},")" + h + R"(/plain":{}}})");
  const std::string secret = testkeys::AWSLong(), outside = testkeys::GitHub(), plain = testkeys::GitHub();
  write(".ssh/id_rsa", secret + "\n");
  write("linked/keep", "");
  ASSERT_EQ(::symlink(at(".ssh/id_rsa").c_str(), at("linked/.env").c_str()), 0);
  write("piped/keep", "");
  ASSERT_EQ(::mkfifo(at("piped/.env").c_str(), 0600), 0);
  write("elsewhere/t.jsonl", outside + "\n");
  write(".claude/projects/p/real.jsonl", "");
  ASSERT_EQ(::symlink(at("elsewhere/t.jsonl").c_str(), at(".claude/projects/p/t.jsonl").c_str()), 0);
  ASSERT_EQ(::symlink(at("elsewhere").c_str(), at(".claude/projects/dir").c_str()), 0);
  write("plain/.env", "KEY=" + plain + "\n");
  // A tool folder set inside a credential folder is never read either.
  env_.Set("CODEX_HOME", at(".aws/codex"));
  write(".aws/codex/AGENTS.md", secret + "\n");

  EXPECT_EQ(found(), std::set<std::string>{fp(plain)});
  // The refused files are not in the state.
  for (const auto& [path, _] : loadScanState(state()).Files) {
    EXPECT_EQ(path.find("linked"), std::string::npos) << path;
    EXPECT_EQ(path.find("piped"), std::string::npos) << path;
  }

  // A file scanned before and then swapped for a link into ~/.ssh, or for
  // a pipe, is not read and drops out with its findings.
  for (bool pipe : {false, true}) {
    SCOPED_TRACE(pipe);
    write("plain/.env", "KEY=" + plain + "\n");
    ASSERT_EQ(found(), std::set<std::string>{fp(plain)});
    ASSERT_EQ(::unlink(at("plain/.env").c_str()), 0);
    const std::string env = at("plain/.env");
    ASSERT_EQ(pipe ? ::mkfifo(env.c_str(), 0600) : ::symlink(at(".ssh/id_rsa").c_str(), env.c_str()), 0);
    EXPECT_EQ(found(), std::set<std::string>{});
    EXPECT_FALSE(loadScanState(state()).Files.count(at("plain/.env")));
    ASSERT_EQ(::unlink(at("plain/.env").c_str()), 0);
  }
}

// A scan past the hour that changed no entry writes the entries' text as
// it was; one that did writes them anew. Either way the file is the record
// writer's text of the state.
TEST_F(ScanTest, RescanWithNothingChangedKeepsTheEntriesText) {
  const std::string key = testkeys::GitHub();
  write(".claude/CLAUDE.md", key + "\n");
  write(".zsh_history", "ls\n" + filler(5000));
  write(".claude/projects/p/a.jsonl", filler(3000));
  scan();
  auto text = [&] { return testsupport::ReadFile(state()); };
  auto filesPart = [](const std::string& t) { return t.substr(t.find("\"files\":")); };
  auto writers = [&] {
    auto [want, err] = jsonx::Marshal(loadScanState(state()));
    EXPECT_FALSE(err);
    return want;
  };
  const std::string first = text();
  EXPECT_EQ(fingerprints(scan(hours(2))), std::set<std::string>{fp(key)});
  EXPECT_NE(text(), first);  // a new time
  EXPECT_EQ(filesPart(text()), filesPart(first));
  EXPECT_EQ(text(), writers());

  // A file gone, then a file grown.
  ASSERT_EQ(::unlink(at(".claude/projects/p/a.jsonl").c_str()), 0);
  scan(hours(4));
  EXPECT_FALSE(loadScanState(state()).Files.count(at(".claude/projects/p/a.jsonl")));
  EXPECT_EQ(text(), writers());
  append(".zsh_history", "echo " + key + "\n");
  scan(hours(6));
  EXPECT_EQ(loadScanState(state()).Files.at(at(".zsh_history")).Findings.size(), 1u);
  EXPECT_EQ(text(), writers());
}

TEST_F(ScanTest, FailedSaveStillGivesTheFindings) {
  const std::string key = testkeys::GitHub();
  write(".claude/CLAUDE.md", key + "\n");
  testsupport::WriteFile(tmp_.Join("blocker"), "", 0600);
  auto [fs, err] = Scan(home(), tmp_.Join("blocker/secrets-scan.json"), kSalt, kNow, 0, false);
  EXPECT_TRUE(err);
  EXPECT_EQ(fingerprints(fs), std::set<std::string>{fp(key)});
}

// The state file is written and read without the generic record code; its
// text must stay what that code writes and reads.
TEST(ScanState, TextIsTheRecordWritersAndReadsBack) {
  testsupport::TempDir tmp;
  const std::string path = tmp.Join("state.json");
  scanState s;
  s.ScannedAt = timeutil::FromUnixNano(1765929600123456789);
  s.Pending = true;
  const Finding plainKey{"codex", "github", "~/.codex/config.toml", "config", "reported", "ab12", timeutil::Time{}};
  Finding escaped = plainKey;
  escaped.Path = "~/caf\u00e9 <&> \"q\".md";
  escaped.At = timeutil::FromUnix(1765929000);
  s.Files["/h/.codex/config.toml"] = {10, 20, 10, "", {plainKey}, {}};
  s.Files["/h/.codex/history.jsonl"] = {30, -40, 0, "00ff", {plainKey, plainKey}, {{"cd34", 7}, {"ef56", 9}}};
  s.Files["/h/caf\u00e9 \"<x>\".jsonl"] = {1, 2, 1, "m", {escaped}, {}};
  s.Files["/h/empty"] = {};
  s.Files["/h/escaped-finding"] = {5, 6, 5, "", {escaped}, {}};
  ASSERT_FALSE(s.save(path));
  auto [want, err] = jsonx::Marshal(s);
  ASSERT_FALSE(err);
  const std::string text = testsupport::ReadFile(path);
  EXPECT_EQ(text, want);

  auto same = [&](const scanState& got) {
    EXPECT_TRUE(got.ScannedAt.Equal(s.ScannedAt));
    EXPECT_EQ(got.Pending, s.Pending);
    ASSERT_EQ(got.Files.size(), s.Files.size());
    for (const auto& [file, f] : s.Files) {
      SCOPED_TRACE(file);
      ASSERT_TRUE(got.Files.count(file));
      const fileState& g = got.Files.at(file);
      EXPECT_EQ(std::tie(g.Size, g.MTime, g.Offset, g.Mark, g.Findings),
                std::tie(f.Size, f.MTime, f.Offset, f.Mark, f.Findings));
      ASSERT_EQ(g.Tail.size(), f.Tail.size());
      for (size_t i = 0; i < f.Tail.size(); ++i) {
        EXPECT_EQ(std::tie(g.Tail[i].Fingerprint, g.Tail[i].Start), std::tie(f.Tail[i].Fingerprint, f.Tail[i].Start));
      }
    }
  };
  same(loadScanState(path));
  // Other layouts of the same record read the same: spaces, keys in another
  // order, a field this program does not know.
  std::string spaced = text;
  for (size_t i = 0; (i = spaced.find("\":", i)) != std::string::npos; i += 4) spaced.replace(i, 2, "\" : ");
  std::string reordered = text;
  reordered.replace(reordered.find("\"pending\":true,"), 15, "");
  reordered.replace(reordered.find("{\"scanned_at\""), 1, "{\"pending\":true,");
  std::string unknown = text;
  unknown.replace(unknown.find("\"size\":30"), 1, "\"later\":[1,{}],\"");
  for (const std::string& other : {spaced, reordered, unknown}) {
    SCOPED_TRACE(other.substr(0, 60));
    testsupport::WriteFile(path, other, 0600);
    same(loadScanState(path));
  }
  testsupport::WriteFile(path, text.substr(0, text.size() - 1), 0600);
  EXPECT_TRUE(loadScanState(path).Files.empty());
}

// A path holding a byte the direct reader leaves to the generic one, at
// every place of the words it tests at once: a raw control byte is not
// JSON, the rest read as the generic reader reads them.
TEST(ScanState, PathBytesLeftToTheGenericReader) {
  testsupport::TempDir tmp;
  const std::string path = tmp.Join("state.json");
  struct Case {
    std::string odd;
    std::optional<std::string> read;  // nullopt: nothing loads
    bool direct;
  } cases[] = {
      {"q", "q", true},
      {"\x01", std::nullopt, false},
      {"\x1f", std::nullopt, false},
      {"\x7f", "\x7f", false},
      {"\xc3\xa9", "\xc3\xa9", false},
      {"\\u0041", "A", false},
  };
  for (const Case& c : cases) {
    for (size_t at = 1; at <= 18; ++at) {
      SCOPED_TRACE(testing::PrintToString(c.odd) + " at " + std::to_string(at));
      std::string name = "/" + std::string(18, 'p');
      std::string want = name;
      name.replace(at, 1, c.odd);
      if (c.read) want.replace(at, 1, *c.read);
      testsupport::WriteFile(path, R"({"scanned_at":"2026-01-01T00:00:00Z","files":{")" + name +
                                       R"(":{"size":1,"mtime":2,"offset":1}}})", 0600);
      scanLoad load;
      const scanState got = loadScanState(path, &load);
      const std::string_view files = load.filesText;
      if (!c.read) {
        EXPECT_TRUE(got.Files.empty());
        continue;
      }
      ASSERT_EQ(got.Files.size(), 1u);
      EXPECT_EQ(got.Files.begin()->first, want);
      EXPECT_EQ(!files.empty(), c.direct);
    }
  }
}

// Numbers the direct reader takes, and those it leaves to the generic one.
TEST(ScanState, NumbersAtTheEdges) {
  testsupport::TempDir tmp;
  const std::string path = tmp.Join("state.json");
  struct Case {
    std::string text;
    std::optional<int64_t> direct;  // nullopt: left to the generic reader
  } cases[] = {
      {"0", 0},
      {"-40", -40},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"12345678901234567890", std::nullopt},
      {"007", std::nullopt},
      {"-", std::nullopt},
      {"1e3", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testsupport::WriteFile(path, R"({"scanned_at":"2026-01-01T00:00:00Z","files":{"/a":{"size":1,"mtime":)" +
                                     c.text + R"(,"offset":1}}})", 0600);
    scanLoad load;
    const scanState got = loadScanState(path, &load);
    EXPECT_EQ(!load.filesText.empty(), c.direct.has_value());
    if (c.direct) {
      ASSERT_EQ(got.Files.size(), 1u);
      EXPECT_EQ(got.Files.at("/a").MTime, *c.direct);
    }
  }
}

TEST(Mark, IdentifiesTheReadPart) {
  testsupport::TempDir tmp;
  const std::string path = tmp.Join("f");
  testsupport::WriteFile(path, filler(10000), 0600);
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const std::string m = mark(fd, 9000);
  EXPECT_EQ(m.size(), 16u);
  EXPECT_EQ(m.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(mark(fd, 9001), m);
  // Past the end the missing bytes count as zeros; shorter than the first
  // block there is no mark.
  EXPECT_EQ(mark(fd, 12000).size(), 16u);
  EXPECT_EQ(mark(fd, 0), cryptox::Sha256Hex("").substr(0, 16));
  ::close(fd);
  testsupport::WriteFile(path, filler(100), 0600);
  fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_EQ(mark(fd, 200), "");
  EXPECT_EQ(mark(fd, 50).size(), 16u);
  ::close(fd);
}

}  // namespace
}  // namespace secrets
