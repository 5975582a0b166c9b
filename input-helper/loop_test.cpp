#include "input-helper/loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include "input-helper/sim_test_util.h"

namespace input {
namespace {

struct Fixture {
  std::unique_ptr<SimDesktop> desktop;
  Output output{-1};
  std::optional<Context> ctx;

  explicit Fixture(const std::string& scenario) {
    desktop = loadScenario(scenario);
    ctx.emplace(Start(*desktop, output));
  }
  std::string answer(const std::string& line) { return handleLine(*ctx, line).dump(); }
};

TEST(Gates, DecodeComesFirstThenTrust) {
  Fixture f(R"({"trusted":false})");
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {"", R"({"ok":false,"error":"unreadable command"})"},
      {R"({"op":"click","count":1.5})", R"({"ok":false,"error":"unreadable command"})"},
      {R"({"op":"bogus"})", R"({"ok":false,"error":"accessibility"})"},
      {R"({"op":"escape_watch","on":true})", R"({"ok":false,"error":"accessibility"})"},
      {R"({"op":"click"})", R"({"ok":false,"error":"accessibility"})"},
      {R"({"op":"move"})", R"({"ok":false,"error":"accessibility"})"},
      {R"({"op":"trusted"})", R"({"ok":true,"trusted":false})"},
      {R"({"op":"position"})", R"({"ok":true,"x":0.0,"y":0.0})"},
      {R"({"op":"apps"})", R"({"ok":true,"apps":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.answer(c.line), c.want) << c.line;
  EXPECT_EQ(f.desktop->postedCount(), 0);
  Fixture trusted("{}");
  EXPECT_EQ(trusted.answer(R"({"op":"bogus"})"), R"({"ok":false,"error":"unknown op"})");
}

TEST(Gates, RaiseRulesOutStepAside) {
  Fixture f("{}");
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      // Nothing under the pointer: step aside lets the click go on.
      {R"({"op":"click","raise":"","stepAside":true})", R"({"ok":true})"},
      {R"({"op":"click","raise":"Notes","stepAside":true})", R"({"ok":false,"error":"target_gone","name":"Notes"})"},
      {R"({"op":"key","raise":" "})", R"({"ok":false,"error":"target_gone","name":" "})"},
      {R"({"op":"move","raise":"Notes","stepAside":true})", R"({"ok":true})"},
      {R"({"op":"type","stepAside":true})", R"({"ok":true})"},
      {R"({"op":"scroll","stepAside":false,"raise":null})", R"({"ok":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.answer(c.line), c.want) << c.line;
  EXPECT_EQ(f.desktop->postedCount(), 6);  // the click's three, the move and the scroll's two
}

TEST(Gates, GuardRefusalStopsTheOp) {
  Fixture f(R"({"apps":[{"pid":1,"bundleId":"com.bank","name":"Bank","active":true}]})");
  EXPECT_EQ(f.answer(R"({"op":"key","key":1,"denyBundles":["com.bank"]})"),
            R"({"ok":false,"error":"app_not_allowed","bundle_id":"com.bank","name":"Bank"})");
  EXPECT_EQ(f.desktop->postedCount(), 0);
}

TEST(Gates, OverlongLineIsUnreadable) {
  Fixture f("{}");
  EXPECT_EQ(handleLine(*f.ctx, "", true).dump(), R"({"ok":false,"error":"unreadable command"})");
}

TEST(Serve, StopsWhenTheReaderHasGone) {
  std::string error;
  auto desktop = SimDesktop::FromJson("{}", error);
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  close(out[0]);
  auto old = signal(SIGPIPE, SIG_IGN);
  ASSERT_EQ(write(in[1], "{\"op\":\"trusted\"}\n{\"op\":\"trusted\"}\n", 34), 34);
  close(in[1]);
  Output o(out[1]);
  Context ctx = Start(*desktop, o);
  EXPECT_EQ(Serve(ctx, in[0]), 1);
  signal(SIGPIPE, old);
  close(in[0]);
  close(out[1]);
}

}  // namespace
}  // namespace input
