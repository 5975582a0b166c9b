// The input guard: the caller's rules about which applications pointer and
// keyboard input may reach, applied just before an op runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "input-helper/command.h"
#include "input-helper/desktop.h"
#include "input-helper/reply.h"

namespace input {

// An application's identity: bundle identifier and localized name, each
// empty when missing.
struct Identity {
  std::string bundleId;
  std::string name;
  bool operator==(const Identity&) const = default;
};

// The frontmost application; empty texts when there is none.
Identity frontmost(Desktop& d);
// The running application with this process id; empty texts when none.
Identity bundle(Desktop& d, int32_t pid);
// The owner of the front-most normal window containing the point.
std::optional<Identity> appAt(Desktop& d, Point p);
// An application of the list whose window at the point is the first normal
// window there or lies in front of it.
std::optional<Identity> ownAt(Desktop& d, Point p, const std::vector<std::string>& bundleIds);

bool allowed(const Identity& id, const Command& c);
// The "app_not_allowed" refusal naming the application.
Reply notAllowedReply(const Identity& id);
// Patterns ignore letter case; an entry ending in "*" matches by prefix.
bool listed(std::string_view bundleId, const std::vector<std::string>& patterns);
Reply tierAnswer(std::string_view tier, const Identity& id);
std::optional<Reply> tierRefusal(Desktop& d, const Identity& id, const Command& c);
// A left click (button absent or exactly "left") while the user holds no
// Control key.
bool plainClick(Desktop& d, const Command& c);
// Whether the point lies in the menu-bar band of its screen.
bool inMenuBar(Desktop& d, Point p);

// The refusal for this command now, or nothing when it may run.
std::optional<Reply> guardRefusal(Desktop& d, const Command& c);

}  // namespace input
