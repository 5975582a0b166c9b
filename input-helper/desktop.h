// The desktop seam: everything tolvane-input asks of the operating system
// goes through Desktop. The program logic never touches a system call for
// input, windows, applications, screens or time directly, so one
// implementation can be the real system and another a simulated desktop
// described by a scenario file (simdesktop.h).
//
// Geometry is the global screen space that the window list and the display
// bounds share: points, origin at the top-left corner of the main display,
// y growing downwards. The one exception is Screen, which keeps the
// bottom-left origin that screen frames use, because the menu-bar test is
// written against those frames.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace input {

struct Point {
  double x = 0;
  double y = 0;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  // Values of the standardized rectangle (a negative width or height flips
  // the origin to the other edge).
  double minX() const;
  double minY() const;
  double maxX() const;
  double maxY() const;
  double w() const;
  double h() const;
  // Half-open: the minimum edges are inside, the maximum edges are not, so
  // an empty rectangle contains nothing.
  bool contains(Point p) const;
  bool operator==(const Rect&) const = default;
};

// Event type numbers as the system numbers them; the event log of the
// simulated desktop uses the same numbers.
namespace etype {
inline constexpr int kLeftMouseDown = 1;
inline constexpr int kLeftMouseUp = 2;
inline constexpr int kRightMouseDown = 3;
inline constexpr int kRightMouseUp = 4;
inline constexpr int kMouseMoved = 5;
inline constexpr int kLeftMouseDragged = 6;
inline constexpr int kKeyDown = 10;
inline constexpr int kKeyUp = 11;
inline constexpr int kScrollWheel = 22;
inline constexpr int kOtherMouseDown = 25;
inline constexpr int kOtherMouseUp = 26;
}  // namespace etype

inline constexpr int kMouseButtonLeft = 0;
inline constexpr int kMouseButtonRight = 1;
inline constexpr int kMouseButtonCenter = 2;
inline constexpr int kScrollUnitLine = 1;

// Modifier flags of events and of the held-key state.
namespace flag {
inline constexpr uint64_t kShift = 0x20000;
inline constexpr uint64_t kControl = 0x40000;
inline constexpr uint64_t kAlternate = 0x80000;
inline constexpr uint64_t kCommand = 0x100000;
inline constexpr uint64_t kSecondaryFn = 0x800000;
}  // namespace flag

// One synthetic event with the fields that are set on it. Fields left empty
// are not set on the event.
struct Event {
  int type = 0;
  std::optional<Point> location;
  std::optional<int> mouseButton;
  std::optional<int64_t> clickState;
  std::optional<uint64_t> flags;  // replaces all flags when set
  std::optional<uint16_t> keyCode;
  std::optional<std::u16string> text;  // UTF-16 units, typed as one string
  std::optional<int32_t> wheel1;
  std::optional<int32_t> wheel2;
  std::optional<int> scrollUnit;
  int64_t userData = 0;  // the source user-data field: our own tag
};

// One window description of the window list. Every entry may be missing,
// as it may in the system's list, and callers pass over what they need.
struct WindowInfo {
  std::optional<uint32_t> number;
  std::optional<int64_t> layer;
  std::optional<Rect> bounds;
  std::optional<int32_t> ownerPid;
  std::optional<bool> onScreen;
};

enum class WindowListOption {
  // On-screen windows only, desktop elements left out, front to back.
  kOnScreenNoDesktop,
  // The one window named by relativeTo.
  kIncludingWindow,
};

// A running application as workspace services describe it.
struct RunningApp {
  int32_t pid = 0;
  std::optional<std::string> bundleId;
  std::optional<std::string> name;  // localized name
  bool active = false;
  int activationPolicy = 0;  // 0 regular (in the Dock), 1 accessory, 2 prohibited
  std::optional<std::string> bundlePath;  // the bundle's file address
};

// One entry of a bundle's information dictionary: text, or a value of
// another type (which names no application).
struct PlistEntry {
  bool isText = false;
  std::string text;
};
using PlistDict = std::map<std::string, PlistEntry>;

// What opening a bundle gives: its identifier and its information
// dictionaries, plain and localized.
struct BundleInfo {
  std::optional<std::string> bundleId;
  PlistDict info;
  PlistDict localizedInfo;
};

// The position and size that the accessibility interface reports for a
// window; either may be unreadable.
struct AxFrame {
  std::optional<Point> position;
  std::optional<Point> size;  // width in x, height in y
};

// A key event as an event tap sees it. Types 0xFFFFFFFE and 0xFFFFFFFF
// tell that the system disabled the tap.
struct TapEvent {
  uint32_t type = 0;
  int64_t keyCode = 0;
  int64_t autorepeat = 0;
  uint64_t flags = 0;
  int64_t userData = 0;
};
inline constexpr uint32_t kTapDisabledByTimeout = 0xFFFFFFFE;
inline constexpr uint32_t kTapDisabledByUserInput = 0xFFFFFFFF;
// Answers whether the event passes on to the applications.
using TapCallback = std::function<bool(const TapEvent&)>;

// An active key-down and key-up tap for the login session. It is made on
// the command thread and served by the run loop of the thread that calls
// attachAndRun.
class KeyTap {
 public:
  virtual ~KeyTap() = default;
  virtual void enable(bool on) = 0;
  virtual void invalidate() = 0;
  // On the watch's thread: adds the tap to this thread's run loop, calls
  // ready (which enables the tap and lets the command thread go on), then
  // runs the run loop until stopLoop.
  virtual void attachAndRun(const std::function<void()>& ready) = 0;
  virtual void stopLoop() = 0;
};

// The shareable screen content, as the capture service lists it.
struct ShareDisplay {
  uint32_t id = 0;
  Rect bounds;  // global points; width and height are the display's size
};
struct ShareWindow {
  uint32_t id = 0;
  std::optional<int32_t> ownerPid;
  Rect frame;
  int64_t layer = 0;
  bool onScreen = true;
};
struct ShareApp {
  int32_t pid = 0;
  std::string bundleId;
};
struct ShareableContent {
  std::vector<ShareDisplay> displays;
  std::vector<ShareWindow> windows;
  std::vector<ShareApp> applications;
};

// A screen with frames in the bottom-left-origin space of screen frames.
struct Screen {
  Rect frame;
  Rect visibleFrame;
};

// An active display: its id and bounds in global points, and its scale
// (pixels per point).
struct Display {
  uint32_t id = 0;
  Rect bounds;
  double scale = 1;
};

struct OsVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
};

// A captured picture: width x height pixels, 4 bytes each (r, g, b, a), rows
// from the top.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

// What one screenshot covers (the content filter and the stream
// configuration): a display with some applications left out, a display
// with only some windows, or one window alone; scaled to width x height
// pixels. source is in the display's own space (origin at the display's
// top-left corner); absent, the whole display or window.
struct CaptureRequest {
  enum class Filter { kDisplayExcluding, kDisplayIncluding, kWindow };
  Filter filter = Filter::kDisplayExcluding;
  uint32_t displayId = 0;
  std::vector<int32_t> excludePids;
  std::vector<uint32_t> includeWindows;  // kDisplayIncluding; kWindow: the one window
  std::optional<Rect> source;
  int width = 0;
  int height = 0;
  bool showsCursor = false;
  bool ignoreShadows = false;
};

// The screen saver's window level: captures never take windows at or above
// it.
inline constexpr int64_t kScreenSaverWindowLevel = 1000;

// The most pixels a picture may have. Far beyond any display; a request
// beyond it is refused instead of allocated.
inline constexpr int64_t kMaxCapturePixels = int64_t{1} << 26;

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Events. makeEventSource tags the event source with the program's own
  // value; false when no source could be made (events are then posted
  // without one). postEvent posts at the hardware level; an event the system
  // cannot create is dropped.
  virtual bool makeEventSource(int64_t userData) = 0;
  virtual void postEvent(const Event& e) = 0;
  // The pointer's location; empty when it cannot be read.
  virtual std::optional<Point> pointerLocation() = 0;
  // Modifier flags of the keys the user holds down now.
  virtual uint64_t heldModifierFlags() = 0;

  // Trust and secure input; none of these asks the user anything.
  virtual bool accessibilityTrusted() = 0;
  virtual bool screenCaptureAllowed() = 0;
  virtual bool secureInputEnabled() = 0;

  // The window list, read afresh on every call; empty when the system gives
  // none.
  virtual std::optional<std::vector<WindowInfo>> windowList(WindowListOption option,
                                                            uint32_t relativeTo) = 0;

  // Running applications, in the system's order.
  virtual std::vector<RunningApp> runningApplications() = 0;
  virtual std::optional<RunningApp> runningApplication(int32_t pid) = 0;
  virtual std::optional<RunningApp> frontmostApplication() = 0;

  // Screens (the first is the primary one), the status bar's thickness and
  // the active displays (the main display first).
  virtual std::vector<Screen> screens() = 0;
  virtual double statusBarThickness() = 0;
  virtual std::vector<Display> activeDisplays() = 0;

  virtual OsVersion osVersion() = 0;
  virtual std::string homeFolder() = 0;
  // The pixel width of the display's current mode; empty when unknown.
  virtual std::optional<double> displayPixelWidth(uint32_t displayId) = 0;

  // Activation and the accessibility interface of an application. activate
  // asks the application to come to the front and answers whether the
  // request was granted (the application may become active later).
  virtual bool activate(int32_t pid, bool allWindows) = 0;
  virtual void axSetFrontmost(int32_t pid) = 0;
  // The "AXWindows" of the application; empty when they cannot be read.
  virtual std::optional<std::vector<AxFrame>> axWindows(int32_t pid) = 0;
  // "AXRaise" on the window at this index of axWindows, then "AXMain" true.
  virtual void axRaiseWindow(int32_t pid, size_t index) = 0;
  // A window-valued attribute ("AXMainWindow", "AXFocusedWindow").
  virtual std::optional<AxFrame> axWindowAttribute(int32_t pid, const std::string& attribute) = 0;

  // Application bundles. Paths are the system's own; items of a folder
  // come without hidden ones, in the file system's order.
  virtual std::optional<std::vector<std::string>> folderItems(const std::string& folder) = 0;
  virtual std::optional<BundleInfo> openBundle(const std::string& path) = 0;
  // The bundle the system knows for an identifier.
  virtual std::optional<std::string> urlForBundleId(const std::string& bundleId) = 0;
  // The application that opens secure web pages.
  virtual std::optional<std::string> defaultBrowserPath() = 0;
  // The localized names of the selectable keyboard input sources (an entry
  // is empty for a source without a name); empty when no list comes.
  virtual std::optional<std::vector<std::optional<std::string>>> keyboardSources() = 0;
  // Opens (launches or brings forward) the application at the path; done
  // runs later on this thread, inside runLoopFor, with the running
  // application's process id or the system's error text.
  using LaunchDone = std::function<void(std::optional<int32_t> pid, std::optional<std::string> error)>;
  virtual void openApplication(const std::string& path, bool activates, LaunchDone done) = 0;

  // The Escape watch's tap; empty when it cannot be made.
  virtual std::unique_ptr<KeyTap> makeKeyTap(TapCallback callback) = 0;

  // Screen capture. Each answers through its completion, on any thread and
  // possibly before returning; the picture is empty when none was taken.
  virtual void shareableContent(std::function<void(std::optional<ShareableContent>)> done) = 0;
  virtual void screenshot(const CaptureRequest& request, std::function<void(std::optional<Picture>)> done) = 0;

  // The clock in microseconds (monotonic), a pause of the calling thread,
  // and a slice of the calling thread's run loop, during which completion
  // work queued for that thread may run.
  virtual int64_t nowMicros() = 0;
  virtual void pause(int64_t micros) = 0;
  virtual void runLoopFor(int64_t micros) = 0;
};

}  // namespace input
