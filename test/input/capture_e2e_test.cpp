// capture and zoom over the pipe: real PNG pictures of the simulated
// desktop, read back with libpng, and every size rule and refusal.
#include <gtest/gtest.h>

#include "desk.h"
#include "driver.h"

namespace inpute2e {
namespace {

constexpr unsigned kGrey = 0x808080;
constexpr unsigned kRed = 0xff0000;
constexpr unsigned kGreen = 0x00ff00;
constexpr unsigned kBig = 0x336699;
constexpr unsigned kPhoto = 0x010203;

const json kDesk = json::parse(R"({
  "displays": [{"id": 1, "width": 1920, "height": 1080}, {"id": 2, "x": 1920, "width": 1280, "height": 800, "scale": 2}],
  "apps": [
    {"pid": 10, "bundleId": "com.ex.editor", "name": "Editor", "active": true},
    {"pid": 20, "bundleId": "com.ex.strip", "name": "Strip"},
    {"pid": 30, "bundleId": "com.ex.big", "name": "Big"},
    {"pid": 40, "bundleId": "com.ex.other", "name": "Other"},
    {"pid": 60, "bundleId": "com.ex.off", "name": "Off"},
    {"pid": 70, "bundleId": "com.ex.photo", "name": "Photo"},
    {"pid": 80, "bundleId": "com.ex.huge", "name": "Huge"}
  ],
  "windows": [
    {"id": 104, "pid": 10, "layer": 101, "x": 950, "y": 100, "width": 100, "height": 100, "color": [0, 0, 0]},
    {"id": 106, "pid": 10, "layer": 1000, "x": 100, "y": 100, "width": 50, "height": 50, "color": [9, 9, 9]},
    {"id": 102, "pid": 10, "layer": 101, "x": 850, "y": 150, "width": 200, "height": 300, "color": [0, 255, 0]},
    {"id": 105, "pid": 10, "x": 200, "y": 200, "width": 200, "height": 150, "color": [255, 255, 0]},
    {"id": 101, "pid": 10, "x": 100, "y": 100, "width": 800, "height": 600, "color": [255, 0, 0], "main": true},
    {"id": 103, "pid": 10, "x": 50, "y": 650, "width": 1000, "height": 100, "color": [0, 0, 255]},
    {"id": 201, "pid": 20, "x": 1300, "y": 100, "width": 300, "height": 80},
    {"id": 202, "pid": 20, "x": 1300, "y": 300, "width": 100, "height": 100},
    {"id": 401, "pid": 40, "x": 1000, "y": 800, "width": 400, "height": 100, "color": [1, 1, 1]},
    {"id": 301, "pid": 30, "x": 0, "y": 0, "width": 2000, "height": 1000, "color": [51, 102, 153]},
    {"id": 601, "pid": 60, "x": 5000, "y": 5000, "width": 400, "height": 300},
    {"id": 602, "pid": 60, "layer": 101, "x": 5100, "y": 5100, "width": 50, "height": 50},
    {"id": 701, "pid": 70, "x": 2000, "y": 100, "width": 400, "height": 300, "color": [1, 2, 3]},
    {"id": 801, "pid": 80, "x": 10000, "y": 10000, "width": 100000, "height": 100000}
  ]
})");

// Runs the lines and decodes each reply's picture, checking it has the
// reported size.
struct Shots {
  Result r;
  std::vector<std::optional<Image>> pictures;
};
Shots run(const std::vector<std::string>& lines, json scenario = kDesk) {
  TempDesk desk;
  Shots s;
  s.r = RunHelper(Lines(lines), desk.scenario(std::move(scenario)));
  EXPECT_EQ(s.r.replies.size(), lines.size());
  for (const json& reply : s.r.replies) {
    if (!reply.contains("data")) {
      s.pictures.emplace_back();
      continue;
    }
    EXPECT_EQ(reply["media_type"], "image/png");
    auto img = DecodePicture(reply["data"].get<std::string>());
    EXPECT_TRUE(img) << "not a PNG";
    // A display capture answers the size asked for, even below 1.
    if (img && reply["width"] >= 1 && reply["height"] >= 1) {
      EXPECT_EQ(img->width, reply["width"]);
      EXPECT_EQ(img->height, reply["height"]);
    }
    s.pictures.push_back(std::move(img));
  }
  return s;
}

json without(json reply, const char* key) {
  reply.erase(key);
  return reply;
}

TEST(Capture, Display) {
  Shots s = run({R"({"op":"capture"})", R"({"op":"capture","displayId":1,"width":800})",
                 R"({"op":"capture","displayId":1,"excludeBundles":["COM.EX.EDITOR"]})",
                 R"({"op":"capture","displayId":1,"excludePids":[10,30]})", R"({"op":"capture","displayId":9})",
                 R"({"op":"capture","displayId":2,"width":-5,"height":0})"});
  EXPECT_EQ(s.r.replies[0], json::parse(R"({"ok":false,"error":"no_display"})"));
  EXPECT_EQ(without(s.r.replies[1], "data"), json::parse(R"({"ok":true,"media_type":"image/png","width":800,"height":1080})"));
  const Image& narrow = *s.pictures[1];
  EXPECT_EQ(narrow.rgb(500 * 800 / 1920, 400), kRed);   // the main window at (500, 400)
  EXPECT_EQ(narrow.rgb(750, 1050), kGrey);              // nothing at (1800, 1050)
  EXPECT_EQ(narrow.rgb(1900 * 800 / 1920, 50), kBig);   // the big window at the back
  // Left out by bundle identifier in other letter case, and by process id.
  EXPECT_EQ(s.pictures[2]->width, 1920);
  EXPECT_EQ(s.pictures[2]->rgb(500, 400), kBig);
  EXPECT_EQ(s.pictures[3]->rgb(500, 400), kGrey);
  EXPECT_EQ(s.pictures[3]->rgb(1100, 850), 0x010101u);  // Other stays in
  EXPECT_EQ(s.r.replies[4], json::parse(R"({"ok":false,"error":"no_display"})"));
  // Sizes below 1 are taken as 1 but answered as asked.
  EXPECT_EQ(s.r.replies[5]["width"], -5);
  EXPECT_EQ(s.r.replies[5]["height"], 0);
  ASSERT_TRUE(s.pictures[5]);
  EXPECT_EQ(s.pictures[5]->width, 1);
}

TEST(Capture, SizesThatWouldNeedGigabytesAreRefused) {
  Shots s = run({R"({"op":"capture","displayId":1,"width":100000,"height":100000})",
                 R"({"op":"capture","displayId":1,"width":9000000000000,"height":1})",
                 R"({"op":"capture","app":"huge","maxEdge":9000000000000000000})"});
  for (const json& reply : s.r.replies) EXPECT_EQ(reply, json::parse(R"({"ok":false,"error":"capture_failed"})"));
}

TEST(Capture, RefusedBeforeLookingAtWindows) {
  json old = kDesk;
  old["osVersion"] = "13.6";
  Shots before = run({R"({"op":"capture","app":"nothing"})", R"({"op":"zoom"})"}, old);
  for (const json& reply : before.r.replies) EXPECT_EQ(reply, json::parse(R"({"ok":false,"error":"unavailable"})"));
  Shots s = run({R"({"op":"capture","app":"nothing"})", R"({"op":"capture","app":"editor","allowApps":["Big"]})",
                 R"({"op":"capture","app":" strip "})"});
  EXPECT_EQ(s.r.replies[0], json::parse(R"({"ok":false,"error":"not_running"})"));
  EXPECT_EQ(s.r.replies[1],
            json::parse(R"({"ok":false,"error":"app_not_allowed","bundle_id":"com.ex.editor","name":"Editor"})"));
  // The larger of two small windows is the strip.
  EXPECT_EQ(s.r.replies[2], json::parse(R"({"ok":false,"error":"no_window","bundle_id":"com.ex.strip","name":"Strip",
    "strip":true,"frame":{"x":1300,"y":100,"width":300,"height":80}})"));
}

TEST(Capture, ApplicationWithAttachedWindows) {
  Shots s = run({R"({"op":"capture","app":"Editor"})"});
  // The menu over the edge and the smaller window over the main one are
  // attached; the wider window, the menu 50 points away and the window at
  // the screen-saver level are not.
  EXPECT_EQ(without(s.r.replies[0], "data"), json::parse(R"({"ok":true,"media_type":"image/png","width":950,"height":600,
    "bundle_id":"com.ex.editor","name":"Editor","window_id":101,"window_ids":[101,102,105],
    "frame":{"x":100,"y":100,"width":950,"height":600},"window_frame":{"x":100,"y":100,"width":800,"height":600},
    "display_index":0,"display_count":2})"));
  const Image& img = *s.pictures[0];
  EXPECT_EQ(img.rgb(50, 50), kRed);       // (150, 150): the main window
  EXPECT_EQ(img.rgb(10, 10), kRed);       // the screen-saver window is not taken
  EXPECT_EQ(img.rgb(150, 150), 0xffff00u);  // (250, 250): the smaller window over it
  EXPECT_EQ(img.rgb(800, 100), kGreen);   // (900, 200): the menu
  EXPECT_EQ(img.rgb(900, 500), kGrey);    // (1000, 600): only the application's windows
  EXPECT_EQ(img.rgb(400, 590), kRed);     // (500, 690): the wider window is left out
}

TEST(Capture, ApplicationSizesAndTheWindowAlone) {
  Shots s = run({R"({"op":"capture","app":"big"})", R"({"op":"capture","app":"big","maxEdge":4000})",
                 R"({"op":"capture","app":"big","maxEdge":0})", R"({"op":"capture","app":"off"})"});
  std::pair<int, int> sizes[] = {{1568, 784}, {2000, 1000}, {1, 1}};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(s.r.replies[i]["width"], sizes[i].first);
    EXPECT_EQ(s.r.replies[i]["height"], sizes[i].second);
    EXPECT_EQ(s.r.replies[i]["window_ids"], json::parse("[301]"));
    EXPECT_EQ(s.pictures[i]->rgb(0, 0), kBig);
  }
  // A main window whose centre is on no display is taken alone, its
  // attached window still listed.
  EXPECT_EQ(without(s.r.replies[3], "data"), json::parse(R"({"ok":true,"media_type":"image/png","width":400,"height":300,
    "bundle_id":"com.ex.off","name":"Off","window_id":601,"window_ids":[601,602],
    "frame":{"x":5000,"y":5000,"width":400,"height":300},"window_frame":{"x":5000,"y":5000,"width":400,"height":300}})"));
}

TEST(Zoom, RegionsScalesAndApplications) {
  Shots s = run({
      R"({"op":"zoom","region":[0,0,0.5,100]})",
      R"({"op":"zoom","region":[0,0,100]})",
      R"({"op":"zoom","region":[2000,100,100,50]})",
      R"({"op":"zoom","region":[2000,100,100,50],"maxEdge":100})",
      R"({"op":"zoom","region":[1800,0,200,100]})",
      R"({"op":"zoom","region":[9000,9000,10,10]})",
      R"({"op":"zoom","region":[100,100,100,100],"app":"editor","windowIds":[999]})",
      R"({"op":"zoom","region":[1950,50,100,100],"app":"editor"})",
      R"({"op":"zoom","region":[850,600,200,200],"app":"editor","windowIds":[103]})",
      R"({"op":"zoom","region":[0,0,10,10],"app":"nobody"})",
  });
  const json bad = json::parse(R"({"ok":false,"error":"bad_region"})");
  EXPECT_EQ(s.r.replies[0], bad);
  EXPECT_EQ(s.r.replies[1], bad);
  // Two pixels per point: a 100 by 50 point region is 200 by 100 pixels.
  EXPECT_EQ(without(s.r.replies[2], "data"), json::parse(R"({"ok":true,"media_type":"image/png","width":200,"height":100,
    "frame":{"x":2000,"y":100,"width":100,"height":50}})"));
  EXPECT_EQ(s.pictures[2]->rgb(199, 99), kPhoto);
  EXPECT_EQ(s.r.replies[3]["width"], 100);
  EXPECT_EQ(s.r.replies[3]["height"], 50);
  // Hanging over the right edge: clipped to the display.
  EXPECT_EQ(s.r.replies[4]["frame"], json::parse(R"({"x":1800,"y":0,"width":120,"height":100})"));
  EXPECT_EQ(s.r.replies[4]["width"], 120);
  EXPECT_EQ(s.r.replies[5], json::parse(R"({"ok":false,"error":"no_display"})"));
  EXPECT_EQ(s.r.replies[6], json::parse(R"({"ok":false,"error":"no_window","bundle_id":"com.ex.editor","name":"Editor"})"));
  // The region's centre is on the second display, where the editor has no window.
  EXPECT_EQ(s.r.replies[7], json::parse(R"({"ok":false,"error":"no_window","bundle_id":"com.ex.editor","name":"Editor"})"));
  // Only the named window of the application is in the picture.
  EXPECT_EQ(s.r.replies[8]["bundle_id"], "com.ex.editor");
  const Image& only = *s.pictures[8];
  EXPECT_EQ(only.rgb(50, 100), 0x0000ffu);  // (900, 700): the wide window
  EXPECT_EQ(only.rgb(100, 10), kGrey);      // (950, 610): the main window is left out
  EXPECT_EQ(s.r.replies[9], json::parse(R"({"ok":false,"error":"not_running"})"));
}

}  // namespace
}  // namespace inpute2e
