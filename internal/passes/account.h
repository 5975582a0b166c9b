// Sign-in for the commands: the sign-in client of an environment, the
// device this computer describes itself as, and the OpenCode token file.
#pragma once

#include <chrono>
#include <string>

#include "internal/auth/auth.h"
#include "internal/cmdenv/env.h"
#include "internal/store/store.h"

namespace passes {

// As long as a refresh waits for session.lock.
inline constexpr auto kSignInLockWait = std::chrono::seconds(10);

// This computer as the device sign-in describes it, without a device key.
auth::Device laptop();

// "opencode-token" in the state folder.
errs::Result<std::string> tokenFile();
// session.lock, for a write that logout takes back under it: taken (as
// long as a refresh waits) and kept only while the sign-in of `device_key`
// is still saved, else ErrNotSignedIn; so what was read before a sign-out
// is never written after it.
errs::Result<store::LockGuard> lockSignedIn(const ctx::Context& c, const std::string& device_key);
// ErrNotSignedIn unless the sign-in of `device_key` is still saved. A pass
// holding mcp.lock checks with this before it writes what logout lifts
// under that lock (logout takes mcp.lock only after clearing the session;
// session.lock is never taken while mcp.lock is held).
errs::Error stillSignedIn(const std::string& device_key);
// Whether the token file at `path` already holds `token`, privately.
bool tokenFileHolds(const std::string& path, const std::string& token);
// Rewrites the token file with `token` when it exists; failures are ignored.
// The caller holds session.lock (`held`, else nothing is written), taken by
// lockSignedIn or before it read the sign-in.
void writeTokenFile(const std::string& token, const store::LockGuard& held);
// Whether the token file exists, so a token must be written to it.
bool hasTokenFile();

}  // namespace passes
