// Raise and step aside over the pipe: bringing the named application or
// window to the front before input, or stepping aside from a denied one.
#include <gtest/gtest.h>

#include "desk.h"
#include "driver.h"

namespace inpute2e {
namespace {

const json kDesk = json::parse(R"({
  "apps": [
    {"pid": 100, "bundleId": "com.apple.TextEdit", "name": "TextEdit", "active": true},
    {"pid": 200, "bundleId": "com.apple.Notes", "name": "Notes"},
    {"pid": 300, "bundleId": "com.bank.Vault", "name": "Vault"},
    {"pid": 400, "bundleId": "com.stuck.App", "name": "Stuck", "activates": false},
    {"pid": 500, "bundleId": "com.cafe.App", "name": "Café"}
  ],
  "windows": [
    {"id": 10, "pid": 300, "x": 100, "y": 100, "width": 300, "height": 200},
    {"id": 12, "pid": 300, "x": 1500, "y": 900, "width": 200, "height": 100},
    {"id": 21, "pid": 200, "x": 50, "y": 50, "width": 600, "height": 500},
    {"id": 11, "pid": 100, "x": 0, "y": 0, "width": 1000, "height": 800},
    {"id": 22, "pid": 200, "x": 200, "y": 200, "width": 500, "height": 400},
    {"id": 23, "pid": 200, "x": 0, "y": 0, "width": 300, "height": 300, "onScreen": false},
    {"id": 40, "pid": 400, "x": 1200, "y": 0, "width": 300, "height": 300},
    {"id": 50, "pid": 500, "x": 1200, "y": 400, "width": 300, "height": 300}
  ]
})");

struct Step {
  std::string line;
  std::string want;
};

// Runs the lines against the desk and checks each reply.
Result expectReplies(const std::vector<Step>& steps, json scenario = kDesk) {
  TempDesk desk;
  std::vector<std::string> lines;
  for (const auto& s : steps) lines.push_back(s.line);
  Result r = RunHelper(Lines(lines), desk.scenario(std::move(scenario)));
  EXPECT_EQ(r.replies.size(), steps.size());
  for (size_t i = 0; i < steps.size() && i < r.replies.size(); i++) {
    EXPECT_EQ(r.replies[i], json::parse(steps[i].want)) << steps[i].line;
  }
  return r;
}

const char* kFrontNotes = R"({"ok":true,"bundle_id":"com.apple.Notes","name":"Notes"})";
const char* kFrontCafe = R"({"ok":true,"bundle_id":"com.cafe.App","name":"Café"})";
const char* kFrontTextEdit = R"({"ok":true,"bundle_id":"com.apple.TextEdit","name":"TextEdit"})";
const char* kOk = R"({"ok":true})";

TEST(Raise, ByNameFoldedAndByBundleIdentifier) {
  expectReplies({
      {R"({"op":"click","x":5,"y":5,"raise":" notes.APP "})", kOk},
      {R"({"op":"frontmost"})", kFrontNotes},
      {R"({"op":"key","key":1,"raise":"cafe"})", kOk},
      {R"({"op":"frontmost"})", kFrontCafe},
      {R"({"op":"scroll","raise":"COM.APPLE.NOTES"})", kOk},
      {R"({"op":"frontmost"})", kFrontNotes},
      // A bundle identifier is compared as it came, blanks and all.
      {R"({"op":"type","text":"x","raise":" com.apple.textedit"})", R"({"ok":false,"error":"target_gone","name":" com.apple.textedit"})"},
  });
}

TEST(Raise, Refusals) {
  Result r = expectReplies({
      {R"({"op":"click","raise":"Nothing Here "})", R"({"ok":false,"error":"target_gone","name":"Nothing Here "})"},
      {R"({"op":"click","raise":"Notes","allowApps":["TextEdit"]})",
       R"({"ok":false,"error":"app_not_allowed","bundle_id":"com.apple.Notes","name":"Notes"})"},
      {R"({"op":"click","raise":"Notes","viewOnlyApps":["com.apple.*"]})",
       R"({"ok":false,"error":"app_tier","tier":"view","bundle_id":"com.apple.Notes","name":"Notes"})"},
      {R"({"op":"frontmost"})", kFrontTextEdit},
      {R"({"op":"drag","raise":"Stuck"})", R"({"ok":false,"error":"target_gone","bundle_id":"com.stuck.App","name":"Stuck"})"},
      {R"({"op":"move"})", kOk},
  });
  // Nothing was posted for the refused lines, and the application that
  // never became active cost 0.6 s of waiting and 0.05 s of settling.
  ASSERT_EQ(r.parsedEvents.size(), 1u);
  EXPECT_EQ(r.parsedEvents[0]["t"], 650);
}

TEST(Raise, AlreadyActiveGoesOnAtOnce) {
  Result r = expectReplies({{R"({"op":"move","x":1})", kOk}, {R"({"op":"key","raise":"TextEdit"})", kOk}});
  ASSERT_EQ(r.parsedEvents.size(), 3u);
  EXPECT_EQ(r.parsedEvents[1]["t"], 8);  // no waiting before the key
}

TEST(Raise, ByWindowWithTheFrameTolerance) {
  expectReplies({
      // 2 points off on every measure still agrees.
      {R"({"op":"click","raise":"Notes","windowId":22,"frame":[202,198,502,398]})", kOk},
      {R"({"op":"frontmost"})", kFrontNotes},
      {R"({"op":"windows","count":1})",
       R"({"ok":true,"windows":[{"bundle_id":"com.apple.Notes","name":"Notes","x":200,"y":200,"width":500,"height":400}]})"},
      // 2.5 points on one measure does not.
      {R"({"op":"click","raise":"Notes","windowId":21,"frame":[50,50,602.5,500]})",
       R"({"ok":false,"error":"target_gone","bundle_id":"com.apple.Notes","name":"Notes"})"},
      // A frame of three numbers is ignored.
      {R"({"op":"click","raise":"Notes","windowId":21,"frame":[1,2,3]})", kOk},
      {R"({"op":"windows","count":1})",
       R"({"ok":true,"windows":[{"bundle_id":"com.apple.Notes","name":"Notes","x":50,"y":50,"width":600,"height":500}]})"},
      // Another application's window, a window off screen, no such window.
      {R"({"op":"click","raise":"Notes","windowId":11})",
       R"({"ok":false,"error":"target_gone","bundle_id":"com.apple.Notes","name":"Notes"})"},
      {R"({"op":"click","raise":"Notes","windowId":23})",
       R"({"ok":false,"error":"target_gone","bundle_id":"com.apple.Notes","name":"Notes"})"},
      {R"({"op":"click","raise":"Notes","windowId":999})",
       R"({"ok":false,"error":"target_gone","bundle_id":"com.apple.Notes","name":"Notes"})"},
  });
}

TEST(StepAside, FromADeniedApplicationToTheOneBeneath) {
  Result r = expectReplies({
      {R"({"op":"click","x":150,"y":150,"stepAside":true,"denyBundles":["COM.BANK.VAULT"]})", kOk},
      {R"({"op":"frontmost"})", kFrontNotes},
  });
  ASSERT_EQ(r.parsedEvents.size(), 3u);
  EXPECT_EQ(r.parsedEvents[1]["x"], 150);
}

TEST(StepAside, WhenItStandsBack) {
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      // A prefix pattern is no bundle identifier here: nothing is stepped
      // around, and the guard (which compares whole too) lets the click on.
      {R"({"op":"click","x":150,"y":150,"stepAside":true,"denyBundles":["com.bank.*"]})", kOk},
      // The application beneath is not allowed.
      {R"({"op":"click","x":150,"y":150,"stepAside":true,"denyBundles":["com.bank.Vault"],"allowApps":["TextEdit"]})",
       R"({"ok":false,"error":"app_not_allowed","bundle_id":"com.apple.Notes","name":"Notes"})"},
      {R"({"op":"scroll","x":150,"y":150,"stepAside":true,"denyBundles":["com.bank.Vault"],"clickOnlyApps":["com.apple.notes"]})",
       kOk},
      {R"({"op":"drag","x":150,"y":150,"toX":160,"toY":160,"stepAside":true,"denyBundles":["com.bank.Vault"],"clickOnlyApps":["com.apple.notes"]})",
       R"({"ok":false,"error":"app_tier","tier":"click","bundle_id":"com.apple.Notes","name":"Notes"})"},
      // Nothing beneath the denied window: the guard answers.
      {R"({"op":"click","x":1550,"y":950,"stepAside":true,"denyBundles":["com.bank.Vault"]})",
       R"({"ok":false,"error":"app_not_allowed","bundle_id":"com.bank.Vault","name":"Vault"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    expectReplies({{c.line, c.want}});
  }
  // Stepping aside left TextEdit in front where it did nothing.
  expectReplies({{cases[0].line, kOk}, {R"({"op":"frontmost"})", kFrontTextEdit}});
}

}  // namespace
}  // namespace inpute2e
