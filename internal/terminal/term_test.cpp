/*
 * Tests the terminal writers against exact expected output. A table of event sequences is rendered
 * through a fresh renderer twice, with colour off and on, comparing the bytes written and the exit
 * code. term's dim and printf are checked directly. progressLine is driven by a virtual clock that
 * the test advances between calls, and the test counts how many texts reach the output in terminal
 * and pipe modes and checks that the last text is always what remains.
 */
#include "internal/terminal/term.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>

#include "internal/cloud/transfer.h"

namespace terminal {
namespace {

// Builds an Event whose first field is empty; the renderer reads only the type and data.
cloud::Event ev(std::string type, std::string data) { return {"", std::move(type), std::move(data)}; }

// One rendering case: events, then notes, then end(), with the expected output in both colour
// modes and the expected code().
struct Golden {
  std::string name;
  std::vector<cloud::Event> events;
  std::vector<std::string> notes;  // after the events
  std::string plain;               // colour off
  std::string color;               // colour on; empty: same as plain
  int code = 0;
};

// Runs the events, then the notes, then end().
std::pair<std::string, int> render(const Golden& g, bool color) {
  // Standard error is captured as well, so each case also asserts that the renderer writes nothing
  // there.
  std::ostringstream out, err;
  term t(out, err, color);
  renderer r(t);
  // event() must return no error for every event, malformed ones included.
  for (const auto& e : g.events) EXPECT_FALSE(r.event(e));
  for (const auto& n : g.notes) r.note(n);
  r.end();
  EXPECT_EQ(err.str(), "");
  // code() is read after end(), so it reflects every failure the events reported.
  return {out.str(), r.code()};
}

TEST(Renderer, GoldenOutput) {
  // The dim escapes that term::dim wraps around text when colour is on.
  const std::string D = "\33[2m", E = "\33[0m";
  const std::vector<Golden> cases = {
      {"chunks join, step after a line feed",
       {ev("chunk", R"("wo")"), ev("chunk", R"("rd")"),
        ev("tool_call_request", R"({"request_id":"r1","reasoning":{"title":"Read a.txt"},"tool_name":"Read"})")},
       {},
       "word\n  ⎿ Read a.txt\n\n",
       "word\n" + D + "  ⎿ Read a.txt" + E + "\n\n"},
      {"chunk with its own line feed", {ev("chunk", R"("done\n")")}, {}, "done\n\n", ""},
      {"end mid-line prints two line feeds", {ev("chunk", R"("half")")}, {}, "half\n\n", ""},
      {"same request id once, empty id counts too",
       {ev("tool_call_request", R"({"request_id":"r1","tool_name":"Bash"})"),
        ev("tool_call_request", R"({"request_id":"r1","tool_name":"Bash"})"),
        ev("tool_call_request", R"({"tool_name":"Edit"})"), ev("tool_call_request", R"({"tool_name":"Edit"})")},
       {},
       "  ⎿ Bash\n  ⎿ Edit\n\n",
       D + "  ⎿ Bash" + E + "\n" + D + "  ⎿ Edit" + E + "\n\n"},
      {"step without title records nothing",
       {ev("tool_call_request", R"({"request_id":"r2"})"),
        ev("tool_call_request", R"({"request_id":"r2","tool_name":"Grep"})")},
       {},
       "  ⎿ Grep\n\n",
       D + "  ⎿ Grep" + E + "\n\n"},
      {"tool results",
       {ev("tool_call_result", R"({"is_error":false,"tool_name":"Bash"})"),
        ev("tool_call_result", R"({"is_error":true,"tool_name":"Bash"})"),
        ev("tool_call_result", R"({"is_error":true,"tool_name":"Bash","reasoning":{"title":"Run tests"}})")},
       {},
       "  ✗ Bash failed\n  ✗ Run tests failed\n\n",
       D + "  ✗ Bash failed" + E + "\n" + D + "  ✗ Run tests failed" + E + "\n\n"},
      {"turn failed without provider error",
       {ev("chunk", R"("x")"), ev("turn_finished", R"({"status":"error"})")},
       {},
       "x\n  ✗ The turn did not finish. Send your message again, or open the session in tolvane to see why.\n\n",
       "",
       1},
      {"provider error message wins, later success keeps the failure",
       {ev("task_finished", R"({"status":"error","provider_error":{"message":"Model overloaded"}})"),
        ev("turn_finished", R"({"status":"done"})")},
       {},
       "  ✗ Model overloaded\n\n",
       "",
       1},
      {"questions fall back in order",
       {ev("ask_user_questions", R"({"questions":[{"question":"Which branch?"}]})"),
        ev("ask_user_questions", R"({"questions":[],"message":"","text":"Pick one"})"),
        ev("ask_user_questions", R"({})")},
       {},
       "  ? Which branch? (answer in your next message)\n  ? Pick one (answer in your next message)\n"
       "  ? Claude has a question for you (answer in your next message)\n\n",
       ""},
      {"approvals",
       {ev("tool_approval_requested", R"({"tool_name":"Deploy"})"), ev("tool_approval_requested", R"({})"),
        ev("tool_approval_resolved", "null")},
       {},
       "  ⏸ Waiting for an approval: Deploy. An approver decides in tolvane; the turn continues on its own.\n"
       "  ⏸ Waiting for an approval: a step of this turn. An approver decides in tolvane; the turn continues on "
       "its own.\n  ▸ approval answered\n\n",
       "  ⏸ Waiting for an approval: Deploy. An approver decides in tolvane; the turn continues on its own.\n"
       "  ⏸ Waiting for an approval: a step of this turn. An approver decides in tolvane; the turn continues on "
       "its own.\n" +
           D + "  ▸ approval answered" + E + "\n\n"},
      {"progress and unknown types",
       {ev("process_update", R"({"message":"Cloning"})"), ev("process_update", R"({"text":"  "})"),
        ev("something_new", R"({"message":"x"})"), ev("chunk", "5"), ev("chunk", R"("")")},
       {},
       "  · Cloning\n\n",
       D + "  · Cloning" + E + "\n\n"},
      {"notes break a streamed line",
       {ev("chunk", R"("par")")},
       {"reconnecting…"},
       "par\n  reconnecting…\n\n",
       "par\n" + D + "  reconnecting…" + E + "\n\n"},
      {"cloud control characters shown as replacement",
       {ev("chunk", R"("a\u001b[2Jb\r\n")"), ev("process_update", R"({"message":"x\u009by"})")},
       {},
       "a\xEF\xBF\xBD[2Jb\xEF\xBF\xBD\n  · x\xEF\xBF\xBDy\n\n",
       "a\xEF\xBF\xBD[2Jb\xEF\xBF\xBD\n" + D + "  · x\xEF\xBF\xBDy" + E + "\n\n"},
  };
  // Each render builds its own term and renderer, so midLine_, seen step ids and failed_ never
  // carry from one case or colour mode to the next.
  for (const auto& g : cases) {
    auto [plain, code] = render(g, false);
    EXPECT_EQ(plain, g.plain) << g.name;
    EXPECT_EQ(code, g.code) << g.name;
    auto [colored, code2] = render(g, true);
    // An empty color field means the case prints nothing dimmed, so both modes expect the same
    // bytes.
    EXPECT_EQ(colored, g.color.empty() ? g.plain : g.color) << g.name;
    EXPECT_EQ(code2, g.code) << g.name;
  }
}

TEST(Term, DimOnlyWithColour) {
  std::ostringstream out, err;
  EXPECT_EQ(term(out, err, false).dim("x"), "x");
  EXPECT_EQ(term(out, err, true).dim("x"), "\33[2mx\33[0m");
  term t(out, err, true);
  // printf formats through format::Sprintf and then goes through print.
  t.printf("%s has %d\n", "a", 2);
  EXPECT_EQ(out.str(), "a has 2\n");
}

// A pull reports every chunk it receives. On a terminal only a changed
// text is drawn, at most every kRedrawEvery, and the end draws the last text
// held back; in a pipe a line at most every kLogEvery and the last one.
TEST(ProgressLine, RedrawsOnlyChangedTextsAFewTimesASecond) {
  using namespace std::chrono;
  using namespace std::chrono_literals;
  // One throttling scenario: how many show() calls, the virtual time between them, the text for
  // each call, and how many texts should reach the output.
  struct Case {
    std::string name;
    bool live;
    int chunks;                  // progress calls
    milliseconds every;          // virtual time between two
    std::function<std::string(int)> text;
    int draws;                   // how many texts reach the output
  };
  // 28 MB in 16 KB chunks over 1.8 s, as the pull of the report did.
  auto received = [](int i) { return cloud::Human(int64_t{16384} * (i + 1)); };
  const Case cases[] = {
      {"a terminal, a fast pull", true, 1800, 1ms, received, 9},
      {"a terminal, one text", true, 100, 1000ms, [](int) { return std::string("3 B"); }, 1},
      {"a terminal, a slow pull", true, 10, 300ms, [](int i) { return std::to_string(i) + " B"; }, 10},
      {"a pipe, a fast pull", false, 1800, 10ms, received, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out, err;
    term t(out, err, false);
    // The clock starts at the epoch and is captured by reference, so advancing now moves
    // progressLine's time.
    steady_clock::time_point now{};
    progressLine line(t, c.live, [&] { return now; });
    std::string last;
    for (int i = 0; i < c.chunks; ++i) {
      last = "  ↓ " + c.text(i) + " received";
      line.show(last);
      now += c.every;
    }
    line.end();
    const std::string text = out.str();
    // Every terminal draw begins with "\r" and every piped line with the arrow prefix; the
    // terminal's closing line feed is not counted.
    const std::string mark = c.live ? "\r" : "  ↓ ";
    int draws = 0;
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) ++draws;
    EXPECT_EQ(draws, c.draws) << text.substr(0, 400);
    // The last text is always the one left on the screen.
    const std::string tail = c.live ? "\r" + last + "\33[K\n" : last + "\n";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_EQ(err.str(), "");
  }
}

}  // namespace
}  // namespace terminal
