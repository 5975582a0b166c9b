// The Escape watch over the pipe: event lines for the user's presses, the
// keys the tap holds back, generations, and the program's own Escape.
#include <gtest/gtest.h>

#include "desk.h"
#include "driver.h"

namespace inpute2e {
namespace {

// The user's keys, delivered to each tap right after it is enabled.
const json kUserKeys = json::parse(R"([
  {"keyCode": 53},
  {"keyCode": 53, "autorepeat": 1},
  {"keyCode": 53, "autorepeat": 1},
  {"keyCode": 53, "down": false},
  {"keyCode": 53, "flags": ["cmd", "alt"]},
  {"keyCode": 53, "down": false, "flags": ["cmd", "alt"]},
  {"keyCode": 53, "flags": ["cmd"]},
  {"keyCode": 53, "flags": ["alt"]},
  {"keyCode": 0}
])");

bool isEvent(const json& line) { return line.is_object() && line.contains("event"); }

std::vector<json> eventLines(const Result& r) {
  std::vector<json> out;
  for (const json& l : r.replies) {
    if (isEvent(l)) out.push_back(l);
  }
  return out;
}

std::vector<json> replies(const Result& r) {
  std::vector<json> out;
  for (const json& l : r.replies) {
    if (!isEvent(l)) out.push_back(l);
  }
  return out;
}

TEST(Escape, OneLinePerPressAndWhatPasses) {
  TempDesk desk;
  Result r = RunHelper(Lines({R"({"op":"escape_watch","on":true,"generation":7})", R"({"op":"position"})"}),
                       desk.scenario({{"userKeys", kUserKeys}}));
  // Every line of output is whole: a reply or an event line.
  for (const json& l : r.replies) ASSERT_TRUE(l.is_object());
  std::vector<json> want = {json::parse(R"({"ok":true,"watching":true})"),
                            json::parse(R"({"ok":true,"x":0,"y":0})")};
  EXPECT_EQ(replies(r), want);
  // Presses without repeat: the plain one, Command-Option and the two with
  // one modifier; repeats, key-ups and other keys give none.
  std::vector<json> events(4, json::parse(R"({"event":"escape","generation":7})"));
  EXPECT_EQ(eventLines(r), events);

  std::vector<bool> passed;
  for (const json& e : r.parsedEvents) {
    ASSERT_EQ(e["user"], true);
    passed.push_back(e["passed"].get<bool>());
  }
  // Held back unless Command and Option are both held; other keys pass.
  std::vector<bool> wantPassed = {false, false, false, false, true, true, false, false, true};
  EXPECT_EQ(passed, wantPassed);
}

TEST(Escape, GenerationsAndStopping) {
  TempDesk desk;
  Result r = RunHelper(Lines({
                           R"({"op":"escape_watch","on":true,"generation":3})",
                           R"({"op":"escape_watch","on":true,"generation":3})",  // same: no new tap
                           R"({"op":"escape_watch","on":true,"generation":4})",
                           R"({"op":"escape_watch"})",
                           R"({"op":"escape_watch","on":true})",
                           R"({"op":"escape_watch","on":false,"generation":0})",
                       }),
                       desk.scenario({{"userKeys", json::parse(R"([{"keyCode":53}])")}}));
  std::vector<std::string> want = {
      R"({"event":"escape","generation":3})", R"({"ok":true,"watching":true})",
      R"({"ok":true,"watching":true})",       R"({"event":"escape","generation":4})",
      R"({"ok":true,"watching":true})",       R"({"ok":true,"watching":false})",
      R"({"event":"escape","generation":0})", R"({"ok":true,"watching":true})",
      R"({"ok":true,"watching":false})",
  };
  EXPECT_EQ(r.lines, want);
  EXPECT_EQ(r.status, 0);
}

TEST(Escape, TapThatCannotBeMade) {
  TempDesk desk;
  Result r = RunHelper(Lines({R"({"op":"escape_watch","on":true,"generation":2})",
                              R"({"op":"escape_watch","on":true,"generation":2})",  // no watch runs: try again
                              R"({"op":"escape_watch","on":false})"}),
                       desk.scenario({{"eventTap", false}, {"userKeys", json::parse(R"([{"keyCode":53}])")}}));
  std::vector<std::string> want = {R"({"ok":false,"error":"escape_tap"})", R"({"ok":false,"error":"escape_tap"})",
                                   R"({"ok":true,"watching":false})"};
  EXPECT_EQ(r.lines, want);
  EXPECT_TRUE(r.events.empty());
}

TEST(Escape, OwnEscapePassesUnreported) {
  Result r = RunHelper(Lines({R"({"op":"escape_watch","on":true,"generation":1})", R"({"op":"key","key":53})",
                              R"({"op":"key","key":53,"flags":["cmd"]})"}));
  std::vector<std::string> want = {R"({"ok":true,"watching":true})", R"({"ok":true})", R"({"ok":true})"};
  EXPECT_EQ(r.lines, want);
  ASSERT_EQ(r.parsedEvents.size(), 4u);
  for (const json& e : r.parsedEvents) {
    EXPECT_EQ(e["keyCode"], 53);
    EXPECT_EQ(e["passed"], true);  // the tap saw it and let it through
  }
}

TEST(Escape, WatchStillRunningAtEndOfInput) {
  // The program exits cleanly with the watch running; many presses, all
  // lines whole.
  json keys = json::array();
  for (int i = 0; i < 300; i++) keys.push_back(json{{"keyCode", 53}});
  TempDesk desk;
  std::vector<std::string> lines;
  for (int i = 0; i < 20; i++) {
    lines.push_back(R"({"op":"escape_watch","on":true,"generation":)" + std::to_string(i) + "}");
    lines.push_back(R"({"op":"windows"})");
  }
  Result r = RunHelper(Lines(lines), desk.scenario({{"userKeys", keys}}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(replies(r).size(), lines.size());
  EXPECT_EQ(eventLines(r).size(), 20u * 300u);
  for (const json& l : r.replies) EXPECT_TRUE(l.is_object());
}

}  // namespace
}  // namespace inpute2e
