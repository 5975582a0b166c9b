#include "input-helper/ops.h"

#include <algorithm>

#include "input-helper/capture.h"
#include "input-helper/catalog.h"
#include "input-helper/escape.h"
#include "input-helper/guard.h"
#include "input-helper/launch.h"
#include "input-helper/text.h"

namespace input {
namespace {

Event mouse(int type, Point at, int button) {
  Event e;
  e.type = type;
  e.location = at;
  e.mouseButton = button;
  return e;
}

Event keyboard(int type, uint16_t key) {
  Event e;
  e.type = type;
  e.keyCode = key;
  return e;
}

Reply doClick(Context& ctx, const Command& c, Point at) {
  MouseTypes t = mouseTypes(c.button);
  post(ctx, mouse(etype::kMouseMoved, at, t.button));
  int64_t n = std::clamp<int64_t>(c.count.value_or(1), 1, 3);
  for (int64_t i = 1; i <= n; i++) {
    Event down = mouse(t.down, at, t.button);
    down.clickState = i;
    post(ctx, down);
    Event up = mouse(t.up, at, t.button);
    up.clickState = i;
    post(ctx, up);
  }
  return Ok();
}

Reply doDrag(Context& ctx, Point from, Point to) {
  post(ctx, mouse(etype::kMouseMoved, from, kMouseButtonLeft));
  post(ctx, mouse(etype::kLeftMouseDown, from, kMouseButtonLeft));
  std::vector<Point> path = dragPath(from, to);
  for (size_t i = 1; i < path.size(); i++) post(ctx, mouse(etype::kLeftMouseDragged, path[i], kMouseButtonLeft));
  post(ctx, mouse(etype::kLeftMouseUp, to, kMouseButtonLeft));
  return Ok();
}

Reply doScroll(Context& ctx, const Command& c, Point at) {
  post(ctx, mouse(etype::kMouseMoved, at, kMouseButtonLeft));
  Event e;
  e.type = etype::kScrollWheel;
  e.scrollUnit = kScrollUnitLine;
  e.wheel1 = c.dy.value_or(0);
  e.wheel2 = c.dx.value_or(0);
  post(ctx, e);
  return Ok();
}

Reply doType(Context& ctx, const Command& c) {
  std::vector<std::u16string> chunks = chunked(Utf16(c.text.value_or("")));
  for (size_t i = 0; i < chunks.size(); i++) {
    // The frontmost application or secure input may have changed meanwhile.
    if (i > 0) {
      if (auto refusal = guardRefusal(ctx.desktop, c)) return *refusal;
    }
    for (int type : {etype::kKeyDown, etype::kKeyUp}) {
      Event e = keyboard(type, 0);
      e.text = chunks[i];
      post(ctx, e);
    }
  }
  return Ok();
}

Reply doKey(Context& ctx, const Command& c) {
  uint64_t mask = flagMask(c.flags);
  for (int type : {etype::kKeyDown, etype::kKeyUp}) {
    Event e = keyboard(type, c.key.value_or(0));
    e.flags = mask;
    post(ctx, e);
  }
  return Ok();
}

}  // namespace

Context Start(Desktop& desktop, Output& output) {
  Context ctx{desktop, output, false, {}, 120, 53, nullptr};
  ctx.haveSource = desktop.makeEventSource(ownEventTag);
  std::string home = desktop.homeFolder();
  ctx.appFolders = {"/Applications",
                    "/Applications/Utilities",
                    "/Applications/Setapp",
                    "/System/Applications",
                    "/System/Applications/Utilities",
                    home + "/Applications",
                    home + "/Applications/Setapp"};
  ctx.minAppWindowEdge = 120;
  ctx.escapeKeyCode = 53;
  ctx.escape = std::make_unique<EscapeWatch>(desktop, output, ownEventTag, ctx.escapeKeyCode);
  return ctx;
}

MouseTypes mouseTypes(const std::optional<std::string>& button) {
  if (button && *button == "right") return {etype::kRightMouseDown, etype::kRightMouseUp, kMouseButtonRight};
  if (button && *button == "middle") return {etype::kOtherMouseDown, etype::kOtherMouseUp, kMouseButtonCenter};
  return {etype::kLeftMouseDown, etype::kLeftMouseUp, kMouseButtonLeft};
}

uint64_t flagMask(const std::optional<std::vector<std::string>>& flags) {
  uint64_t mask = 0;
  if (!flags) return mask;
  for (const std::string& f : *flags) {
    if (f == "cmd") {
      mask |= flag::kCommand;
    } else if (f == "shift") {
      mask |= flag::kShift;
    } else if (f == "alt") {
      mask |= flag::kAlternate;
    } else if (f == "ctrl") {
      mask |= flag::kControl;
    } else if (f == "fn") {
      mask |= flag::kSecondaryFn;
    }
  }
  return mask;
}

std::vector<Point> dragPath(Point start, Point end) {
  std::vector<Point> path{start};
  for (int i = 1; i <= 20; i++) {
    double f = static_cast<double>(i) / 20.0;
    path.push_back(Point{start.x + f * (end.x - start.x), start.y + f * (end.y - start.y)});
  }
  return path;
}

std::vector<std::u16string> chunked(std::u16string_view text) {
  std::vector<std::u16string> out;
  for (size_t i = 0; i < text.size(); i += kChunkUnits) out.emplace_back(text.substr(i, kChunkUnits));
  return out;
}

void post(Context& ctx, std::optional<Event> e) {
  if (e) {
    e->userData = ownEventTag;
    ctx.desktop.postEvent(*e);
  }
  ctx.desktop.pause(kPostPauseMicros);
}

Reply::array_t windows(Desktop& d, int64_t limit) {
  Reply::array_t out;
  auto list = d.windowList(WindowListOption::kOnScreenNoDesktop, 0);
  if (!list) return out;
  for (const WindowInfo& w : *list) {
    if (static_cast<int64_t>(out.size()) >= limit) break;
    if (!w.layer || *w.layer != 0 || !w.bounds || !w.ownerPid) continue;
    if (w.bounds->w() < 40 || w.bounds->h() < 40) continue;
    Identity id = bundle(d, *w.ownerPid);
    Reply e = Reply::object();
    e["bundle_id"] = id.bundleId;
    e["name"] = id.name;
    e["x"] = w.bounds->minX();
    e["y"] = w.bounds->minY();
    e["width"] = w.bounds->w();
    e["height"] = w.bounds->h();
    out.push_back(std::move(e));
  }
  return out;
}

Reply run(Context& ctx, const Command& c) {
  Desktop& d = ctx.desktop;
  const std::string& op = c.op;
  Point at{c.x.value_or(0), c.y.value_or(0)};

  if (op == "trusted") {
    Reply r = Ok();
    r["trusted"] = d.accessibilityTrusted();
    return r;
  }
  if (op == "permissions") {
    Reply r = Ok();
    r["accessibility"] = d.accessibilityTrusted();
    r["screen"] = d.screenCaptureAllowed();
    return r;
  }
  if (op == "secure") {
    Reply r = Ok();
    r["secure"] = d.secureInputEnabled();
    return r;
  }
  if (op == "windows") {
    int64_t limit = c.count ? std::clamp<int64_t>(*c.count, 1, 200) : 60;
    Reply r = Ok();
    r["windows"] = windows(d, limit);
    return r;
  }
  if (op == "frontmost") {
    Identity id = frontmost(d);
    Reply r = Ok();
    r["bundle_id"] = id.bundleId;
    r["name"] = id.name;
    return r;
  }
  if (op == "position") {
    Point p = d.pointerLocation().value_or(Point{});
    Reply r = Ok();
    r["x"] = p.x;
    r["y"] = p.y;
    return r;
  }
  if (op == "move") {
    post(ctx, mouse(etype::kMouseMoved, at, kMouseButtonLeft));
    return Ok();
  }
  if (op == "click") return doClick(ctx, c, at);
  if (op == "drag") return doDrag(ctx, at, Point{c.toX.value_or(0), c.toY.value_or(0)});
  if (op == "scroll") return doScroll(ctx, c, at);
  if (op == "type") return doType(ctx, c);
  if (op == "key") return doKey(ctx, c);
  if (op == "escape_watch") return ctx.escape->watchEscape(c.on.value_or(false), c.generation.value_or(0));
  if (op == "apps") return listApps(ctx, c);
  if (op == "open_app") return openApp(ctx, c);
  if (op == "facts") return facts(d);
  if (op == "capture" || op == "zoom") {
    OsVersion v = d.osVersion();
    if (v.major < kMinCaptureMacOS) return Fail("unavailable");
    if (op == "zoom") return captureRegion(ctx, c);
    // An app that is only blanks still chooses the application capture.
    if (c.app && !c.app->empty()) return captureApp(ctx, c);
    return captureDisplay(ctx, c);
  }
  return Fail("unknown op");
}

}  // namespace input
