// login, token and claude-key.
#include <chrono>
#include <nlohmann/json.hpp>
#include <ostream>

#include "internal/buildinfo/buildinfo.h"
#include "internal/cli/configcmd.h"
#include "internal/cli/handlers.h"
#include "internal/config/config.h"
#include "internal/discovery/discovery.h"
#include "internal/flags/flags.h"
#include "internal/format/format.h"
#include "internal/osfs/osfs.h"
#include "internal/passes/account.h"
#include "internal/passes/agentstep.h"
#include "internal/passes/plankey.h"
#include "internal/platform/platform.h"
#include "internal/store/store.h"

namespace cli {
namespace {

// A code shown to the person must not carry terminal control sequences.
bool Printable(std::string_view s) {
  for (unsigned char ch : s) {
    if (ch < 0x20 || ch == 0x7f) return false;
  }
  return true;
}

}  // namespace

int loginCmd(const ctx::Context& c, const Words& rest, std::ostream& out, std::ostream& err, Env env) {
  flags::FlagSet fs("login");
  std::string* server = fs.String("server", "", "tolvane server URL (ignored when set by your organization)");
  bool* no_browser = fs.Bool("no-browser", false, "print the link instead of opening it");
  bool* json = fs.Bool("json", false, "one JSON line per step, for tolvane Desktop (implies --no-browser)");
  if (!parseOptions(fs, rest, err)) return 2;
  if (*json) *no_browser = true;

  // Ctrl-C while waiting is the person's own choice, not a failure.
  auto fail = [&](const errs::Error& e) {
    return c.Done() ? interrupted(out, err, *json) : reportFailure(out, err, *json, e);
  };

  auto [resolved, rerr] = config::Resolve(*server, env.Managed);
  if (rerr) return fail(rerr);
  auto [install, lerr] = discovery::Lookup(c, *env.HTTP, resolved.ServerURL);
  if (lerr) return fail(lerr);

  auth::Device device = passes::laptop();
  auto [key, kerr] = store::DeviceKey(auth::NewDeviceKey);
  if (kerr) return fail(kerr);
  if (key.empty()) return fail(errs::Error::New("could not make a device key"));
  device.DeviceKey = key;

  auth::Client signin = client(env, install.LLMGatewayURL);
  auto [pending, serr] = signin.Start(c, device);
  if (serr) return fail(serr);
  std::string link = pending.VerificationURIComplete.empty() ? pending.VerificationURI
                                                             : pending.VerificationURIComplete;
  // The link is shown and handed to the browser: only a web address will do.
  if (!auth::OpenableLink(link)) {
    return fail(errs::Errorf("the gateway sent a sign-in address that is not https: %q", link));
  }
  if (!Printable(pending.UserCode)) {
    return fail(errs::Errorf("the gateway sent an unreadable sign-in code %q", pending.UserCode));
  }
  if (*json) {
    nlohmann::ordered_json o;
    o["user_code"] = pending.UserCode;
    o["verification_uri"] = link;
    writeJSON(out, o);
  } else {
    out << format::Sprintf(
        "To sign this computer in to tolvane, open:\n\n  %s\n\nand confirm the code %s\n\nWaiting for "
        "approval...\n",
        link, pending.UserCode);
    out.flush();
  }
  if (!*no_browser && env.Open) (void)env.Open(link);  // the link is already printed

  auto [tokens, werr] = signin.Wait(c, pending);
  if (werr) return fail(werr);
  // Without a refresh token the computer would count as signed out at once.
  if (tokens.RefreshToken.empty()) return fail(errs::Error::New("the gateway's sign-in answer has no refresh token"));
  if (tokens.AccessToken.empty()) return fail(errs::Error::New("the gateway's sign-in answer has no access token"));

  if (resolved.Source == "flag") {
    if (auto [_, e] = config::SaveServer(resolved.ServerURL); e) return fail(e);
  }
  store::Session session;
  session.GatewayURL = install.LLMGatewayURL;
  session.ServerURL = resolved.ServerURL;
  session.DeviceKey = key;
  session.Email = tokens.Email;
  session.AccessToken = tokens.AccessToken;
  session.RefreshToken = tokens.RefreshToken;
  session.AccessExpiry = nowOf(env).Add(std::chrono::seconds(tokens.ExpiresIn));

  auto [lock, lockErr] = store::LockSession(c, std::chrono::seconds(30));
  if (lockErr) return fail(lockErr);
  auto [kept, saveErr] = store::Save(env.Keychain.get(), session);
  lock.Release();
  if (saveErr) return fail(errs::Errorf("could not save the sign-in: %w", saveErr));
  if (!kept && !*json) {
    err << "note: no keychain available; the sign-in is kept in a file only you can read\n";
  }
  // When this computer's agent state belongs to the same sign-in, its
  // report (and one still owed from before) goes out now rather than at the
  // agent's next change; how that goes is not this command's outcome.
  if (auto [home, herr] = homeFolder(); !herr) {
    errs::Ignore(passes::agentStep(home, env).ReportNow(c, passes::identity(session)));
  }

  if (*json) {
    nlohmann::ordered_json o;
    o["email"] = tokens.Email;
    o["signed_in"] = true;
    writeJSON(out, o);
    return 0;
  }
  // The e-mail is the gateway's text.
  std::string who = tokens.Email.empty() ? "your account" : format::Visible(tokens.Email);
  if (!config::ManagedBool(env.ManagedKey, "QuorlinAutoSetup")) {
    out << format::Sprintf("Signed in as %s. Run setup to connect your AI tools.\n", who);
    return 0;
  }
  out << format::Sprintf("Signed in as %s. Setting up your AI tools for your organization...\n\n", who);
  out.flush();
  int code = setupCmd(c, {}, out, err, env);
  if (env.InstallAgent) {
    if (auto e = env.InstallAgent()) {
      err << "error: could not start the background agent: " << e.Text() << "\n";
      return 1;
    }
  }
  return code;
}

int tokenCmd(const ctx::Context& c, const Words& rest, std::ostream& out, std::ostream& err, Env env) {
  // AI tools run it: words it does not read never fail it; help is answered.
  if (helpAsked(rest)) {
    printUsage(flags::FlagSet("token"), err);
    return 2;
  }
  // The session file alone: the keychain (a `security` run) is read only
  // when the token must be refreshed.
  auto [session, lerr] = store::Peek();
  if (lerr) {
    err << "error: " << lerr.Text() << "\n";
    return 1;
  }
  auto [path, perr] = passes::tokenFile();
  const bool file = !perr && osfs::Exists(path);
  if (auth::Reusable(session, nowOf(env)) && (!file || passes::tokenFileHolds(path, session.AccessToken))) {
    out << session.AccessToken << "\n";
    return 0;
  }
  if (!file) {
    auto [token, ferr] = auth::Fresh(c, client(env, session.GatewayURL), env.Keychain.get(), session, nowOf(env));
    if (ferr) {
      err << "error: " << ferr.Text() << "\n";
      return 1;
    }
    out << token << "\n";
    return 0;
  }
  // With a token file to rewrite, everything happens under one taking of
  // session.lock, which logout holds while it removes that file.
  auto [held, kerr] = store::LockSession(c, passes::kSignInLockWait);
  if (kerr) {
    err << "error: " << kerr.Text() << "\n";
    return 1;
  }
  // Read again under the lock: a refresh or a sign-out may have come first.
  auto [now, nerr] = store::Peek();
  if (nerr) {
    err << "error: " << nerr.Text() << "\n";
    return 1;
  }
  // Only a refresh needs the keychain (and the probe for it).
  std::string token = now.AccessToken;
  if (!auth::Reusable(now, nowOf(env))) {
    auto [fresh, ferr] = auth::FreshHeld(c, client(env, now.GatewayURL), env.Keychain.get(), now, nowOf(env), held);
    if (ferr) {
      err << "error: " << ferr.Text() << "\n";
      return 1;
    }
    token = fresh;
  }
  passes::writeTokenFile(token, held);
  out << token << "\n";
  return 0;
}

}  // namespace cli
