// Screen capture: waiting for answers that come through completions, the
// shareable content, one screenshot as base64 PNG, and the ops "capture"
// and "zoom".
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "input-helper/command.h"
#include "input-helper/desktop.h"
#include "input-helper/ops.h"
#include "input-helper/reply.h"

namespace input {

inline constexpr int64_t kDefaultMaxEdge = 1568;
// Screen capture needs macOS 14.0 or later.
inline constexpr int kMinCaptureMacOS = 14;
inline constexpr double kShareableSeconds = 5;
inline constexpr double kShotSeconds = 10;
inline constexpr int64_t kAwaitSliceMicros = 10000;

// Calls body with a completion and waits on this thread, running its run
// loop in 10 ms slices, until the completion has delivered or the limit has
// passed. A value delivered after the limit is dropped.
template <typename T>
std::optional<T> await_(Desktop& d, double limitSeconds,
                        const std::function<void(std::function<void(std::optional<T>)>)>& body) {
  struct Box {
    std::mutex lock;
    std::optional<T> value;
    bool done = false;
  };
  auto box = std::make_shared<Box>();
  body([box](std::optional<T> v) {
    std::lock_guard<std::mutex> hold(box->lock);
    box->value = std::move(v);
    box->done = true;
  });
  int64_t deadline = d.nowMicros() + static_cast<int64_t>(limitSeconds * 1e6);
  for (;;) {
    if (d.nowMicros() >= deadline) break;
    {
      std::lock_guard<std::mutex> hold(box->lock);
      if (box->done) break;
    }
    d.runLoopFor(kAwaitSliceMicros);
  }
  std::lock_guard<std::mutex> hold(box->lock);
  return std::move(box->value);
}

std::optional<ShareableContent> shareable(Desktop& d);

// One picture of the request's size (each raised to 1), encoded as PNG and
// then base64; empty when no picture comes within 10 seconds, the size is
// beyond kMaxCapturePixels, or encoding fails.
std::optional<std::string> shoot(Desktop& d, CaptureRequest request, int64_t width, int64_t height);

Reply captureDisplay(Context& ctx, const Command& c);
Reply captureApp(Context& ctx, const Command& c);
Reply captureRegion(Context& ctx, const Command& c);

}  // namespace input
