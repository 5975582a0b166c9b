// The simulated desktop: the Desktop this machine runs against. A scenario
// (JSON) describes the displays, applications, windows, trust and held keys;
// posted events are appended to an event log as JSON lines and move the
// simulated pointer; the clock is virtual, so pauses and run-loop waits
// advance it at once without sleeping.
//
// Scenario keys (all optional):
//   "trusted" (true), "screenCapture" (true), "secureInput" (false),
//   "osVersion" ("14.5"), "pointer" {"x","y"}, "modifiers" (held keys among
//   "ctrl", "cmd", "shift", "alt", "fn"), "menuBarHeight" (25),
//   "displays" [{"id","x","y","width","height","scale"}] (the first is the
//     main display; default one 1920x1080 display, id 1, scale 1),
//   "apps" [{"pid","bundleId","name","active","regular"}] (the active one is
//     frontmost),
//   "windows" [{"id","pid","layer","x","y","width","height","onScreen",
//     "title","color"}] front to back,
//   "changes" [{"afterEvents": n, "set": {...}}]: the keys in "set" replace
//     the current ones once n events have been posted.
// Event log lines hold "t" (virtual milliseconds), "type", and where the
// event has them "x", "y", "button", "clickState", "flags", "keyCode",
// "text", "wheel1", "wheel2", "unit" and "tag".
#pragma once

#include <memory>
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
};

class SimDesktop : public Desktop {
 public:
  // Layers at or below this hold desktop elements (the desktop picture and
  // icons), which the on-screen window list leaves out.
  static constexpr int64_t kDesktopIconLayer = -2147483603;
  // The system status bar's fixed thickness in points.
  static constexpr double kStatusBarThickness = 22;

  // Builds a desktop from scenario text; the error names the bad key.
  static std::unique_ptr<SimDesktop> FromJson(std::string_view text, std::string& error);
  // The desktop this process runs against: TOLVANE_INPUT_SCENARIO names the
  // scenario file (none: one 1920x1080 display, trusted, no applications)
  // and TOLVANE_INPUT_EVENTS the event log.
  static std::unique_ptr<SimDesktop> FromEnvironment(std::string& error);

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
  std::optional<Picture> capture(const CaptureRequest& request) override;
  int64_t nowMicros() override;
  void pause(int64_t micros) override;
  void runLoopFor(int64_t micros) override;

  // The event log line of an event posted at the given virtual time.
  static std::string EventLine(const Event& e, int64_t micros);

 private:
  struct State {
    bool trusted = true;
    bool screenCapture = true;
    bool secureInput = false;
    OsVersion os{14, 5, 0};
    Point pointer;
    uint64_t modifiers = 0;
    double menuBarHeight = 25;
    std::vector<Display> displays;
    std::vector<RunningApp> apps;
    std::vector<SimWindow> windows;
  };
  struct Change;

  SimDesktop();
  // Applies the keys present in one scenario object: the whole scenario at
  // load, the "set" of a change later. Throws with a message on a bad value.
  void load(const nlohmann::json& object);
  void applyDueChanges();

  std::mutex mu_;
  State s_;
  std::vector<std::unique_ptr<Change>> changes_;
  int64_t posted_ = 0;
  int64_t clock_ = 0;
  int logFd_ = -1;
  bool keep_ = false;
  std::vector<std::string> kept_;
};

}  // namespace input
