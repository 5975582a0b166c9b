// Values stamped into the program when it is built.
#pragma once

#include <string_view>

namespace buildinfo {

// The release number, such as "2026.12.01.1023"; "dev" for a local build.
// Read from the program's version slot on each call.
std::string_view Version();
// "prod" or "staging".
extern const std::string_view BuildFlavor;
// The first 8 hex digits of the source revision, or "unknown".
extern const std::string_view BuildCommit;

// The public Ed25519 key that signs releases (the raw 32 bytes in base64);
// empty when the build was given none. A build with the test hooks carries
// the test key of test/keys and no other.
extern const std::string_view ReleaseKey;

// The build flavor in force: BuildFlavor, unless a test replaced it.
std::string_view Flavor();

// "tolvane-quorlin-staging" in a staging build (the flavor is exactly
// "staging"), else "tolvane-quorlin".
std::string_view BinaryName();

// Runs the code in its scope as a build of another flavor (tests only).
// Safe while other threads read Flavor(): a flavor once set stays readable
// for the life of the program.
class ScopedFlavor {
 public:
  explicit ScopedFlavor(std::string_view flavor);
  ~ScopedFlavor();
  ScopedFlavor(const ScopedFlavor&) = delete;
  ScopedFlavor& operator=(const ScopedFlavor&) = delete;

 private:
  const std::string_view* prev_;
};

}  // namespace buildinfo
