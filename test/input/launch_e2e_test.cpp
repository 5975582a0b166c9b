// open_app over the pipe: launching and activating, its time limit on the
// virtual clock, the window it waits for and the display that holds it.
#include <gtest/gtest.h>

#include "desk.h"
#include "driver.h"

namespace inpute2e {
namespace {

// The virtual milliseconds at which the move that follows an open_app was
// posted: how long the open_app waited.
double waitedMs(const Result& r) {
  // An empty log returns -1, so the time checks fail visibly instead of reading past the end.
  EXPECT_FALSE(r.parsedEvents.empty());
  // The last event is the move that follows the open_app; its "t" is the virtual clock at posting,
  // which is how long the open_app held the line.
  return r.parsedEvents.empty() ? -1 : r.parsedEvents.back()["t"].get<double>();
}

struct Launcher {
  TempDesk desk;
  Launcher() {
    desk.app("/Applications/Writer.app", "com.ex.writer", "Writer");
    desk.app("/Applications/Word Pad.app", "com.ex.wordpad", "Word Pad");
    desk.app("/Applications/Broken.app", "com.ex.broken", "Broken");
    desk.app("/Applications/Slow.app", "com.ex.slow", "Slow");
    desk.app("/Applications/Menu Bar.app", "com.ex.menubar", "Menu Bar");
    desk.app("/Applications/Offscreen.app", "com.ex.offscreen", "Offscreen");
    desk.app("/Applications/Twins.app", "com.ex.twins", "Twins");
    desk.app("/Applications/Shy.app", "com.ex.shy", "Shy");
    // Outside.app lies outside /Applications; the scenario lists it under "registered".
    desk.app("/opt/elsewhere/Outside.app", "com.ex.outside", "Outside");
  }
  std::string scenario() {
    // Display 7 begins at x 1920, so Writer's window at x 2000 sits on display index 1. Each
    // "launch" entry scripts how a bundle starts: a delay, a failure text, windows that each have
    // their own delay, or that it never activates.
    return desk.scenario(json::parse(R"({
      "registered": ["/opt/elsewhere/Outside.app"],
      "displays": [{"id": 1, "width": 1920, "height": 1080}, {"id": 7, "x": 1920, "width": 1280, "height": 1024}],
      "apps": [{"pid": 100, "bundleId": "com.ex.writer", "name": "Writer", "path": "/Applications/Writer.app"}],
      "windows": [{"id": 1, "pid": 100, "x": 2000, "y": 100, "width": 800, "height": 600}],
      "launch": {
        "com.ex.broken": {"delayMs": 200, "fail": "The application “Broken” is damaged."},
        "com.ex.slow": {"delayMs": 120000},
        "com.ex.offscreen": {"windows": [{"id": 30, "x": 5000, "y": 5000, "width": 400, "height": 400}]},
        "com.ex.twins": {"delayMs": 100, "windows": [
          {"id": 41, "x": 0, "y": 0, "width": 40, "height": 900, "delayMs": 0},
          {"id": 42, "x": 100, "y": 100, "width": 300, "height": 200, "delayMs": 300},
          {"id": 43, "x": 500, "y": 100, "width": 200, "height": 300, "delayMs": 300}]},
        "com.ex.shy": {"activates": false, "windows": [{"id": 50, "x": 0, "y": 0, "width": 500, "height": 500}]}
      }
    })"));
  }
};

// The move posted after the command records, through its event time, how long the command waited.
Result openThenMove(Launcher& l, const json& command) {
  return RunHelper(Lines({command.dump(), R"({"op":"move"})"}), l.scenario());
}

TEST(OpenApp, NothingToOpen) {
  Launcher l;
  // Empty, whitespace-only and unmatched names all answer app_not_found with no candidates, and
  // the move is posted at t 0.
  for (const char* app : {"", " \t\r\n", "no such thing"}) {
    Result r = openThenMove(l, {{"op", "open_app"}, {"app", app}});
    ASSERT_EQ(r.replies.size(), 2u);
    EXPECT_EQ(r.replies[0], json::parse(R"({"ok":false,"error":"app_not_found","candidates":[]})")) << app;
    EXPECT_EQ(waitedMs(r), 0) << app;
  }
  // The "app" field is absent altogether.
  Result absent = RunHelper(Lines({R"({"op":"open_app"})"}), l.scenario());
  EXPECT_EQ(absent.replies[0]["error"], "app_not_found");
}

TEST(OpenApp, AmbiguousAndNotAllowedLaunchNothing) {
  Launcher l;
  Result r = RunHelper(Lines({R"({"op":"open_app","app":"w"})",
                              R"({"op":"open_app","app":"Slow","denyBundles":["COM.EX.SLOW"]})",
                              R"({"op":"open_app","app":"Slow","allowApps":["Writer"]})",
                              R"({"op":"apps","runningOnly":true})"}),
                       l.scenario());
  ASSERT_EQ(r.replies.size(), 4u);
  EXPECT_EQ(r.replies[0], json::parse(R"({"ok":false,"error":"ambiguous","candidates":[
    {"name":"Word Pad","bundle_id":"com.ex.wordpad"},{"name":"Writer","bundle_id":"com.ex.writer"}]})"));
  const json notAllowed = json::parse(R"({"ok":false,"error":"app_not_allowed","bundle_id":"com.ex.slow","name":"Slow"})");
  EXPECT_EQ(r.replies[1], notAllowed);
  EXPECT_EQ(r.replies[2], notAllowed);
  // Only Writer runs, so neither refusal launched Slow; the deny entry matched despite its letter
  // case.
  EXPECT_EQ(r.replies[3]["apps"].size(), 1u);  // only Writer runs
}

TEST(OpenApp, RunningWithAWindowAnswersAtOnce) {
  Launcher l;
  Result r = openThenMove(l, {{"op", "open_app"}, {"app", "writer"}});
  EXPECT_EQ(r.replies[0], json::parse(R"({"ok":true,"name":"Writer","bundle_id":"com.ex.writer","active":true,
    "window":{"x":2000,"y":100,"width":800,"height":600},"display_index":1,"display_id":7,"display_count":2})"));
  // A running application with a window answers after a single 50 ms slice.
  EXPECT_EQ(waitedMs(r), 50);  // one slice of the launch wait
}

TEST(OpenApp, LaunchFailures) {
  Launcher l;
  Result broken = openThenMove(l, {{"op", "open_app"}, {"app", "Broken"}});
  EXPECT_EQ(broken.replies[0], json::parse(R"({"ok":false,"error":"launch_failed",
    "detail":"The application “Broken” is damaged.","bundle_id":"com.ex.broken","name":"Broken"})"));
  // The failure is reported once the scripted 200 ms delay has passed.
  EXPECT_EQ(waitedMs(broken), 200);

  // The time limit: 1 second at least, 60 at most, 15 by default.
  struct Case {
    json wait;
    double ms;
  } cases[] = {{0, 1000}, {-4, 1000}, {2.5, 2500}, {500, 60000}, {nullptr, 15000}};
  for (const auto& c : cases) {
    json cmd = {{"op", "open_app"}, {"app", "slow"}};
    // A null wait leaves the field out, which tests the default.
    if (!c.wait.is_null()) cmd["waitSeconds"] = c.wait;
    Result r = openThenMove(l, cmd);
    EXPECT_EQ(r.replies[0], json::parse(R"({"ok":false,"error":"launch_failed","detail":"no answer",
      "bundle_id":"com.ex.slow","name":"Slow"})")) << c.wait;
    EXPECT_EQ(waitedMs(r), c.ms) << c.wait;
  }
}

TEST(OpenApp, WaitsForTheLargestWindow) {
  Launcher l;
  // Twins starts after 100 ms; window 41 appears at once and windows 42 and 43 300 ms later, so
  // the wait falls between 400 and 1000 ms.
  Result r = openThenMove(l, {{"op", "open_app"}, {"app", "Twins"}});
  // The 40-point-wide window never counts; of the two equal ones the
  // front-most (the later to open) wins.
  EXPECT_EQ(r.replies[0], json::parse(R"({"ok":true,"name":"Twins","bundle_id":"com.ex.twins","active":true,
    "window":{"x":500,"y":100,"width":200,"height":300},"display_index":0,"display_id":1,"display_count":2})"));
  EXPECT_GE(waitedMs(r), 400);
  EXPECT_LT(waitedMs(r), 1000);
}

TEST(OpenApp, WindowsOffDisplaysAndApplicationsWithoutWindows) {
  Launcher l;
  // The window lies off both displays, so the reply carries no display fields.
  Result off = openThenMove(l, {{"op", "open_app"}, {"app", "offscreen"}});
  EXPECT_EQ(off.replies[0], json::parse(R"({"ok":true,"name":"Offscreen","bundle_id":"com.ex.offscreen","active":true,
    "window":{"x":5000,"y":5000,"width":400,"height":400}})"));
  // A menu-bar application shows no window: the whole time limit passes.
  Result menu = openThenMove(l, {{"op", "open_app"}, {"app", "Menu Bar"}, {"waitSeconds", 3}});
  EXPECT_EQ(menu.replies[0], json::parse(R"({"ok":true,"name":"Menu Bar","bundle_id":"com.ex.menubar","active":true})"));
  // The check allows up to 150 ms past the 3 s limit.
  EXPECT_GE(waitedMs(menu), 3000);
  EXPECT_LE(waitedMs(menu), 3150);
  // One that never becomes active keeps asking until the limit.
  Result shy = openThenMove(l, {{"op", "open_app"}, {"app", "Shy"}, {"waitSeconds", 2}});
  EXPECT_EQ(shy.replies[0], json::parse(R"({"ok":true,"name":"Shy","bundle_id":"com.ex.shy","active":false,
    "window":{"x":0,"y":0,"width":500,"height":500},"display_index":0,"display_id":1,"display_count":2})"));
}

TEST(OpenApp, BundleIdentifierOutsideTheFolders) {
  Launcher l;
  // The bundle identifier matches regardless of letter case, even outside the folders; the second
  // line finds Outside by name only because the first launch left it running.
  Result r = RunHelper(Lines({R"({"op":"open_app","app":"com.ex.OUTSIDE","waitSeconds":1})",
                              R"({"op":"open_app","app":"Outside","waitSeconds":1})"}),
                       l.scenario());
  ASSERT_EQ(r.replies.size(), 2u);
  EXPECT_EQ(r.replies[0], json::parse(R"({"ok":true,"name":"Outside","bundle_id":"com.ex.outside","active":true})"));
  // By name it is not in the folders, and it runs now.
  EXPECT_EQ(r.replies[1], json::parse(R"({"ok":true,"name":"Outside","bundle_id":"com.ex.outside","active":true})"));
}

}  // namespace
}  // namespace inpute2e
