// The 7-day events file of findings the write check queued, and the list
// the keys-on-disk pass reports.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/secrets/secrets.h"
#include "internal/timeutil/timeutil.h"

namespace secrets {

inline constexpr std::string_view kEventsFile = "secrets-events.json";
inline constexpr size_t kEventsKept = 500;
inline constexpr timeutil::Duration kEventsAge = std::chrono::hours(24 * 7);
// A "reported" finding this close to a "blocked" one of the same call is
// the same write seen by a second hook.
inline constexpr timeutil::Duration kSameCallWindow = std::chrono::seconds(60);
inline constexpr size_t kFindingsShown = 30;

// The stored events merged with `fresh`: none without a time or older than
// 7 days, one per Key (the later wins), reported ones shadowed by a blocked
// one of the same call dropped, newest first, at most 500. The file is
// written only when something changed; the list comes with the write's error.
errs::Result<std::vector<Finding>> MergeEvents(const std::string& dir, const std::vector<Finding>& fresh,
                                               timeutil::Time now);
// Deletes the events file; failures are ignored.
void ClearEvents(const std::string& dir);

struct Combined {
  std::vector<Finding> Findings;  // the first 30 distinct ones
  int64_t Count = 0;              // distinct ones in all
};
// a then b, the first finding of each Key kept.
Combined Combine(const std::vector<Finding>& a, const std::vector<Finding>& b);

}  // namespace secrets
