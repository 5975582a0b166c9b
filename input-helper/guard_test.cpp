#include "input-helper/guard.h"

#include <gtest/gtest.h>

#include "input-helper/sim_test_util.h"

namespace input {
namespace {

Command cmd(const std::string& line) {
  auto c = DecodeCommand(line);
  EXPECT_TRUE(c) << line;
  return c.value_or(Command{});
}

TEST(Listed, PatternsIgnoreCaseAndStarIsAPrefix) {
  struct Case {
    const char* id;
    std::vector<std::string> patterns;
    bool want;
  } cases[] = {
      {"com.a.b", {"COM.A.*"}, true},   {"com.a.b", {"com.a"}, false},   {"com.a", {"com.a*"}, true},
      {"com.ab", {"com.a.*"}, false},   {"com.a.b", {"*"}, true},        {"", {"*"}, false},
      {"Com.X", {"other", "com.x"}, true}, {"com.x", {}, false},        {"com.x", {""}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(listed(c.id, c.patterns), c.want) << c.id;
}

TEST(Allowed, DenyThenAllowList) {
  struct Case {
    Identity id;
    const char* command;
    bool want;
  } cases[] = {
      {{"com.bank.app", "Bank"}, R"({"op":"click"})", true},
      {{"com.bank.app", "Bank"}, R"({"op":"click","denyBundles":["COM.BANK.APP"]})", false},
      {{"com.bank.app", "Bank"}, R"({"op":"click","denyBundles":["com.bank.*"]})", true},
      {{"com.bank.app", "Bank"}, R"({"op":"click","allowApps":["com.other"]})", false},
      {{"com.bank.app", "Bank"}, R"({"op":"click","allowApps":["com.other","bANK"]})", true},
      {{"com.x", "Éditeur"}, R"({"op":"click","allowApps":["éDITEUR"]})", true},
      {{"com.bank.app", "Bank"}, R"({"op":"click","allowApps":["Bank"],"denyBundles":["com.bank.app"]})", false},
      {{"", ""}, R"({"op":"key","allowApps":["x"]})", false},
      {{"", ""}, R"({"op":"key","allowApps":[""]})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed(c.id, cmd(c.command)), c.want) << c.command;
}

constexpr const char* kLayers = R"({
  "apps":[{"pid":1,"bundleId":"com.front","name":"Front","active":true},
          {"pid":2,"bundleId":"com.deny","name":"Deny"},
          {"pid":3,"bundleId":"com.back","name":"Back"}],
  "windows":[
    {"pid":2,"layer":3,"x":0,"y":0,"width":50,"height":50},
    {"layer":0,"x":100,"y":0,"width":50,"height":50},
    {"pid":1,"layer":0,"x":0,"y":0,"width":200,"height":100},
    {"pid":2,"layer":0,"x":0,"y":0,"width":300,"height":300},
    {"pid":9,"layer":0,"x":300,"y":0,"width":10,"height":10},
    {"pid":3,"layer":0,"x":0,"y":0,"width":400,"height":400}]})";

TEST(AppAt, FrontMostNormalWindowWithAnOwner) {
  auto d = loadScenario(kLayers);
  EXPECT_EQ(appAt(*d, {10, 10}), (Identity{"com.front", "Front"}));   // the panel is not normal
  EXPECT_EQ(appAt(*d, {120, 10}), (Identity{"com.front", "Front"}));  // ownerless window passed over
  EXPECT_EQ(appAt(*d, {250, 10}), (Identity{"com.deny", "Deny"}));
  EXPECT_EQ(appAt(*d, {200, 50}), (Identity{"com.deny", "Deny"}));    // the right edge is outside
  EXPECT_EQ(appAt(*d, {305, 5}), (Identity{"", ""}));                // owner without an application
  EXPECT_EQ(appAt(*d, {350, 350}), (Identity{"com.back", "Back"}));
  EXPECT_FALSE(appAt(*d, {500, 500}));
}

TEST(OwnAt, DeniedWindowInFrontOrFirstNormal) {
  auto d = loadScenario(kLayers);
  std::vector<std::string> deny{"COM.DENY"};
  EXPECT_EQ(ownAt(*d, {10, 10}, deny), (Identity{"com.deny", "Deny"}));  // panel in front
  EXPECT_FALSE(ownAt(*d, {60, 60}, deny));                               // behind Front's window
  EXPECT_EQ(ownAt(*d, {250, 250}, deny), (Identity{"com.deny", "Deny"}));  // first normal window
  EXPECT_FALSE(ownAt(*d, {350, 350}, deny));
  EXPECT_FALSE(ownAt(*d, {10, 10}, {}));
  EXPECT_FALSE(ownAt(*d, {10, 10}, {"com.deny*"}));
}

TEST(InMenuBar, BandOfEachScreen) {
  auto d = loadScenario(R"({"displays":[{"width":1920,"height":1080},
    {"x":1920,"y":-200,"width":1280,"height":1024}]})");
  EXPECT_TRUE(inMenuBar(*d, {10, 0}));
  EXPECT_TRUE(inMenuBar(*d, {10, 24.9}));
  EXPECT_FALSE(inMenuBar(*d, {10, 25}));
  EXPECT_TRUE(inMenuBar(*d, {2000, -190}));
  EXPECT_FALSE(inMenuBar(*d, {2000, 10}));
  EXPECT_FALSE(inMenuBar(*d, {-5, 5}));
  // A thinner menu bar still has the status bar's thickness.
  auto thin = loadScenario(R"({"menuBarHeight":10})");
  EXPECT_TRUE(inMenuBar(*thin, {10, 21}));
  EXPECT_FALSE(inMenuBar(*thin, {10, 22}));
  auto none = loadScenario(R"({"displays":[]})");
  EXPECT_FALSE(inMenuBar(*none, {10, 5}));
}

TEST(PlainClick, LeftButtonWithoutControl) {
  auto d = loadScenario("{}");
  auto ctrl = loadScenario(R"({"modifiers":["ctrl"]})");
  auto shift = loadScenario(R"({"modifiers":["shift"]})");
  EXPECT_TRUE(plainClick(*d, cmd(R"({"op":"click"})")));
  EXPECT_TRUE(plainClick(*d, cmd(R"({"op":"click","button":"left"})")));
  EXPECT_FALSE(plainClick(*d, cmd(R"({"op":"click","button":"Left"})")));
  EXPECT_FALSE(plainClick(*d, cmd(R"({"op":"click","button":"right"})")));
  EXPECT_FALSE(plainClick(*ctrl, cmd(R"({"op":"click"})")));
  EXPECT_TRUE(plainClick(*shift, cmd(R"({"op":"click"})")));
}

TEST(TierRefusal, ViewAndClickTiersByOp) {
  auto d = loadScenario("{}");
  Identity app{"com.tier.app", "Tier"};
  struct Case {
    const char* op;
    const char* extra;
    const char* view;   // tier for a view-only app, "" for none
    const char* click;  // tier for a click-only app
  } cases[] = {
      {"click", "", "view", ""},     {"click", R"(,"button":"right")", "view", "click"},
      {"drag", "", "view", "click"}, {"scroll", "", "view", ""},
      {"move", "", "view", ""},      {"type", "", "view", "click"},
      {"key", "", "view", "click"},  {"position", "", "", ""},
  };
  for (const auto& c : cases) {
    for (const char* list : {"viewOnlyApps", "clickOnlyApps"}) {
      std::string line = std::string(R"({"op":")") + c.op + "\"" + c.extra + ",\"" + list + "\":[\"com.tier.*\"]}";
      std::string want = std::string(list) == "viewOnlyApps" ? c.view : c.click;
      auto r = tierRefusal(*d, app, cmd(line));
      if (want.empty()) {
        EXPECT_FALSE(r) << line;
      } else {
        ASSERT_TRUE(r) << line;
        EXPECT_EQ(EncodeLine(*r), "{\"ok\":false,\"error\":\"app_tier\",\"tier\":\"" + want +
                                      "\",\"bundle_id\":\"com.tier.app\",\"name\":\"Tier\"}\n")
            << line;
      }
    }
  }
}

}  // namespace
}  // namespace input
