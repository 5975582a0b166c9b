#include "input-helper/simdesktop.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "input-helper/text.h"

namespace input {
namespace {

using json = nlohmann::json;

[[noreturn]] void bad(const std::string& where, const std::string& what) {
  throw std::runtime_error(where + ": " + what);
}

const json* member(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return nullptr;
  return &*it;
}

bool boolAt(const json& o, const char* key, const std::string& where, bool def) {
  const json* v = member(o, key);
  if (!v) return def;
  if (!v->is_boolean()) bad(where + "." + key, "want true or false");
  return v->get<bool>();
}

double numberAt(const json& o, const char* key, const std::string& where, double def) {
  const json* v = member(o, key);
  if (!v) return def;
  if (!v->is_number()) bad(where + "." + key, "want a number");
  return v->get<double>();
}

template <typename T>
std::optional<T> intAt(const json& o, const char* key, const std::string& where) {
  const json* v = member(o, key);
  if (!v) return std::nullopt;
  if (!v->is_number_integer()) bad(where + "." + key, "want a whole number");
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) bad(where + "." + key, "out of range");
    return static_cast<T>(u);
  }
  auto i = v->get<int64_t>();
  if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
      (i > 0 && static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
    bad(where + "." + key, "out of range");
  }
  return static_cast<T>(i);
}

std::optional<std::string> stringAt(const json& o, const char* key, const std::string& where) {
  const json* v = member(o, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) bad(where + "." + key, "want text");
  return v->get<std::string>();
}

const json& listAt(const json& o, const char* key) {
  const json& v = o.at(key);
  if (!v.is_array()) bad(key, "want a list");
  return v;
}

const json& objectIn(const json& list, size_t i, const char* key) {
  const json& v = list[i];
  if (!v.is_object()) bad(std::string(key) + "[" + std::to_string(i) + "]", "want an object");
  return v;
}

uint32_t parseColor(const std::string& text, const std::string& where) {
  if (text.size() != 7 || text[0] != '#') bad(where, "want #rrggbb");
  uint32_t v = 0;
  for (size_t i = 1; i < 7; i++) {
    char c = text[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      bad(where, "want #rrggbb");
    }
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

OsVersion parseVersion(const std::string& text) {
  OsVersion v;
  int* parts[] = {&v.major, &v.minor, &v.patch};
  size_t i = 0;
  for (int k = 0; k < 3; k++) {
    size_t start = i;
    int n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 6) n = n * 10 + (text[i++] - '0');
    if (i == start) bad("osVersion", "want a version such as 14.5");
    *parts[k] = n;
    if (i == text.size()) return v;
    if (text[i] != '.') bad("osVersion", "want a version such as 14.5");
    i++;
  }
  bad("osVersion", "want a version such as 14.5");
}

uint64_t modifierFlag(const std::string& name) {
  if (name == "ctrl") return flag::kControl;
  if (name == "cmd") return flag::kCommand;
  if (name == "shift") return flag::kShift;
  if (name == "alt") return flag::kAlternate;
  if (name == "fn") return flag::kSecondaryFn;
  bad("modifiers", "unknown key " + name);
}

bool isMouse(int type) {
  switch (type) {
    case etype::kLeftMouseDown:
    case etype::kLeftMouseUp:
    case etype::kRightMouseDown:
    case etype::kRightMouseUp:
    case etype::kMouseMoved:
    case etype::kLeftMouseDragged:
    case etype::kOtherMouseDown:
    case etype::kOtherMouseUp:
    case 7:   // right mouse dragged
    case 27:  // other mouse dragged
      return true;
    default:
      return false;
  }
}

}  // namespace

struct SimDesktop::Change {
  int64_t afterEvents = 0;
  json set;
  bool applied = false;
};

SimDesktop::SimDesktop() { s_.displays.push_back(Display{1, Rect{0, 0, 1920, 1080}, 1}); }

SimDesktop::~SimDesktop() {
  if (logFd_ >= 0) ::close(logFd_);
}

void SimDesktop::load(const json& o) {
  if (!o.is_object()) bad("scenario", "want an object");
  s_.trusted = boolAt(o, "trusted", "scenario", s_.trusted);
  s_.screenCapture = boolAt(o, "screenCapture", "scenario", s_.screenCapture);
  s_.secureInput = boolAt(o, "secureInput", "scenario", s_.secureInput);
  if (auto v = stringAt(o, "osVersion", "scenario")) s_.os = parseVersion(*v);
  if (const json* p = member(o, "pointer")) {
    if (!p->is_object()) bad("pointer", "want an object");
    s_.pointer = Point{numberAt(*p, "x", "pointer", 0), numberAt(*p, "y", "pointer", 0)};
  }
  if (const json* m = member(o, "modifiers")) {
    if (!m->is_array()) bad("modifiers", "want a list");
    uint64_t flags = 0;
    for (const json& k : *m) {
      if (!k.is_string()) bad("modifiers", "want key names");
      flags |= modifierFlag(k.get<std::string>());
    }
    s_.modifiers = flags;
  }
  s_.menuBarHeight = numberAt(o, "menuBarHeight", "scenario", s_.menuBarHeight);

  if (member(o, "displays")) {
    const json& list = listAt(o, "displays");
    std::vector<Display> displays;
    for (size_t i = 0; i < list.size(); i++) {
      const json& d = objectIn(list, i, "displays");
      std::string w = "displays[" + std::to_string(i) + "]";
      Display disp;
      disp.id = intAt<uint32_t>(d, "id", w).value_or(static_cast<uint32_t>(i + 1));
      disp.bounds = Rect{numberAt(d, "x", w, 0), numberAt(d, "y", w, 0), numberAt(d, "width", w, 1920),
                         numberAt(d, "height", w, 1080)};
      disp.scale = numberAt(d, "scale", w, 1);
      displays.push_back(disp);
    }
    s_.displays = std::move(displays);
  }

  if (member(o, "apps")) {
    const json& list = listAt(o, "apps");
    std::vector<RunningApp> apps;
    for (size_t i = 0; i < list.size(); i++) {
      const json& a = objectIn(list, i, "apps");
      std::string w = "apps[" + std::to_string(i) + "]";
      RunningApp app;
      auto pid = intAt<int32_t>(a, "pid", w);
      if (!pid) bad(w + ".pid", "required");
      app.pid = *pid;
      app.bundleId = stringAt(a, "bundleId", w);
      app.name = stringAt(a, "name", w);
      app.active = boolAt(a, "active", w, false);
      app.activationPolicy = boolAt(a, "regular", w, true) ? 0 : 1;
      apps.push_back(app);
    }
    s_.apps = std::move(apps);
  }

  if (member(o, "windows")) {
    const json& list = listAt(o, "windows");
    std::vector<SimWindow> windows;
    for (size_t i = 0; i < list.size(); i++) {
      const json& j = objectIn(list, i, "windows");
      std::string w = "windows[" + std::to_string(i) + "]";
      SimWindow win;
      win.id = intAt<uint32_t>(j, "id", w);
      win.pid = intAt<int32_t>(j, "pid", w);
      win.layer = intAt<int64_t>(j, "layer", w).value_or(0);
      win.bounds = Rect{numberAt(j, "x", w, 0), numberAt(j, "y", w, 0), numberAt(j, "width", w, 0),
                        numberAt(j, "height", w, 0)};
      win.onScreen = boolAt(j, "onScreen", w, true);
      win.title = stringAt(j, "title", w).value_or("");
      if (auto c = stringAt(j, "color", w)) win.color = parseColor(*c, w + ".color");
      windows.push_back(win);
    }
    s_.windows = std::move(windows);
  }
}

std::unique_ptr<SimDesktop> SimDesktop::FromJson(std::string_view text, std::string& error) {
  std::unique_ptr<SimDesktop> d(new SimDesktop());
  try {
    json o = json::parse(text);
    d->load(o);
    if (const json* changes = member(o, "changes")) {
      if (!changes->is_array()) bad("changes", "want a list");
      for (size_t i = 0; i < changes->size(); i++) {
        const json& c = objectIn(*changes, i, "changes");
        std::string w = "changes[" + std::to_string(i) + "]";
        auto ch = std::make_unique<Change>();
        ch->afterEvents = intAt<int64_t>(c, "afterEvents", w).value_or(0);
        const json* set = member(c, "set");
        if (!set || !set->is_object()) bad(w + ".set", "want an object");
        ch->set = *set;
        // Check the values now rather than in the middle of a run.
        SimDesktop probe;
        probe.load(ch->set);
        d->changes_.push_back(std::move(ch));
      }
    }
    d->applyDueChanges();
  } catch (const std::exception& e) {
    error = e.what();
    return nullptr;
  }
  return d;
}

std::unique_ptr<SimDesktop> SimDesktop::FromEnvironment(std::string& error) {
  std::string text = "{}";
  if (const char* path = std::getenv("TOLVANE_INPUT_SCENARIO"); path && *path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      error = std::string("cannot read scenario ") + path;
      return nullptr;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  auto d = FromJson(text, error);
  if (!d) {
    error = "scenario: " + error;
    return nullptr;
  }
  if (const char* path = std::getenv("TOLVANE_INPUT_EVENTS"); path && *path) {
    if (!d->openEventLog(path, error)) return nullptr;
  }
  return d;
}

bool SimDesktop::openEventLog(const std::string& path, std::string& error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot open event log " + path + ": " + std::strerror(errno);
    return false;
  }
  std::lock_guard<std::mutex> hold(mu_);
  if (logFd_ >= 0) ::close(logFd_);
  logFd_ = fd;
  return true;
}

void SimDesktop::keepEvents(bool keep) {
  std::lock_guard<std::mutex> hold(mu_);
  keep_ = keep;
}

std::vector<std::string> SimDesktop::events() {
  std::lock_guard<std::mutex> hold(mu_);
  return kept_;
}

int64_t SimDesktop::postedCount() {
  std::lock_guard<std::mutex> hold(mu_);
  return posted_;
}

void SimDesktop::applyDueChanges() {
  for (auto& c : changes_) {
    if (!c->applied && posted_ >= c->afterEvents) {
      c->applied = true;
      load(c->set);
    }
  }
}

std::string SimDesktop::EventLine(const Event& e, int64_t micros) {
  std::string l = "{\"t\":";
  if (micros % 1000 == 0) {
    l += std::to_string(micros / 1000);
  } else {
    l += JsonNumber(static_cast<double>(micros) / 1000.0);
  }
  l += ",\"type\":" + std::to_string(e.type);
  if (e.location) {
    l += ",\"x\":" + JsonNumber(e.location->x);
    l += ",\"y\":" + JsonNumber(e.location->y);
  }
  if (e.mouseButton) l += ",\"button\":" + std::to_string(*e.mouseButton);
  if (e.clickState) l += ",\"clickState\":" + std::to_string(*e.clickState);
  if (e.flags) l += ",\"flags\":" + std::to_string(*e.flags);
  if (e.keyCode) l += ",\"keyCode\":" + std::to_string(*e.keyCode);
  if (e.text) l += ",\"text\":" + QuoteUtf16(*e.text);
  if (e.wheel1) l += ",\"wheel1\":" + std::to_string(*e.wheel1);
  if (e.wheel2) l += ",\"wheel2\":" + std::to_string(*e.wheel2);
  if (e.scrollUnit) l += ",\"unit\":" + std::to_string(*e.scrollUnit);
  l += ",\"tag\":" + std::to_string(e.userData);
  l += "}\n";
  return l;
}

bool SimDesktop::makeEventSource(int64_t) { return true; }

void SimDesktop::postEvent(const Event& posted) {
  std::lock_guard<std::mutex> hold(mu_);
  Event e = posted;
  // A scroll event happens where the pointer is.
  if (e.type == etype::kScrollWheel && !e.location) e.location = s_.pointer;
  if (isMouse(e.type) && e.location) s_.pointer = *e.location;
  if (logFd_ >= 0 || keep_) {
    std::string line = EventLine(e, clock_);
    if (logFd_ >= 0) {
      size_t done = 0;
      while (done < line.size()) {
        ssize_t n = ::write(logFd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
    }
    if (keep_) {
      line.pop_back();
      kept_.push_back(std::move(line));
    }
  }
  posted_++;
  applyDueChanges();
}

std::optional<Point> SimDesktop::pointerLocation() {
  std::lock_guard<std::mutex> hold(mu_);
  return s_.pointer;
}

uint64_t SimDesktop::heldModifierFlags() {
  std::lock_guard<std::mutex> hold(mu_);
  return s_.modifiers;
}

bool SimDesktop::accessibilityTrusted() {
  std::lock_guard<std::mutex> hold(mu_);
  return s_.trusted;
}

bool SimDesktop::screenCaptureAllowed() {
  std::lock_guard<std::mutex> hold(mu_);
  return s_.screenCapture;
}

bool SimDesktop::secureInputEnabled() {
  std::lock_guard<std::mutex> hold(mu_);
  return s_.secureInput;
}

std::optional<std::vector<WindowInfo>> SimDesktop::windowList(WindowListOption option,
                                                              uint32_t relativeTo) {
  std::lock_guard<std::mutex> hold(mu_);
  std::vector<WindowInfo> out;
  for (const SimWindow& w : s_.windows) {
    if (option == WindowListOption::kOnScreenNoDesktop) {
      if (!w.onScreen || w.layer <= kDesktopIconLayer) continue;
    } else if (!w.id || *w.id != relativeTo) {
      continue;
    }
    out.push_back(WindowInfo{w.id, w.layer, w.bounds, w.pid, w.onScreen});
  }
  return out;
}

std::vector<RunningApp> SimDesktop::runningApplications() {
  std::lock_guard<std::mutex> hold(mu_);
  return s_.apps;
}

std::optional<RunningApp> SimDesktop::runningApplication(int32_t pid) {
  std::lock_guard<std::mutex> hold(mu_);
  for (const RunningApp& a : s_.apps) {
    if (a.pid == pid) return a;
  }
  return std::nullopt;
}

std::optional<RunningApp> SimDesktop::frontmostApplication() {
  std::lock_guard<std::mutex> hold(mu_);
  for (const RunningApp& a : s_.apps) {
    if (a.active) return a;
  }
  return std::nullopt;
}

std::vector<Screen> SimDesktop::screens() {
  std::lock_guard<std::mutex> hold(mu_);
  std::vector<Screen> out;
  if (s_.displays.empty()) return out;
  // Screen frames put the origin at the bottom-left of the main display.
  double mainBottom = s_.displays[0].bounds.maxY();
  for (const Display& d : s_.displays) {
    Rect frame{d.bounds.minX(), mainBottom - d.bounds.maxY(), d.bounds.w(), d.bounds.h()};
    Rect visible = frame;
    visible.height = std::max(0.0, frame.height - s_.menuBarHeight);
    out.push_back(Screen{frame, visible});
  }
  return out;
}

double SimDesktop::statusBarThickness() { return kStatusBarThickness; }

std::vector<Display> SimDesktop::activeDisplays() {
  std::lock_guard<std::mutex> hold(mu_);
  return s_.displays;
}

OsVersion SimDesktop::osVersion() {
  std::lock_guard<std::mutex> hold(mu_);
  return s_.os;
}

std::string SimDesktop::homeFolder() {
  const char* home = std::getenv("HOME");
  return home && *home ? home : "/";
}

std::optional<Picture> SimDesktop::capture(const CaptureRequest& r) {
  std::lock_guard<std::mutex> hold(mu_);
  if (!s_.screenCapture) return std::nullopt;
  if (r.width < 1 || r.height < 1) return std::nullopt;
  // Far beyond any real display; refuse rather than allocate without bound.
  if (static_cast<int64_t>(r.width) * r.height > (int64_t{1} << 26)) return std::nullopt;
  Picture p;
  p.width = r.width;
  p.height = r.height;
  p.rgba.assign(static_cast<size_t>(r.width) * r.height * 4, 0);
  for (size_t i = 3; i < p.rgba.size(); i += 4) p.rgba[i] = 255;
  double sx = r.source.w() / r.width;
  double sy = r.source.h() / r.height;
  // Back to front, so the front-most window's colour ends on top.
  for (auto it = s_.windows.rbegin(); it != s_.windows.rend(); ++it) {
    const SimWindow& w = *it;
    if (!w.onScreen) continue;
    if (w.id && std::find(r.excludeWindows.begin(), r.excludeWindows.end(), *w.id) != r.excludeWindows.end()) {
      continue;
    }
    for (int py = 0; py < r.height; py++) {
      double gy = r.source.minY() + (py + 0.5) * sy;
      if (gy < w.bounds.minY() || gy >= w.bounds.maxY()) continue;
      for (int px = 0; px < r.width; px++) {
        double gx = r.source.minX() + (px + 0.5) * sx;
        if (!w.bounds.contains(Point{gx, gy})) continue;
        uint8_t* dst = &p.rgba[(static_cast<size_t>(py) * r.width + px) * 4];
        dst[0] = static_cast<uint8_t>(w.color >> 16);
        dst[1] = static_cast<uint8_t>(w.color >> 8);
        dst[2] = static_cast<uint8_t>(w.color);
      }
    }
  }
  return p;
}

int64_t SimDesktop::nowMicros() {
  std::lock_guard<std::mutex> hold(mu_);
  return clock_;
}

void SimDesktop::pause(int64_t micros) {
  std::lock_guard<std::mutex> hold(mu_);
  if (micros > 0) clock_ += micros;
}

void SimDesktop::runLoopFor(int64_t micros) { pause(micros); }

}  // namespace input
