/*
 * Captures a display, one application's main window with the windows attached to it, or a screen
 * region, and replies with a base64 PNG. Each op asks the desktop for shareable content, picks a
 * display and windows from it, and fills a CaptureRequest with one of three filters (display
 * excluding, display including, single window). It then derives a pixel size and hands both to
 * shoot, which takes the screenshot and encodes it. Every failure becomes a Fail reply with a
 * short reason, and named checks that the application is running and allowed before any of its
 * windows are used.
 */
#include "input-helper/capture.h"

#include <algorithm>
#include <cmath>

#include "input-helper/catalog.h"
#include "input-helper/geometry.h"
#include "input-helper/guard.h"
#include "input-helper/launch.h"
#include "input-helper/png.h"
#include "input-helper/text.h"

namespace input {
namespace {

// Margin in points around the main window; a raised window such as a menu or pop-up within it
// counts as attached.
constexpr double kAttachGrowth = 40;

Point centre(const Rect& r) { return Point{r.minX() + r.w() / 2, r.minY() + r.h() / 2}; }

// Comparisons are strict, so rects that only share an edge do not meet: {0,0,10,10} and {10,0,5,5}
// give 10 < 10, false.
bool intersects(const Rect& a, const Rect& b) {
  return std::max(a.minX(), b.minX()) < std::min(a.maxX(), b.maxX()) &&
         std::max(a.minY(), b.minY()) < std::min(a.maxY(), b.maxY());
}

// The common part; empty when the two do not overlap.
std::optional<Rect> intersection(const Rect& a, const Rect& b) {
  if (!intersects(a, b)) return std::nullopt;
  double x0 = std::max(a.minX(), b.minX()), y0 = std::max(a.minY(), b.minY());
  return Rect{x0, y0, std::min(a.maxX(), b.maxX()) - x0, std::min(a.maxY(), b.maxY()) - y0};
}

// Smallest rect holding both; used to gather the main window and its attached windows into one
// area.
Rect unite(const Rect& a, const Rect& b) {
  double x0 = std::min(a.minX(), b.minX()), y0 = std::min(a.minY(), b.minY());
  return Rect{x0, y0, std::max(a.maxX(), b.maxX()) - x0, std::max(a.maxY(), b.maxY()) - y0};
}

Rect grown(const Rect& r, double by) { return Rect{r.minX() - by, r.minY() - by, r.w() + 2 * by, r.h() + 2 * by}; }

// Halves away from zero, held far inside the integers.
int64_t roundSize(double v) { return static_cast<int64_t>(std::round(std::min(v, 1e15))); }

// A given maximum edge below 1 is raised to 1; without one the default applies.
int64_t maxEdge(const Command& c) { return c.maxEdge ? std::max<int64_t>(*c.maxEdge, 1) : kDefaultMaxEdge; }

// The picture size of pixel dimensions within the maximum edge.
std::pair<int64_t, int64_t> fitted(double w, double h, int64_t edge) {
  double longer = std::max(w, h);
  // Only shrinks, never enlarges: e.g. 3000x1500 with edge 1568 gives ratio about 0.5227 and a
  // 1568x784 picture. A zero or negative longer side keeps ratio 1, and each side ends at least 1.
  double ratio = longer > 0 ? std::min(static_cast<double>(edge) / longer, 1.0) : 1.0;
  return {std::max<int64_t>(roundSize(w * ratio), 1), std::max<int64_t>(roundSize(h * ratio), 1)};
}

// Success reply with the PNG data and the pixel size requested for it.
Reply picture(const std::string& data, int64_t width, int64_t height) {
  Reply r = Ok();
  r["data"] = data;
  r["media_type"] = "image/png";
  r["width"] = width;
  r["height"] = height;
  return r;
}

Reply withApp(Reply r, const Identity& id) {
  r["bundle_id"] = id.bundleId;
  r["name"] = id.name;
  return r;
}

// The applications left out by bundle identifier or process id.
std::vector<int32_t> leftOut(const ShareableContent& content, const Command& c) {
  std::vector<std::string> bundles;
  // Bundle identifiers match regardless of case, since both sides are lowered.
  for (const std::string& b : c.excludeBundles.value_or(std::vector<std::string>{})) bundles.push_back(Lower(b));
  const std::vector<int32_t> pids = c.excludePids.value_or(std::vector<int32_t>{});
  std::vector<int32_t> out;
  for (const ShareApp& a : content.applications) {
    if (std::find(pids.begin(), pids.end(), a.pid) != pids.end() ||
        std::find(bundles.begin(), bundles.end(), Lower(a.bundleId)) != bundles.end()) {
      // An application matched by both lists is still added once, as each is visited once.
      out.push_back(a.pid);
    }
  }
  return out;
}

// The running application an "app" text names, allowed under the command.
struct Named {
  std::optional<RunningApp> app;
  Identity id;
  std::optional<Reply> refusal;
};
// Refuses with not_running when nothing running matches the trimmed name or the match has no
// bundle identifier; the name falls back to the bundle identifier.
Named named(Desktop& d, const Command& c) {
  Named n;
  n.app = runningApp(d, trimmed(c.app.value_or("")));
  if (!n.app || !n.app->bundleId) {
    n.refusal = Fail("not_running");
    return n;
  }
  n.id = Identity{*n.app->bundleId, n.app->name.value_or(*n.app->bundleId)};
  if (!allowed(n.id, c)) n.refusal = notAllowedReply(n.id);
  return n;
}

}  // namespace

std::optional<ShareableContent> shareable(Desktop& d) {
  // The content arrives through a callback; await_ waits at most kShareableSeconds for it.
  return await_<ShareableContent>(d, kShareableSeconds, [&](auto done) { d.shareableContent(std::move(done)); });
}

std::optional<std::string> shoot(Desktop& d, CaptureRequest request, int64_t width, int64_t height) {
  // Sides below 1 are raised to 1 before the size checks.
  width = std::max<int64_t>(width, 1);
  height = std::max<int64_t>(height, 1);
  // Sizes that would need gigabytes are refused before anything is made.
  if (width > kMaxCapturePixels || height > kMaxCapturePixels || width * height > kMaxCapturePixels) {
    return std::nullopt;
  }
  request.width = static_cast<int>(width);
  request.height = static_cast<int>(height);
  // The cursor is always left out of captures.
  request.showsCursor = false;
  auto pic = await_<Picture>(d, kShotSeconds, [&](auto done) { d.screenshot(request, std::move(done)); });
  if (!pic) return std::nullopt;
  auto png = EncodePng(*pic);
  if (!png) return std::nullopt;
  return Base64(*png);
}

Reply captureDisplay(Context& ctx, const Command& c) {
  Desktop& d = ctx.desktop;
  auto content = shareable(d);
  if (!content) return Fail("capture_failed");
  const ShareDisplay* display = nullptr;
  for (const ShareDisplay& s : content->displays) {
    // Only a display whose id equals displayId is taken; without displayId the reply is
    // no_display.
    if (c.displayId && s.id == *c.displayId) {
      display = &s;
      break;
    }
  }
  if (!display) return Fail("no_display");
  CaptureRequest req;
  req.filter = CaptureRequest::Filter::kDisplayExcluding;
  req.displayId = display->id;
  req.excludePids = leftOut(*content, c);
  // Defaults are the display's bounds in points, and this size is not fitted to the maximum edge.
  int64_t width = c.width.value_or(static_cast<int64_t>(display->bounds.w()));
  int64_t height = c.height.value_or(static_cast<int64_t>(display->bounds.h()));
  auto data = shoot(d, req, width, height);
  if (!data) return Fail("capture_failed");
  return picture(*data, width, height);
}

Reply captureApp(Context& ctx, const Command& c) {
  Desktop& d = ctx.desktop;
  Named n = named(d, c);
  if (n.refusal) return *n.refusal;
  int32_t pid = n.app->pid;

  AppWindows found = appWindows(ctx, pid);
  // Without a main window the reply is no_window, plus the strip's frame when one was found.
  if (!found.main) {
    Reply r = withApp(Fail("no_window"), n.id);
    if (found.strip) {
      r["strip"] = true;
      r["frame"] = frameReply(*found.strip);
    }
    return r;
  }
  const MainWindow main = *found.main;

  auto content = shareable(d);
  if (!content) return Fail("capture_failed");
  bool listed = std::any_of(content->windows.begin(), content->windows.end(),
                            [&](const ShareWindow& w) { return w.id == main.id; });
  // The main window must also appear in the shareable content, or the capture fails.
  if (!listed) return Fail("capture_failed");

  // Menus and pop-ups near the main window, and smaller windows of the
  // application over it.
  std::vector<const ShareWindow*> attached;
  for (const ShareWindow& w : content->windows) {
    if (w.id == main.id || !w.ownerPid || *w.ownerPid != pid || !w.onScreen) continue;
    if (w.frame.w() < 1 || w.frame.h() < 1) continue;
    // A raised window (layer above 0) counts when it meets the grown main frame; a normal one only
    // when it overlaps the main window and is smaller in both directions.
    bool raised = w.layer > 0 && intersects(w.frame, grown(main.bounds, kAttachGrowth));
    bool over = w.layer == 0 && intersects(w.frame, main.bounds) && main.bounds.w() > w.frame.w() &&
                main.bounds.h() > w.frame.h();
    // Windows at or above the screen saver level are never attached.
    if (!(raised || over) || w.layer >= kScreenSaverWindowLevel) continue;
    attached.push_back(&w);
  }

  const ShareDisplay* display = nullptr;
  for (const ShareDisplay& s : content->displays) {
    // The display is the first whose bounds hold the main window's centre; with none, only the
    // window itself is captured.
    if (s.bounds.contains(centre(main.bounds))) {
      display = &s;
      break;
    }
  }
  int64_t edge = maxEdge(c);

  Rect taken = main.bounds;
  std::optional<std::string> data;
  int64_t width = 0, height = 0;
  CaptureRequest req;
  std::optional<Rect> clipped;
  if (!attached.empty() && display) {
    Rect all = main.bounds;
    for (const ShareWindow* w : attached) all = unite(all, w->frame);
    clipped = intersection(all, display->bounds);
  }
  // With attached windows, the union clipped to the display is captured through an including
  // filter, its source given relative to the display's origin. Without them, or when the clip is
  // empty, the main window alone is shot without shadows.
  if (clipped) {
    taken = *clipped;
    req.filter = CaptureRequest::Filter::kDisplayIncluding;
    req.displayId = display->id;
    req.includeWindows.push_back(main.id);
    for (const ShareWindow* w : attached) req.includeWindows.push_back(w->id);
    req.source = Rect{taken.minX() - display->bounds.minX(), taken.minY() - display->bounds.minY(), taken.w(),
                      taken.h()};
  } else {
    req.filter = CaptureRequest::Filter::kWindow;
    req.includeWindows.push_back(main.id);
    req.ignoreShadows = true;
  }
  // Fitted from the area in points, with no display scale applied.
  std::tie(width, height) = fitted(taken.w(), taken.h(), edge);
  data = shoot(d, req, width, height);
  if (!data) return Fail("capture_failed");

  Reply r = withApp(picture(*data, width, height), n.id);
  r["window_id"] = main.id;
  Reply ids = Reply::array();
  ids.push_back(main.id);
  for (const ShareWindow* w : attached) ids.push_back(w->id);
  r["window_ids"] = std::move(ids);
  r["frame"] = frameReply(taken);
  r["window_frame"] = frameReply(main.bounds);
  std::vector<Display> displays = d.activeDisplays();
  for (size_t i = 0; i < displays.size(); i++) {
    if (displays[i].bounds.contains(centre(main.bounds))) {
      // Index among active displays of the one holding the main window's centre; both fields are
      // left out when none does.
      r["display_index"] = i;
      r["display_count"] = displays.size();
      break;
    }
  }
  return r;
}

Reply captureRegion(Context& ctx, const Command& c) {
  Desktop& d = ctx.desktop;
  // Written as !(v >= 1) so that NaN sizes are refused along with ones below 1.
  if (!c.region || c.region->size() != 4 || !((*c.region)[2] >= 1) || !((*c.region)[3] >= 1)) {
    return Fail("bad_region");
  }
  Rect region{(*c.region)[0], (*c.region)[1], (*c.region)[2], (*c.region)[3]};
  auto content = shareable(d);
  if (!content) return Fail("capture_failed");
  const ShareDisplay* display = nullptr;
  for (const ShareDisplay& s : content->displays) {
    if (s.bounds.contains(centre(region))) {
      display = &s;
      break;
    }
  }
  // Fallback when no display holds the region's centre: the first display the region overlaps.
  for (const ShareDisplay& s : content->displays) {
    if (!display && intersects(s.bounds, region)) display = &s;
  }
  if (!display) return Fail("no_display");
  auto taken = intersection(region, display->bounds);
  // The part inside the display must be at least one point in each direction.
  if (!taken || taken->w() < 1 || taken->h() < 1) return Fail("no_display");

  CaptureRequest req;
  req.displayId = display->id;
  std::optional<Identity> who;
  if (!trimmed(c.app.value_or("")).empty()) {
    Named n = named(d, c);
    if (n.refusal) return *n.refusal;
    const std::vector<uint32_t> only = c.windowIds.value_or(std::vector<uint32_t>{});
    for (const ShareWindow& w : content->windows) {
      // With an application named, only its on-screen windows that meet the taken area, lie
      // between layer 0 and the screen saver level, and appear in windowIds when given, are
      // included.
      if (!w.ownerPid || *w.ownerPid != n.app->pid || !w.onScreen || !intersects(w.frame, *taken)) continue;
      if (w.layer < 0 || w.layer >= kScreenSaverWindowLevel) continue;
      if (!only.empty() && std::find(only.begin(), only.end(), w.id) == only.end()) continue;
      req.includeWindows.push_back(w.id);
    }
    if (req.includeWindows.empty()) return withApp(Fail("no_window"), n.id);
    req.filter = CaptureRequest::Filter::kDisplayIncluding;
    who = n.id;
  } else {
    req.filter = CaptureRequest::Filter::kDisplayExcluding;
    req.excludePids = leftOut(*content, c);
  }

  double scale = 1;
  // Pixels per point from the display's pixel width, at least 1: a display 160 points wide with
  // 320 pixels gives 2, so a 50x40 region asks for 100x80 before fitting.
  if (auto pixels = d.displayPixelWidth(display->id)) scale = *pixels / std::max(display->bounds.w(), 1.0);
  scale = std::max(scale, 1.0);
  auto [width, height] = fitted(taken->w() * scale, taken->h() * scale, maxEdge(c));
  // The source stays in points relative to the display's origin, while width and height are
  // pixels.
  req.source = Rect{taken->minX() - display->bounds.minX(), taken->minY() - display->bounds.minY(), taken->w(),
                    taken->h()};
  auto data = shoot(d, req, width, height);
  if (!data) return Fail("capture_failed");
  Reply r = picture(*data, width, height);
  r["frame"] = frameReply(*taken);
  // The application's identity is added only when one was named.
  if (who) r = withApp(std::move(r), *who);
  return r;
}

}  // namespace input
