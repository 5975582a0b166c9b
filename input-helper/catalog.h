// The application catalogue: which applications exist on the computer and
// which run, and which one a caller's text names. Nothing is cached; every
// call asks the file system and the workspace afresh.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "input-helper/command.h"
#include "input-helper/desktop.h"
#include "input-helper/ops.h"
#include "input-helper/reply.h"

namespace input {

struct AppEntry {
  std::string name;
  std::string bundleId;  // as the bundle spells it
  std::string url;       // the bundle's path
  bool operator==(const AppEntry&) const = default;
};

// At most this many candidates answer an ambiguous name.
inline constexpr size_t kMaxCandidates = 8;

// Blanks (spaces and tabs) trimmed, a trailing ".app" in any letter case
// dropped, then letter case and accents folded away.
std::string folded(std::string_view text);
// The display name of a bundle: the first present of the localized and the
// plain "CFBundleDisplayName", then "CFBundleName"; the file name without
// its extension when that value is empty or not text.
std::string appName(const std::string& path, const std::optional<BundleInfo>& bundle);
// One entry per bundle identifier from the application folders; the first
// folder that holds an application wins.
std::vector<AppEntry> installedApps(Context& ctx);
// The running regular applications that have a bundle identifier.
std::vector<RunningApp> runningApps(Desktop& d);
// The running application a text names: by bundle identifier, by name, or
// by the one name that begins with it.
std::optional<RunningApp> runningApp(Desktop& d, std::string_view query);

struct Resolution {
  std::optional<AppEntry> entry;
  std::vector<AppEntry> candidates;  // empty whenever entry is set
};
// The installed or running application a text names, or the candidates
// when several match alike.
Resolution resolveApp(Context& ctx, std::string_view query);

// The ops "apps" and "facts".
Reply listApps(Context& ctx, const Command& c);
Reply facts(Desktop& d);

}  // namespace input
