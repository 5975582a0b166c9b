#include "input-helper/nodesktop.h"

#include <gtest/gtest.h>

#include "input-helper/loop.h"

namespace input {
namespace {

// Without a desktop layer every command that would act answers the trust
// refusal, and every question answers as a computer without a display would:
// nothing reports input delivered, an application opened or a picture taken.
TEST(NoDesktop, NothingClaimsToHaveActed) {
  NoDesktop desktop;
  Output output{-1};
  Context ctx = Start(desktop, output);
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {R"({"op":"trusted"})", R"({"ok":true,"trusted":false})"},
      {R"({"op":"permissions"})", R"({"ok":true,"accessibility":false,"screen":false})"},
      {R"({"op":"secure"})", R"({"ok":true,"secure":false})"},
      {R"({"op":"position"})", R"({"ok":true,"x":0.0,"y":0.0})"},
      {R"({"op":"frontmost"})", R"({"ok":true,"bundle_id":"","name":""})"},
      {R"({"op":"windows"})", R"({"ok":true,"windows":[]})"},
      {R"({"op":"apps","query":"Safari"})", R"({"ok":true,"apps":[]})"},
      {R"({"op":"facts"})", R"({"ok":true})"},
      {R"({"op":"open_app","app":"Safari"})", R"({"ok":false,"error":"app_not_found","candidates":[]})"},
      {R"({"op":"capture","displayId":1})", R"({"ok":false,"error":"no_display"})"},
      {R"({"op":"capture","app":"Safari"})", R"({"ok":false,"error":"not_running"})"},
      {R"({"op":"zoom","region":[0,0,100,100]})", R"({"ok":false,"error":"no_display"})"},
      {R"({"op":"move","x":5,"y":5})", R"({"ok":false,"error":"accessibility"})"},
      {R"({"op":"click","x":5,"y":5})", R"({"ok":false,"error":"accessibility"})"},
      {R"({"op":"drag","toX":5,"toY":5})", R"({"ok":false,"error":"accessibility"})"},
      {R"({"op":"scroll","dy":3})", R"({"ok":false,"error":"accessibility"})"},
      {R"({"op":"type","text":"hello"})", R"({"ok":false,"error":"accessibility"})"},
      {R"({"op":"key","key":36})", R"({"ok":false,"error":"accessibility"})"},
      {R"({"op":"escape_watch","on":true})", R"({"ok":false,"error":"accessibility"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(handleLine(ctx, c.line).dump(), c.want) << c.line;
}

}  // namespace
}  // namespace input
