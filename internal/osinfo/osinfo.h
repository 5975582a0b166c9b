// The macOS product version that the device sign-in reports.
#pragma once

#include <string>
#include <string_view>

namespace osinfo {

// The product version (such as "14.5") from sw_vers, or "" when it cannot
// be had within 2 seconds or does not look like a version. Never fails.
std::string Version();

// The trimmed text when it is digits with optional ".digits" groups, else "".
std::string MacVersion(std::string_view out);

}  // namespace osinfo
