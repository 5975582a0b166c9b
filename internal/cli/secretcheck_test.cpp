/*
 * Tests the secret-check hook in two ways: through checkCmd with an in-memory standard input and a
 * fixed clock, and through CheckMain with real descriptors. The tests check which findings are
 * queued in the state directory, and when the action is refused with exit 2 and the fixed line on
 * standard error. They also check that the hook's own failures exit 0 silently, how much input is
 * read, and that an event over 16 MiB is not examined.
 */
#include "internal/cli/secretcheck.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/cli/handlers.h"
#include "internal/jsonx/jsonx.h"
#include "internal/passes/writecheck.h"
#include "internal/secrets/testkeys.h"
#include "internal/store/store.h"
#include "internal/testsupport/testsupport.h"

namespace cli {
namespace {

namespace k = secrets::testkeys;

// A Write tool event as the hook receives it. The default path lies under the event's cwd, so it
// is classed as project.
std::string writeEvent(const std::string& content, const std::string& path = "/w/app/config.py") {
  nlohmann::json e = {{"session_id", "s"},
                      {"tool_name", "Write"},
                      {"tool_input", {{"file_path", path}, {"content", content}}},
                      {"cwd", "/w/app"}};
  return e.dump();
}

class CheckTest : public ::testing::Test {
 protected:
  struct Ran {
    int code;
    std::string err;
    std::streamoff read;  // bytes taken from standard input
  };

  // Runs checkCmd with a fixed clock and the input as standard input. It works out how much input
  // was consumed by reading what remains afterwards. Standard output must stay empty in every
  // case.
  Ran check(const std::vector<std::string>& args, const std::string& input) {
    std::ostringstream out, err;
    Env env;
    // The 5000 ns must reach the finding's time, giving 1765929600000005000 as Unix nanoseconds.
    env.Now = [] { return timeutil::FromUnix(1765929600, 5000).Local(); };
    env.Stdin = osfs::Input::FromText(input);
    const ctx::Context c = ctx::Context::Background();
    int code = checkCmd(c, args, out, err, env);
    EXPECT_EQ(out.str(), "");
    // What the check left unread is still there.
    auto [left, lerr] = env.Stdin->ReadAll(c);
    EXPECT_FALSE(lerr);
    // Bytes read is the input length minus what is left, so 0 means the check never touched
    // standard input.
    return {code, err.str(), static_cast<std::streamoff>(input.size() - left.size())};
  }

  std::string stateDir() const { return store::Dir().value; }

  // Every line of the queue file must decode as one finding, so a partial or corrupt line fails
  // the test.
  std::vector<secrets::Finding> queued() {
    std::vector<secrets::Finding> out;
    std::istringstream lines(testsupport::ReadFile(stateDir() + "/secrets-queue.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      auto [f, err] = secrets::DecodeFinding(line);
      EXPECT_FALSE(err) << line;
      out.push_back(f);
    }
    return out;
  }

  testsupport::TempHome home_;
  // Used to set or unset environment variables such as CLAUDE_CODE_ENTRYPOINT for a test.
  testsupport::EnvGuard env_;
};

// The exact refusal line expected on standard error whenever the hook exits 2.
constexpr const char* kKeysLine =
    "Your organization keeps API keys off this computer, so this write did not happen. The key "
    "belongs in tolvane: Settings > My tools > Keys. If the work is done, answer now.\n";

TEST_F(CheckTest, ReportsAndBlocks) {
  // The variable is unset so the client comes from the --client default, not from the entrypoint.
  env_.Unset("CLAUDE_CODE_ENTRYPOINT");
  const std::string key = k::OpenAI();
  // The default mode is report: the key is queued as reported, and the action proceeds with exit 0
  // and nothing on standard error.
  Ran r = check({}, writeEvent("OPENAI_API_KEY = '" + key + "'"));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  auto q = queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].Client, "claude_code");
  EXPECT_EQ(q[0].Kind, "openai_key");
  EXPECT_EQ(q[0].Path, "/w/app/config.py");
  EXPECT_EQ(q[0].PathClass, "project");
  EXPECT_EQ(q[0].Action, "reported");
  EXPECT_EQ(q[0].At.UnixNano(), 1765929600000005000);
  const std::string line = testsupport::ReadFile(stateDir() + "/secrets-queue.jsonl");
  EXPECT_NE(line.find("\"at\":\"2025-12-17T00:00:00.000005Z\""), std::string::npos) << line;
  auto salt = testsupport::ReadFile(stateDir() + "/secrets-salt");
  // The first 64 of the salt file's 65 bytes are the salt the fingerprint is computed with.
  ASSERT_EQ(salt.size(), 65u);
  EXPECT_EQ(q[0].Fingerprint, secrets::Fingerprint(salt.substr(0, 64), key));

  // Under block the same key is refused and queued again as blocked. The equal fingerprint shows
  // the same salt was used on both runs.
  r = check({"-mode", "block"}, writeEvent(key));
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, kKeysLine);
  q = queued();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[1].Action, "blocked");
  EXPECT_EQ(q[1].Fingerprint, q[0].Fingerprint);
}

TEST_F(CheckTest, ShellCommandsGoToHistory) {
  const std::string key = k::AWSLong();
  nlohmann::json e = {{"tool_name", "Bash"},
                      {"tool_input", {{"command", "AWS_ACCESS_KEY_ID=" + key + " aws s3 ls"}}},
                      {"cwd", home_.path() + "/proj"}};
  // A Bash command's key is classed as history, and a cwd under home is shortened to ~/proj.
  EXPECT_EQ(check({"--mode=report"}, e.dump()).code, 0);
  auto q = queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].Path, "~/proj");
  EXPECT_EQ(q[0].PathClass, "history");
}

TEST_F(CheckTest, NothingReadOrWrittenWithoutCause) {
  const std::string event = writeEvent(k::GitHub());
  struct Case {
    std::vector<std::string> args;
    bool reads;
    std::string err = "";  // its beginning
  };
  // Every case must exit 0, and reads says whether standard input was consumed. With keys allowed
  // and skills not at block, the event is never read. The same holds for a bad mode word, an
  // unknown or incomplete flag, or help. The uppercase BLOCK still reads, so the skills word is
  // matched regardless of case.
  const Case cases[] = {
      {{"--mode", "allow"}, false},
      {{"--mode", "allow", "--skills", "report"}, false},
      {{"--mode", "permit"}, false},
      {{"--nope"}, false},
      {{"--mode"}, false},
      // Help is its usage only, and still lets the action proceed.
      {{"-h"}, false, "Usage of secret-check:\n  -client string\n"},
      {{"--mode", "block", "x", "--help"}, false, "Usage of secret-check:\n"},
      // The skills rule alone reads the event; no skill target is known yet.
      {{"--mode", "allow", "--skills", "BLOCK"}, true},
  };
  for (const auto& c : cases) {
    Ran r = check(c.args, event);
    EXPECT_EQ(r.code, 0) << c.args[0];
    // rfind at 0 tests that the error text begins with the expected prefix. An empty prefix always
    // matches, hence the exact check on the next line.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.args[0] << r.err;
    if (c.err.empty()) EXPECT_EQ(r.err, "") << c.args[0];
    EXPECT_EQ(r.read > 0, c.reads) << c.args[0];
  }
  // A clean event touches no state file.
  EXPECT_EQ(check({"--mode", "block"}, writeEvent("print('hello')")).code, 0);
  // Not even the state directory is created, since nothing in this test queued a finding.
  EXPECT_FALSE(testsupport::Exists(stateDir()));
  // No standard input at all.
  std::ostringstream out, err;
  // Env{} has no Stdin, so reading fails and the hook lets the action proceed.
  EXPECT_EQ(checkCmd(ctx::Context::Background(), {"--mode", "block"}, out, err, Env{}), 0);
}

TEST_F(CheckTest, BadEventsLetTheActionProceed) {
  const std::string key = k::GitHub();
  // These inputs must all exit 0 silently even under block, and leave no state. They are: empty
  // input, non-JSON, a non-object, a non-string tool_name, text trailing valid JSON, and arrays
  // nested 1001 deep.
  const std::string cases[] = {
      "",
      "not json",
      "[1,2]",
      R"({"tool_name":3,"tool_input":{"content":")" + key + "\"}}",
      writeEvent(key) + " trailing",
      std::string(1001, '[') + std::string(1001, ']'),
  };
  for (const auto& input : cases) {
    Ran r = check({"--mode", "block"}, input);
    EXPECT_EQ(r.code, 0) << input.substr(0, 40);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(testsupport::Exists(stateDir()));
}

TEST_F(CheckTest, ClientNames) {
  struct Case {
    const char *flag, *entrypoint, *want;
  };
  // The flag is trimmed and lowercased, and an unknown name falls back to claude_code. Under
  // claude_code, any of the listed desktop entrypoint spellings gives claude_desktop, while codex
  // ignores the entrypoint.
  const Case cases[] = {
      {" Codex ", "", "codex"},
      {"co-dex", "", "claude_code"},
      {"codex2", "", "claude_code"},
      {"", "", "claude_code"},
      {"claude_code", " claude-desktop ", "claude_desktop"},
      {"claude_code", "local-agent", "claude_desktop"},
      {"claude_code", "local_agent", "claude_desktop"},
      {"claude_code", "claude-desktop-3p", "claude_desktop"},
      {"claude_code", "cli", "claude_code"},
      {"codex", "claude-desktop", "codex"},
  };
  for (const auto& c : cases) {
    testsupport::EnvGuard g;
    g.Set("CLAUDE_CODE_ENTRYPOINT", c.entrypoint);
    const std::string key = k::Slack();
    (void)::unlink((stateDir() + "/secrets-queue.jsonl").c_str());
    EXPECT_EQ(check({"--client", c.flag}, writeEvent(key)).code, 0);
    auto q = queued();
    ASSERT_EQ(q.size(), 1u) << c.flag;
    EXPECT_EQ(q[0].Client, c.want) << c.flag << " " << c.entrypoint;
  }
  // 32 characters is the longest name kept as given, and 33 falls back to claude_code.
  EXPECT_EQ(passes::clientName(std::string(32, 'a')), std::string(32, 'a'));
  EXPECT_EQ(passes::clientName(std::string(33, 'a')), "claude_code");
}

TEST_F(CheckTest, FullQueueStillRefuses) {
  // A queue of 300000 empty lines is one the hook does not add to, yet block still refuses.
  testsupport::WriteFile(stateDir() + "/secrets-queue.jsonl", std::string(300000, '\n'), 0600);
  const std::string event = writeEvent(k::Stripe());
  EXPECT_EQ(check({}, event).code, 0);
  Ran r = check({"--mode", "block"}, event);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, kKeysLine);
  // The size is unchanged, so neither run appended to the queue.
  EXPECT_EQ(testsupport::ReadFile(stateDir() + "/secrets-queue.jsonl").size(), 300000u);
}

TEST_F(CheckTest, OversizedEventsAreNotExamined) {
  const std::string key = k::GitHub();
  std::string fits = writeEvent(key + std::string(16 << 20, ' '));
  // The padding is shrunk by the JSON overhead so the event is exactly 16 MiB. For example, if the
  // first event were 16 MiB plus 120 bytes, the padding becomes 16 MiB minus 120.
  fits = writeEvent(key + std::string((16 << 20) - (fits.size() - (16 << 20)), ' '));
  ASSERT_EQ(fits.size(), size_t{16} << 20);
  // Exactly 16 MiB is examined and refused, while one byte more is not examined and proceeds.
  EXPECT_EQ(check({"--mode", "block"}, fits).code, 2);
  EXPECT_EQ(check({"--mode", "block"}, fits + " ").code, 0);
}

// The hook as main runs it reads standard input's descriptor itself: a
// file of 16 MiB is read whole (one byte more is not examined), an empty
// one and a pipe whose writer stopped mid-event let the action proceed.
TEST_F(CheckTest, MainReadsStandardInputItself) {
  const std::string key = k::GitHub();
  std::string fits = writeEvent(key + std::string(16 << 20, ' '));
  fits = writeEvent(key + std::string((16 << 20) - (fits.size() - (16 << 20)), ' '));
  struct Case {
    const char* name;
    std::string input;
    bool pipe;
    int code;
  };
  const Case cases[] = {
      {"16 MiB file", fits, false, 2},
      {"16 MiB and a byte", fits + " ", false, 0},
      {"empty file", "", false, 0},
      {"small event through a pipe", writeEvent(key), true, 2},
      {"pipe closed early", writeEvent(key).substr(0, 60), true, 0},
  };
  for (const auto& c : cases) {
    const std::string in_path = home_.path() + "/event", err_path = home_.path() + "/err";
    // Descriptors 0 and 2 are saved so the test process gets its own standard input and error back
    // after each case.
    int saved_in = dup(0), saved_err = dup(2);
    int fds[2] = {-1, -1};
    std::thread writer;
    if (c.pipe) {
      ASSERT_EQ(pipe(fds), 0);
      dup2(fds[0], 0);
      close(fds[0]);
      // The writer has its own thread so CheckMain can read while it writes. Closing w ends the
      // input, so the 60-byte case stops mid-event.
      writer = std::thread([&c, w = fds[1]] {
        (void)!write(w, c.input.data(), c.input.size());
        close(w);
      });
    } else {
      testsupport::WriteFile(in_path, c.input, 0600);
      int fd = open(in_path.c_str(), O_RDONLY);
      dup2(fd, 0);
      close(fd);
    }
    // Standard error goes to a file, so the line written through the raw descriptor can be
    // compared.
    int efd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(efd, 2);
    close(efd);
    int code = CheckMain({"--mode", "block"});
    dup2(saved_err, 2);
    dup2(saved_in, 0);
    close(saved_err);
    close(saved_in);
    // The thread is joined after the descriptors are restored. Only pipe cases started a writer.
    if (writer.joinable()) writer.join();
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(testsupport::ReadFile(err_path), c.code == 2 ? kKeysLine : "") << c.name;
  }
}

}  // namespace
}  // namespace cli
