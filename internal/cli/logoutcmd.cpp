// logout: signs this computer out and takes back what only makes sense
// while signed in.
#include <chrono>
#include <ostream>

#include "internal/auth/auth.h"
#include "internal/passes/account.h"
#include "internal/cli/handlers.h"
#include "internal/passes/mcppass.h"
#include "internal/passes/plankey.h"
#include "internal/passes/setupapply.h"
#include "internal/errs/errs.h"
#include "internal/osfs/osfs.h"
#include "internal/store/store.h"

namespace cli {

namespace {

constexpr std::chrono::seconds kLogoutLockWait{30};

void dropTokenFile() {
  if (auto [path, err] = passes::tokenFile(); !err) errs::Ignore(osfs::Remove(path));
}

}  // namespace

int logoutCmd(const ctx::Context& c, std::ostream& out, std::ostream& err, Env env) {
  auto [lock, lerr] = store::LockSession(c, kLogoutLockWait);
  if (lerr) {
    err << "error: " << lerr.Text() << "\n";
    return 1;
  }
  auto [session, serr] = store::Load(env.Keychain.get());
  if (serr.Is(store::ErrNotSignedIn)) {
    passes::forgetCodexPlanKey();
    passes::forgetPlanKey();
    // A session that ended on its own (a refresh the gateway refused) leaves
    // the token file, whose token may still be valid, and the signed policy
    // copy, which keeps this person counted machine-wide.
    passes::dropSignedPolicy();
    dropTokenFile();
    passes::liftOnSignOut(c, out, env);
    out << "Not signed in.\n";
    return 0;
  }
  if (serr) {
    err << "error: " << serr.Text() << "\n";
    return 1;
  }

  passes::forgetCodexPlanKey();
  // This process holds session.lock, so the refresh must not wait for it.
  auto [token, ferr] =
      auth::FreshHeld(c, client(env, session.GatewayURL), env.Keychain.get(), session, nowOf(env), lock);
  if (!ferr) passes::dropPlanKey(c, session.GatewayURL, token, env);
  passes::forgetPlanKey();
  passes::dropSignedPolicy();
  client(env, session.GatewayURL).Revoke(c, session.RefreshToken);
  dropTokenFile();
  if (auto cerr = store::Clear(env.Keychain.get(), session.DeviceKey)) {
    err << "error: " << cerr.Text() << "\n";
    return 1;
  }
  passes::liftOnSignOut(c, out, env);
  out << "Signed out.\n";
  return 0;
}

}  // namespace cli
