// Machine-wide settings under device management. Today: what the Claude
// Desktop profile says about where Claude Desktop signs in.
#pragma once

#include <functional>
#include <string>

namespace managed {

// The "bootstrapUrl" of Claude Desktop's managed preferences, first in the
// account's own folder under /Library/Managed Preferences (when `account`
// is not empty), then in the computer-wide one; empty when neither sets it.
std::string claudeDesktopBootstrapURL(const std::string& account);

}  // namespace managed
