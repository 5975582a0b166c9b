// status: whether this computer is signed in, how the agent fares, and
// whether the gateway still accepts the sign-in.
#include <chrono>
#include <ostream>

#include "internal/auth/auth.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/cli/handlers.h"
#include "internal/flags/flags.h"
#include "internal/format/format.h"
#include "internal/policy/policy.h"
#include "internal/store/store.h"

namespace cli {

namespace {

// Bounds the whole check: the first policy request, any renewal and the second request together.
constexpr std::chrono::seconds kSignInEndedWait{25};

}  // namespace

// Reports an ended sign-in only if the gateway refuses the fresh token and then also refuses the
// renewed one, or if either auth step says the user is signed out. Network failures and other
// statuses return false, so an unreachable gateway is never reported as ended.
bool signInEnded(const ctx::Context& parent, const Env& env, const store::Session& session) {
  auto [c, cancel] = parent.WithTimeout(kSignInEndedWait);
  ctx::CancelAtEnd at_end{cancel};
  auth::Client signin = client(env, session.GatewayURL);
  auto [token, err] = auth::Fresh(c, signin, env.Keychain.get(), session, nowOf(env));
  if (err) return err.Is(auth::ErrSignedOut);
  auto [sum, cerr] = policy::Checksum(c, *env.HTTP, session.GatewayURL, token, "");
  // Only a refusal leads on to a renewal. Success and any other error mean the sign-in is not
  // shown to have ended.
  if (!cerr.Is(policy::ErrGatewayRefused)) return false;
  auto [renewed, rerr] = auth::Rejected(c, signin, env.Keychain.get(), session, nowOf(env), token);
  if (rerr) return rerr.Is(auth::ErrSignedOut);
  return policy::Checksum(c, *env.HTTP, session.GatewayURL, renewed, "").err.Is(policy::ErrGatewayRefused);
}

int statusCmd(const ctx::Context& c, const Words& rest, std::ostream& out, std::ostream& err, Env env) {
  flags::FlagSet fs("status");
  bool* json = fs.Bool("json", false, "print the status as JSON");
  if (!parseOptions(fs, rest, err)) return 2;

  auto [session, lerr] = store::Load(env.Keychain.get());
  const bool signedIn = !lerr;
  if (*json) {
    // In JSON, never having signed in is a normal answer with status 0, while a damaged session or
    // a keychain failure becomes an error answer. This path never contacts the gateway.
    if (lerr && !lerr.Is(store::ErrNotSignedIn)) return reportFailure(out, err, true, lerr);
    nlohmann::ordered_json o;
    o["agent"] = agentStatus(session);
    if (signedIn) {
      o["email"] = session.Email;
      o["gateway"] = session.GatewayURL;
      o["server"] = session.ServerURL;
    }
    o["signed_in"] = signedIn;
    writeJSON(out, o);
    return 0;
  }
  if (!signedIn) {
    out << "Not signed in. Run login.\n";
    // A damaged session or a failing keychain is not the same as never
    // having signed in: say which.
    if (!lerr.Is(store::ErrNotSignedIn)) err << "note: " << lerr.Text() << "\n";
    return 1;
  }
  // Visible escapes control characters, so saved addresses cannot inject lines; an empty e-mail
  // prints as "yes".
  out << format::Sprintf("signed in: %s\ngateway:   %s\nserver:    %s\n", session.Email.empty() ? "yes" : format::Visible(session.Email),
                         format::Visible(session.GatewayURL), format::Visible(session.ServerURL));
  agentStatusLines(out, nowOf(env), session);
  // Only the plain form asks the gateway, and an ended sign-in turns the status into 1.
  if (signInEnded(c, env, session)) {
    out << format::Sprintf(
        "\nThe gateway no longer accepts this computer's key, so your AI tools are refused. Sign in again: %s "
        "login\n",
        buildinfo::BinaryName());
    return 1;
  }
  return 0;
}

}  // namespace cli
