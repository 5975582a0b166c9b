/*
 * Brings the application a command names, and optionally one of its windows, to the front before
 * an input op, or steps aside from a denied application under the pointer to the one beneath it.
 * Both entry points return a reply to send instead of running the op, or nothing to go on.
 * activate asks accessibility first, falls back to the desktop's own activation, then runs the run
 * loop in short slices until the application reports active or a deadline on the desktop's clock
 * passes. Raising a window checks its on-screen frame against the caller's expected frame, matches
 * it to an accessibility window by frame, raises that one, activates, and confirms it became the
 * front window.
 */
#include "input-helper/raise.h"

#include <algorithm>

#include "input-helper/catalog.h"
#include "input-helper/geometry.h"
#include "input-helper/guard.h"
#include "input-helper/text.h"

namespace input {
namespace {

// With these values the wait loop runs at most about 600000 / 30000 = 20 slices before the
// deadline stops it.
constexpr int64_t kActivateWaitMicros = 600000;
constexpr int64_t kActivatePollMicros = 30000;
constexpr int64_t kSettleMicros = 50000;

bool isActive(Desktop& d, int32_t pid) {
  auto a = d.runningApplication(pid);
  return a && a->active;
}

Reply gone(const Identity& id) {
  Reply r = Fail("target_gone");
  r["bundle_id"] = id.bundleId;
  r["name"] = id.name;
  return r;
}

}  // namespace

// An application that is already active returns at once, without the settling pause.
bool activate(Desktop& d, int32_t pid) {
  if (isActive(d, pid)) return true;
  // The accessibility request comes first; the desktop's activate is tried only when that has not
  // already made the application active.
  d.axSetFrontmost(pid);
  if (!isActive(d, pid)) d.activate(pid, false);
  int64_t deadline = d.nowMicros() + kActivateWaitMicros;
  while (!isActive(d, pid)) {
    if (d.nowMicros() >= deadline) break;
    d.runLoopFor(kActivatePollMicros);
  }
  // The settling pause runs even after a timeout, and the answer is read again after it, so a late
  // activation still counts.
  d.runLoopFor(kSettleMicros);
  return isActive(d, pid);
}

std::optional<Rect> windowFrame(Desktop& d, uint32_t windowId) {
  auto list = d.windowList(WindowListOption::kIncludingWindow, windowId);
  if (!list || list->empty()) return std::nullopt;
  const WindowInfo& w = list->front();
  // A window whose on-screen flag is missing counts as off screen.
  if (!w.onScreen || !*w.onScreen) return std::nullopt;
  return w.bounds;
}

// Only normal windows (layer 0) with a known owner are considered, in the order the window list
// gives, and the first owner not in skip wins.
std::optional<RunningApp> appBelow(Desktop& d, Point p, const std::vector<std::string>& skip) {
  auto list = d.windowList(WindowListOption::kOnScreenNoDesktop, 0);
  if (!list) return std::nullopt;
  std::vector<std::string> lowered;
  for (const std::string& s : skip) lowered.push_back(Lower(s));
  for (const WindowInfo& w : *list) {
    if (!w.layer || *w.layer != 0 || !w.bounds || !w.bounds->contains(p) || !w.ownerPid) continue;
    auto app = d.runningApplication(*w.ownerPid);
    if (!app) continue;
    std::string id = Lower(app->bundleId.value_or(""));
    if (std::find(lowered.begin(), lowered.end(), id) != lowered.end()) continue;
    return app;
  }
  return std::nullopt;
}

std::optional<Reply> raiseTarget(Context& ctx, const Command& c, std::string_view raise) {
  Desktop& d = ctx.desktop;
  auto app = runningApp(d, raise);
  // An application without a bundle identifier is treated as gone; the reply then carries the name
  // that was asked for.
  if (!app || !app->bundleId) {
    Reply r = Fail("target_gone");
    r["name"] = raise;
    return r;
  }
  Identity id{*app->bundleId, app->name.value_or(*app->bundleId)};
  if (!allowed(id, c)) return notAllowedReply(id);
  if (auto r = tierRefusal(d, id, c)) return r;

  // Without a window identifier, success means only that the application became active.
  if (!c.windowId) {
    if (activate(d, app->pid)) return std::nullopt;
    return gone(id);
  }
  auto bounds = windowFrame(d, *c.windowId);
  if (!bounds) return gone(id);
  // A frame with other than four numbers is ignored rather than refused.
  if (c.frame && c.frame->size() == 4) {
    const auto& f = *c.frame;
    if (!near(*bounds, Rect{f[0], f[1], f[2], f[3]})) return gone(id);
  }
  // The index passed to axRaiseWindow is the position in this accessibility list; only the first
  // window with a near frame is raised, and with no list or no match the code goes straight on to
  // activation.
  if (auto axWindows = d.axWindows(app->pid)) {
    for (size_t i = 0; i < axWindows->size(); i++) {
      const AxFrame& w = (*axWindows)[i];
      if (!w.position || !w.size) continue;
      if (near(Rect{w.position->x, w.position->y, w.size->x, w.size->y}, *bounds)) {
        d.axRaiseWindow(app->pid, i);
        break;
      }
    }
  }
  if (!activate(d, app->pid)) return gone(id);
  auto main = frontWindow(ctx, app->pid);
  // Activation alone is not enough: the application's front window must be the very window asked
  // for.
  if (!main || main->id != *c.windowId) return gone(id);
  return std::nullopt;
}

// A point missing from the command defaults to 0. Most outcomes return nothing and let the op go
// on; only a refusal of the application beneath gives a reply, and whether its activation succeeds
// is not checked.
std::optional<Reply> stepAside(Context& ctx, const Command& c) {
  Desktop& d = ctx.desktop;
  Point at{c.x.value_or(0), c.y.value_or(0)};
  auto over = appAt(d, at);
  if (!over) return std::nullopt;
  const std::vector<std::string> deny = c.denyBundles.value_or(std::vector<std::string>{});
  bool denied = false;
  for (const std::string& b : deny) denied = denied || EqualFold(over->bundleId, b);
  if (!denied) return std::nullopt;
  auto below = appBelow(d, at, deny);
  if (!below || !below->bundleId) return std::nullopt;
  Identity id{*below->bundleId, below->name.value_or(*below->bundleId)};
  if (!allowed(id, c)) return notAllowedReply(id);
  if (auto r = tierRefusal(d, id, c)) return r;
  activate(d, below->pid);
  return std::nullopt;
}

}  // namespace input
