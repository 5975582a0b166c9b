// The device report as the agent pass sends it: only for the sign-in the
// state belongs to, with a fresh gateway token.
#include "internal/agent/report.h"
#include "internal/agent/state.h"
#include "internal/auth/auth.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/cli/account.h"
#include "internal/cli/agentstep.h"
#include "internal/cli/handlers.h"
#include "internal/cli/plankey.h"
#include "internal/store/store.h"

namespace cli {

errs::Error sendReport(const ctx::Context& c, const std::string& home, const Env& env, const agent::State& state) {
  store::Keychain* keychain = env.Keychain.get();
  auto [session, err] = store::Load(keychain);
  if (err) return err;
  // A state of another sign-in is not this person's to report.
  if (state.SignedInAs != identity(session)) return {};
  auto [token, ferr] = auth::Fresh(c, client(env, session.GatewayURL), keychain, session, nowOf(env));
  if (ferr.Is(auth::ErrSignedOut)) return store::ErrNotSignedIn;
  if (ferr) return ferr;
  auto http = env.HTTP ? env.HTTP : newShortClient();
  return agent::Send(c, *http, session.GatewayURL, token,
                     agent::ReportOf(buildinfo::BuildVersion, home, state));
}

}  // namespace cli
