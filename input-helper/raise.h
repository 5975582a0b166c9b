// Raise and step aside: before an input op, bring the application (and
// window) the caller means to the front, or step aside from a denied
// application under the pointer to the one beneath it.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "input-helper/command.h"
#include "input-helper/desktop.h"
#include "input-helper/ops.h"
#include "input-helper/reply.h"

namespace input {

// A reply to answer with instead of running the op, or nothing (go on).
std::optional<Reply> raiseTarget(Context& ctx, const Command& c, std::string_view raise);
std::optional<Reply> stepAside(Context& ctx, const Command& c);

// Brings the application to the front and waits up to 0.6 seconds (then
// 0.05 seconds of settling) for it to become active; whether it is.
bool activate(Desktop& d, int32_t pid);
// The bounds of the window while it is on screen.
std::optional<Rect> windowFrame(Desktop& d, uint32_t windowId);
// The owner of the front-most normal window at the point whose bundle
// identifier is not among skip (ignoring case).
std::optional<RunningApp> appBelow(Desktop& d, Point p, const std::vector<std::string>& skip);

}  // namespace input
