// The desktop of a build that has no layer for the real system: nothing is
// trusted, nothing was granted, no display, window or application exists,
// and nothing posted goes anywhere. Every command then answers what it
// answers on a computer without a display, or the trust refusal, so no
// caller is told that input arrived or a picture was taken.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "input-helper/desktop.h"

namespace input {

class NoDesktop : public Desktop {
 public:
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

 private:
  // Launch answers wait for the next run-loop slice, as the system's do.
  std::vector<std::function<void()>> pending_;
};

}  // namespace input
