// The agent pass bound to the program's services.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/agent/step.h"
#include "internal/cmdenv/env.h"
#include "internal/passes/setupapply.h"
#include "internal/httpc/httpc.h"

namespace passes {

// What the steps of one pass share: the saved sign-in, read once per pass
// (on a Mac every keychain read starts a `security` process), and the
// pass's policy application. The sign-in check starts a pass and reads the
// sign-in afresh; the application, the report, the release check and the
// later passes take it from here.
class passContext {
 public:
  explicit passContext(cmdenv::Env env) : env_(std::move(env)) {}

  const cmdenv::Env& env() const { return env_; }
  // The home folder whose AI tools the pass sets up (set by agentStep).
  std::string home;

  // The sign-in check, which starts a pass (forgetting the last one's
  // sign-in and application): moves a refresh token still in session.json
  // into the keychain (when session.lock is free), reads the sign-in, gets a
  // fresh token, refreshes the token file, and returns the identity.
  errs::Result<std::string> SignIn(const ctx::Context& c);
  // The sign-in of this pass; read now when no sign-in check ran yet. Once
  // `Token` succeeded it carries that token.
  const errs::Result<store::Session>& Session();
  // A fresh access token for it (refreshed under session.lock only when it
  // must be); a sign-out at the gateway reads as not signed in.
  errs::Result<std::string> Token(const ctx::Context& c);
  // A token in place of `refused`, which the gateway did not accept: one
  // forced refresh, whose token the sign-in carries from then on, so no
  // later step of the pass sends the refused one again.
  errs::Result<std::string> Renew(const ctx::Context& c, const std::string& refused);

  // The policy application of this pass: whether it ran, its error, and its
  // record (with the policy's rule words the later passes follow), kept
  // also when it failed.
  bool applyRan = false;
  errs::Error applyErr;
  Applied applied;

 private:
  cmdenv::Env env_;
  bool loaded_ = false;
  errs::Result<store::Session> session_;

  // Keeps `token` (from `Token` or `Renew`) as the sign-in's.
  errs::Result<std::string> carry(const errs::Result<std::string>& got);
};

// A later pass (MCP, skills, skills people make, keys on disk): it reads the
// sign-in from the pass and follows the rule words of the application it
// comes after; it returns its outcome as JSON text together with its error.
using laterPass =
    std::function<errs::Result<std::string>(const ctx::Context&, passContext&, const agent::Application&)>;
struct laterPasses {
  laterPass MCP;
  laterPass Skills;
  laterPass LocalSkills;
  laterPass Secrets;
};
// The later passes this build binds; a pass not built yet is left unset and
// the agent skips it.
laterPasses builtPasses();

// The pass for the AI tools under `home`, its steps sharing `pass`. Time,
// expiry, identity and the change fingerprint make the application due.
agent::Step agentStep(const std::string& home, std::shared_ptr<passContext> pass,
                      const laterPasses& later = builtPasses());
// The same with a pass context of its own.
agent::Step agentStep(const std::string& home, const cmdenv::Env& env);

// The sign-in check of a pass of its own (passContext::SignIn).
errs::Result<std::string> signInCheck(const ctx::Context& c, const cmdenv::Env& env);

// Sends the device report of `state` through `send` (the report's own
// post): nothing when the state belongs to another sign-in than the pass's;
// the sign-in's error or the token's otherwise, else send's.
using ReportPost = std::function<errs::Error(const ctx::Context& c, const httpc::Client& http,
                                             const std::string& gateway, const std::string& token)>;
errs::Error sendReport(const ctx::Context& c, passContext& pass, const agent::State& state, const ReportPost& send);
errs::Error sendReport(const ctx::Context& c, const cmdenv::Env& env, const agent::State& state, const ReportPost& send);

// The release check: nothing (and no error) for a copy that does not update
// itself.
errs::Result<agent::Release> selfUpdate(const ctx::Context& c, passContext& pass);
errs::Result<agent::Release> selfUpdate(const ctx::Context& c, const cmdenv::Env& env);

}  // namespace passes
