// Window geometry: an application's main window from the window list and
// the accessibility interface, the small "strip" window reported when it
// has no main window, and the largest window that a launch waits for.
#pragma once

#include <cstdint>
#include <optional>

#include "input-helper/desktop.h"
#include "input-helper/ops.h"
#include "input-helper/reply.h"

namespace input {

struct MainWindow {
  uint32_t id = 0;
  Rect bounds;
};

struct AppWindows {
  std::optional<MainWindow> main;
  std::optional<Rect> strip;  // only when main is absent
};

// A rectangle as replies give it: "x", "y", "width", "height".
Reply frameReply(const Rect& r);

// Within 2 points in minimum x, minimum y, width and height.
bool near(const Rect& a, const Rect& b);

AppWindows appWindows(Context& ctx, int32_t pid);
std::optional<MainWindow> frontWindow(Context& ctx, int32_t pid);

// The largest normal on-screen window of the process over 40 by 40 points;
// of equal areas the front-most.
std::optional<Rect> mainWindow(Desktop& d, int32_t pid);

}  // namespace input
