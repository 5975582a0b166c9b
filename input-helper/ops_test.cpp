#include "input-helper/ops.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include <limits>

#include "input-helper/sim_test_util.h"

namespace input {
namespace {

TEST(MouseTypes, ByExactButtonText) {
  struct Case {
    std::optional<std::string> button;
    int down, up, mouseButton;
  } cases[] = {
      {std::nullopt, 1, 2, 0}, {"left", 1, 2, 0},   {"right", 3, 4, 1}, {"middle", 25, 26, 2},
      {"Right", 1, 2, 0},      {"MIDDLE", 1, 2, 0}, {"", 1, 2, 0},
  };
  for (const auto& c : cases) {
    MouseTypes t = mouseTypes(c.button);
    EXPECT_EQ(t.down, c.down) << c.button.value_or("<absent>");
    EXPECT_EQ(t.up, c.up);
    EXPECT_EQ(t.button, c.mouseButton);
  }
}

TEST(FlagMask, ExactNamesOred) {
  using V = std::vector<std::string>;
  EXPECT_EQ(flagMask(std::nullopt), 0u);
  EXPECT_EQ(flagMask(V{}), 0u);
  EXPECT_EQ(flagMask(V{"cmd", "shift"}), 0x120000u);
  EXPECT_EQ(flagMask(V{"CMD", "Shift", "hyper"}), 0u);
  EXPECT_EQ(flagMask(V{"cmd", "shift", "alt", "ctrl", "fn", "cmd"}), 0x9E0000u);
}

TEST(DragPath, TwentyStepsAfterTheStart) {
  auto p = dragPath({10, 20}, {110, -80});
  ASSERT_EQ(p.size(), 21u);
  EXPECT_EQ(p[0].x, 10);
  EXPECT_EQ(p[0].y, 20);
  EXPECT_DOUBLE_EQ(p[1].x, 15);
  EXPECT_DOUBLE_EQ(p[1].y, 15);
  EXPECT_DOUBLE_EQ(p[10].x, 60);
  EXPECT_DOUBLE_EQ(p[20].x, 110);
  EXPECT_DOUBLE_EQ(p[20].y, -80);
}

TEST(Chunked, SixteenUnitsApiece) {
  EXPECT_TRUE(chunked(u"").empty());
  EXPECT_EQ(chunked(std::u16string(16, 'a')).size(), 1u);
  auto c = chunked(std::u16string(33, 'a'));
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[2], u"a");
  // A pair split at the boundary: the high surrogate ends the first chunk.
  std::u16string text = std::u16string(15, 'a') + u"\U0001F600";
  auto s = chunked(text);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].back(), 0xD83D);
  EXPECT_EQ(s[1], std::u16string(1, 0xDE00));
}

struct Fixture {
  std::unique_ptr<SimDesktop> desktop;
  Output output{-1};
  std::optional<Context> ctx;

  explicit Fixture(const std::string& scenario = "{}") {
    desktop = loadScenario(scenario);
    desktop->keepEvents(true);
    ctx.emplace(Start(*desktop, output));
  }
  Reply run(const std::string& line) {
    auto c = DecodeCommand(line);
    EXPECT_TRUE(c) << line;
    return input::run(*ctx, *c);
  }
};

TEST(Start, ProcessWideValues) {
  // The simulated desktop's home folder is always /Users/person; its
  // "home" key says which real folder stands for it.
  Fixture f;
  EXPECT_EQ(f.ctx->appFolders,
            (std::vector<std::string>{"/Applications", "/Applications/Utilities",
                                      "/Applications/Setapp", "/System/Applications",
                                      "/System/Applications/Utilities", "/Users/person/Applications",
                                      "/Users/person/Applications/Setapp"}));
  EXPECT_EQ(f.ctx->minAppWindowEdge, 120);
  EXPECT_EQ(f.ctx->escapeKeyCode, 53);
  EXPECT_NE(ownEventTag, 0);
}

TEST(Post, TagsEveryEventAndPausesEvenWithoutOne) {
  Fixture f;
  Event e;
  e.type = etype::kKeyDown;
  post(*f.ctx, e);
  post(*f.ctx, std::nullopt);
  EXPECT_EQ(f.desktop->nowMicros(), 16000);
  ASSERT_EQ(f.desktop->events().size(), 1u);
  EXPECT_NE(f.desktop->events()[0].find("\"tag\":" + std::to_string(ownEventTag)), std::string::npos);
}

TEST(Click, CountHeldToOneToThree) {
  struct Case {
    std::string count;
    int clicks;
  } cases[] = {{"", 1}, {",\"count\":0", 1}, {",\"count\":-9223372036854775808", 1}, {",\"count\":2", 2},
               {",\"count\":3", 3}, {",\"count\":7", 3}, {",\"count\":9223372036854775807", 3}};
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(EncodeLine(f.run("{\"op\":\"click\",\"x\":1,\"y\":2" + c.count + "}")), "{\"ok\":true}\n");
    EXPECT_EQ(f.desktop->postedCount(), 1 + 2 * c.clicks) << c.count;
    // The fixed pacing: 8 ms for the move and 16 ms per click.
    EXPECT_EQ(f.desktop->nowMicros(), (8 + 16 * c.clicks) * 1000) << c.count;
  }
}

TEST(Windows, NormalWindowsOfAtLeastFortyPoints) {
  Fixture f(R"({"apps":[{"pid":1,"bundleId":"com.a","name":"A"}],"windows":[
    {"pid":1,"x":1,"y":2,"width":40,"height":40},
    {"pid":1,"width":39.5,"height":100},
    {"pid":1,"layer":3,"width":100,"height":100},
    {"pid":7,"x":-5,"y":5,"width":-50,"height":60},
    {"x":0,"y":0,"width":100,"height":100},
    {"pid":1,"onScreen":false,"width":100,"height":100}]})");
  auto all = windows(*f.desktop, 60);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].dump(), R"({"bundle_id":"com.a","name":"A","x":1.0,"y":2.0,"width":40.0,"height":40.0})");
  EXPECT_EQ(all[1].dump(), R"({"bundle_id":"","name":"","x":-55.0,"y":5.0,"width":50.0,"height":60.0})");
  EXPECT_EQ(windows(*f.desktop, 1).size(), 1u);
}

TEST(Windows, OpLimitsTheCount) {
  std::string list;
  for (int i = 0; i < 250; i++) list += std::string(i ? "," : "") + R"({"pid":1,"width":50,"height":50})";
  Fixture f(R"({"windows":[)" + list + "]}");
  struct Case {
    std::string count;
    size_t want;
  } cases[] = {{"", 60}, {",\"count\":0", 1}, {",\"count\":-3", 1}, {",\"count\":3", 3},
               {",\"count\":500", 200}, {",\"count\":null", 60}};
  for (const auto& c : cases) {
    Reply r = f.run("{\"op\":\"windows\"" + c.count + "}");
    EXPECT_EQ(r["windows"].size(), c.want) << c.count;
  }
}

TEST(Run, QueriesAnswerFromTheDesktop) {
  Fixture f(R"({"trusted":false,"screenCapture":false,"secureInput":true,"pointer":{"x":3.5,"y":-4},
    "apps":[{"pid":1,"bundleId":"com.a","name":"A","active":true}]})");
  EXPECT_EQ(f.run(R"({"op":"trusted"})").dump(), R"({"ok":true,"trusted":false})");
  EXPECT_EQ(f.run(R"({"op":"permissions"})").dump(), R"({"ok":true,"accessibility":false,"screen":false})");
  EXPECT_EQ(f.run(R"({"op":"secure"})").dump(), R"({"ok":true,"secure":true})");
  EXPECT_EQ(f.run(R"({"op":"position"})").dump(), R"({"ok":true,"x":3.5,"y":-4.0})");
  EXPECT_EQ(f.run(R"({"op":"frontmost"})").dump(), R"({"ok":true,"bundle_id":"com.a","name":"A"})");
  Fixture empty;
  EXPECT_EQ(empty.run(R"({"op":"frontmost"})").dump(), R"({"ok":true,"bundle_id":"","name":""})");
  struct Case {
    const char* op;
    const char* want;
  } cases[] = {
      {"escape_watch", R"({"ok":true,"watching":false})"},
      {"apps", R"({"ok":true,"apps":[{"name":"A","bundle_id":"com.a","running":true}]})"},
      {"open_app", R"({"ok":false,"error":"app_not_found","candidates":[]})"},
      {"facts", R"({"ok":true,"keyboards":[]})"},
      {"capture", R"({"ok":false,"error":"capture_failed"})"},  // no screen-capture permission
      {"zoom", R"({"ok":false,"error":"bad_region"})"},
      {"Trusted", R"({"ok":false,"error":"unknown op"})"},
      {"", R"({"ok":false,"error":"unknown op"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.run(std::string(R"({"op":")") + c.op + "\"}").dump(), c.want) << c.op;
  }
  EXPECT_EQ(f.desktop->postedCount(), 0);
}

}  // namespace
}  // namespace input
