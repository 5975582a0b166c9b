/*
 * Builds the cloud client for the saved sign-in, with the gateway from the session, both HTTP
 * clients from the Env, and tokens from a refreshing callback.
 */
#include "internal/auth/auth.h"
#include "internal/cmdenv/env.h"
#include "internal/httpc/httpc.h"

namespace cmdenv {

errs::Result<std::pair<cloud::Client, store::Session>> cloudClient(const Env& env) {
  auto [session, err] = store::Load(env.Keychain.get());
  if (err) return err;
  cloud::Client cl;
  cl.Gateway = session.GatewayURL;
  cl.HTTP = *env.HTTP;
  cl.Stream = *env.Stream;
  cl.UA = auth::UserAgent() + " cloud-claude";
  auth::Client signin = client(env, session.GatewayURL);
  // The init-capture copies the session, so moving it into the result below leaves the callback's
  // copy intact.
  cl.Token = [env, signin, session = session](const ctx::Context& c, const std::string& refused) {
    return auth::fresh(c, signin, env.Keychain.get(), session, nowOf(env), refused);
  };
  return std::make_pair(std::move(cl), std::move(session));
}

}  // namespace cmdenv
