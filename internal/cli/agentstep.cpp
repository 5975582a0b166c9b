/*
 * Binds the agent pass to the program's services. agentStep fills an agent::Step with closures for
 * the sign-in check, the policy application, the clock, the device report and the release check,
 * each holding its own copy of env. signInCheck and sendReport both load the saved session and get
 * a token through freshToken, so a sign-out at the gateway reaches the pass as
 * store::ErrNotSignedIn in either. The application's rule words go into one ruleWords record that
 * all copies of the closure share.
 */
#include "internal/cli/agentstep.h"

#include <chrono>
#include <memory>

#include "internal/agent/report.h"
#include "internal/auth/auth.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/cli/account.h"
#include "internal/cli/handlers.h"
#include "internal/cli/plankey.h"
#include "internal/cli/setupapply.h"
#include "internal/cli/updatecmd.h"
#include "internal/store/store.h"

namespace cli {
namespace {

// How long signInCheck waits for session.lock; if the lock is not had in time, the move into the
// keychain is skipped and the check goes on with the session as it is.
constexpr auto kSignInLockWait = std::chrono::seconds(10);

// The policy's rule words of the latest application, which the later
// passes of the same pass read.
struct ruleWords {
  std::string LocalSkills;
  std::string McpServers;
  std::string SecretsOnDisk;
};

// A fresh token for the saved session; a sign-out at the gateway reads as
// not signed in.
errs::Result<std::string> freshToken(const ctx::Context& c, const Env& env, const store::Session& session) {
  auto [token, err] = auth::Fresh(c, client(env, session.GatewayURL), env.Keychain.get(), session, nowOf(env));
  if (err.Is(auth::ErrSignedOut)) return store::ErrNotSignedIn;
  return {token, err};
}

}  // namespace

errs::Result<std::string> signInCheck(const ctx::Context& c, const Env& env) {
  store::Keychain* keychain = env.Keychain.get();
  // The lock lives only in this if statement, so it is released right after the move and before
  // the session is loaded and the token fetched.
  if (auto [lock, lerr] = store::LockSession(c, kSignInLockWait); !lerr) {
    errs::Ignore(store::MoveToKeychain(keychain));
  }
  // Loaded after the move, so a refresh token just moved is read from the keychain.
  auto [session, err] = store::Load(keychain);
  if (err) return err;
  auto [token, ferr] = freshToken(c, env, session);
  if (ferr) return ferr;
  writeTokenFile(token);
  return identity(session);
}

errs::Error sendReport(const ctx::Context& c, const Env& env, const agent::State& state, const ReportPost& send) {
  auto [session, err] = store::Load(env.Keychain.get());
  if (err) return err;
  if (state.SignedInAs != identity(session)) return {};
  auto [token, ferr] = freshToken(c, env, session);
  if (ferr) return ferr;
  return send(c, *env.HTTP, session.GatewayURL, token);
}

errs::Result<agent::Release> selfUpdate(const ctx::Context& c, const Env& env) {
  auto [u, err] = updater(c, env);
  // A copy that does not update itself gives an empty Release and no error, so the pass sees
  // nothing to do rather than a failure.
  if (err.Is(ErrNoUpdates)) return agent::Release{};
  if (err) return err;
  auto [outcome, cerr] = u.Check(c);
  // The outcome goes back together with Check's error, so a failed check still carries whatever
  // Latest and Replaced it holds.
  return {agent::Release{outcome.Latest, outcome.Replaced}, cerr};
}

agent::Step agentStep(const std::string& home, const Env& env) {
  // A shared_ptr so that every copy of applyFunc, and anything else given the pointer, reads and
  // writes the same record.
  auto words = std::make_shared<ruleWords>();
  agent::Step s;
  s.signInFunc = [env](const ctx::Context& c) { return signInCheck(c, env); };
  s.applyFunc = [home, env, words](const ctx::Context& c) -> errs::Result<agent::Application> {
    // The words are stored before the error check, so a failed application still overwrites them
    // with what `applied` holds.
    auto [applied, err] = applyPolicy(c, home, env);
    *words = {applied.LocalSkills, applied.McpServers, applied.SecretsOnDisk};
    if (err) return err;
    return agent::Application{applied.Revision, applied.Expires, resultsJSON(applied.Results)};
  };
  s.nowFunc = [env] { return nowOf(env); };
  s.reportFunc = [home, env](const ctx::Context& c, const agent::State& st) {
    // The post captures `home` and `st` by reference; sendReport calls it before returning, while
    // both are still alive.
    return sendReport(c, env, st, [&](const ctx::Context& c, const httpc::Client& http, const std::string& gateway,
                                      const std::string& token) {
      return agent::Send(c, http, gateway, token, agent::ReportOf(buildinfo::BuildVersion, home, st));
    });
  };
  s.updateFunc = [env](const ctx::Context& c) { return selfUpdate(c, env); };
  return s;
}

}  // namespace cli
