#include "input-helper/geometry.h"

#include <cmath>
#include <vector>

namespace input {
namespace {

constexpr double kTolerance = 2;
constexpr double kLaunchWindowEdge = 40;

double area(const Rect& r) { return r.w() * r.h(); }

}  // namespace

Reply frameReply(const Rect& r) {
  Reply f = Reply::object();
  f["x"] = r.minX();
  f["y"] = r.minY();
  f["width"] = r.w();
  f["height"] = r.h();
  return f;
}

bool near(const Rect& a, const Rect& b) {
  return std::fabs(a.minX() - b.minX()) <= kTolerance && std::fabs(a.minY() - b.minY()) <= kTolerance &&
         std::fabs(a.w() - b.w()) <= kTolerance && std::fabs(a.h() - b.h()) <= kTolerance;
}

AppWindows appWindows(Context& ctx, int32_t pid) {
  Desktop& d = ctx.desktop;
  AppWindows out;
  auto list = d.windowList(WindowListOption::kOnScreenNoDesktop, 0);
  if (!list) return out;
  std::vector<MainWindow> candidates;
  for (const WindowInfo& w : *list) {
    if (!w.ownerPid || *w.ownerPid != pid || !w.layer || *w.layer != 0 || !w.number || !w.bounds) continue;
    const Rect& b = *w.bounds;
    if (b.w() < 1 || b.h() < 1) continue;
    if (b.w() < ctx.minAppWindowEdge || b.h() < ctx.minAppWindowEdge) {
      if (!out.strip || area(b) > area(*out.strip)) out.strip = b;
      continue;
    }
    candidates.push_back(MainWindow{*w.number, b});
  }
  if (candidates.empty()) return out;
  out.strip.reset();
  for (const char* attribute : {"AXMainWindow", "AXFocusedWindow"}) {
    auto ax = d.axWindowAttribute(pid, attribute);
    if (!ax || !ax->position || !ax->size) continue;
    Rect frame{ax->position->x, ax->position->y, ax->size->x, ax->size->y};
    for (const MainWindow& c : candidates) {
      if (near(c.bounds, frame)) {
        out.main = c;
        return out;
      }
    }
  }
  // Without an answer from accessibility the largest window is the main one.
  MainWindow best = candidates.front();
  for (const MainWindow& c : candidates) {
    if (area(c.bounds) > area(best.bounds)) best = c;
  }
  out.main = best;
  return out;
}

std::optional<MainWindow> frontWindow(Context& ctx, int32_t pid) { return appWindows(ctx, pid).main; }

std::optional<Rect> mainWindow(Desktop& d, int32_t pid) {
  auto list = d.windowList(WindowListOption::kOnScreenNoDesktop, 0);
  if (!list) return std::nullopt;
  std::optional<Rect> best;
  for (const WindowInfo& w : *list) {
    if (!w.ownerPid || *w.ownerPid != pid || !w.layer || *w.layer != 0 || !w.bounds) continue;
    if (!(w.bounds->w() > kLaunchWindowEdge) || !(w.bounds->h() > kLaunchWindowEdge)) continue;
    if (!best || area(*w.bounds) > area(*best)) best = w.bounds;
  }
  return best;
}

}  // namespace input
