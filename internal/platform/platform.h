// The one place that names the system paths and tools the program touches,
// the user it runs as, and the clock. Production code asks here instead of
// spelling a path or calling geteuid() itself.
//
// Unit tests change the answers in-process with ScopedOverrides. A build
// with TOLVANE_TEST_HOOKS also reads them from the environment so that
// end-to-end tests can run the real binary:
//   TOLVANE_TEST_ROOT=DIR    every absolute system path below lives under DIR
//   TOLVANE_TEST_EUID=N      effective user id
//   TOLVANE_TEST_UID=N       real user id
//   TOLVANE_TEST_AGENT_INTERVAL_MS=N  the background agent's wait between passes
//   TOLVANE_TEST_AGENT_PASSES=N       the background agent ends after N passes
//   TOLVANE_TEST_UPDATE_LIMIT_MB=N    self-update size limits (a sanitizer
//                                     build is larger than a release may be)
//   TOLVANE_TEST_TRANSFER_IDLE_MS=N   how long a folder transfer may move
//                                     no byte
//   TOLVANE_TEST_UPLOAD_ANSWER_MS=N   how long a sent folder may wait for
//                                     the cloud's answer
//   TOLVANE_TEST_HTTP_LIMIT_MS=N      the time limit of the short calls'
//                                     HTTP client
// A release build has no such variables.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/timeutil/timeutil.h"

namespace platform {

// System tools, by their real paths.
inline constexpr std::string_view kSecurity = "/usr/bin/security";
inline constexpr std::string_view kDefaults = "/usr/bin/defaults";
inline constexpr std::string_view kSwVers = "/usr/bin/sw_vers";
inline constexpr std::string_view kLaunchctl = "/bin/launchctl";
inline constexpr std::string_view kOpen = "/usr/bin/open";
inline constexpr std::string_view kGit = "/usr/bin/git";
// System folders.
inline constexpr std::string_view kManagedPreferences = "/Library/Managed Preferences";
inline constexpr std::string_view kLibraryAppSupport = "/Library/Application Support";
inline constexpr std::string_view kApplications = "/Applications";
inline constexpr std::string_view kCodexEtc = "/etc/codex";
inline constexpr std::string_view kUsers = "/Users";

// The path to use for an absolute system path: unchanged in a release build,
// below the test root when one is set.
std::string Path(std::string_view system_path);

int Euid();
int Uid();
// The current user's login name (from the password database, else $USER).
std::string UserName();
// $HOME; empty when unset.
std::string Home();
// An environment variable, or nullopt when unset.
std::optional<std::string> Getenv(const char* name);
// The wall clock, in local time.
timeutil::Time Now();
// The background agent's wait between passes: a minute.
std::chrono::milliseconds AgentInterval();
// How long a folder transfer may move no byte before it is given up: 60 s.
std::chrono::milliseconds TransferIdleLimit();
// How long the cloud may take to answer a folder upload once it is all
// sent: 10 minutes (unpacking a large folder takes a while).
std::chrono::milliseconds UploadAnswerLimit();
// The time limit of the HTTP client for short calls: 30 s.
std::chrono::milliseconds ShortCallLimit();
// The size limit to use for a self-update download or binary: `limit`,
// unless a test build was told another.
size_t UpdateLimit(size_t limit);
// How many passes the background agent runs before it ends; 0: no limit.
int AgentPassLimit();

struct Overrides {
  std::optional<std::string> root;
  std::optional<int> euid;
  std::optional<int> uid;
  std::optional<std::string> user;
  std::function<timeutil::Time()> now;
};

// Replaces the answers above for the life of the object (unit tests).
class ScopedOverrides {
 public:
  explicit ScopedOverrides(Overrides o);
  ~ScopedOverrides();
  ScopedOverrides(const ScopedOverrides&) = delete;
  ScopedOverrides& operator=(const ScopedOverrides&) = delete;

 private:
  Overrides saved_;
};

}  // namespace platform
