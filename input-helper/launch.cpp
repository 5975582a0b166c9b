#include "input-helper/launch.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "input-helper/catalog.h"
#include "input-helper/geometry.h"
#include "input-helper/guard.h"

namespace input {
namespace {

constexpr int64_t kLaunchPollMicros = 50000;
constexpr int64_t kWindowPollMicros = 150000;

}  // namespace

std::string trimmed(std::string_view s) {
  const char* space = " \t\n\r\v\f";
  size_t start = s.find_first_not_of(space);
  if (start == std::string_view::npos) return "";
  return std::string(s.substr(start, s.find_last_not_of(space) - start + 1));
}

Reply openApp(Context& ctx, const Command& c) {
  Desktop& d = ctx.desktop;
  std::string query = trimmed(c.app.value_or(""));
  if (query.empty()) {
    Reply r = Fail("app_not_found");
    r["candidates"] = Reply::array();
    return r;
  }
  Resolution found = resolveApp(ctx, query);
  if (!found.entry) {
    Reply r = Fail(found.candidates.empty() ? "app_not_found" : "ambiguous");
    Reply list = Reply::array();
    for (const AppEntry& e : found.candidates) {
      Reply one = Reply::object();
      one["name"] = e.name;
      one["bundle_id"] = e.bundleId;
      list.push_back(std::move(one));
    }
    r["candidates"] = std::move(list);
    return r;
  }
  const AppEntry& entry = *found.entry;
  Identity id{entry.bundleId, entry.name};
  if (!allowed(id, c)) return notAllowedReply(id);

  // The completion runs on this thread inside a run-loop slice; the cells
  // outlive a deadline that passes first.
  struct Cells {
    std::optional<int32_t> pid;
    std::optional<std::string> error;
    bool done = false;
  };
  auto cells = std::make_shared<Cells>();
  d.openApplication(entry.url, true, [cells](std::optional<int32_t> pid, std::optional<std::string> error) {
    cells->pid = pid;
    cells->error = std::move(error);
    cells->done = true;
  });

  double limit = c.waitSeconds ? std::max(std::min(*c.waitSeconds, kMaxWaitSeconds), kMinWaitSeconds)
                               : kDefaultWaitSeconds;
  int64_t deadline = d.nowMicros() + static_cast<int64_t>(std::llround(limit * 1e6));
  while (!cells->done) {
    if (d.nowMicros() >= deadline) break;
    d.runLoopFor(kLaunchPollMicros);
  }
  if (!cells->pid) {
    Reply r = Fail("launch_failed");
    r["detail"] = cells->error.value_or("no answer");
    r["bundle_id"] = entry.bundleId;
    r["name"] = entry.name;
    return r;
  }
  int32_t pid = *cells->pid;
  auto active = [&] {
    auto a = d.runningApplication(pid);
    return a && a->active;
  };

  std::optional<Rect> window;
  if (d.nowMicros() < deadline) {
    bool granted = false;
    while (d.nowMicros() < deadline) {
      window = mainWindow(d, pid);
      bool isActive = active();
      if (window && isActive) break;
      if (!isActive && !granted) granted = d.activate(pid, true);
      d.runLoopFor(kWindowPollMicros);
    }
  }

  auto app = d.runningApplication(pid);
  Reply r = Ok();
  r["name"] = app && app->name ? *app->name : entry.name;
  r["bundle_id"] = entry.bundleId;
  r["active"] = active();
  if (window) {
    r["window"] = frameReply(*window);
    std::vector<Display> displays = d.activeDisplays();
    Point centre{window->minX() + window->w() / 2, window->minY() + window->h() / 2};
    for (size_t i = 0; i < displays.size(); i++) {
      if (!displays[i].bounds.contains(centre)) continue;
      r["display_index"] = i;
      r["display_id"] = displays[i].id;
      r["display_count"] = displays.size();
      break;
    }
  }
  return r;
}

}  // namespace input
