// secret-check as the AI tools run it: the built binary, one hook event on
// standard input, the findings queue in the state folder.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/ctx/ctx.h"
#include "internal/proc/proc.h"
#include "internal/secrets/hookfile.h"
#include "internal/secrets/secrets.h"
#include "internal/secrets/testkeys.h"
#include "internal/testsupport/testsupport.h"
#include "quorlin_e2e.h"

namespace e2e {
namespace {

namespace k = secrets::testkeys;

// The exact stderr text of a refused write; every test compares the whole of stderr to it whenever
// the exit code is 2, so any change to the program's wording must be matched here.
constexpr const char* kKeysLine =
    "Your organization keeps API keys off this computer, so this write did not happen. The key "
    "belongs in tolvane: Settings > My tools > Keys. If the work is done, answer now.\n";

// Builds one PreToolUse event on a single line, with session id s1 and cwd /w/app by default; the
// Bash and Codex shell cases expect /w/app as the finding's path, which comes from this cwd.
std::string event(const std::string& tool, const nlohmann::json& input, const std::string& cwd = "/w/app") {
  return nlohmann::json{{"session_id", "s1"}, {"hook_event_name", "PreToolUse"}, {"tool_name", tool},
                        {"tool_input", input}, {"cwd", cwd}}
      .dump();
}

// Splits on '\n' with getline: a final newline adds no empty element, but a blank line in the
// middle does, which is why the torn-line count skips empty lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A line that does not decode records a test failure but is still pushed, so the returned size
// counts it as a finding.
std::vector<secrets::Finding> queued(const Quorlin& q) {
  std::vector<secrets::Finding> out;
  for (const auto& l : lines(testsupport::ReadFile(q.StateDir() + "/secrets-queue.jsonl"))) {
    auto [f, err] = secrets::DecodeFinding(l);
    EXPECT_FALSE(err) << l;
    out.push_back(f);
  }
  return out;
}

// Collects every non-directory path under `dir`; lstat means a symlink is listed, not followed,
// and a folder or entry that cannot be opened or stat'ed is skipped without a failure.
void walk(const std::string& dir, std::vector<std::string>& files) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walk(path, files);
    } else {
      files.push_back(path);
    }
  }
  closedir(d);
}

// No key, nor its last 12 characters, in any file under the home folder or
// in what the hook printed.
void expectNoLeak(const Quorlin& q, const std::vector<std::string>& keys, const std::string& printed) {
  std::vector<std::string> files;
  walk(q.home(), files);
  for (const auto& key : keys) {
    // Searching for the last 12 characters also catches a key printed with its start cut off or
    // masked; a key shorter than 12 characters would make the start position wrap and substr
    // throw.
    const std::string tail = key.substr(key.size() - 12);
    EXPECT_EQ(printed.find(tail), std::string::npos) << "stderr holds a key";
    for (const auto& f : files) {
      EXPECT_EQ(testsupport::ReadFile(f).find(tail), std::string::npos) << f << " holds a key";
    }
  }
}

TEST(SecretCheckE2E, ToolEvents) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string key;
    std::string tool;
    nlohmann::json input;
    int code;
    std::string client, path, path_class, action;
  };
  const std::string gh = k::GitHub(), aws = k::AWSTemp(), jwt = k::JWT(), pem = k::PEMBlock(), slack = k::Slack(),
                    ant = k::Anthropic(), goo = k::GoogleAPI(), stripe = k::Stripe();
  // The patch names a relative path; the expected finding path /w/app/src/settings.toml shows it
  // is resolved against the event's cwd.
  const std::string patch = "*** Begin Patch\n*** Add File: src/settings.toml\n+token = \"" + goo + "\"\n*** End Patch\n";
  // Each case pairs its flags and one tool event with the expected exit code (2 only in block
  // mode) and finding fields; flag spellings vary (--mode block, -mode=report), and both "Codex"
  // and "codex" give client "codex".
  const std::vector<Case> cases = {
      {"Write", {"secret-check"}, gh, "Write", {{"file_path", "/w/app/.env"}, {"content", "GH=" + gh}}, 0,
       "claude_code", "/w/app/.env", "env", "reported"},
      {"Edit", {"check", "--mode", "block"}, aws, "Edit",
       {{"file_path", "/w/app/a.py"}, {"old_string", "x"}, {"new_string", "k='" + aws + "'"}}, 2, "claude_code",
       "/w/app/a.py", "project", "blocked"},
      {"MultiEdit", {"secret-check", "-mode=report"}, jwt, "MultiEdit",
       {{"file_path", "/w/app/b.yaml"}, {"edits", {{{"old_string", "a"}, {"new_string", "t: " + jwt}}}}}, 0,
       "claude_code", "/w/app/b.yaml", "config", "reported"},
      {"NotebookEdit", {"secret-check", "--mode", "block"}, pem, "NotebookEdit",
       {{"notebook_path", "/w/app/n.ipynb"}, {"new_source", pem}}, 2, "claude_code", "/w/app/n.ipynb", "project",
       "blocked"},
      {"Bash", {"secret-check", "--mode", "report"}, slack, "Bash",
       {{"command", "curl -H 'Authorization: " + slack + "' https://slack.test"}}, 0, "claude_code", "/w/app",
       "history", "reported"},
      {"Codex shell", {"secret-check", "--mode", "block", "--client", "Codex"}, ant, "shell",
       {{"command", {"bash", "-lc", "export ANTHROPIC_API_KEY=" + ant}}}, 2, "codex", "/w/app", "history",
       "blocked"},
      {"Codex apply_patch", {"secret-check", "--client", "codex"}, goo, "apply_patch", {{"input", patch}}, 0, "codex",
       "/w/app/src/settings.toml", "config", "reported"},
      {"Codex patch through the shell", {"secret-check", "--client", "codex", "--mode", "block"}, stripe, "shell",
       {{"command", {"apply_patch", "*** Begin Patch\n*** Update File: /w/app/p.js\n+k='" + stripe + "'\n"}}}, 2,
       "codex", "/w/app/p.js", "project", "blocked"},
  };
  for (const auto& c : cases) {
    // A fresh sandbox per case, so the queue holds only this case's finding.
    Quorlin q;
    Result r = q.Run(c.args, event(c.tool, c.input));
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, c.code == 2 ? kKeysLine : "") << c.name;
    auto q_ = queued(q);
    ASSERT_EQ(q_.size(), 1u) << c.name;
    EXPECT_EQ(q_[0].Client, c.client) << c.name;
    EXPECT_EQ(q_[0].Path, c.path) << c.name;
    EXPECT_EQ(q_[0].PathClass, c.path_class) << c.name;
    EXPECT_EQ(q_[0].Action, c.action) << c.name;
    EXPECT_FALSE(q_[0].At.IsZero()) << c.name;
    struct stat st {};
    ASSERT_EQ(stat((q.StateDir() + "/secrets-queue.jsonl").c_str(), &st), 0);
    // The queue file must be readable and writable by its owner alone, whatever the mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    expectNoLeak(q, {c.key}, r.err);
  }
}

TEST(SecretCheckE2E, SkillsRule) {
  const std::string skillsLine =
      "Your organization shares skills through tolvane, so this skill was not written here. Register it with "
      "tolvane (ask me to register this as a skill for your team) so your team gets it. If the work is done, "
      "answer now.\n";
  const std::string gh = k::GitHub();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string tool;
    nlohmann::json input;
    int code;
    bool keysLine;
  };
  const std::vector<Case> cases = {
      {"Claude Code writes a skill", {"secret-check", "--skills", "block"}, "Write",
       {{"file_path", "~/.claude/skills/mine/SKILL.md"}, {"content", "x"}}, 2, false},
      {"allowed", {"secret-check", "--skills", "allow"}, "Write",
       {{"file_path", "~/.claude/skills/mine/SKILL.md"}, {"content", "x"}}, 0, false},
      {"Codex makes a skill folder", {"secret-check", "--client", "codex", "--skills", "block"}, "shell",
       {{"command", {"bash", "-lc", "mkdir -p ~/.codex/skills/mine"}}}, 2, false},
      {"the organization's folder", {"secret-check", "--skills", "block"}, "Edit",
       {{"file_path", "~/.claude/skills/tolvane-org/SKILL.md"}, {"old_string", "a"}, {"new_string", "b"}}, 0,
       false},
      {"elsewhere", {"secret-check", "--skills", "block"}, "Write", {{"file_path", "/w/app/a.py"}}, 0, false},
      {"a key into a skill", {"secret-check", "--mode", "block", "--skills", "block"}, "Write",
       {{"file_path", "~/.claude/skills/mine/SKILL.md"}, {"content", "GH=" + gh}}, 2, true},
  };
  for (const auto& c : cases) {
    Quorlin q;
    // The state names one organization skill; with it, an edit under tolvane-org is let through
    // while other skill folders are refused.
    testsupport::WriteFile(q.StateDir() + "/skills-state.json", R"({"skills": {"org": {"sha": "1"}}})");
    Result r = q.Run(c.args, event(c.tool, c.input));
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    // When both rules refuse, as in "a key into a skill", stderr carries the keys line, not the
    // skills line.
    EXPECT_EQ(r.err, c.code != 2 ? "" : c.keysLine ? kKeysLine : skillsLine) << c.name;
  }
}

// The command the hook entry carries, as Claude Code runs it: read back from
// settings.json and handed to sh, for a copy of the program under a folder
// whose name holds a blank and a quote.
TEST(SecretCheckE2E, HookEntryRunByTheShell) {
  Quorlin q;
  const std::string program = q.home() + "/my tools/it's/tolvane-quorlin";
  testsupport::MakeDirs(q.home() + "/my tools/it's");
  testsupport::WriteFile(program, testsupport::ReadFile(TOLVANE_QUORLIN_BIN), 0755);
  const std::string settings = q.home() + "/.claude/settings.json";
  // Both rules go into the same settings.json; the second pass reads the command at [0][0] and
  // expects report behaviour, so applying again must leave the new command in that first slot.
  for (const std::string rule : {"block", "report"}) {
    auto applied = secrets::ApplyHookFile(settings, secrets::kClaudeMatcher,
                                          secrets::HookCommand(program, rule, "allow", secrets::kClaudeClient));
    ASSERT_EQ(applied.Status, "configured") << applied.Err.Text();
    auto doc = nlohmann::json::parse(testsupport::ReadFile(settings));
    const std::string cmd = doc["hooks"]["PreToolUse"][0]["hooks"][0]["command"];
    const std::string key = k::GitHub();
    // sh parses the stored command string, so the blank and the quote in the program's folder name
    // must come through its quoting intact.
    Result r = q.RunProgram("/bin/sh", {"-c", cmd}, event("Write", {{"file_path", "/w/app/.env"}, {"content", key}}));
    EXPECT_EQ(r.code, rule == "block" ? 2 : 0) << rule << ": " << r.err;
    EXPECT_EQ(r.err, rule == "block" ? kKeysLine : "") << rule;
    expectNoLeak(q, {key}, r.err);
  }
  // Block and report both queue a finding, so the two runs leave two.
  EXPECT_EQ(queued(q).size(), 2u);
}

TEST(SecretCheckE2E, ClaudeDesktopsLocalAgent) {
  Quorlin q;
  // With this entrypoint and no --client flag, the finding's client is claude_desktop.
  q.Setenv("CLAUDE_CODE_ENTRYPOINT", "claude-desktop");
  const std::string key = k::OpenAI();
  Result r = q.Run({"secret-check"}, event("Write", {{"file_path", "/w/x"}, {"content", key}}));
  EXPECT_EQ(r.code, 0);
  auto f = queued(q);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].Client, "claude_desktop");
  expectNoLeak(q, {key}, r.err);
}

// Whatever arrives, the hook exits 0 or refuses with 2; it never fails.
TEST(SecretCheckE2E, BadEvents) {
  const std::string key = k::GitHub();
  // 16 << 20 is 16,777,216 bytes, the input size the cases straddle.
  const size_t kMax = size_t{16} << 20;
  // Builds a Write event exactly `total` bytes long by padding the content with spaces after the
  // key; `total` must exceed the head and tail together.
  auto padded = [&](size_t total) {
    std::string head = R"({"tool_name":"Write","tool_input":{"file_path":"/w/x","content":")" + key;
    std::string tail = "\"}}";
    return head + std::string(total - head.size() - tail.size(), ' ') + tail;
  };
  std::string nested = R"({"tool_name":"Write","tool_input":)" + std::string(1001, '[') + "\"" + key + "\"" +
                       std::string(1001, ']') + "}";
  struct Case {
    const char* name;
    std::string input;
    int code;
  };
  // At exactly kMax bytes the key is still found and refused; one byte more gives exit 0 and an
  // empty queue, as do text that is not JSON, empty input and 1001 levels of nesting.
  const Case cases[] = {
      {"not JSON", "tool_name: Write " + key, 0},
      {"empty", "", 0},
      {"16 MiB and one byte", padded(kMax + 1), 0},
      {"16 MiB with a key", padded(kMax), 2},
      {"invalid UTF-8 beside a key",
       R"({"tool_name":"Write","tool_input":{"content":")" + std::string("\xff\xfe") + key + "\xc3\"}}", 2},
      {"lone surrogate beside a key", R"({"tool_name":"Write","tool_input":{"content":"\ud800)" + key + "\"}}", 2},
      {"nesting 1001", nested, 0},
  };
  for (const auto& c : cases) {
    Quorlin q;
    Result r = q.Run({"secret-check", "--mode", "block"}, c.input);
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, c.code == 2 ? kKeysLine : "") << c.name;
    // A finding is queued only when the hook refused.
    EXPECT_EQ(queued(q).size(), c.code == 2 ? 1u : 0u) << c.name;
    expectNoLeak(q, {key}, r.err);
  }
}

// Many hooks at once into a fresh state folder while a pass drains without
// pause: every batch is drained once, all under one salt.
TEST(SecretCheckE2E, ConcurrentHooksAndDrains) {
  Quorlin q;
  // 32 hooks with 20 keys each make 640 findings to account for; odd indexes take a GitHub key,
  // even ones an OpenAI key.
  const int kHooks = 32, kKeys = 20;
  std::vector<std::vector<std::string>> keys(kHooks);
  std::vector<std::string> all;
  for (auto& ks : keys) {
    for (int i = 0; i < kKeys; ++i) {
      ks.push_back(i % 2 ? k::GitHub() : k::OpenAI());
      all.push_back(ks.back());
    }
  }
  std::vector<Result> results(kHooks);
  std::vector<std::thread> hooks;
  for (int h = 0; h < kHooks; ++h) {
    hooks.emplace_back([&, h] {
      std::string content;
      for (const auto& key : keys[h]) content += "k = \"" + key + "\"\n";
      results[h] = q.Run({"secret-check"}, event("Write", {{"file_path", "/w/k.py"}, {"content", content}}));
    });
  }
  std::multiset<std::string> drained;
  std::atomic<bool> stop{false};
  // Drains in a tight loop while the hooks write; fingerprints go into a multiset, so a batch
  // drained twice shows as duplicates and a lost one as a shortfall.
  std::thread pass([&] {
    while (!stop) {
      auto [d, err] = secrets::Drain(q.StateDir());
      ASSERT_FALSE(err) << err.Text();
      for (const auto& f : d.findings) drained.insert(f.Fingerprint);
      d.done();
      std::this_thread::yield();
    }
  });
  for (auto& t : hooks) t.join();
  stop = true;
  pass.join();
  // One last drain after the loop stops picks up anything appended after its final pass.
  auto [last, err] = secrets::Drain(q.StateDir());
  ASSERT_FALSE(err);
  for (const auto& f : last.findings) drained.insert(f.Fingerprint);
  for (const auto& r : results) EXPECT_EQ(r.code, 0) << r.err;

  const std::string salt = testsupport::ReadFile(q.StateDir() + "/secrets-salt");
  // The salt file is 65 bytes; only its first 64 characters are the salt given to Fingerprint.
  ASSERT_EQ(salt.size(), 65u);
  std::multiset<std::string> want;
  // Equal multisets mean every key was drained once and all under the one salt now on disk.
  for (const auto& key : all) want.insert(secrets::Fingerprint(salt.substr(0, 64), key));
  EXPECT_EQ(drained, want);
  std::vector<std::string> files;
  walk(q.StateDir(), files);
  // Once everything is drained, the state folder holds the salt file and nothing else.
  EXPECT_EQ(files, std::vector<std::string>{q.StateDir() + "/secrets-salt"});
  std::string printed;
  for (const auto& r : results) printed += r.err;
  expectNoLeak(q, all, printed);
}

// A hook killed in the middle of its append leaves one torn line; the
// batches of every hook that exited are whole and drained.
TEST(SecretCheckE2E, KilledMidAppend) {
  Quorlin q;
  // The program is told this marker path; the test treats its appearance as the victim paused in
  // the middle of its append.
  const std::string marker = q.home() + "/paused";
  proc::Options o;
  o.has_stdin = true;
  o.timeout = std::chrono::seconds(60);
  // The environment is built by hand instead of through Quorlin::Run because this run needs a
  // context the test can cancel.
  for (const auto& kv : std::map<std::string, std::string>{{"HOME", q.home()},
                                                           {"TOLVANE_TEST_ROOT", q.root()},
                                                           {"PATH", "/usr/bin:/bin"},
                                                           {"SUDO_USER", ""},
                                                           {"TOLVANE_TEST_ENQUEUE_PAUSE", marker}}) {
    o.env_set.push_back(kv.first + "=" + kv.second);
  }
  const std::string killed_key = k::GitHub();
  // Two keys on separate lines in the victim's event.
  o.stdin_data = event("Write", {{"file_path", "/w/x"}, {"content", killed_key + "\n" + k::Slack()}});
  auto [c, cancel] = ctx::Context::Background().WithCancel();
  o.context = &c;
  proc::Output killed;
  std::thread victim([&] { killed = proc::Run({TOLVANE_QUORLIN_BIN, "secret-check"}, o).value; });
  // Waits up to 3000 × 10 ms, 30 seconds, for the marker.
  for (int i = 0; i < 3000 && !testsupport::Exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(testsupport::Exists(marker));

  // Hooks that come while it holds the queue wait a moment, then append.
  std::vector<std::string> survivors;
  auto runHooks = [&](int n) {
    std::vector<std::string> ks;
    for (int i = 0; i < n; ++i) ks.push_back(k::OpenAI());
    std::vector<std::thread> ts;
    for (const auto& key : ks) {
      ts.emplace_back([&, key] {
        Result r = q.Run({"secret-check"}, event("Write", {{"file_path", "/w/y"}, {"content", key}}));
        EXPECT_EQ(r.code, 0);
      });
    }
    for (auto& t : ts) t.join();
    survivors.insert(survivors.end(), ks.begin(), ks.end());
  };
  runHooks(3);
  cancel();
  victim.join();
  EXPECT_EQ(killed.signal, SIGKILL);
  // Two more hooks after the kill, so whole lines number 3 + 2 = 5 beside the one torn line.
  runHooks(2);

  const auto text = testsupport::ReadFile(q.StateDir() + "/secrets-queue.jsonl");
  int torn = 0, whole = 0;
  for (const auto& l : lines(text)) {
    if (l.empty()) continue;
    if (secrets::DecodeFinding(l).err) {
      ++torn;
    } else {
      ++whole;
    }
  }
  EXPECT_EQ(torn, 1) << text;
  EXPECT_EQ(whole, 5) << text;
  // The drain returns only the five survivors' findings; the torn line adds nothing to `got`.
  auto [d, err] = secrets::Drain(q.StateDir());
  ASSERT_FALSE(err);
  const std::string salt = testsupport::ReadFile(q.StateDir() + "/secrets-salt").substr(0, 64);
  std::multiset<std::string> got, want;
  for (const auto& f : d.findings) got.insert(f.Fingerprint);
  for (const auto& key : survivors) want.insert(secrets::Fingerprint(salt, key));
  EXPECT_EQ(got, want);
  // The killed hook's key is checked for leaks too: even the torn line must not hold its last 12
  // characters.
  survivors.push_back(killed_key);
  expectNoLeak(q, survivors, "");
}

}  // namespace
}  // namespace e2e
