/*
 * A simulated desktop for tests, built from a JSON scenario: displays, applications, windows,
 * permissions, files under a root folder, launch answers, user key presses, and changes that apply
 * after a number of posted events. The parsing helpers throw runtime_error with a dotted path to
 * the bad value, and FromJson turns that into an error message. All state lives in s_ under the
 * recursive mutex mu_, and a virtual clock in microseconds moves only through advance (pause and
 * runLoopFor), which fires pending launch steps in due order and queues their completions for
 * runLoopFor to run outside the lock. Posted events become JSON lines in an event log file, in
 * memory, or both, and key events pass through a live key tap first.
 */
#include "input-helper/simdesktop.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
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

#include "input-helper/plist.h"
#include "input-helper/text.h"

namespace input {
namespace {

using json = nlohmann::json;

// Never returns, so functions may end with a call to it instead of a return.
[[noreturn]] void bad(const std::string& where, const std::string& what) {
  throw std::runtime_error(where + ": " + what);
}

// A null value counts as absent, so "key": null gives the default.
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

// Whole numbers only, range-checked against T: for T = uint32_t, -1 fails the minimum check and
// 5000000000 fails the maximum; a stored unsigned value needs only the maximum check.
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
  // The maximum comparison is done in uint64_t so that a T whose maximum does not fit in int64_t
  // still compares correctly.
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

// at throws when the key is missing; callers check member first, and any exception reaching
// FromJson becomes its error text anyway.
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

// Each hex digit adds four bits, giving 0x00RRGGBB; "#ff8000" gives 0xff8000, and upper or lower
// case digits are both taken.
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

// Either "#rrggbb" or [r, g, b]; [255, 128, 0] gives 255 * 65536 + 128 * 256 + 0 = 0xff8000, the
// same as "#ff8000".
uint32_t colorAt(const json& o, const std::string& where, uint32_t def) {
  const json* c = member(o, "color");
  if (!c) return def;
  if (c->is_string()) return parseColor(c->get<std::string>(), where + ".color");
  if (!c->is_array() || c->size() != 3) bad(where + ".color", "want [r, g, b] or #rrggbb");
  uint32_t v = 0;
  for (const json& part : *c) {
    if (!part.is_number_integer() || part.get<int64_t>() < 0 || part.get<int64_t>() > 255) {
      bad(where + ".color", "want [r, g, b] with each 0..255");
    }
    v = v * 256 + static_cast<uint32_t>(part.get<int64_t>());
  }
  return v;
}

std::optional<Rect> rectAt(const json& o, const char* key, const std::string& where) {
  const json* v = member(o, key);
  if (!v) return std::nullopt;
  if (!v->is_array() || v->size() != 4) bad(where + "." + key, "want [x, y, width, height]");
  for (const json& n : *v) {
    if (!n.is_number()) bad(where + "." + key, "want [x, y, width, height]");
  }
  return Rect{(*v)[0].get<double>(), (*v)[1].get<double>(), (*v)[2].get<double>(), (*v)[3].get<double>()};
}

std::vector<std::string> stringsAt(const json& o, const char* key, const std::string& where) {
  std::vector<std::string> out;
  const json* v = member(o, key);
  if (!v) return out;
  if (!v->is_array()) bad(where + "." + key, "want a list");
  for (const json& e : *v) {
    if (!e.is_string()) bad(where + "." + key, "want text");
    out.push_back(e.get<std::string>());
  }
  return out;
}

uint64_t modifierFlag(const std::string& name);

// Identifier and process are optional; the layer defaults to 0, the window to on screen, position
// and size to 0, and the colour to SimWindow's own default.
SimWindow parseWindow(const json& j, const std::string& w) {
  SimWindow win;
  win.id = intAt<uint32_t>(j, "id", w);
  win.pid = intAt<int32_t>(j, "pid", w);
  win.layer = intAt<int64_t>(j, "layer", w).value_or(0);
  win.bounds = Rect{numberAt(j, "x", w, 0), numberAt(j, "y", w, 0), numberAt(j, "width", w, 0),
                    numberAt(j, "height", w, 0)};
  win.onScreen = boolAt(j, "onScreen", w, true);
  win.title = stringAt(j, "title", w).value_or("");
  win.color = colorAt(j, w, win.color);
  win.main = boolAt(j, "main", w, false);
  win.focused = boolAt(j, "focused", w, false);
  win.axFrame = rectAt(j, "axFrame", w);
  win.delayMs = intAt<int64_t>(j, "delayMs", w).value_or(0);
  return win;
}

// Used for the windows a launch answer opens; each entry's path reads like launch.id.windows[2] in
// errors.
std::vector<SimWindow> windowsAt(const json& o, const char* key, const std::string& where) {
  std::vector<SimWindow> out;
  const json* v = member(o, key);
  if (!v) return out;
  if (!v->is_array()) bad(where + "." + key, "want a list");
  for (size_t i = 0; i < v->size(); i++) {
    std::string w = where + "." + key + "[" + std::to_string(i) + "]";
    if (!(*v)[i].is_object()) bad(w, "want an object");
    out.push_back(parseWindow((*v)[i], w));
  }
  return out;
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Fills the pixels whose centres lie in the rectangle (global points) with
// one colour; the picture shows src scaled to its size.
void fill(Picture& p, const Rect& src, const Rect& r, uint32_t color) {
  // Source points per picture pixel in each direction; a 1920-point source shown in 960 pixels
  // gives 2.
  double sx = src.w() / p.width;
  double sy = src.h() / p.height;
  // The negated comparisons also reject NaN, such as from an empty source, not only zero or
  // negative steps.
  if (!(sx > 0) || !(sy > 0)) return;
  // Pixel i has its centre at origin + (i + 0.5) * step, so the first pixel whose centre is at or
  // past lo is ceil((lo - origin) / step - 0.5). With step 2 and origin 0, lo 100 and hi 300 give
  // pixels 50 up to but not including 150, clamped to 0..n.
  auto span = [](double lo, double hi, double origin, double step, int n) {
    double a = std::ceil((lo - origin) / step - 0.5);
    double b = std::ceil((hi - origin) / step - 0.5);
    int from = static_cast<int>(std::clamp(a, 0.0, static_cast<double>(n)));
    int to = static_cast<int>(std::clamp(b, 0.0, static_cast<double>(n)));
    return std::pair<int, int>{from, to};
  };
  auto [x0, x1] = span(r.minX(), r.maxX(), src.minX(), sx, p.width);
  auto [y0, y1] = span(r.minY(), r.maxY(), src.minY(), sy, p.height);
  // Nothing to paint when the rectangle misses the picture after clamping.
  if (x0 >= x1 || y0 >= y1) return;
  const uint8_t px[4] = {static_cast<uint8_t>(color >> 16), static_cast<uint8_t>(color >> 8),
                         static_cast<uint8_t>(color), 255};
  size_t rowBytes = static_cast<size_t>(x1 - x0) * 4;
  uint8_t* first = &p.rgba[(static_cast<size_t>(y0) * p.width + x0) * 4];
  // Only the first row is filled pixel by pixel; every further row is a single copy of it.
  for (int x = 0; x < x1 - x0; x++) std::memcpy(first + x * 4, px, 4);
  for (int y = y0 + 1; y < y1; y++) {
    std::memcpy(&p.rgba[(static_cast<size_t>(y) * p.width + x0) * 4], first, rowBytes);
  }
}

// Names are matched exactly, in lower case; any other name throws.
uint64_t modifierFlag(const std::string& name) {
  if (name == "ctrl") return flag::kControl;
  if (name == "cmd") return flag::kCommand;
  if (name == "shift") return flag::kShift;
  if (name == "alt") return flag::kAlternate;
  if (name == "fn") return flag::kSecondaryFn;
  bad("modifiers", "unknown key " + name);
}

// The event types that move the simulated pointer in postEvent when they carry a location.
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

// due is a time on the simulated clock in microseconds.
struct SimDesktop::Pending {
  int64_t due = 0;
  // Changes the desktop when due (under the lock) and gives the completion
  // to run in the next run-loop slice, if any.
  std::function<std::function<void()>()> fire;
};

// A simulated key tap. makeKeyTap registers it in the desktop's tap list and the destructor
// removes it, so the list never holds a destroyed tap; it receives posted key events only while
// live.
class SimDesktop::Tap : public KeyTap {
 public:
  Tap(SimDesktop& d, TapCallback cb) : d_(d), cb_(std::move(cb)) {}
  ~Tap() override {
    // Stopping the loop first lets a thread waiting in attachAndRun return before the tap goes
    // away.
    stopLoop();
    std::lock_guard<std::recursive_mutex> hold(d_.mu_);
    d_.taps_.erase(std::remove(d_.taps_.begin(), d_.taps_.end(), this), d_.taps_.end());
  }

  // An invalidated tap ignores enable. The scenario's user keys are delivered only once, on the
  // first enable, from a copy taken under the lock, and the callback runs without the lock held.
  void enable(bool on) override {
    std::vector<SimUserKey> keys;
    {
      std::lock_guard<std::recursive_mutex> hold(d_.mu_);
      if (invalid_) return;
      enabled_ = on;
      if (!on || delivered_) return;
      delivered_ = true;
      keys = d_.s_.userKeys;
    }
    // The user's keys reach the tap right after it is first enabled.
    for (const SimUserKey& k : keys) {
      // User keys carry tag 0, whereas posted events carry their own user data as the tag.
      TapEvent e{static_cast<uint32_t>(k.down ? etype::kKeyDown : etype::kKeyUp), k.keyCode, k.autorepeat, k.flags, 0};
      bool passed = cb_(e);
      std::lock_guard<std::recursive_mutex> hold(d_.mu_);
      // The time is the clock in milliseconds, and "user":true tells these lines apart from posted
      // events.
      std::string line = "{\"t\":" + JsonNumber(static_cast<double>(d_.clock_) / 1000.0) +
                         ",\"type\":" + std::to_string(e.type) + ",\"keyCode\":" + std::to_string(k.keyCode) +
                         ",\"flags\":" + std::to_string(k.flags) + ",\"autorepeat\":" +
                         std::to_string(k.autorepeat) + ",\"user\":true,\"passed\":" + (passed ? "true" : "false") +
                         "}\n";
      d_.writeLog(line);
    }
  }

  void invalidate() override {
    std::lock_guard<std::recursive_mutex> hold(d_.mu_);
    invalid_ = true;
    enabled_ = false;
  }

  // ready runs at once, then the call blocks until stopLoop; since stopped_ is never cleared, a
  // later call returns right after ready.
  void attachAndRun(const std::function<void()>& ready) override {
    ready();
    std::unique_lock<std::mutex> hold(loopMu_);
    loopCv_.wait(hold, [this] { return stopped_; });
  }

  void stopLoop() override {
    std::lock_guard<std::mutex> hold(loopMu_);
    stopped_ = true;
    loopCv_.notify_all();
  }

  bool live() const { return enabled_ && !invalid_; }
  const TapCallback& callback() const { return cb_; }

 private:
  SimDesktop& d_;
  TapCallback cb_;
  bool enabled_ = false;
  bool invalid_ = false;
  bool delivered_ = false;
  std::mutex loopMu_;
  std::condition_variable loopCv_;
  bool stopped_ = false;
};

// Applied at most once, when the count of posted events first reaches afterEvents.
struct SimDesktop::Change {
  int64_t afterEvents = 0;
  json set;
  bool applied = false;
};

// Without a scenario the desktop has one 1920 by 1080 display with identifier 1 and scale 1.
SimDesktop::SimDesktop() { s_.displays.push_back(Display{1, Rect{0, 0, 1920, 1080}, 1}); }

SimDesktop::~SimDesktop() {
  if (logFd_ >= 0) ::close(logFd_);
}

// Each key present overrides the current state and absent keys leave it as is, so the same
// function builds the first scenario and applies later changes; lists such as displays, apps and
// windows replace the whole list rather than merging.
void SimDesktop::load(const json& o) {
  if (!o.is_object()) bad("scenario", "want an object");
  s_.trusted = boolAt(o, "trusted", "scenario", s_.trusted);
  s_.screenCapture = boolAt(o, "screenCapture", "scenario", s_.screenCapture);
  s_.secureInput = boolAt(o, "secureInput", "scenario", s_.secureInput);
  s_.eventTap = boolAt(o, "eventTap", "scenario", s_.eventTap);
  if (auto v = stringAt(o, "osVersion", "scenario")) s_.os = parseVersion(*v);
  if (const json* p = member(o, "pointer")) {
    if (!p->is_object()) bad("pointer", "want an object");
    s_.pointer = Point{numberAt(*p, "x", "pointer", 0), numberAt(*p, "y", "pointer", 0)};
  }
  // The held modifiers become the OR of the named keys; an empty list clears them.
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
      // A display without an identifier takes its position in the list plus one.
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
    std::vector<SimApp> apps;
    for (size_t i = 0; i < list.size(); i++) {
      const json& a = objectIn(list, i, "apps");
      std::string w = "apps[" + std::to_string(i) + "]";
      SimApp sim;
      RunningApp& app = sim.app;
      auto pid = intAt<int32_t>(a, "pid", w);
      if (!pid) bad(w + ".pid", "required");
      app.pid = *pid;
      app.bundleId = stringAt(a, "bundleId", w);
      app.name = stringAt(a, "name", w);
      app.active = boolAt(a, "active", w, false);
      // "regular" true maps to activation policy 0, false to 1.
      app.activationPolicy = boolAt(a, "regular", w, true) ? 0 : 1;
      app.bundlePath = stringAt(a, "path", w);
      sim.activates = boolAt(a, "activates", w, true);
      sim.ax = boolAt(a, "ax", w, true);
      apps.push_back(sim);
    }
    s_.apps = std::move(apps);
  }

  if (member(o, "windows")) {
    const json& list = listAt(o, "windows");
    std::vector<SimWindow> windows;
    for (size_t i = 0; i < list.size(); i++) {
      // Called only for its check that the entry is an object.
      objectIn(list, i, "windows");
      windows.push_back(parseWindow(list[i], "windows[" + std::to_string(i) + "]"));
    }
    s_.windows = std::move(windows);
  }

  if (auto v = stringAt(o, "root", "scenario")) s_.root = *v;
  if (auto v = stringAt(o, "home", "scenario")) s_.home = *v;
  if (member(o, "registered")) s_.registered = stringsAt(o, "registered", "scenario");
  if (const json* l = member(o, "launch")) {
    if (!l->is_object()) bad("launch", "want an object keyed by bundle identifier");
    s_.launch.clear();
    for (auto it = l->begin(); it != l->end(); ++it) {
      std::string w = "launch." + it.key();
      if (!it->is_object()) bad(w, "want an object");
      SimLaunch answer;
      answer.delayMs = intAt<int64_t>(*it, "delayMs", w).value_or(0);
      answer.windows = windowsAt(*it, "windows", w);
      answer.fail = stringAt(*it, "fail", w);
      answer.activates = boolAt(*it, "activates", w, true);
      // Keys are stored in lower case, and openApplication compares them with the lowered bundle
      // identifier, so launch entries match ignoring case.
      s_.launch.emplace_back(Lower(it.key()), std::move(answer));
    }
  }
  if (const json* keys = member(o, "userKeys")) {
    if (!keys->is_array()) bad("userKeys", "want a list");
    std::vector<SimUserKey> out;
    for (size_t i = 0; i < keys->size(); i++) {
      const json& k = objectIn(*keys, i, "userKeys");
      std::string w = "userKeys[" + std::to_string(i) + "]";
      SimUserKey key;
      key.keyCode = intAt<int64_t>(k, "keyCode", w).value_or(0);
      key.down = boolAt(k, "down", w, true);
      key.autorepeat = intAt<int64_t>(k, "autorepeat", w).value_or(0);
      for (const std::string& f : stringsAt(k, "flags", w)) key.flags |= modifierFlag(f);
      out.push_back(key);
    }
    s_.userKeys = std::move(out);
  }
  if (auto v = stringAt(o, "defaultBrowser", "scenario")) s_.defaultBrowser = *v;
  if (member(o, "keyboards")) s_.keyboards = stringsAt(o, "keyboards", "scenario");
}

// "changes" is read only here, not in load, so a change's set cannot schedule further changes.
// Each set is loaded once into a throwaway desktop so a bad value fails at startup;
// applyDueChanges at the end applies at once every change whose afterEvents is 0 or less.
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

std::unique_ptr<SimDesktop> SimDesktop::FromFiles(const std::string& scenarioPath,
                                                  const std::string& eventsPath, std::string& error) {
  // An empty scenario path gives the default desktop.
  std::string text = "{}";
  if (!scenarioPath.empty()) {
    std::ifstream in(scenarioPath, std::ios::binary);
    if (!in) {
      error = "cannot read scenario " + scenarioPath;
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
  // "root" and "home" may be written relative to the scenario file.
  if (!scenarioPath.empty()) {
    // For "tests/a/s.json" dir becomes "tests/a", so a root of "files" becomes "tests/a/files"; a
    // bare "s.json" gives "."; absolute paths are kept.
    std::string dir = scenarioPath;
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : dir.substr(0, slash);
    for (std::string* f : {&d->s_.root, &d->s_.home}) {
      if (!f->empty() && (*f)[0] != '/') *f = dir + "/" + *f;
    }
  }
  if (!eventsPath.empty()) {
    if (!d->openEventLog(eventsPath, error)) return nullptr;
  }
  return d;
}

bool SimDesktop::openEventLog(const std::string& path, std::string& error) {
  // Appends to an existing log rather than truncating it; opening again replaces and closes the
  // earlier file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot open event log " + path + ": " + std::strerror(errno);
    return false;
  }
  std::lock_guard<std::recursive_mutex> hold(mu_);
  if (logFd_ >= 0) ::close(logFd_);
  logFd_ = fd;
  return true;
}

void SimDesktop::keepEvents(bool keep) {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  keep_ = keep;
}

std::vector<std::string> SimDesktop::events() {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  return kept_;
}

int64_t SimDesktop::postedCount() {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  return posted_;
}

// Caller holds the lock or is still building the desktop. Changes apply in list order, so when
// several become due together the later one wins on any key they share.
void SimDesktop::applyDueChanges() {
  for (auto& c : changes_) {
    if (!c->applied && posted_ >= c->afterEvents) {
      c->applied = true;
      load(c->set);
    }
  }
}

// The time is in milliseconds: 2000 microseconds prints as 2, 1500 as 1.5. Optional fields appear
// only when set, the tag always, and "passed" only when a tap saw the event.
std::string SimDesktop::EventLine(const Event& e, int64_t micros, std::optional<bool> passed) {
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
  if (passed) l += std::string(",\"passed\":") + (*passed ? "true" : "false");
  l += "}\n";
  return l;
}

// Any source request succeeds; the argument is ignored.
bool SimDesktop::makeEventSource(int64_t) { return true; }

// Caller holds the lock. A write error other than EINTR drops the rest of the line silently; the
// kept copy leaves off the final line feed every caller's line ends with.
void SimDesktop::writeLog(const std::string& line) {
  if (logFd_ >= 0) {
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(logFd_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  if (keep_) kept_.push_back(line.substr(0, line.size() - 1));
}

// When several taps are live, the last one in the list gets the event. Afterwards the event is
// logged at the current clock, counted, and any changes due at the new count are applied, so a
// change with afterEvents N takes effect right after the Nth event.
void SimDesktop::postEvent(const Event& posted) {
  // A live Escape tap sees every key event, ours too; it runs outside the
  // lock because it writes to the program's output.
  std::optional<bool> passed;
  if (posted.type == etype::kKeyDown || posted.type == etype::kKeyUp) {
    TapCallback cb;
    {
      std::lock_guard<std::recursive_mutex> hold(mu_);
      for (Tap* t : taps_) {
        if (t->live()) cb = t->callback();
      }
    }
    if (cb) {
      passed = cb(TapEvent{static_cast<uint32_t>(posted.type), posted.keyCode.value_or(0), 0,
                           posted.flags.value_or(0), posted.userData});
    }
  }
  std::lock_guard<std::recursive_mutex> hold(mu_);
  Event e = posted;
  // A scroll event happens where the pointer is.
  if (e.type == etype::kScrollWheel && !e.location) e.location = s_.pointer;
  if (isMouse(e.type) && e.location) s_.pointer = *e.location;
  if (logFd_ >= 0 || keep_) writeLog(EventLine(e, clock_, passed));
  posted_++;
  applyDueChanges();
}

std::optional<Point> SimDesktop::pointerLocation() {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  return s_.pointer;
}

uint64_t SimDesktop::heldModifierFlags() {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  return s_.modifiers;
}

bool SimDesktop::accessibilityTrusted() {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  return s_.trusted;
}

bool SimDesktop::screenCaptureAllowed() {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  return s_.screenCapture;
}

bool SimDesktop::secureInputEnabled() {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  return s_.secureInput;
}

// The on-screen option gives on-screen windows above the desktop icon layer; the other option
// gives only the window whose identifier is relativeTo. Order is that of s_.windows, front first,
// and the answer is always a list, possibly empty.
std::optional<std::vector<WindowInfo>> SimDesktop::windowList(WindowListOption option,
                                                              uint32_t relativeTo) {
  std::lock_guard<std::recursive_mutex> hold(mu_);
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
  std::lock_guard<std::recursive_mutex> hold(mu_);
  std::vector<RunningApp> out;
  for (const SimApp& a : s_.apps) out.push_back(a.app);
  return out;
}

// Caller holds the lock. The pointer refers into s_.apps and goes stale when that vector grows, as
// in a launch.
SimApp* SimDesktop::appLocked(int32_t pid) {
  for (SimApp& a : s_.apps) {
    if (a.app.pid == pid) return &a;
  }
  return nullptr;
}

std::optional<RunningApp> SimDesktop::runningApplication(int32_t pid) {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  if (SimApp* a = appLocked(pid)) return a->app;
  return std::nullopt;
}

// The first active application in list order; bringToFront keeps at most one active.
std::optional<RunningApp> SimDesktop::frontmostApplication() {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  for (const SimApp& a : s_.apps) {
    if (a.app.active) return a.app;
  }
  return std::nullopt;
}

// Frames flip the vertical axis around the main display's bottom: with a main display at
// 0,0,1920,1080 and a second directly below at y 1080, height 1080, the second frame's y is 1080 -
// 2160 = -1080. Every visible frame loses the menu bar height, with its origin unchanged.
std::vector<Screen> SimDesktop::screens() {
  std::lock_guard<std::recursive_mutex> hold(mu_);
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
  std::lock_guard<std::recursive_mutex> hold(mu_);
  return s_.displays;
}

OsVersion SimDesktop::osVersion() {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  return s_.os;
}

std::string SimDesktop::homeFolder() { return kHome; }

// Fails without screen-capture permission, for an empty size, or above kMaxCapturePixels. A window
// capture uses the last window whose identifier equals the first included one and paints only it;
// a display capture takes source relative to the display's origin.
std::optional<Picture> SimDesktop::capture(const CaptureRequest& r) {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  if (!s_.screenCapture) return std::nullopt;
  if (r.width < 1 || r.height < 1) return std::nullopt;
  if (static_cast<int64_t>(r.width) * r.height > kMaxCapturePixels) return std::nullopt;
  using F = CaptureRequest::Filter;
  Rect src;
  const SimWindow* alone = nullptr;
  if (r.filter == F::kWindow) {
    for (const SimWindow& w : s_.windows) {
      if (w.id && !r.includeWindows.empty() && *w.id == r.includeWindows.front()) alone = &w;
    }
    if (!alone) return std::nullopt;
    src = r.source.value_or(alone->bounds);
  } else {
    const Display* disp = nullptr;
    for (const Display& d : s_.displays) {
      if (d.id == r.displayId) {
        disp = &d;
        break;
      }
    }
    if (!disp) return std::nullopt;
    src = disp->bounds;
    if (r.source) {
      src = Rect{disp->bounds.minX() + r.source->minX(), disp->bounds.minY() + r.source->minY(), r.source->w(),
                 r.source->h()};
    }
  }
  Picture p;
  p.width = r.width;
  p.height = r.height;
  // Rows of the background, written once (no zeroing pass first).
  uint32_t back = alone ? 0 : kBackground;
  std::vector<uint8_t> row(static_cast<size_t>(r.width) * 4);
  for (size_t i = 0; i < row.size(); i += 4) {
    row[i] = static_cast<uint8_t>(back >> 16);
    row[i + 1] = static_cast<uint8_t>(back >> 8);
    row[i + 2] = static_cast<uint8_t>(back);
    row[i + 3] = alone ? 0 : 255;
  }
  p.rgba.reserve(row.size() * static_cast<size_t>(r.height));
  for (int y = 0; y < r.height; y++) p.rgba.insert(p.rgba.end(), row.begin(), row.end());
  if (alone) {
    // The lone window is painted whether it is on screen or not.
    fill(p, src, alone->bounds, alone->color);
    return p;
  }
  // Back to front, so the front-most window's colour ends on top.
  for (auto it = s_.windows.rbegin(); it != s_.windows.rend(); ++it) {
    const SimWindow& w = *it;
    if (!w.onScreen || w.layer <= kDesktopIconLayer) continue;
    if (r.filter == F::kDisplayIncluding) {
      if (!w.id || std::find(r.includeWindows.begin(), r.includeWindows.end(), *w.id) == r.includeWindows.end()) {
        continue;
      }
    } else if (w.pid && std::find(r.excludePids.begin(), r.excludePids.end(), *w.pid) != r.excludePids.end()) {
      continue;
    }
    fill(p, src, w.bounds, w.color);
  }
  return p;
}

std::optional<double> SimDesktop::displayPixelWidth(uint32_t displayId) {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  for (const Display& d : s_.displays) {
    // Points times scale, rounded: 1440 points at scale 2 gives 2880.
    if (d.id == displayId) return std::round(d.bounds.w() * d.scale);
  }
  return std::nullopt;
}

// Caller holds the lock. Only this application stays active, and its windows move ahead of all
// others, each group keeping its order.
void SimDesktop::bringToFront(int32_t pid) {
  for (SimApp& a : s_.apps) a.app.active = a.app.pid == pid;
  std::stable_partition(s_.windows.begin(), s_.windows.end(),
                        [pid](const SimWindow& w) { return w.pid && *w.pid == pid; });
}

// The second argument is ignored; an application configured not to activate never comes forward
// and gives false.
bool SimDesktop::activate(int32_t pid, bool) {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  SimApp* a = appLocked(pid);
  if (!a || !a->activates) return false;
  bringToFront(pid);
  return true;
}

// Does nothing unless accessibility is trusted and the application allows both accessibility and
// activation, which is why callers check afterwards and fall back.
void SimDesktop::axSetFrontmost(int32_t pid) {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  SimApp* a = appLocked(pid);
  if (s_.trusted && a && a->ax && a->activates) bringToFront(pid);
}

// The application's layer-0 windows front to back, off-screen ones included, framed by axFrame
// when set; an index into this list is what axRaiseWindow takes.
std::optional<std::vector<AxFrame>> SimDesktop::axWindows(int32_t pid) {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  SimApp* a = appLocked(pid);
  if (!s_.trusted || !a || !a->ax) return std::nullopt;
  std::vector<AxFrame> out;
  for (const SimWindow& w : s_.windows) {
    if (!w.pid || *w.pid != pid || w.layer != 0) continue;
    Rect f = w.axFrame.value_or(w.bounds);
    out.push_back(AxFrame{Point{f.x, f.y}, Point{f.width, f.height}});
  }
  return out;
}

// Counts windows with the same filter as axWindows so the index picks the same one. The chosen
// window becomes the only main and focused one of its application and moves to the front of all
// windows; the application's active flag is untouched, and an index out of range does nothing.
void SimDesktop::axRaiseWindow(int32_t pid, size_t index) {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  SimApp* a = appLocked(pid);
  if (!s_.trusted || !a || !a->ax) return;
  size_t n = 0;
  for (size_t i = 0; i < s_.windows.size(); i++) {
    SimWindow& w = s_.windows[i];
    if (!w.pid || *w.pid != pid || w.layer != 0) continue;
    if (n++ != index) continue;
    for (SimWindow& o : s_.windows) {
      if (o.pid && *o.pid == pid) o.main = o.focused = false;
    }
    SimWindow raised = w;
    raised.main = raised.focused = true;
    s_.windows.erase(s_.windows.begin() + static_cast<std::ptrdiff_t>(i));
    s_.windows.insert(s_.windows.begin(), raised);
    return;
  }
}

// Only the main and focused window attributes are answered. Among on-screen layer-0 windows the
// first one flagged is picked, else the front-most.
std::optional<AxFrame> SimDesktop::axWindowAttribute(int32_t pid, const std::string& attribute) {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  SimApp* a = appLocked(pid);
  if (!s_.trusted || !a || !a->ax) return std::nullopt;
  bool mainAttr = attribute == "AXMainWindow";
  if (!mainAttr && attribute != "AXFocusedWindow") return std::nullopt;
  const SimWindow* pick = nullptr;
  for (const SimWindow& w : s_.windows) {
    if (!w.pid || *w.pid != pid || w.layer != 0 || !w.onScreen) continue;
    if (!pick) pick = &w;
    if (mainAttr ? w.main : w.focused) {
      pick = &w;
      break;
    }
  }
  if (!pick) return std::nullopt;
  Rect f = pick->axFrame.value_or(pick->bounds);
  return AxFrame{Point{f.x, f.y}, Point{f.width, f.height}};
}

// Maps an absolute simulated path into the root folder. Paths at or under kHome go to the
// scenario's home folder, or to root plus kHome without one; the check for kHome plus "/" keeps a
// sibling that merely starts with the same text out. Relative paths and an unset root give
// nothing.
std::optional<std::string> SimDesktop::realPath(const std::string& path) {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  if (s_.root.empty() || path.empty() || path[0] != '/') return std::nullopt;
  std::string home = kHome;
  if (path == home || path.rfind(home + "/", 0) == 0) {
    return (s_.home.empty() ? s_.root + home : s_.home) + path.substr(home.size());
  }
  return s_.root + path;
}

std::optional<std::vector<std::string>> SimDesktop::folderItems(const std::string& folder) {
  auto real = realPath(folder);
  if (!real) return std::nullopt;
  DIR* dir = ::opendir(real->c_str());
  if (!dir) return std::nullopt;
  std::vector<std::string> out;
  while (struct dirent* e = ::readdir(dir)) {
    // Names starting with a dot are skipped, which also drops "." and "..".
    if (e->d_name[0] == '.') continue;
    out.push_back(e->d_name);
  }
  ::closedir(dir);
  // The system gives no order; this desktop gives a fixed one, so runs
  // repeat exactly.
  std::sort(out.begin(), out.end());
  return out;
}

// The path must be a directory; a missing or unreadable plist leaves that dictionary empty, and
// the bundle identifier is set only when CFBundleIdentifier is text.
std::optional<BundleInfo> SimDesktop::readBundle(const std::string& path) {
  auto real = realPath(path);
  if (!real || !isDir(*real)) return std::nullopt;
  BundleInfo b;
  if (auto text = readFile(*real + "/Contents/Info.plist")) {
    if (auto dict = ParsePlistXml(*text)) b.info = std::move(*dict);
  }
  if (auto text = readFile(*real + "/Contents/Resources/en.lproj/InfoPlist.strings")) {
    if (auto dict = ParseStringsFile(*text)) b.localizedInfo = std::move(*dict);
  }
  auto id = b.info.find("CFBundleIdentifier");
  if (id != b.info.end() && id->second.isText) b.bundleId = id->second.text;
  return b;
}

std::optional<BundleInfo> SimDesktop::openBundle(const std::string& path) { return readBundle(path); }

// Candidates are the items of the standard folders, then registered paths, then the bundle paths
// of running applications; the first whose bundle identifier matches, ignoring case, wins.
std::optional<std::string> SimDesktop::urlForBundleId(const std::string& bundleId) {
  std::vector<std::string> places;
  std::vector<std::string> folders = {"/Applications", "/Applications/Utilities", "/Applications/Setapp",
                                      "/System/Applications", "/System/Applications/Utilities",
                                      std::string(kHome) + "/Applications",
                                      std::string(kHome) + "/Applications/Setapp"};
  for (const std::string& f : folders) {
    for (const std::string& item : folderItems(f).value_or(std::vector<std::string>{})) {
      places.push_back(f + "/" + item);
    }
  }
  {
    std::lock_guard<std::recursive_mutex> hold(mu_);
    for (const std::string& r : s_.registered) places.push_back(r);
    for (const SimApp& a : s_.apps) {
      if (a.app.bundlePath) places.push_back(*a.app.bundlePath);
    }
  }
  for (const std::string& p : places) {
    auto b = readBundle(p);
    if (b && b->bundleId && EqualFold(*b->bundleId, bundleId)) return p;
  }
  return std::nullopt;
}

std::optional<std::string> SimDesktop::defaultBrowserPath() {
  std::optional<std::string> id;
  {
    std::lock_guard<std::recursive_mutex> hold(mu_);
    id = s_.defaultBrowser;
  }
  if (!id) return std::nullopt;
  return urlForBundleId(*id);
}

std::optional<std::vector<std::optional<std::string>>> SimDesktop::keyboardSources() {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  std::vector<std::optional<std::string>> out;
  if (s_.keyboards) {
    for (const std::string& k : *s_.keyboards) {
      // An empty name in the scenario stands for a source without one; with no "keyboards" key the
      // answer is an empty list, never nothing.
      out.push_back(k.empty() ? std::nullopt : std::optional<std::string>(k));
    }
  }
  return out;
}

// Caller holds the lock. A window without an identifier takes the next from nextWindow_, and new
// windows go in front.
void SimDesktop::addWindowLocked(SimWindow w) {
  if (!w.id) w.id = nextWindow_++;
  s_.windows.insert(s_.windows.begin(), std::move(w));
}

// done is never called here: every outcome becomes a pending step fired by advance and run by a
// later runLoopFor. Not an application fails now; an already running one answers now with its
// process, brought forward when asked; a configured failure answers after its delay; otherwise a
// new process starts after the delay and each window opens after its own delay counted from the
// launch.
void SimDesktop::openApplication(const std::string& path, bool activates, LaunchDone done) {
  std::optional<BundleInfo> b = readBundle(path);
  std::lock_guard<std::recursive_mutex> hold(mu_);
  auto later = [this](int64_t due, std::function<std::function<void()>()> fire) {
    auto p = std::make_unique<Pending>();
    p->due = due;
    p->fire = std::move(fire);
    pending_.push_back(std::move(p));
  };
  if (!b || !b->bundleId || b->bundleId->empty()) {
    later(clock_, [done] {
      return [done] { done(std::nullopt, "The application cannot be opened because it is not an application."); };
    });
    return;
  }
  std::string id = *b->bundleId;
  for (const SimApp& a : s_.apps) {
    if (a.app.bundleId && EqualFold(*a.app.bundleId, id)) {
      int32_t pid = a.app.pid;
      later(clock_, [this, pid, activates, done] {
        SimApp* app = appLocked(pid);
        if (app && activates && app->activates) bringToFront(pid);
        return [pid, done] { done(pid, std::nullopt); };
      });
      return;
    }
  }
  SimLaunch answer;
  for (const auto& [key, l] : s_.launch) {
    // The last matching launch entry wins; with none, the answer keeps SimLaunch's defaults.
    if (key == Lower(id)) answer = l;
  }
  int64_t due = clock_ + answer.delayMs * 1000;
  if (answer.fail) {
    std::string detail = *answer.fail;
    later(due, [done, detail] { return [done, detail] { done(std::nullopt, detail); }; });
    return;
  }
  // The name starts as the file name without ".app" ("/x/Notes.app" gives "Notes"), then a
  // non-empty CFBundleName and then CFBundleDisplayName replace it, so the display name wins when
  // both are set.
  std::string name = path.substr(path.rfind('/') + 1);
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0) name.resize(name.size() - 4);
  for (const char* key : {"CFBundleName", "CFBundleDisplayName"}) {
    auto it = b->info.find(key);
    if (it != b->info.end() && it->second.isText && !it->second.text.empty()) name = it->second.text;
  }
  // later is captured so the launch can schedule its windows while firing; advance keeps looping,
  // so windows with no delay of their own open within the same advance.
  later(due, [this, answer, id, name, path, activates, done, due, later] {
    SimApp app;
    app.app.pid = nextPid_++;
    app.app.bundleId = id;
    app.app.name = name;
    app.app.bundlePath = path;
    app.activates = answer.activates;
    int32_t pid = app.app.pid;
    s_.apps.push_back(app);
    if (activates && answer.activates) bringToFront(pid);
    for (SimWindow w : answer.windows) {
      w.pid = pid;
      // Window steps return an empty completion, so nothing is queued for the run loop.
      later(due + w.delayMs * 1000, [this, w] {
        addWindowLocked(w);
        return std::function<void()>();
      });
    }
    return [pid, done] { done(pid, std::nullopt); };
  });
}

// A zero or negative amount leaves the clock alone but still fires what is due. Each pass picks
// the earliest due step (the first in the list on a tie) and removes it before firing, so firing
// may add steps; the loop ends when nothing is due.
void SimDesktop::advance(int64_t micros) {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  if (micros > 0) clock_ += micros;
  for (;;) {
    auto next = pending_.end();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if ((*it)->due <= clock_ && (next == pending_.end() || (*it)->due < (*next)->due)) next = it;
    }
    if (next == pending_.end()) return;
    std::unique_ptr<Pending> p = std::move(*next);
    pending_.erase(next);
    if (auto completion = p->fire()) ready_.push_back(std::move(completion));
  }
}

// Gives no tap when the scenario has event taps turned off.
std::unique_ptr<KeyTap> SimDesktop::makeKeyTap(TapCallback callback) {
  {
    std::lock_guard<std::recursive_mutex> hold(mu_);
    if (!s_.eventTap) return nullptr;
  }
  auto tap = std::make_unique<Tap>(*this, std::move(callback));
  std::lock_guard<std::recursive_mutex> hold(mu_);
  taps_.push_back(tap.get());
  return tap;
}

// Without screen-capture permission done gets nothing. Windows need an identifier and a layer
// above the desktop icons, off-screen ones included; done is called at once, outside the lock.
void SimDesktop::shareableContent(std::function<void(std::optional<ShareableContent>)> done) {
  std::optional<ShareableContent> c;
  {
    std::lock_guard<std::recursive_mutex> hold(mu_);
    if (s_.screenCapture) {
      c.emplace();
      for (const Display& d : s_.displays) c->displays.push_back(ShareDisplay{d.id, d.bounds});
      for (const SimWindow& w : s_.windows) {
        if (!w.id || w.layer <= kDesktopIconLayer) continue;
        c->windows.push_back(ShareWindow{*w.id, w.pid, w.bounds, w.layer, w.onScreen});
      }
      for (const SimApp& a : s_.apps) c->applications.push_back(ShareApp{a.app.pid, a.app.bundleId.value_or("")});
    }
  }
  done(std::move(c));
}

void SimDesktop::screenshot(const CaptureRequest& request, std::function<void(std::optional<Picture>)> done) {
  done(capture(request));
}

int64_t SimDesktop::nowMicros() {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  return clock_;
}

void SimDesktop::pause(int64_t micros) { advance(micros); }

// Completions are taken under the lock and run without it, so they may call back into the desktop;
// any queued while they run wait for the next call.
void SimDesktop::runLoopFor(int64_t micros) {
  advance(micros);
  std::vector<std::function<void()>> run;
  {
    std::lock_guard<std::recursive_mutex> hold(mu_);
    run.swap(ready_);
  }
  for (auto& f : run) f();
}

}  // namespace input
