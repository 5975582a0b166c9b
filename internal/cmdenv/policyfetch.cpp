/*
 * Fetches the organization's verified policy with a fresh access token. A refused token gets one
 * forced refresh through auth::Rejected and one more fetch. sameGateway checks that a policy's
 * gateway is the signed-in one.
 */
#include "internal/cmdenv/policyfetch.h"

#include "internal/auth/auth.h"
#include "internal/format/format.h"
#include "internal/httpc/url.h"

namespace cmdenv {

errs::Result<fetchedPolicy> fetchPolicy(const ctx::Context& c, const Env& env, const store::Session& session) {
  auth::Client signin = client(env, session.GatewayURL);
  store::Keychain* keychain = env.Keychain.get();
  auto [token, err] = auth::Fresh(c, signin, keychain, session, nowOf(env));
  if (err) return err;
  auto [verified, ferr] = policy::Fetch(c, signin.HTTP, session.GatewayURL, token, nowOf(env));
  // Only a refusal leads to the retry; any other fetch error falls through to the wrapped error
  // below. The second fetch's result replaces the first whether or not it succeeds, so a second
  // refusal is reported, not retried.
  if (ferr.Is(policy::ErrGatewayRefused)) {
    auto [again, rerr] = auth::Rejected(c, signin, keychain, session, nowOf(env), token);
    if (rerr) return rerr;
    token = again;
    auto second = policy::Fetch(c, signin.HTTP, session.GatewayURL, token, nowOf(env));
    verified = std::move(second.value);
    ferr = second.err;
  }
  if (ferr) return errs::Errorf("could not get your organization's settings: %w", ferr);
  return fetchedPolicy{token, std::move(verified)};
}

errs::Result<std::string> sameGateway(const std::string& policy_gateway, const std::string& signed_in) {
  if (policy_gateway.empty()) return signed_in;
  auto [want, err] = httpc::ParseURL(policy_gateway);
  if (err) return errs::Error::New("your organization's settings name an unusable gateway address");
  // SameAddress is told to ignore the scheme, which is checked on its own to be https.
  if (want.scheme == "https" && httpc::SameAddress(policy_gateway, signed_in, {.scheme = false})) {
    std::string out = policy_gateway;
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
  }
  return errs::Errorf(
      "your organization's settings name a gateway other than the one you signed in to (%s); sign in again",
      policy_gateway);
}

}  // namespace cmdenv
