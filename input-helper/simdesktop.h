// The simulated desktop: the Desktop this machine runs against. A scenario
// (JSON) describes the displays, applications, windows, trust and held keys;
// posted events are appended to an event log as JSON lines and move the
// simulated pointer; the clock is virtual, so pauses and run-loop waits
// advance it at once without sleeping.
//
// Scenario keys (all optional; docs/architecture.md explains each):
//   "trusted" (true), "screenCapture" (true), "secureInput" (false),
//   "osVersion" ("14.5"), "pointer" {"x","y"}, "modifiers" (held keys among
//   "ctrl", "cmd", "shift", "alt", "fn"), "menuBarHeight" (25),
//   "displays" [{"id","x","y","width","height","scale"}] (the first is the
//     main display; default one 1920x1080 display, id 1, scale 1),
//   "apps" [{"pid","bundleId","name","active","regular","path","activates",
//     "ax"}] (the active one is frontmost),
//   "windows" [{"id","pid","layer","x","y","width","height","onScreen",
//     "title","color","main","focused","axFrame"}] front to back,
//   "root" and "home": the folders that stand for "/" and the home folder,
//   "registered": bundle paths the system knows outside the app folders,
//   "launch" {bundle id: {"delayMs","windows","fail","activates"}},
//   "userKeys" [{"keyCode","down","autorepeat","flags"}], "eventTap" (true),
//   "defaultBrowser" (a bundle identifier), "keyboards" (names),
//   "changes" [{"afterEvents": n, "set": {...}}]: the keys in "set" replace
//     the current ones once n events have been posted.
// Event log lines hold "t" (virtual milliseconds), "type", and where the
// event has them "x", "y", "button", "clickState", "flags", "keyCode",
// "text", "wheel1", "wheel2", "unit" and "tag"; key events that an Escape
// tap saw also "passed", and the user's own key events "user" true and
// "autorepeat".
#pragma once

#include <memory>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "input-helper/desktop.h"

namespace input {

struct SimWindow {
  std::optional<uint32_t> id;
  std::optional<int32_t> pid;
  int64_t layer = 0;
  Rect bounds;
  bool onScreen = true;
  std::string title;
  uint32_t color = 0xFFFFFF;
  bool main = false;     // the application's main window for accessibility
  bool focused = false;  // its focused window
  std::optional<Rect> axFrame;  // what accessibility reports, when not the bounds
  int64_t delayMs = 0;  // launched windows: when they appear after the launch
};

// A running application and how it answers.
struct SimApp {
  RunningApp app;
  bool activates = true;  // grants activation requests
  bool ax = true;         // answers accessibility questions
};

// A key the simulated user types while an Escape tap is enabled.
struct SimUserKey {
  int64_t keyCode = 0;
  bool down = true;
  int64_t autorepeat = 0;
  uint64_t flags = 0;
};

// How the system answers a launch of one application.
struct SimLaunch {
  int64_t delayMs = 0;
  std::vector<SimWindow> windows;
  std::optional<std::string> fail;
  bool activates = true;
};

class SimDesktop : public Desktop {
 public:
  // Layers at or below this hold desktop elements (the desktop picture and
  // icons), which the on-screen window list leaves out.
  static constexpr int64_t kDesktopIconLayer = -2147483603;
  // The system status bar's fixed thickness in points.
  static constexpr double kStatusBarThickness = 22;
  // The grey of the display background in captures.
  static constexpr uint32_t kBackground = 0x808080;
  // Where the home folder is, as the system names it.
  static constexpr const char* kHome = "/Users/person";

  // Builds a desktop from scenario text; the error names the bad key.
  static std::unique_ptr<SimDesktop> FromJson(std::string_view text, std::string& error);
  // A desktop from a scenario file (empty: one 1920x1080 display, trusted,
  // no applications) that logs its events to eventsPath (empty: nowhere).
  static std::unique_ptr<SimDesktop> FromFiles(const std::string& scenarioPath,
                                               const std::string& eventsPath, std::string& error);

  ~SimDesktop() override;

  // Appends every posted event to this file from now on.
  bool openEventLog(const std::string& path, std::string& error);
  // Posted events in order, as their log lines (kept when asked for; tests).
  void keepEvents(bool keep);
  std::vector<std::string> events();
  int64_t postedCount();

  bool makeEventSource(int64_t userData) override;
  void postEvent(const Event& e) override;
  std::optional<Point> pointerLocation() override;
  uint64_t heldModifierFlags() override;
  bool accessibilityTrusted() override;
  bool screenCaptureAllowed() override;
  bool secureInputEnabled() override;
  std::optional<std::vector<WindowInfo>> windowList(WindowListOption option,
                                                    uint32_t relativeTo) override;
  std::vector<RunningApp> runningApplications() override;
  std::optional<RunningApp> runningApplication(int32_t pid) override;
  std::optional<RunningApp> frontmostApplication() override;
  std::vector<Screen> screens() override;
  double statusBarThickness() override;
  std::vector<Display> activeDisplays() override;
  OsVersion osVersion() override;
  std::string homeFolder() override;
  std::optional<double> displayPixelWidth(uint32_t displayId) override;
  bool activate(int32_t pid, bool allWindows) override;
  void axSetFrontmost(int32_t pid) override;
  std::optional<std::vector<AxFrame>> axWindows(int32_t pid) override;
  void axRaiseWindow(int32_t pid, size_t index) override;
  std::optional<AxFrame> axWindowAttribute(int32_t pid, const std::string& attribute) override;
  std::optional<std::vector<std::string>> folderItems(const std::string& folder) override;
  std::optional<BundleInfo> openBundle(const std::string& path) override;
  std::optional<std::string> urlForBundleId(const std::string& bundleId) override;
  std::optional<std::string> defaultBrowserPath() override;
  std::optional<std::vector<std::optional<std::string>>> keyboardSources() override;
  void openApplication(const std::string& path, bool activates, LaunchDone done) override;
  std::unique_ptr<KeyTap> makeKeyTap(TapCallback callback) override;
  void shareableContent(std::function<void(std::optional<ShareableContent>)> done) override;
  void screenshot(const CaptureRequest& request, std::function<void(std::optional<Picture>)> done) override;
  int64_t nowMicros() override;
  void pause(int64_t micros) override;
  void runLoopFor(int64_t micros) override;

  // The picture a screenshot gives, at once.
  std::optional<Picture> capture(const CaptureRequest& request);

  // The event log line of an event posted at the given virtual time;
  // passed is set for key events an Escape tap saw.
  static std::string EventLine(const Event& e, int64_t micros, std::optional<bool> passed = std::nullopt);

 private:
  class Tap;
  friend class Tap;
  struct Pending;
  struct State {
    bool trusted = true;
    bool screenCapture = true;
    bool secureInput = false;
    bool eventTap = true;  // whether an Escape tap can be made
    OsVersion os{14, 5, 0};
    Point pointer;
    uint64_t modifiers = 0;
    double menuBarHeight = 25;
    std::vector<Display> displays;
    std::vector<SimApp> apps;
    std::vector<SimWindow> windows;
    std::string root;  // empty: no application folders at all
    std::string home;  // empty: root + kHome
    std::vector<std::string> registered;
    std::vector<std::pair<std::string, SimLaunch>> launch;  // bundle id (lower case), launch
    std::vector<SimUserKey> userKeys;
    std::optional<std::string> defaultBrowser;
    std::optional<std::vector<std::string>> keyboards;
  };
  struct Change;

  SimDesktop();
  // Applies the keys present in one scenario object: the whole scenario at
  // load, the "set" of a change later. Throws with a message on a bad value.
  void load(const nlohmann::json& object);
  void applyDueChanges();
  // Moves the clock on and lets what is due happen; completions that fell
  // due wait in ready_ for the next run-loop slice.
  void advance(int64_t micros);
  void addWindowLocked(SimWindow w);
  // The file a path of the system stands for; empty without a root.
  std::optional<std::string> realPath(const std::string& path);
  std::optional<BundleInfo> readBundle(const std::string& path);
  void bringToFront(int32_t pid);
  SimApp* appLocked(int32_t pid);
  void writeLog(const std::string& line);

  // Recursive: the public calls lock it and also call each other.
  std::recursive_mutex mu_;
  State s_;
  std::vector<std::unique_ptr<Change>> changes_;
  int64_t posted_ = 0;
  int64_t clock_ = 0;
  int logFd_ = -1;
  bool keep_ = false;
  std::vector<std::string> kept_;
  std::vector<Tap*> taps_;
  std::vector<std::unique_ptr<Pending>> pending_;
  std::vector<std::function<void()>> ready_;  // completions waiting for a run loop
  int32_t nextPid_ = 50000;
  uint32_t nextWindow_ = 900000;
};

}  // namespace input
