/*
 * Builds the cloud client for one signed-in session loaded from the keychain, returning the load
 * error when there is none. Env's HTTP and stream clients are used if set, otherwise fresh
 * defaults. The token callback asks auth::fresh for a token each time it is called.
 */
#include "internal/auth/auth.h"
#include "internal/cli/account.h"
#include "internal/cli/claude.h"
#include "internal/cli/handlers.h"
#include "internal/httpc/httpc.h"

namespace cli {

errs::Result<std::pair<cloud::Client, store::Session>> cloudClient(const Env& env) {
  auto [session, err] = store::Load(env.Keychain.get());
  if (err) return err;
  cloud::Client cl;
  cl.Gateway = session.GatewayURL;
  cl.HTTP = env.HTTP ? *env.HTTP : *newShortClient();
  cl.Stream = env.Stream ? *env.Stream : *newStreamClient();
  cl.UA = auth::UserAgent() + " cloud-claude";
  auth::Client signin = client(env, session.GatewayURL);
  // The lambda holds its own copies of env, the sign-in client and the session, so it stays usable
  // after cloudClient returns. refused passes on the token the server rejected.
  cl.Token = [env, signin, session = session](const ctx::Context& c, const std::string& refused) {
    return auth::fresh(c, signin, env.Keychain.get(), session, nowOf(env), refused);
  };
  return std::make_pair(std::move(cl), std::move(session));
}

}  // namespace cli
