// Values stamped into the program when it is built.
#pragma once

#include <string_view>

namespace buildinfo {

// The release number, such as "2026.12.01.1023"; "dev" for a local build.
extern const std::string_view BuildVersion;
// "prod" or "staging".
extern const std::string_view BuildFlavor;
// The first 8 hex digits of the source revision, or "unknown".
extern const std::string_view BuildCommit;

// "tolvane-quorlin-staging" in a staging build, else "tolvane-quorlin".
std::string_view BinaryName();

}  // namespace buildinfo
