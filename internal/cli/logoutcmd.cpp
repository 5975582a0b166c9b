// logout: signs this computer out and takes back what only makes sense
// while signed in.
#include <chrono>
#include <ostream>

#include "internal/auth/auth.h"
#include "internal/cli/account.h"
#include "internal/cli/handlers.h"
#include "internal/flags/flags.h"
#include "internal/cli/mcppass.h"
#include "internal/cli/plankey.h"
#include "internal/cli/setupapply.h"
#include "internal/errs/errs.h"
#include "internal/osfs/osfs.h"
#include "internal/store/store.h"

namespace cli {

namespace {

constexpr std::chrono::seconds kLogoutLockWait{30};

void dropTokenFile() {
  if (auto [path, err] = tokenFile(); !err) errs::Ignore(osfs::Remove(path));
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
    forgetCodexPlanKey();
    forgetPlanKey();
    // A session that ended on its own (a refresh the gateway refused) leaves
    // the token file, whose token may still be valid, and the signed policy
    // copy, which keeps this person counted machine-wide.
    dropSignedPolicy();
    dropTokenFile();
    liftOnSignOut(c, out, env);
    out << "Not signed in.\n";
    return 0;
  }
  if (serr) {
    err << "error: " << serr.Text() << "\n";
    return 1;
  }

  forgetCodexPlanKey();
  // This process holds session.lock, so the refresh must not wait for it.
  auto [token, ferr] =
      auth::FreshHeld(c, client(env, session.GatewayURL), env.Keychain.get(), session, nowOf(env), lock);
  if (!ferr) dropPlanKey(c, session.GatewayURL, token, env);
  forgetPlanKey();
  dropSignedPolicy();
  client(env, session.GatewayURL).Revoke(c, session.RefreshToken);
  dropTokenFile();
  if (auto cerr = store::Clear(env.Keychain.get(), session.DeviceKey)) {
    err << "error: " << cerr.Text() << "\n";
    return 1;
  }
  liftOnSignOut(c, out, env);
  out << "Signed out.\n";
  return 0;
}

}  // namespace cli
