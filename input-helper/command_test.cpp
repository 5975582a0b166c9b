#include "input-helper/command.h"

#include <gtest/gtest.h>

#include <limits>

namespace input {
namespace {

TEST(DecodeCommand, UnreadableLines) {
  const std::string_view lines[] = {
      "",
      "   ",
      "{}",
      "[]",
      "\"trusted\"",
      "null",
      "{\"op\":null}",
      "{\"op\":1}",
      "{\"op\":[\"trusted\"]}",
      "{\"OP\":\"trusted\"}",
      "{\"op\":\"trusted\"",
      "{\"op\":\"trusted\"} x",
      "{\"op\":\"trusted\"}{\"op\":\"trusted\"}",
      "{\"op\":\"trusted\",\"x\":\"1\"}",
      "{\"op\":\"trusted\",\"x\":true}",
      "{\"op\":\"trusted\",\"x\":1e999}",
      "{\"op\":\"trusted\",\"x\":[1]}",
      "{\"op\":\"click\",\"count\":1.5}",
      "{\"op\":\"click\",\"count\":\"1\"}",
      "{\"op\":\"click\",\"count\":9223372036854775808}",
      "{\"op\":\"click\",\"count\":-9223372036854775809}",
      "{\"op\":\"click\",\"count\":1e19}",
      "{\"op\":\"click\",\"count\":0.1e1000000000000}",
      "{\"op\":\"click\",\"count\":1e-1}",
      "{\"op\":\"click\",\"count\":9007199254740993.5}",
      "{\"op\":\"key\",\"key\":70000}",
      "{\"op\":\"key\",\"key\":65536}",
      "{\"op\":\"key\",\"key\":-1}",
      "{\"op\":\"scroll\",\"dx\":2147483648}",
      "{\"op\":\"scroll\",\"dy\":-2147483649}",
      "{\"op\":\"capture\",\"displayId\":4294967296}",
      "{\"op\":\"capture\",\"displayId\":-1}",
      "{\"op\":\"key\",\"flags\":\"cmd\"}",
      "{\"op\":\"key\",\"flags\":[\"cmd\",1]}",
      "{\"op\":\"key\",\"flags\":[null]}",
      "{\"op\":\"key\",\"flags\":[[\"cmd\"]]}",
      "{\"op\":\"key\",\"flags\":{}}",
      "{\"op\":\"type\",\"text\":{}}",
      "{\"op\":\"type\",\"refuseSecure\":1}",
      "{\"op\":\"type\",\"refuseSecure\":\"true\"}",
      "{\"op\":\"zoom\",\"excludePids\":[2147483648]}",
      "{\"op\":\"zoom\",\"windowIds\":[-1]}",
      "{\"op\":\"zoom\",\"region\":[1,\"a\"]}",
      "{\"op\":\"zoom\",\"region\":[1,1e400]}",
      "{\"op\":\"type\",\"text\":\"\\ud800\"}",
      "{\"op\":\"type\",\"text\":\"\xff\"}",
      "{\"op\":\"type\",\"text\":\"a\xc3\"}",
      "{\"op\":\"trusted\"}\x80",
      std::string_view("{\"op\":\"trusted\"}\0junk", 21),
      std::string_view("{\"op\":\"trusted\"}\0", 17),
  };
  for (std::string_view l : lines) EXPECT_FALSE(DecodeCommand(l).has_value()) << l;
}

TEST(DecodeCommand, ReadableLines) {
  struct Case {
    const char* line;
    std::string op;
  } cases[] = {
      {"{\"op\":\"trusted\"}", "trusted"},
      {" \t{ \"op\" : \"trusted\" } \r", "trusted"},
      {"{\"op\":\"trusted\",\"extra\":1}", "trusted"},
      {"{\"op\":\"trusted\",\"Op\":\"x\",\"X\":\"not a number\"}", "trusted"},
      {"{\"op\":\"nope\",\"deep\":[[[{\"a\":[1,\"b\",null,{}]}]]]}", "nope"},
      {"{\"op\":\"windows\",\"count\":null}", "windows"},
      {"{\"op\":\"key\",\"op\":\"click\"}", "click"},
      {"{\"op\":\"\"}", ""},
  };
  for (const auto& c : cases) {
    auto cmd = DecodeCommand(c.line);
    ASSERT_TRUE(cmd.has_value()) << c.line;
    EXPECT_EQ(cmd->op, c.op);
  }
}

TEST(DecodeCommand, NullMeansAbsent) {
  auto c = DecodeCommand(
      R"({"op":"click","x":null,"count":null,"button":null,"flags":null,"refuseSecure":null})");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->x);
  EXPECT_FALSE(c->count);
  EXPECT_FALSE(c->button);
  EXPECT_FALSE(c->flags);
  EXPECT_FALSE(c->refuseSecure);
}

TEST(DecodeCommand, LastOfRepeatedKeysCounts) {
  auto c = DecodeCommand(R"({"op":"click","count":"bad","count":2,"flags":["a"],"flags":["b","c"]})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->count, 2);
  EXPECT_EQ(c->flags, (std::vector<std::string>{"b", "c"}));
  EXPECT_FALSE(DecodeCommand(R"({"op":"click","count":2,"count":"bad"})"));
}

TEST(DecodeCommand, IntegerBoundsAndWholeFloats) {
  auto c = DecodeCommand(
      R"({"op":"k","key":65535,"dx":-2147483648,"dy":2147483647,"displayId":4294967295,)"
      R"("windowId":0,"count":-9223372036854775808,"generation":9223372036854775807,)"
      R"("width":2.0,"height":1e2,"maxEdge":-0.0,"excludePids":[-2147483648,2147483647],)"
      R"("windowIds":[4294967295,1.0]})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->key, 65535);
  EXPECT_EQ(c->dx, std::numeric_limits<int32_t>::min());
  EXPECT_EQ(c->dy, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(c->displayId, 4294967295u);
  EXPECT_EQ(c->windowId, 0u);
  EXPECT_EQ(c->count, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(c->generation, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(c->width, 2);
  EXPECT_EQ(c->height, 100);
  EXPECT_EQ(c->maxEdge, 0);
  EXPECT_EQ(c->excludePids, (std::vector<int32_t>{std::numeric_limits<int32_t>::min(), 2147483647}));
  EXPECT_EQ(c->windowIds, (std::vector<uint32_t>{4294967295u, 1u}));
}

TEST(DecodeCommand, EveryFieldLandsInItsMember) {
  auto c = DecodeCommand(R"({"op":"zoom","x":1.5,"y":2.5,"toX":3.5,"toY":4.5,"button":"right","count":7,)"
                         R"("dx":-3,"dy":4,"text":"héllo","key":53,"flags":["cmd"],"denyBundles":["d"],)"
                         R"("allowApps":["a"],"refuseSecure":false,"viewOnlyApps":["v*"],)"
                         R"("clickOnlyApps":["c"],"on":true,"generation":9,"app":"Safari",)"
                         R"("waitSeconds":0.5,"query":"q","runningOnly":true,"displayId":2,"width":640,)"
                         R"("height":480,"maxEdge":1024,"excludeBundles":["e"],"excludePids":[12],)"
                         R"("region":[1,2,3,4],"windowIds":[77],"raise":"Notes","windowId":78,)"
                         R"("frame":[5,6,7,8],"stepAside":true})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->op, "zoom");
  EXPECT_EQ(c->x, 1.5);
  EXPECT_EQ(c->y, 2.5);
  EXPECT_EQ(c->toX, 3.5);
  EXPECT_EQ(c->toY, 4.5);
  EXPECT_EQ(c->button, "right");
  EXPECT_EQ(c->count, 7);
  EXPECT_EQ(c->dx, -3);
  EXPECT_EQ(c->dy, 4);
  EXPECT_EQ(c->text, "héllo");
  EXPECT_EQ(c->key, 53);
  EXPECT_EQ(c->flags, std::vector<std::string>{"cmd"});
  EXPECT_EQ(c->denyBundles, std::vector<std::string>{"d"});
  EXPECT_EQ(c->allowApps, std::vector<std::string>{"a"});
  EXPECT_EQ(c->refuseSecure, false);
  EXPECT_EQ(c->viewOnlyApps, std::vector<std::string>{"v*"});
  EXPECT_EQ(c->clickOnlyApps, std::vector<std::string>{"c"});
  EXPECT_EQ(c->on, true);
  EXPECT_EQ(c->generation, 9);
  EXPECT_EQ(c->app, "Safari");
  EXPECT_EQ(c->waitSeconds, 0.5);
  EXPECT_EQ(c->query, "q");
  EXPECT_EQ(c->runningOnly, true);
  EXPECT_EQ(c->displayId, 2u);
  EXPECT_EQ(c->width, 640);
  EXPECT_EQ(c->height, 480);
  EXPECT_EQ(c->maxEdge, 1024);
  EXPECT_EQ(c->excludeBundles, std::vector<std::string>{"e"});
  EXPECT_EQ(c->excludePids, std::vector<int32_t>{12});
  EXPECT_EQ(c->region, (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(c->windowIds, std::vector<uint32_t>{77});
  EXPECT_EQ(c->raise, "Notes");
  EXPECT_EQ(c->windowId, 78u);
  EXPECT_EQ(c->frame, (std::vector<double>{5, 6, 7, 8}));
  EXPECT_EQ(c->stepAside, true);
}

TEST(DecodeCommand, DeepNestingUnderUnknownKeyNeitherCrashesNorFails) {
  std::string deep = "{\"op\":\"trusted\",\"junk\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  auto c = DecodeCommand(deep);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->op, "trusted");
}

TEST(WholeNumber, ExactReading) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"1.0", 1},
      {"-2.000", -2},
      {"1e2", 100},
      {"1.5e1", 15},
      {"150e-1", 15},
      {"0.0e-99999999999999", 0},
      {"-0.0", 0},
      {"9223372036854775807.0", kMax},
      {"-9223372036854775808.0", kMin},
      {"9223372036854775808.0", std::nullopt},
      {"-9223372036854775809.0", std::nullopt},
      {"1.5", std::nullopt},
      {"1e-1", std::nullopt},
      {"9007199254740993.5", std::nullopt},
      {"1e19", std::nullopt},
      {"1e999999999999999999", std::nullopt},
      {"1e-999999999999999999", std::nullopt},
      {"12e", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(WholeNumber(c.text, kMin, kMax), c.want) << c.text;
  EXPECT_EQ(WholeNumber("65535.0", 0, 65535), 65535);
  EXPECT_EQ(WholeNumber("65536.0", 0, 65535), std::nullopt);
  EXPECT_EQ(WholeNumber("-1.0", 0, 65535), std::nullopt);
  EXPECT_EQ(WholeNumber("0.0", 1, 3), std::nullopt);
}

}  // namespace
}  // namespace input
