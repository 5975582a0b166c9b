/*
 * Binds the agent's pass steps to one shared passContext, which reads the saved sign-in once per
 * pass and keeps each refreshed token so every step uses the same one. agentStep builds each step
 * as a closure over a shared_ptr to that context: sign-in, policy application, report, release
 * check, fingerprint and the later passes. SignIn clears the cached sign-in and application, so it
 * has to start each pass before the other steps read Session or Token. Token and Renew both go
 * through carry. carry turns a gateway sign-out into ErrNotSignedIn for the rest of the pass and
 * stores the current token on the cached session.
 */
#include "internal/passes/agentstep.h"

#include <chrono>
#include <memory>

#include "internal/agent/report.h"
#include "internal/auth/auth.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/jsonx/record.h"
#include "internal/format/format.h"
#include "internal/passes/account.h"
#include "internal/passes/fingerprint.h"
#include "internal/passes/plankey.h"
#include "internal/passes/setupapply.h"
#include "internal/passes/localskillspass.h"
#include "internal/passes/mcppass.h"
#include "internal/passes/secretspass.h"
#include "internal/passes/skillspass.h"
#include "internal/passes/selfupdate.h"
#include "internal/store/store.h"

namespace passes {
namespace {

// A later pass bound to the shared pass context.
agent::Step::Func bound(const laterPass& f, const std::shared_ptr<passContext>& pass) {
  // An unset later pass becomes a null Step::Func, so the agent skips it instead of calling an
  // empty std::function.
  if (!f) return nullptr;
  // Captures the shared_ptr by value, so the pass context lives as long as any bound step that
  // refers to it.
  return [f, pass](const ctx::Context& c, const agent::Application& a) { return f(c, *pass, a); };
}

}  // namespace

errs::Result<std::string> passContext::SignIn(const ctx::Context& c) {
  store::Keychain* keychain = env_.Keychain.get();
  // The keychain move is tried only when session.lock is taken within kSignInLockWait. A failed
  // move is ignored, and the guard is released when this if statement ends.
  if (auto [lock, lerr] = store::LockSession(c, kSignInLockWait); !lerr) {
    errs::Ignore(store::MoveToKeychain(keychain));
  }
  // Clears the previous pass's sign-in and application, so Session below reads the store again
  // after the keychain move.
  loaded_ = false;
  applyRan = false;
  applyErr = {};
  applied = {};
  if (auto err = Session().err) return err;
  auto [token, ferr] = Token(c);
  if (ferr) return ferr;
  // The token file is rewritten only under lockSignedIn. A logout that cleared the sign-in after
  // Token read it therefore never has the token written back.
  if (hasTokenFile()) {
    if (auto [held, herr] = lockSignedIn(c, session_.value.DeviceKey); !herr) writeTokenFile(token, held);
  }
  return identity(session_.value);
}

const errs::Result<store::Session>& passContext::Session() {
  // Loads at most once per pass. A failed load is cached too, so later steps get the same error
  // without another keychain read.
  if (!loaded_) {
    session_ = store::Load(env_.Keychain.get());
    loaded_ = true;
  }
  return session_;
}

errs::Result<std::string> passContext::Token(const ctx::Context& c) {
  if (auto err = Session().err) return err;
  const store::Session& s = session_.value;
  // Fresh uses a client for the session's gateway and the env's clock, so a test can inject the
  // time. carry records whatever comes back.
  return carry(auth::Fresh(c, client(env_, s.GatewayURL), env_.Keychain.get(), s, cmdenv::nowOf(env_)));
}

errs::Result<std::string> passContext::Renew(const ctx::Context& c, const std::string& refused) {
  if (auto err = Session().err) return err;
  const store::Session& s = session_.value;
  return carry(auth::Rejected(c, client(env_, s.GatewayURL), env_.Keychain.get(), s, cmdenv::nowOf(env_), refused));
}

errs::Result<std::string> passContext::carry(const errs::Result<std::string>& got) {
  const auto& [token, err] = got;
  // A sign-out at the gateway replaces the cached session with ErrNotSignedIn, so every later
  // Session or Token call in this pass fails the same way.
  if (err.Is(auth::ErrSignedOut)) {
    session_ = store::ErrNotSignedIn;
    return store::ErrNotSignedIn;
  }
  if (err) return err;
  store::Session& s = session_.value;
  if (token != s.AccessToken) {
    // Refreshed (here or by another process): session.json holds the new
    // token and its expiry, and reading it needs no keychain.
    s.AccessToken = token;
    // The expiry is copied only while session.json still holds this exact token. Otherwise the
    // cached expiry is left as it was, so it is never paired with a token it does not belong to.
    if (auto [file, perr] = store::Peek(); !perr && file.AccessToken == token) s.AccessExpiry = file.AccessExpiry;
  }
  return token;
}

laterPasses builtPasses() {
  laterPasses p;
  // Each later pass returns its outcome as JSON with one error: the apply error wins over the
  // encoding error when both are set.
  p.MCP = [](const ctx::Context& c, passContext& pass, const agent::Application& a) -> errs::Result<std::string> {
    auto [r, err] = applyMCP(c, pass.home, a.McpServers, pass);
    auto [text, jerr] = jsonx::Encode(mcp::MCPRunJSON(r));
    return {text, err ? err : jerr};
  };
  p.Skills = [](const ctx::Context& c, passContext& pass, const agent::Application&) -> errs::Result<std::string> {
    auto [r, err] = applySkills(c, pass.home, pass);
    auto [text, jerr] = jsonx::Marshal(r);
    return {text, err ? err : jerr};
  };
  p.LocalSkills = [](const ctx::Context&, passContext& pass, const agent::Application& a) -> errs::Result<std::string> {
    auto [r, err] = applyLocalSkills(pass.home, a.LocalSkills, pass.env());
    auto [text, jerr] = jsonx::Marshal(r);
    return {text, err ? err : jerr};
  };
  p.Secrets = [](const ctx::Context& c, passContext& pass, const agent::Application& a) -> errs::Result<std::string> {
    auto [r, err] = applySecrets(c, pass.home, a.SecretsOnDisk, a.LocalSkills, pass);
    auto [text, jerr] = jsonx::Marshal(r);
    return {text, err ? err : jerr};
  };
  return p;
}

errs::Result<std::string> signInCheck(const ctx::Context& c, const cmdenv::Env& env) {
  passContext pass(env);
  return pass.SignIn(c);
}

errs::Error sendReport(const ctx::Context& c, passContext& pass, const agent::State& state, const ReportPost& send) {
  const auto& [session, err] = pass.Session();
  if (err) return err;
  // A state recorded under another identity is not sent by this sign-in, and this is treated as
  // success, not an error.
  if (state.SignedInAs != identity(session)) return {};
  auto [token, ferr] = pass.Token(c);
  if (ferr) return ferr;
  const cmdenv::Env& env = pass.env();
  return send(c, *env.HTTP, session.GatewayURL, token);
}

errs::Error sendReport(const ctx::Context& c, const cmdenv::Env& env, const agent::State& state, const ReportPost& send) {
  passContext pass(env);
  return sendReport(c, pass, state, send);
}

errs::Result<agent::Release> selfUpdate(const ctx::Context& c, passContext& pass) {
  // The updater reads the sign-in through a callback into this pass, so it shares the pass's
  // cached session.
  auto [u, err] = updater(c, pass.env(), [&pass] { return pass.Session(); });
  // ErrNoUpdates marks a copy that does not update itself: an empty Release and no error.
  if (err.Is(ErrNoUpdates)) return agent::Release{};
  if (err) return err;
  auto [outcome, cerr] = u.Check(c);
  // The release fields are returned even when the check failed, alongside its error.
  return {agent::Release{outcome.Latest, outcome.Replaced}, cerr};
}

errs::Result<agent::Release> selfUpdate(const ctx::Context& c, const cmdenv::Env& env) {
  passContext pass(env);
  return selfUpdate(c, pass);
}

agent::Step agentStep(const std::string& home, std::shared_ptr<passContext> pass, const laterPasses& later) {
  // home is set on the shared context before any step runs, because the fingerprint and the later
  // passes read it from there.
  pass->home = home;
  agent::Step s;
  s.signInFunc = [pass](const ctx::Context& c) { return pass->SignIn(c); };
  s.applyFunc = [home, pass](const ctx::Context& c) -> errs::Result<agent::Application> {
    // Set before anything can fail, so later passes can tell an application that failed from one
    // that never ran.
    pass->applyRan = true;
    const auto& [session, lerr] = pass->Session();
    // A sign-in error skips applyPolicy and is stored as the application's own error.
    auto [applied, err] = lerr ? errs::Result<Applied>(lerr) : applyPolicy(c, home, pass->env(), session);
    pass->applyErr = err;
    // The record is stored even when err is set, so later passes still see the rule words.
    pass->applied = std::move(applied);
    if (err) return err;
    const Applied& a = pass->applied;
    return agent::Application{a.Revision,    a.Expires,    resultsJSON(a.Results), format::JoinWords(a.Notes, "; "),
                              a.LocalSkills, a.McpServers, a.SecretsOnDisk};
  };
  // Captures a copy of the env rather than the pass.
  s.nowFunc = [env = pass->env()] { return cmdenv::nowOf(env); };
  s.reportFunc = [home, pass](const ctx::Context& c, const agent::State& st) {
    return sendReport(c, *pass, st, [&](const ctx::Context& c, const httpc::Client& http, const std::string& gateway,
                                        const std::string& token) {
      return agent::Send(c, http, gateway, token, agent::ReportOf(buildinfo::Version(), home, st));
    });
  };
  s.mcpFunc = bound(later.MCP, pass);
  s.skillsFunc = bound(later.Skills, pass);
  s.localSkillsFunc = bound(later.LocalSkills, pass);
  s.secretsFunc = bound(later.Secrets, pass);
  s.updateFunc = [pass](const ctx::Context& c) { return selfUpdate(c, *pass); };
  // The fingerprint reads the same cached sign-in and token as the other steps.
  s.fingerprintFunc = [pass](const ctx::Context& c, const std::string& previous) {
    return passFingerprint(c, *pass, previous);
  };
  return s;
}

agent::Step agentStep(const std::string& home, const cmdenv::Env& env) {
  return agentStep(home, std::make_shared<passContext>(env));
}

}  // namespace passes
