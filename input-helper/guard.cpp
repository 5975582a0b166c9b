#include "input-helper/guard.h"

#include <algorithm>

#include "input-helper/ops.h"
#include "input-helper/text.h"

namespace input {
namespace {

const std::vector<std::string> kEmpty;

const std::vector<std::string>& list(const std::optional<std::vector<std::string>>& v) {
  return v ? *v : kEmpty;
}

bool isPointerOp(std::string_view op) { return op == "click" || op == "drag" || op == "scroll"; }
bool isKeyboardOp(std::string_view op) { return op == "type" || op == "key"; }
bool isTierOp(std::string_view op) {
  return op == "click" || op == "drag" || op == "scroll" || op == "move";
}

Identity identityOf(const RunningApp& a) { return Identity{a.bundleId.value_or(""), a.name.value_or("")}; }

std::vector<WindowInfo> onScreenWindows(Desktop& d) {
  return d.windowList(WindowListOption::kOnScreenNoDesktop, 0).value_or(std::vector<WindowInfo>{});
}

Identity appAtOrFront(Desktop& d, Point p) {
  if (auto id = appAt(d, p)) return *id;
  return frontmost(d);
}

}  // namespace

Identity frontmost(Desktop& d) {
  auto a = d.frontmostApplication();
  return a ? identityOf(*a) : Identity{};
}

Identity bundle(Desktop& d, int32_t pid) {
  auto a = d.runningApplication(pid);
  return a ? identityOf(*a) : Identity{};
}

std::optional<Identity> appAt(Desktop& d, Point p) {
  for (const WindowInfo& w : onScreenWindows(d)) {
    if (!w.layer || *w.layer != 0) continue;
    if (!w.bounds || !w.bounds->contains(p)) continue;
    if (!w.ownerPid) continue;
    return bundle(d, *w.ownerPid);
  }
  return std::nullopt;
}

std::optional<Identity> ownAt(Desktop& d, Point p, const std::vector<std::string>& bundleIds) {
  if (bundleIds.empty()) return std::nullopt;
  for (const WindowInfo& w : onScreenWindows(d)) {
    if (!w.bounds || !w.bounds->contains(p) || !w.ownerPid) continue;
    Identity id = bundle(d, *w.ownerPid);
    for (const std::string& b : bundleIds) {
      if (EqualFold(id.bundleId, b)) return id;
    }
    // The first normal window at the point hides everything behind it.
    if (w.layer && *w.layer == 0) return std::nullopt;
  }
  return std::nullopt;
}

Reply notAllowedReply(const Identity& id) {
  Reply r = Fail("app_not_allowed");
  r["bundle_id"] = id.bundleId;
  r["name"] = id.name;
  return r;
}

bool allowed(const Identity& id, const Command& c) {
  for (const std::string& b : list(c.denyBundles)) {
    if (EqualFold(id.bundleId, b)) return false;
  }
  const auto& allow = list(c.allowApps);
  if (allow.empty()) return true;
  for (const std::string& a : allow) {
    if (EqualFold(id.bundleId, a) || EqualFold(id.name, a)) return true;
  }
  return false;
}

bool listed(std::string_view bundleId, const std::vector<std::string>& patterns) {
  std::string id = Lower(bundleId);
  if (id.empty()) return false;
  for (const std::string& raw : patterns) {
    std::string p = Lower(raw);
    if (!p.empty() && p.back() == '*') {
      p.pop_back();
      if (id.compare(0, p.size(), p) == 0) return true;
    } else if (id == p) {
      return true;
    }
  }
  return false;
}

Reply tierAnswer(std::string_view tier, const Identity& id) {
  Reply r = Fail("app_tier");
  r["tier"] = tier;
  r["bundle_id"] = id.bundleId;
  r["name"] = id.name;
  return r;
}

bool plainClick(Desktop& d, const Command& c) {
  if (c.button && *c.button != "left") return false;
  return (d.heldModifierFlags() & flag::kControl) == 0;
}

std::optional<Reply> tierRefusal(Desktop& d, const Identity& id, const Command& c) {
  const std::string& op = c.op;
  if (!isKeyboardOp(op) && !isTierOp(op)) return std::nullopt;
  if (listed(id.bundleId, list(c.viewOnlyApps))) return tierAnswer("view", id);
  if (listed(id.bundleId, list(c.clickOnlyApps))) {
    if (op == "type" || op == "key" || op == "drag") return tierAnswer("click", id);
    if (op == "click") {
      if (plainClick(d, c)) return std::nullopt;
      return tierAnswer("click", id);
    }
  }
  return std::nullopt;
}

bool inMenuBar(Desktop& d, Point p) {
  std::vector<Screen> screens = d.screens();
  if (screens.empty()) return false;
  const Screen& primary = screens.front();
  for (const Screen& s : screens) {
    double top = primary.frame.maxY() - s.frame.maxY();
    Rect r{s.frame.minX(), top, s.frame.w(), s.frame.h()};
    if (!r.contains(p)) continue;
    double band = std::max(s.frame.maxY() - s.visibleFrame.maxY(), d.statusBarThickness());
    return p.y < top + band;
  }
  return false;
}

std::optional<Reply> guardRefusal(Desktop& d, const Command& c) {
  const std::string& op = c.op;
  Point at{c.x.value_or(0), c.y.value_or(0)};
  Point to{c.toX.value_or(0), c.toY.value_or(0)};

  if (op == "move") {
    Identity target = appAtOrFront(d, at);
    if (listed(target.bundleId, list(c.viewOnlyApps))) return tierAnswer("view", target);
    return std::nullopt;
  }
  bool pointer = isPointerOp(op);
  bool keyboard = isKeyboardOp(op);
  if (!pointer && !keyboard) return std::nullopt;

  if (keyboard && c.refuseSecure.value_or(true) && d.secureInputEnabled()) return Fail("secure");

  std::vector<Identity> targets;
  if (pointer) {
    targets.push_back(appAtOrFront(d, at));
    if (op == "drag") targets.push_back(appAtOrFront(d, to));
  } else {
    targets.push_back(frontmost(d));
  }

  if (pointer) {
    std::vector<Point> points{at};
    if (op == "drag") points.push_back(to);
    for (Point p : points) {
      if (auto id = ownAt(d, p, list(c.denyBundles))) return notAllowedReply(*id);
    }
  }

  for (const Identity& t : targets) {
    if (!allowed(t, c)) return notAllowedReply(t);
  }
  for (const Identity& t : targets) {
    if (auto r = tierRefusal(d, t, c)) return r;
  }

  if (op == "drag") {
    for (Point p : dragPath(at, to)) {
      if (auto r = tierRefusal(d, appAtOrFront(d, p), c)) return r;
    }
  }

  if (op == "click") {
    Identity front = frontmost(d);
    if (listed(front.bundleId, list(c.clickOnlyApps)) && (!appAt(d, at) || inMenuBar(d, at))) {
      return tierAnswer("click", front);
    }
  }
  return std::nullopt;
}

}  // namespace input
