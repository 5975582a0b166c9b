// Whether this copy updates itself, and its updater.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/cmdenv/env.h"
#include "internal/cmdenv/updateserver.h"
#include "internal/errs/errs.h"
#include "internal/platform/seam.h"
#include "internal/update/update.h"

namespace passes {

// Marks a copy that must not update itself (not a failure); every
// errNoUpdates error wraps it.
inline const errs::Error ErrNoUpdates{errs::kSentinel, "no updates"};
// An error whose text is the reason and which Is ErrNoUpdates.
errs::Error errNoUpdates(std::string_view reason);

// The reason a copy whose install publishes no release feed does not
// update itself.
std::string noFeedReason();

// The reason another party updates the program at `path`, or "".
std::string managedElsewhere(std::string_view path);

// The updater for this copy, or errNoUpdates with the reason it does not
// update itself, or another error.
errs::Result<update::Updater> updater(const ctx::Context& c, const cmdenv::Env& env);
// The same with the signed-in session from `signed_in` (see updateServer).
errs::Result<update::Updater> updater(const ctx::Context& c, const cmdenv::Env& env, const cmdenv::SessionSource& signed_in);

// The running program's file with its symbolic links resolved (as found
// when they cannot be).
errs::Result<std::string> resolvedProgram();

// The running program's file (replaceable in tests).
extern platform::Seam<errs::Result<std::string>()> runningProgram;

// Whether the background agent's job file exists (replaceable in tests).
extern platform::Seam<bool()> agentInstalled;

}  // namespace passes
