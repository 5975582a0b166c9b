/*
 * Tests drive SimDesktop only through scenario JSON and the Desktop calls, checking defaults,
 * error messages, window filtering, changes, the event log, screen geometry and captures. Each
 * test builds its own desktop with loadScenario, so no state is shared between tests. The
 * event-log test depends on the virtual clock: pauses and run-loop waits add to nowMicros at once,
 * and log lines give that time in milliseconds.
 */
#include "input-helper/simdesktop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "input-helper/sim_test_util.h"

namespace input {
namespace {

TEST(SimDesktop, EmptyScenarioDefaults) {
  auto d = loadScenario("{}");
  EXPECT_TRUE(d->accessibilityTrusted());
  EXPECT_TRUE(d->screenCaptureAllowed());
  EXPECT_FALSE(d->secureInputEnabled());
  EXPECT_EQ(d->osVersion().major, 14);
  EXPECT_EQ(d->osVersion().minor, 5);
  EXPECT_EQ(d->heldModifierFlags(), 0u);
  EXPECT_FALSE(d->frontmostApplication());
  EXPECT_TRUE(d->runningApplications().empty());
  ASSERT_EQ(d->activeDisplays().size(), 1u);
  EXPECT_EQ(d->activeDisplays()[0].id, 1u);
  EXPECT_EQ(d->activeDisplays()[0].bounds, (Rect{0, 0, 1920, 1080}));
  ASSERT_EQ(d->screens().size(), 1u);
  EXPECT_EQ(d->screens()[0].frame, (Rect{0, 0, 1920, 1080}));
  // The visible frame loses the default 25-point menu bar: 1080 - 25 = 1055.
  EXPECT_EQ(d->screens()[0].visibleFrame, (Rect{0, 0, 1920, 1055}));
  EXPECT_EQ(d->windowList(WindowListOption::kOnScreenNoDesktop, 0)->size(), 0u);
}

// Each bad scenario must fail to load, and its error must contain the key path that caused it,
// indexed for arrays (for example "apps[0].pid").
TEST(SimDesktop, BadScenariosNameTheKey) {
  struct Case {
    const char* text;
    const char* mention;
  } cases[] = {
      {"not json", "parse"},
      {"[]", "scenario"},
      {R"({"trusted":1})", "trusted"},
      {R"({"apps":[{"name":"x"}]})", "apps[0].pid"},
      {R"({"apps":{}})", "apps"},
      {R"({"windows":[{"color":"red"}]})", "windows[0].color"},
      {R"({"windows":[{"pid":4294967296}]})", "windows[0].pid"},
      {R"({"modifiers":["hyper"]})", "modifiers"},
      {R"({"osVersion":"fourteen"})", "osVersion"},
      {R"({"changes":[{"afterEvents":1}]})", "changes[0].set"},
      {R"({"changes":[{"afterEvents":1,"set":{"secureInput":"yes"}}]})", "secureInput"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(SimDesktop::FromJson(c.text, error)) << c.text;
    EXPECT_NE(error.find(c.mention), std::string::npos) << c.text << " -> " << error;
  }
}

TEST(SimDesktop, WindowListLeavesOutOffScreenWindowsAndDesktopElements) {
  auto d = loadScenario(R"({"windows":[
    {"id":1,"pid":10,"x":0,"y":0,"width":100,"height":100},
    {"id":2,"pid":10,"onScreen":false,"width":100,"height":100},
    {"id":3,"pid":10,"layer":25,"width":10,"height":10},
    {"id":4,"layer":-2147483603,"width":1920,"height":1080}]})");
  auto on = d->windowList(WindowListOption::kOnScreenNoDesktop, 0);
  // Window 2 is off screen and window 4 sits at kDesktopIconLayer, so only windows 1 and 3 remain,
  // still in front-to-back order.
  ASSERT_EQ(on->size(), 2u);
  EXPECT_EQ((*on)[0].number, 1u);
  EXPECT_EQ((*on)[0].ownerPid, 10);
  EXPECT_EQ((*on)[1].number, 3u);
  EXPECT_EQ((*on)[1].layer, 25);
  auto one = d->windowList(WindowListOption::kIncludingWindow, 2);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].onScreen, false);
  // An unknown window id gives an empty list rather than no list.
  EXPECT_TRUE(d->windowList(WindowListOption::kIncludingWindow, 99)->empty());
}

TEST(SimDesktop, AppsAndFrontmost) {
  auto d = loadScenario(R"({"apps":[{"pid":1,"bundleId":"a.b","name":"A"},
    {"pid":2,"name":"NoId","active":true,"regular":false}],"modifiers":["ctrl","cmd"]})");
  EXPECT_EQ(d->frontmostApplication()->pid, 2);
  EXPECT_FALSE(d->frontmostApplication()->bundleId);
  // An app with "regular" false reports activation policy 1.
  EXPECT_EQ(d->frontmostApplication()->activationPolicy, 1);
  EXPECT_EQ(d->runningApplication(1)->name, "A");
  EXPECT_FALSE(d->runningApplication(3));
  EXPECT_EQ(d->heldModifierFlags(), flag::kControl | flag::kCommand);
}

TEST(SimDesktop, ChangesApplyAfterTheirEventCount) {
  auto d = loadScenario(R"({"apps":[{"pid":1,"bundleId":"a","active":true}],
    "changes":[{"afterEvents":0,"set":{"pointer":{"x":5,"y":6}}},
               {"afterEvents":2,"set":{"secureInput":true,
                 "apps":[{"pid":2,"bundleId":"b","active":true}]}}]})");
  // A change with afterEvents 0 is already applied when the scenario loads.
  EXPECT_EQ(d->pointerLocation()->x, 5);
  Event e;
  e.type = etype::kKeyDown;
  d->postEvent(e);
  EXPECT_FALSE(d->secureInputEnabled());
  EXPECT_EQ(d->frontmostApplication()->bundleId, "a");
  d->postEvent(e);
  // The second posted event reaches afterEvents 2, so the secure input flag and the app list are
  // replaced together.
  EXPECT_TRUE(d->secureInputEnabled());
  EXPECT_EQ(d->frontmostApplication()->bundleId, "b");
  EXPECT_EQ(d->pointerLocation()->x, 5);  // keys not in "set" stay
}

TEST(SimDesktop, PointerEventsMoveThePointerAndTheLogRecordsEvents) {
  auto d = loadScenario(R"({"pointer":{"x":7,"y":8}})");
  char path[] = "/tmp/simdesktop_test_XXXXXX";
  // mkstemp makes a unique file; it is closed here so that openEventLog can open it by path.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::string error;
  ASSERT_TRUE(d->openEventLog(path, error)) << error;
  d->keepEvents(true);

  Event key;
  key.type = etype::kKeyDown;
  key.keyCode = 0;
  key.text = u"\u00e9";
  key.flags = flag::kShift;
  key.userData = 42;
  d->postEvent(key);
  d->pause(8000);
  Event scroll;
  scroll.type = etype::kScrollWheel;
  // INT32_MIN is written this way because the literal 2147483648 does not fit in an int.
  scroll.wheel1 = -2147483647 - 1;
  scroll.wheel2 = 3;
  scroll.scrollUnit = 1;
  d->postEvent(scroll);
  d->runLoopFor(500);
  Event move;
  move.type = etype::kMouseMoved;
  move.location = Point{1.5, -2};
  move.mouseButton = 0;
  d->postEvent(move);

  EXPECT_EQ(d->pointerLocation()->x, 1.5);
  EXPECT_EQ(d->pointerLocation()->y, -2);
  // Virtual time is 8000 + 500 = 8500 microseconds, and nothing really slept.
  EXPECT_EQ(d->nowMicros(), 8500);
  EXPECT_EQ(d->postedCount(), 3);
  // Times are in milliseconds (8500 µs gives 8.5), flags 131072 is the shift flag, and tag is
  // userData. The scroll event does not move the pointer, so it logs the scenario pointer (7, 8).
  std::vector<std::string> want = {
      R"({"t":0,"type":10,"flags":131072,"keyCode":0,"text":"\u00e9","tag":42})",
      R"({"t":8,"type":22,"x":7,"y":8,"wheel1":-2147483648,"wheel2":3,"unit":1,"tag":0})",
      R"({"t":8.5,"type":5,"x":1.5,"y":-2,"button":0,"tag":0})",
  };
  EXPECT_EQ(d->events(), want);
  std::ifstream in(path);
  std::string line;
  std::vector<std::string> logged;
  while (std::getline(in, line)) logged.push_back(line);
  EXPECT_EQ(logged, want);
  std::remove(path);
}

TEST(SimDesktop, ScreensUseBottomLeftFramesOfEachDisplay) {
  auto d = loadScenario(R"({"menuBarHeight":30,"displays":[{"id":5,"width":1920,"height":1080},
    {"id":6,"x":1920,"y":-200,"width":1280,"height":1024,"scale":2}]})");
  auto s = d->screens();
  ASSERT_EQ(s.size(), 2u);
  // Display 6 is flipped to bottom-left coordinates against the main display's height: 1080 -
  // (-200 + 1024) = 256. The visible frame loses the 30-point menu bar: 1024 - 30 = 994.
  EXPECT_EQ(s[1].frame, (Rect{1920, 256, 1280, 1024}));
  EXPECT_EQ(s[1].visibleFrame, (Rect{1920, 256, 1280, 994}));
  EXPECT_EQ(d->activeDisplays()[1].scale, 2);
}

// Builds a request on display 1, the default display, mapping a source rectangle in points to a
// picture of width by height pixels.
CaptureRequest region(Rect source, int width, int height, std::vector<int32_t> excludePids = {}) {
  CaptureRequest r;
  r.displayId = 1;
  r.source = source;
  r.width = width;
  r.height = height;
  r.excludePids = std::move(excludePids);
  return r;
}

TEST(SimDesktop, CaptureDrawsWindowsFrontOnTop) {
  auto d = loadScenario(R"({"windows":[
    {"id":1,"pid":7,"x":0,"y":0,"width":10,"height":10,"color":"#ff0000"},
    {"id":2,"pid":8,"x":5,"y":0,"width":10,"height":10,"color":[0,255,0]},
    {"id":3,"x":0,"y":0,"width":20,"height":20,"color":"#0000ff","onScreen":false}]})");
  auto pixel = [](const Picture& p, int x, int y) {
    // Pixels are RGBA, 4 bytes each, row by row; the lambda packs R, G and B into 0xRRGGBB to
    // compare with scenario colors.
    const uint8_t* px = &p.rgba[(static_cast<size_t>(y) * p.width + x) * 4];
    return (uint32_t{px[0]} << 16) | (uint32_t{px[1]} << 8) | px[2];
  };
  // A 20-point region into 40 pixels is a scale of 2, so pixel (x, y) shows point (x/2, y/2).
  auto p = d->capture(region(Rect{0, 0, 20, 20}, 40, 40));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->rgba.size(), 40u * 40u * 4u);
  EXPECT_EQ(pixel(*p, 2, 2), 0xff0000u);    // point (1,1): window 1 alone
  EXPECT_EQ(pixel(*p, 14, 2), 0xff0000u);   // point (7,1): window 1 in front of window 2
  EXPECT_EQ(pixel(*p, 24, 2), 0x00ff00u);   // point (12,1): window 2 alone
  // Nothing there but the background: the off-screen window is not drawn.
  EXPECT_EQ(pixel(*p, 39, 39), SimDesktop::kBackground);
  auto without = d->capture(region(Rect{0, 0, 20, 20}, 40, 40, {7}));
  // Leaving out pid 7 removes window 1, so window 2 shows where the two overlapped.
  EXPECT_EQ(pixel(*without, 14, 2), 0x00ff00u);
  // A zero width is refused, and so is a 2^20 by 2^20 picture, which is too large.
  EXPECT_FALSE(d->capture(region(Rect{0, 0, 20, 20}, 0, 40)));
  EXPECT_FALSE(d->capture(region(Rect{0, 0, 20, 20}, 1 << 20, 1 << 20)));
}

TEST(SimDesktop, CaptureRefusedWithoutPermission) {
  auto d = loadScenario(R"({"screenCapture":false})");
  EXPECT_FALSE(d->capture(region(Rect{0, 0, 20, 20}, 2, 2)));
}

}  // namespace
}  // namespace input
