// logout: signs this computer out and takes back what only makes sense
// while signed in.
#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "internal/auth/auth.h"
#include "internal/passes/account.h"
#include "internal/cli/handlers.h"
#include "internal/cli/mcpbridgecmd.h"
#include "internal/flags/flags.h"
#include "internal/passes/mcppass.h"
#include "internal/passes/plankey.h"
#include "internal/passes/setupapply.h"
#include "internal/errs/errs.h"
#include "internal/format/format.h"
#include "internal/osfs/osfs.h"
#include "internal/store/store.h"

namespace cli {

namespace {

constexpr std::chrono::seconds kLogoutLockWait{30};

void dropStateFile(const errs::Result<std::string>& path) {
  if (!path.err) errs::Ignore(osfs::Remove(path.value));
}

// The sign-in's files on this computer other than the session and Codex's
// plan-key line: the saved plan key, the signed policy copy, which keeps this
// person counted machine-wide, the token file and the kept MCP gateway
// token, whose tokens may still be valid.
void dropSignInFiles() {
  passes::forgetPlanKey();
  passes::dropSignedPolicy();
  dropStateFile(passes::tokenFile());
  dropStateFile(mcpHeadersFile());
}

// Clears session.json and the keychain items of the device keys that name
// the sign-in: the one session.json names and the saved one, which outlives
// session.json when a sign-out was cut short between the two.
errs::Error clearSignIn(const Env& env, const std::string& sessionKey) {
  std::vector<std::string> keys;
  for (const std::string& k : {sessionKey, store::SavedDeviceKey()}) {
    if (!k.empty() && std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  }
  if (keys.empty()) keys.emplace_back();
  errs::Error first;
  for (const auto& k : keys) {
    if (errs::Error e = store::Clear(env.Keychain.get(), k); e && !first) first = e;
  }
  return first;
}

}  // namespace

int logoutCmd(const ctx::Context& c, const Words& rest, std::ostream& out, std::ostream& err, Env env) {
  flags::FlagSet fs("logout");
  if (!parseOptions(fs, rest, err)) return 2;
  auto [lock, lerr] = store::LockSession(c, kLogoutLockWait);
  if (lerr) {
    err << "error: " << lerr.Text() << "\n";
    return 1;
  }
  auto [session, serr] = store::Load(env.Keychain.get());
  if (serr.Is(store::ErrNotSignedIn)) {
    // A session that ended on its own (a refresh the gateway refused) or a
    // sign-out cut short leaves files whose tokens may still be valid:
    // session.json without a refresh token still hands out its access token,
    // and a keychain item may outlive session.json. All of it goes; the
    // saved access token, while it lasts, still revokes the plan key.
    auto [left, perr] = store::Peek();
    passes::forgetCodexPlanKey();
    if (!perr && !left.GatewayURL.empty() && !left.AccessToken.empty() && nowOf(env).Before(left.AccessExpiry)) {
      passes::dropPlanKey(c, left.GatewayURL, left.AccessToken, env);
    }
    dropSignInFiles();
    if (auto cerr = clearSignIn(env, perr ? "" : left.DeviceKey)) {
      err << "error: " << cerr.Text() << "\n";
      return 1;
    }
    passes::liftOnSignOut(c, out, env);
    out << "Not signed in.\n";
    return 0;
  }
  if (serr) {
    // A session that cannot be read names no gateway and no token to revoke,
    // but must not keep the computer signed in: everything here goes.
    const bool hadPlanKey = passes::loadPlanKey().second;
    passes::forgetCodexPlanKey();
    dropSignInFiles();
    if (auto cerr = clearSignIn(env, "")) {
      err << "error: " << cerr.Text() << "\n";
      return 1;
    }
    err << format::Sprintf(
        "note: the saved sign-in could not be read (%s), so its %s or when your organization removes this computer\n",
        serr.Text(),
        hadPlanKey ? "refresh token and personal-plan key could not be revoked at the gateway; they end when they expire"
                   : "refresh token could not be revoked at the gateway; it ends when it expires");
    passes::liftOnSignOut(c, out, env);
    out << "Signed out.\n";
    return 0;
  }

  passes::forgetCodexPlanKey();
  // This process holds session.lock, so the refresh must not wait for it.
  // A refresh rotates the refresh token: the one it leaves is revoked.
  auto [now, ferr] =
      auth::FreshSessionHeld(c, client(env, session.GatewayURL), env.Keychain.get(), session, nowOf(env), lock);
  if (!ferr) passes::dropPlanKey(c, session.GatewayURL, now.AccessToken, env);
  dropSignInFiles();
  client(env, session.GatewayURL).Revoke(c, now.RefreshToken.empty() ? session.RefreshToken : now.RefreshToken);
  if (auto cerr = store::Clear(env.Keychain.get(), session.DeviceKey)) {
    err << "error: " << cerr.Text() << "\n";
    return 1;
  }
  passes::liftOnSignOut(c, out, env);
  out << "Signed out.\n";
  return 0;
}

}  // namespace cli
