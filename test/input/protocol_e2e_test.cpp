// The line protocol: decoding, line splitting, the gate order, reply
// writing, and input that must neither crash nor stall the program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "driver.h"

namespace inpute2e {
namespace {

// The one reply every undecodable line gets, whatever its flaw.
const json kUnreadable = json::parse(R"({"ok":false,"error":"unreadable command"})");

TEST(Protocol, UnreadableLines) {
  // Covered: blank lines; non-objects; op missing, null, numeric or under "OP"; truncated JSON;
  // two objects on one line; known fields of the wrong type even on ops that ignore them;
  // non-integral or out-of-range numbers; an overflowing 1e400; invalid UTF-8 and lone surrogates,
  // raw or escaped; stray leading bytes. The last entry is built with an explicit length of 22, so
  // a NUL and the bytes after it stay in the line.
  std::vector<std::string> lines = {
      "",
      "   ",
      "{}",
      "[]",
      "null",
      "42",
      R"({"op":null})",
      R"({"op":7})",
      R"({"OP":"trusted"})",
      R"({"op":"trusted",)",
      R"({"op":"trusted"} {"op":"trusted"})",
      R"({"op":"trusted","x":"1"})",
      R"({"op":"trusted","x":false})",
      R"({"op":"click","count":1.5})",
      R"({"op":"click","count":"2"})",
      R"({"op":"click","count":9223372036854775808})",
      R"({"op":"click","count":-1e30})",
      R"({"op":"key","key":70000})",
      R"({"op":"key","key":-1})",
      R"({"op":"key","key":53.5})",
      R"({"op":"capture","displayId":4294967296})",
      R"({"op":"scroll","dx":2147483648})",
      R"({"op":"scroll","dy":-2147483649})",
      R"({"op":"scroll","dy":1e10})",
      R"({"op":"key","flags":"cmd"})",
      R"({"op":"key","flags":["cmd",true]})",
      R"({"op":"type","text":["a"]})",
      R"({"op":"type","refuseSecure":0})",
      R"({"op":"move","x":1e400})",
      R"({"op":"zoom","windowIds":[1,-2]})",
      R"({"op":"zoom","excludePids":[4294967295]})",
      R"({"op":"zoom","region":{"x":1}})",
      "{\"op\":\"type\",\"text\":\"\xc3\x28\"}",
      "{\"op\":\"type\",\"text\":\"\xed\xa0\x80\"}",
      "\xff\xfe{\"op\":\"trusted\"}",
      R"({"op":"type","text":"\udc00"})",
      std::string("{\"op\":\"trusted\"}\0 junk", 22),
  };
  // All lines go through one run: the program must neither stall nor exit non-zero, must answer
  // each line, must post nothing and must write nothing to stderr.
  Result r = RunHelper(Lines(lines));
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.replies.size(), lines.size());
  for (size_t i = 0; i < lines.size(); i++) EXPECT_EQ(r.replies[i], kUnreadable) << lines[i];
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(r.err, "");
}

TEST(Protocol, DragsThatLeaveTheFiniteNumbersAreRefused) {
  struct Case {
    const char* line;
    bool ok;
  } cases[] = {
      {R"({"op":"drag","x":1e308,"toX":-1e308})", false},
      {R"({"op":"drag","y":-1.7e308,"toY":1.7e308})", false},
      {R"({"op":"drag","x":1e308,"toX":1e308,"y":-1e308,"toY":-1e308})", true},  // no distance to cover
      {R"({"op":"drag","x":-1e307,"toX":1e307})", true},
  };
  for (const auto& c : cases) {
    Result r = RunHelper(Lines({c.line}));
    ASSERT_EQ(r.replies.size(), 1u);
    EXPECT_EQ(r.replies[0], c.ok ? json::parse(R"({"ok":true})") : kUnreadable) << c.line;
    EXPECT_EQ(r.events.size(), c.ok ? 23u : 0u) << c.line;
    // Every logged coordinate must be a JSON number; nlohmann::json writes non-finite doubles as
    // null.
    for (const json& e : r.parsedEvents) EXPECT_TRUE(e["x"].is_number() && e["y"].is_number()) << c.line;
  }
}

// Runs the program with some of its standard streams closed and answers
// the event log's lines.
std::vector<std::string> runWithClosed(std::vector<int> closed, const std::string& input, int& status) {
  // mkdtemp replaces the XXXXXX in place, so `dir` then holds the created directory's path.
  char dir[] = "/tmp/input_closed_XXXXXX";
  EXPECT_TRUE(mkdtemp(dir));
  std::string events = std::string(dir) + "/events.jsonl";
  std::string inputPath = std::string(dir) + "/input";
  // The temporary stream is flushed and closed at the end of this statement, so the child reads
  // the whole input.
  std::ofstream(inputPath) << input;
  std::string envEvents = "TOLVANE_INPUT_EVENTS=" + events;
  pid_t pid = fork();
  if (pid == 0) {
    // The input file is moved onto descriptor 0 before the listed descriptors are closed, so
    // listing 0 closes standard input too.
    int in = open(inputPath.c_str(), O_RDONLY);
    dup2(in, 0);
    close(in);
    for (int fd : closed) close(fd);
    char* argv[] = {const_cast<char*>(TOLVANE_INPUT_BIN), nullptr};
    // The environment holds only the event log path; with no scenario the program runs the empty
    // trusted desktop.
    char* envp[] = {envEvents.data(), nullptr};
    execve(TOLVANE_INPUT_BIN, argv, envp);
    // Reached only if execve fails. `_exit` skips the test process's exit handlers and stream
    // flushing in the child.
    _exit(127);
  }
  // `status` is handed back through the reference. The log is read, then the temporary files and
  // directory are removed.
  waitpid(pid, &status, 0);
  std::vector<std::string> lines;
  std::ifstream log(events);
  for (std::string l; std::getline(log, l);) lines.push_back(l);
  std::remove(events.c_str());
  std::remove(inputPath.c_str());
  rmdir(dir);
  return lines;
}

TEST(Protocol, ClosedStandardStreamsNeverCarryRepliesIntoTheEventLog) {
  // When descriptor 1 is closed, POSIX gives the next open the lowest free descriptor. A log file
  // opened then could become standard output, and replies would land in it; no log line may
  // contain "ok".
  for (std::vector<int> closed : {std::vector<int>{1}, std::vector<int>{1, 2}, std::vector<int>{0, 1, 2}}) {
    int status = -1;
    // The move posts one event and trusted posts none, so a readable input leaves exactly one log
    // line.
    std::vector<std::string> log = runWithClosed(closed, "{\"op\":\"move\",\"x\":5}\n{\"op\":\"trusted\"}\n", status);
    SCOPED_TRACE(closed.size());
    // The program must still exit normally with status 0 when its output streams are closed.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (const std::string& l : log) EXPECT_EQ(l.find("\"ok\""), std::string::npos) << l;
    // With standard input closed there is nothing to read, so no event.
    EXPECT_EQ(log.size(), closed.front() == 0 ? 0u : 1u);
  }
}

TEST(Protocol, ReadableLines) {
  struct Case {
    std::string line;
    const char* want;
  } cases[] = {
      {R"({"op":"trusted","extra":1})", R"({"ok":true,"trusted":true})"},
      {R"({"op":"trusted","x":null,"count":null,"flags":null,"text":null})", R"({"ok":true,"trusted":true})"},
      {R"({"op":"trusted","unknown":{"deep":[[[1,"x",null,{}]]]},"Text":5})", R"({"ok":true,"trusted":true})"},
      {"{\"op\":\"secure\"}\r", R"({"ok":true,"secure":false})"},
      {R"(  {"op" : "position"}  )", R"({"ok":true,"x":0,"y":0})"},
      {R"({"op":"windows","count":null})", R"({"ok":true,"windows":[]})"},
      {R"({"op":"click","count":2.0,"key":1e2})", R"({"ok":true})"},
      {R"({"op":"frontmost","op":"trusted"})", R"({"ok":true,"trusted":true})"},
      {R"({"op":"nope"})", R"({"ok":false,"error":"unknown op"})"},
      {R"({"op":"Trusted"})", R"({"ok":false,"error":"unknown op"})"},
  };
  std::string input;
  for (const auto& c : cases) input += c.line + "\n";
  // The final line has no line feed yet is still answered, and the output still ends with one.
  input += R"({"op":"permissions"})";  // the last line has no line feed
  Result r = RunHelper(input);
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.replies.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(r.replies[i], json::parse(cases[i].want)) << cases[i].line;
  EXPECT_EQ(r.replies.back(), json::parse(R"({"ok":true,"accessibility":true,"screen":true})"));
  EXPECT_TRUE(r.endsWithLineFeed);
}

TEST(Protocol, RepliesAreCompactLinesInOrder) {
  // The blank third line gets its own unreadable reply, so replies stay one per input line.
  Result r = RunHelper("{\"op\":\"trusted\"}\n{\"op\":\"nope\"}\n\n{\"op\":\"secure\"}");
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> want = {
      R"({"ok":true,"trusted":true})",
      R"({"ok":false,"error":"unknown op"})",
      R"({"ok":false,"error":"unreadable command"})",
      R"({"ok":true,"secure":false})",
  };
  // Raw output lines are compared as text, so spacing and field order ("ok" first) must match
  // exactly.
  EXPECT_EQ(r.lines, want);
  EXPECT_EQ(r.err, "");
}

TEST(Protocol, EmptyInputExitsAtOnce) {
  // Empty input means no reply and an immediate exit with status 0.
  Result r = RunHelper("");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.lines.empty());
}

TEST(Protocol, GateOrderWithoutTrust) {
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      // Decoding comes before trust.
      {R"({"op":"click","count":0.5})", R"({"ok":false,"error":"unreadable command"})"},
      // An op in no table, and the Escape watch, need trust.
      {R"({"op":"nope"})", R"({"ok":false,"error":"accessibility"})"},
      {R"({"op":"escape_watch","on":true})", R"({"ok":false,"error":"accessibility"})"},
      // Trust comes before raise, step aside and the guard.
      {R"({"op":"click","raise":"Notes"})", R"({"ok":false,"error":"accessibility"})"},
      {R"({"op":"key","denyBundles":["com.apple.TextEdit"]})", R"({"ok":false,"error":"accessibility"})"},
      {R"({"op":"move","x":5,"y":5})", R"({"ok":false,"error":"accessibility"})"},
      // The trust-free ops answer.
      {R"({"op":"trusted"})", R"({"ok":true,"trusted":false})"},
      {R"({"op":"permissions"})", R"({"ok":true,"accessibility":false,"screen":false})"},
      {R"({"op":"secure"})", R"({"ok":true,"secure":false})"},
      {R"({"op":"position"})", R"({"ok":true,"x":0,"y":0})"},
      {R"({"op":"frontmost"})", R"({"ok":true,"bundle_id":"com.apple.TextEdit","name":"TextEdit"})"},
      {R"({"op":"windows"})", R"({"ok":true,"windows":[]})"},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.push_back(c.line);
  // In the untrusted scenario the order is decoding, then trust, then raise, step aside and the
  // guard. Only the six query ops answer, and windows gives an empty list here.
  Result r = RunHelper(Lines(lines), Scenario("untrusted.json"));
  ASSERT_EQ(r.replies.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(r.replies[i], json::parse(cases[i].want)) << cases[i].line;
  EXPECT_TRUE(r.events.empty());
}

TEST(Protocol, GateOrderWithTrust) {
  struct Case {
    const char* line;
    const char* want;
    size_t events;  // events posted by this line
  } cases[] = {
      {R"({"op":"nope"})", R"({"ok":false,"error":"unknown op"})", 0},
      // Raise and step aside come before the guard.
      // TextEdit's window is the normal one under the point, so step aside
      // has nothing to do and the guard finds the Vault panel in front.
      {R"({"op":"click","x":150,"y":150,"raise":"","stepAside":true,"denyBundles":["com.bank.Vault"]})",
       R"({"ok":false,"error":"app_not_allowed","bundle_id":"com.bank.Vault","name":"Vault"})", 0},
      {R"({"op":"click","x":150,"y":150,"raise":"Notes","stepAside":true,"denyBundles":["com.bank.Vault"]})",
       R"({"ok":false,"error":"target_gone","name":"Notes"})", 0},
      // Step aside is only for click, drag and scroll; move and type go to the guard.
      {R"({"op":"move","x":150,"y":150,"stepAside":true,"raise":"TextEdit"})", R"({"ok":true})", 1},
      {R"({"op":"type","text":"a","stepAside":true,"denyBundles":["com.apple.textedit"]})",
       R"({"ok":false,"error":"app_not_allowed","bundle_id":"com.apple.TextEdit","name":"TextEdit"})", 0},
      {R"({"op":"click","x":150,"y":150,"denyBundles":["com.bank.Vault"]})",
       R"({"ok":false,"error":"app_not_allowed","bundle_id":"com.bank.Vault","name":"Vault"})", 0},
      {R"({"op":"click","x":300,"y":300,"stepAside":false})", R"({"ok":true})", 3},
  };
  std::vector<std::string> lines;
  size_t events = 0;
  for (const auto& c : cases) {
    lines.push_back(c.line);
    events += c.events;
  }
  Result r = RunHelper(Lines(lines), Scenario("desk.json"));
  ASSERT_EQ(r.replies.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(r.replies[i], json::parse(cases[i].want)) << cases[i].line;
  EXPECT_EQ(r.events.size(), events);
}

TEST(Protocol, UnencodableReplyBecomesTheFallbackLine) {
  // The scenario makes the windows reply impossible to encode. The program writes {"ok":false} in
  // its place and keeps answering later lines.
  Result r = RunHelper("{\"op\":\"windows\"}\n{\"op\":\"trusted\"}\n", Scenario("unencodable.json"));
  std::vector<std::string> want = {R"({"ok":false})", R"({"ok":true,"trusted":true})"};
  EXPECT_EQ(r.lines, want);
  EXPECT_EQ(r.status, 0);
}

TEST(Protocol, HugeLinesNeitherCrashNorStall) {
  // 9u<<20 is 9,437,184 bytes of padding and 4u<<20 is 4,194,304, so the line size cap lies
  // between them. The over-cap line gets one unreadable reply and reading resumes at the next
  // line.
  std::string overCap = R"({"op":"trusted","pad":")" + std::string(9u << 20, 'a') + "\"}";
  std::string underCap = R"({"op":"trusted","pad":")" + std::string(4u << 20, 'b') + "\"}";
  // About 9 MiB of "[" with no line feed, sent once as a full line and once as the unterminated
  // end of input. It tests deep nesting as well as length.
  std::string noNewlines(9u << 20, '[');
  Result r = RunHelper(overCap + "\n" + underCap + "\n" + noNewlines + "\n{\"op\":\"secure\"}\n" + noNewlines);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> want = {
      R"({"ok":false,"error":"unreadable command"})",
      R"({"ok":true,"trusted":true})",
      R"({"ok":false,"error":"unreadable command"})",
      R"({"ok":true,"secure":false})",
      R"({"ok":false,"error":"unreadable command"})",
  };
  EXPECT_EQ(r.lines, want);
}

TEST(Protocol, BinaryGarbageGetsOneReplyPerLine) {
  std::string garbage;
  // All 256 byte values except the line feed: 255 bytes, so each copy stays a single line.
  for (int i = 0; i < 256; i++) {
    if (i != '\n') garbage += static_cast<char>(i);
  }
  Result r = RunHelper(garbage + "\n" + garbage + "\n" + "{\"op\":\"trusted\"}\n");
  std::vector<std::string> want = {
      R"({"ok":false,"error":"unreadable command"})",
      R"({"ok":false,"error":"unreadable command"})",
      R"({"ok":true,"trusted":true})",
  };
  EXPECT_EQ(r.lines, want);
  EXPECT_EQ(r.status, 0);
}

TEST(Protocol, NoScenarioIsAnEmptyTrustedDesktop) {
  // Without a scenario the desktop is trusted and empty.
  Result r = RunHelper(Lines({R"({"op":"permissions"})", R"({"op":"frontmost"})", R"({"op":"windows"})",
                        R"({"op":"key","allowApps":["com.apple.TextEdit"]})"}));
  std::vector<json> want = {
      json::parse(R"({"ok":true,"accessibility":true,"screen":true})"),
      json::parse(R"({"ok":true,"bundle_id":"","name":""})"),
      json::parse(R"({"ok":true,"windows":[]})"),
      // No frontmost application: its identity is empty, and the allow list refuses it.
      json::parse(R"({"ok":false,"error":"app_not_allowed","bundle_id":"","name":""})"),
  };
  EXPECT_EQ(r.replies, want);
}

TEST(Protocol, BrokenScenarioFailsLoudly) {
  Result r = RunHelper("{\"op\":\"trusted\"}\n", Scenario("broken.json"));
  // A scenario that cannot be loaded exits with status 2 before any reply. The error names the
  // path of the bad field.
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.lines.empty());
  EXPECT_NE(r.err.find("apps[0].pid"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace inpute2e
