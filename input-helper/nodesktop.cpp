#include "input-helper/nodesktop.h"

#include <chrono>
#include <thread>
#include <utility>

namespace input {

bool NoDesktop::makeEventSource(int64_t) { return false; }
void NoDesktop::postEvent(const Event&) {}
std::optional<Point> NoDesktop::pointerLocation() { return std::nullopt; }
uint64_t NoDesktop::heldModifierFlags() { return 0; }
bool NoDesktop::accessibilityTrusted() { return false; }
bool NoDesktop::screenCaptureAllowed() { return false; }
bool NoDesktop::secureInputEnabled() { return false; }

std::optional<std::vector<WindowInfo>> NoDesktop::windowList(WindowListOption, uint32_t) {
  return std::vector<WindowInfo>{};
}
std::vector<RunningApp> NoDesktop::runningApplications() { return {}; }
std::optional<RunningApp> NoDesktop::runningApplication(int32_t) { return std::nullopt; }
std::optional<RunningApp> NoDesktop::frontmostApplication() { return std::nullopt; }
std::vector<Screen> NoDesktop::screens() { return {}; }
double NoDesktop::statusBarThickness() { return 0; }
std::vector<Display> NoDesktop::activeDisplays() { return {}; }

// There is no system to ask. The least version the captures accept lets them
// answer for the missing display rather than for an old system.
OsVersion NoDesktop::osVersion() { return {14, 0, 0}; }

std::string NoDesktop::homeFolder() { return {}; }
std::optional<double> NoDesktop::displayPixelWidth(uint32_t) { return std::nullopt; }
bool NoDesktop::activate(int32_t, bool) { return false; }
void NoDesktop::axSetFrontmost(int32_t) {}
std::optional<std::vector<AxFrame>> NoDesktop::axWindows(int32_t) { return std::nullopt; }
void NoDesktop::axRaiseWindow(int32_t, size_t) {}
std::optional<AxFrame> NoDesktop::axWindowAttribute(int32_t, const std::string&) { return std::nullopt; }
std::optional<std::vector<std::string>> NoDesktop::folderItems(const std::string&) { return std::nullopt; }
std::optional<BundleInfo> NoDesktop::openBundle(const std::string&) { return std::nullopt; }
std::optional<std::string> NoDesktop::urlForBundleId(const std::string&) { return std::nullopt; }
std::optional<std::string> NoDesktop::defaultBrowserPath() { return std::nullopt; }
std::optional<std::vector<std::optional<std::string>>> NoDesktop::keyboardSources() { return std::nullopt; }

void NoDesktop::openApplication(const std::string&, bool, LaunchDone done) {
  pending_.push_back([done = std::move(done)] { done(std::nullopt, "no desktop in this build"); });
}

std::unique_ptr<KeyTap> NoDesktop::makeKeyTap(TapCallback) { return nullptr; }

// Listing succeeds and finds nothing, as on a computer without a display;
// a picture is never taken.
void NoDesktop::shareableContent(std::function<void(std::optional<ShareableContent>)> done) {
  done(ShareableContent{});
}
void NoDesktop::screenshot(const CaptureRequest&, std::function<void(std::optional<Picture>)> done) {
  done(std::nullopt);
}

int64_t NoDesktop::nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void NoDesktop::pause(int64_t micros) { std::this_thread::sleep_for(std::chrono::microseconds(micros)); }

void NoDesktop::runLoopFor(int64_t micros) {
  auto due = std::exchange(pending_, {});
  for (auto& f : due) f();
  if (due.empty()) pause(micros);
}

}  // namespace input
