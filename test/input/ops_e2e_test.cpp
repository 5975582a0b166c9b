// The events each op posts, as the simulated desktop logs them.
#include <gtest/gtest.h>

#include "driver.h"

namespace inpute2e {
namespace {

// The bare success reply of ops that post input. Replies are compared whole, so any extra field in
// a reply fails the comparison.
const json kOk = json::parse(R"({"ok":true})");

// The fields of an event that a test looks at, in a form that prints well.
std::string brief(const json& e) {
  // `value` gives -1 when "type" is missing, so an event without one still prints instead of
  // throwing.
  std::string s = "type=" + std::to_string(e.value("type", -1));
  // Fields print in this fixed order and only when present. Two events therefore print the same
  // exactly when these fields agree; a wheel event, for example, prints with no button at all.
  for (const char* k : {"x", "y", "button", "clickState", "flags", "keyCode", "wheel1", "wheel2", "unit"}) {
    // `dump()` keeps the JSON number form, so 12.5 prints as "12.5" and 960 as "960".
    if (e.contains(k)) s += std::string(" ") + k + "=" + e[k].dump();
  }
  return s;
}

// Keeps the log's order, so comparing two vectors checks the sequence as well as each event.
std::vector<std::string> briefs(const Result& r) {
  std::vector<std::string> out;
  for (const auto& e : r.parsedEvents) out.push_back(brief(e));
  return out;
}

TEST(Ops, MoveAndPosition) {
  // The desk scenario starts the pointer at 960,540. A move without coordinates goes to 0,0 rather
  // than staying where it is. Each move posts exactly one event and position posts none.
  Result r = RunHelper(Lines({R"({"op":"position"})", R"({"op":"move","x":12.5,"y":-3})", R"({"op":"position"})",
                        R"({"op":"move"})", R"({"op":"position"})"}),
                 Scenario("desk.json"));
  std::vector<json> want = {json::parse(R"({"ok":true,"x":960,"y":540})"), kOk,
                            json::parse(R"({"ok":true,"x":12.5,"y":-3})"), kOk,
                            json::parse(R"({"ok":true,"x":0,"y":0})")};
  EXPECT_EQ(r.replies, want);
  std::vector<std::string> events = {"type=5 x=12.5 y=-3 button=0", "type=5 x=0 y=0 button=0"};
  EXPECT_EQ(briefs(r), events);
}

TEST(Ops, ClickButtonsCountsAndClickStates) {
  // Each case is one op line and the events it must post, in order. A count of 0 still clicks
  // once. "Right" is matched case-sensitively, so it posts the same button as no button at all. A
  // count of 7 yields only three down/up pairs, with clickState 1 to 3.
  struct Case {
    const char* line;
    std::vector<std::string> events;
  } cases[] = {
      {R"({"op":"click","x":300,"y":300})",
       {"type=5 x=300 y=300 button=0", "type=1 x=300 y=300 button=0 clickState=1",
        "type=2 x=300 y=300 button=0 clickState=1"}},
      {R"({"op":"click","x":300,"y":300,"button":"right","count":2})",
       {"type=5 x=300 y=300 button=1", "type=3 x=300 y=300 button=1 clickState=1",
        "type=4 x=300 y=300 button=1 clickState=1", "type=3 x=300 y=300 button=1 clickState=2",
        "type=4 x=300 y=300 button=1 clickState=2"}},
      {R"({"op":"click","button":"middle","count":0})",
       {"type=5 x=0 y=0 button=2", "type=25 x=0 y=0 button=2 clickState=1",
        "type=26 x=0 y=0 button=2 clickState=1"}},
      {R"({"op":"click","x":1,"y":2,"button":"Right","count":7})",
       {"type=5 x=1 y=2 button=0", "type=1 x=1 y=2 button=0 clickState=1", "type=2 x=1 y=2 button=0 clickState=1",
        "type=1 x=1 y=2 button=0 clickState=2", "type=2 x=1 y=2 button=0 clickState=2",
        "type=1 x=1 y=2 button=0 clickState=3", "type=2 x=1 y=2 button=0 clickState=3"}},
  };
  for (const auto& c : cases) {
    // Each case runs in a fresh program, so no pointer position carries over; the position reply
    // shows where the pointer ended.
    Result r = RunHelper(Lines({c.line, R"({"op":"position"})"}));
    ASSERT_EQ(r.replies.size(), 2u);
    EXPECT_EQ(r.replies[0], kOk) << c.line;
    EXPECT_EQ(briefs(r), c.events) << c.line;
    // The pointer ends where the click was.
    EXPECT_EQ(r.replies[1]["x"], r.parsedEvents.back()["x"]) << c.line;
  }
}

TEST(Ops, EveryEventIsTaggedAndPacedEightMilliseconds) {
  // Nine events in all: a double click is one move plus two down/up pairs (5), a key is a down and
  // an up (2), and "hi" is one typed chunk (2).
  Result r = RunHelper(Lines({R"({"op":"click","count":2})", R"({"op":"key","key":1})", R"({"op":"type","text":"hi"})"}));
  ASSERT_EQ(r.parsedEvents.size(), 9u);
  // The tag is read from the first event and must be a non-zero integer that every later event
  // repeats.
  const json tag = r.parsedEvents[0]["tag"];
  EXPECT_TRUE(tag.is_number_integer());
  EXPECT_NE(tag, 0);
  for (size_t i = 0; i < r.parsedEvents.size(); i++) {
    EXPECT_EQ(r.parsedEvents[i]["tag"], tag);
    // For nine events, t runs 0, 8, 16 … 64.
    EXPECT_EQ(r.parsedEvents[i]["t"], 8 * i);  // virtual time: one 8 ms pause after each event
  }
}

TEST(Ops, DragPathAndEndPoint) {
  Result r = RunHelper(Lines({R"({"op":"drag","x":0.1,"y":10,"toX":0.3,"toY":-30.7})", R"({"op":"position"})"}));
  EXPECT_EQ(r.replies[0], kOk);
  // 23 events: one move, one down, 20 path points and one up.
  ASSERT_EQ(r.parsedEvents.size(), 23u);
  const auto& ev = r.parsedEvents;
  EXPECT_EQ(brief(ev[0]), "type=5 x=0.1 y=10 button=0");
  EXPECT_EQ(brief(ev[1]), "type=1 x=0.1 y=10 button=0");
  // Path point i sits at fraction i/20, so even the first is already 1/20 of the way along. Exact
  // double equality holds only if the program interpolates with this same formula, start +
  // f*(end-start).
  for (int i = 1; i <= 20; i++) {
    const json& e = ev[1 + i];
    EXPECT_EQ(e["type"], 6);
    EXPECT_EQ(e["button"], 0);
    double f = static_cast<double>(i) / 20.0;
    EXPECT_EQ(e["x"].get<double>(), 0.1 + f * (0.3 - 0.1)) << i;
    EXPECT_EQ(e["y"].get<double>(), 10 + f * (-30.7 - 10)) << i;
    // Never at the start point.
    EXPECT_FALSE(e["x"].get<double>() == 0.1 && e["y"].get<double>() == 10) << i;
  }
  // The up event is at exactly the end point, even where the path's last
  // point differs from it by rounding.
  EXPECT_EQ(brief(ev[22]), "type=2 x=0.3 y=-30.7 button=0");
  // Position reports the exact end point, not the last interpolated one.
  EXPECT_EQ(r.replies[1], json::parse(R"({"ok":true,"x":0.3,"y":-30.7})"));
  // The up event is the 23rd, index 22, so t is 22*8 = 176.
  EXPECT_EQ(ev[22]["t"], 22 * 8);
}

TEST(Ops, DragWithoutCoordinatesStaysAtTheOrigin) {
  // With no coordinates, start and end are both 0,0. The full 23-event path is still posted, every
  // point at the origin.
  Result r = RunHelper(Lines({R"({"op":"drag"})"}));
  ASSERT_EQ(r.parsedEvents.size(), 23u);
  for (const auto& e : r.parsedEvents) {
    EXPECT_EQ(e["x"], 0);
    EXPECT_EQ(e["y"], 0);
  }
}

TEST(Ops, ScrollPostsOneWheelEventWhateverTheAmount) {
  struct Case {
    const char* line;
    std::vector<std::string> events;
  } cases[] = {
      {R"({"op":"scroll","x":5,"y":6,"dx":-2,"dy":3})",
       {"type=5 x=5 y=6 button=0", "type=22 x=5 y=6 wheel1=3 wheel2=-2 unit=1"}},
      {R"({"op":"scroll"})", {"type=5 x=0 y=0 button=0", "type=22 x=0 y=0 wheel1=0 wheel2=0 unit=1"}},
      {R"({"op":"scroll","dx":-2147483648,"dy":2147483647})",
       {"type=5 x=0 y=0 button=0", "type=22 x=0 y=0 wheel1=2147483647 wheel2=-2147483648 unit=1"}},
      {R"({"op":"scroll","dy":-2147483648.0})",
       {"type=5 x=0 y=0 button=0", "type=22 x=0 y=0 wheel1=-2147483648 wheel2=0 unit=1"}},
  };
  for (const auto& c : cases) {
    Result r = RunHelper(Lines({c.line}));
    EXPECT_EQ(r.replies, std::vector<json>{kOk}) << c.line;
    EXPECT_EQ(briefs(r), c.events) << c.line;
  }
}

TEST(Ops, KeyWithFlags) {
  struct Case {
    const char* line;
    std::vector<std::string> events;
  } cases[] = {
      {R"({"op":"key"})", {"type=10 flags=0 keyCode=0", "type=11 flags=0 keyCode=0"}},
      {R"({"op":"key","key":36,"flags":["cmd","shift"]})",
       {"type=10 flags=1179648 keyCode=36", "type=11 flags=1179648 keyCode=36"}},
      {R"({"op":"key","key":65535,"flags":["CMD","Shift","hyper"]})",
       {"type=10 flags=0 keyCode=65535", "type=11 flags=0 keyCode=65535"}},
      {R"({"op":"key","key":53,"flags":["ctrl","alt","fn"]})",
       {"type=10 flags=9175040 keyCode=53", "type=11 flags=9175040 keyCode=53"}},
  };
  for (const auto& c : cases) {
    Result r = RunHelper(Lines({c.line}));
    EXPECT_EQ(r.replies, std::vector<json>{kOk}) << c.line;
    EXPECT_EQ(briefs(r), c.events) << c.line;
  }
}

// The "text" of a key event line exactly as written (lone surrogates are
// kept as escapes, which a JSON reader would refuse).
std::string rawText(const std::string& line) {
  size_t at = line.find("\"text\":\"");
  if (at == std::string::npos) return "<none>";
  // 8 is the length of the searched prefix `"text":"`, so `at` now points at the first character
  // of the value.
  at += 8;
  size_t end = at;
  while (end < line.size() && !(line[end] == '"' && line[end - 1] != '\\')) end++;
  return line.substr(at, end - at);
}

TEST(Ops, TypeSendsChunksOfSixteenUnits) {
  // 15 letters and an emoji: 17 UTF-16 units, the pair split across chunks.
  Result r = RunHelper(Lines({"{\"op\":\"type\",\"text\":\"abcdefghijklmno\xf0\x9f\x98\x80\"}"}));
  EXPECT_EQ(r.replies, std::vector<json>{kOk});
  ASSERT_EQ(r.events.size(), 4u);
  std::vector<std::string> texts;
  for (const auto& l : r.events) texts.push_back(rawText(l));
  std::vector<std::string> want = {"abcdefghijklmno\\ud83d", "abcdefghijklmno\\ud83d", "\\ude00", "\\ude00"};
  EXPECT_EQ(texts, want);
  // Key down then key up, virtual key 0, for each chunk.
  for (size_t i = 0; i < 4; i++) {
    // Even indexes must be the down of a chunk and odd ones its up.
    EXPECT_NE(r.events[i].find(i % 2 == 0 ? "\"type\":10" : "\"type\":11"), std::string::npos);
    EXPECT_NE(r.events[i].find("\"keyCode\":0"), std::string::npos);
  }
}

TEST(Ops, TypeChunkCounts) {
  struct Case {
    std::string text;
    size_t chunks;
  } cases[] = {{"", 0}, {"a", 1}, {std::string(16, 'a'), 1}, {std::string(17, 'a'), 2},
               {std::string(1000, 'b'), 63}, {"\xc3\xa9\\n\\\"", 1}};
  for (const auto& c : cases) {
    // The text goes into the JSON unescaped, so the backslashes in the last case are JSON escapes
    // the program decodes.
    Result r = RunHelper(Lines({R"({"op":"type","text":")" + c.text + "\"}"}));
    EXPECT_EQ(r.replies, std::vector<json>{kOk}) << c.text;
    EXPECT_EQ(r.events.size(), 2 * c.chunks) << c.text;
  }
  // A missing text behaves like an empty one: success and no events.
  Result absent = RunHelper(Lines({R"({"op":"type"})"}));
  EXPECT_EQ(absent.replies, std::vector<json>{kOk});
  EXPECT_TRUE(absent.events.empty());
  // Non-ASCII text reads back through the escapes.
  Result accents = RunHelper(Lines({"{\"op\":\"type\",\"text\":\"\xc3\xa9\\n\\\"\"}"}));
  ASSERT_EQ(accents.parsedEvents.size(), 2u);
  // The parsed event decodes the logged escapes back to é, a newline and a quote.
  EXPECT_EQ(accents.parsedEvents[0]["text"], "\xc3\xa9\n\"");
}

TEST(Ops, WindowsListsVisibleNormalWindows) {
  // count keeps the first N windows in listing order. A count of 0 still yields one window, not an
  // empty list.
  Result r = RunHelper(Lines({R"({"op":"windows"})", R"({"op":"windows","count":2})", R"({"op":"windows","count":0})"}),
                 Scenario("desk.json"));
  // Only four windows are listed, with their frames as bundle identifier, name and x, y, width,
  // height.
  json all = json::parse(R"([
    {"bundle_id":"com.apple.TextEdit","name":"TextEdit","x":0,"y":50,"width":800,"height":600},
    {"bundle_id":"com.bank.Vault","name":"Vault","x":600,"y":100,"width":600,"height":600},
    {"bundle_id":"com.viewer.Photos","name":"Photos","x":1200,"y":100,"width":400,"height":600},
    {"bundle_id":"com.clicker.Kiosk","name":"Kiosk","x":1600,"y":100,"width":300,"height":600}])");
  ASSERT_EQ(r.replies.size(), 3u);
  EXPECT_EQ(r.replies[0]["windows"], all);
  EXPECT_EQ(r.replies[1]["windows"], json({all[0], all[1]}));
  EXPECT_EQ(r.replies[2]["windows"], json({all[0]}));
}

TEST(Ops, QueriesPostNothing) {
  Result r = RunHelper(Lines({R"({"op":"trusted"})", R"({"op":"permissions"})", R"({"op":"secure"})",
                        R"({"op":"position"})", R"({"op":"frontmost"})", R"({"op":"windows"})"}),
                 Scenario("desk.json"));
  ASSERT_EQ(r.replies.size(), 6u);
  // The frontmost application comes from the scenario even though no event is posted.
  EXPECT_EQ(r.replies[4], json::parse(R"({"ok":true,"bundle_id":"com.apple.TextEdit","name":"TextEdit"})"));
  EXPECT_TRUE(r.events.empty());
}

TEST(Ops, EveryOpOfTheProtocolAnswers) {
  struct Case {
    const char* op;
    const char* want;
  } cases[] = {
      {"escape_watch", R"({"ok":true,"watching":false})"},
      {"apps", R"({"ok":true,"apps":[]})"},
      {"open_app", R"({"ok":false,"error":"app_not_found","candidates":[]})"},
      {"facts", R"({"ok":true,"keyboards":[]})"},
      {"capture", R"({"ok":false,"error":"no_display"})"},
      {"zoom", R"({"ok":false,"error":"bad_region"})"},
  };
  std::vector<std::string> lines;
  // Builds the minimal line {"op":"<name>"} for each case.
  for (const auto& c : cases) lines.push_back(std::string(R"({"op":")") + c.op + "\"}");
  Result r = RunHelper(Lines(lines));
  ASSERT_EQ(r.replies.size(), lines.size());
  for (size_t i = 0; i < lines.size(); i++) EXPECT_EQ(r.replies[i], json::parse(cases[i].want)) << cases[i].op;
}

}  // namespace
}  // namespace inpute2e
