// mcp-bridge: the MCP bridge on standard input and output, with MCP gateway
// tokens obtained by exchanging the person's gateway token.
#include "internal/cmdenv/updateserver.h"
#include "internal/cli/mcpbridgecmd.h"

#include <unistd.h>


#include "internal/buildinfo/buildinfo.h"
#include "internal/passes/account.h"
#include "internal/cli/configcmd.h"
#include "internal/cli/handlers.h"
#include "internal/flags/flags.h"
#include "internal/format/format.h"
#include "internal/httpc/httpc.h"
#include "internal/httpc/url.h"
#include "internal/mcpbridge/bridge.h"
#include "internal/platform/platform.h"
#include "internal/store/store.h"

namespace cli {
namespace {

constexpr std::chrono::seconds kTokenFetch{20};
constexpr std::chrono::seconds kNoLifetime{3600};

// Made once at start, with this build's program name.
const std::string& signedOutSentence() {
  static const std::string s = format::Sprintf(
      "This computer is signed out of tolvane. Run %s login, then restart Claude Desktop.", buildinfo::BinaryName());
  return s;
}

std::string signInKey(const store::Session& s) {
  std::string k = s.DeviceKey;
  for (const std::string* part : {&s.ServerURL, &s.GatewayURL, &s.Email}) {
    k.push_back('\0');
    k += *part;
  }
  return k;
}

errs::Error oneSignInOff() {
  return mcpbridge::SignIn(
      "Your organization turned off one sign-in for its MCP gateway, so Claude Desktop cannot use it through "
      "tolvane-quorlin. Add it in Claude Desktop instead: Settings > Connectors > Add custom connector.");
}

}  // namespace

bool sameServer(std::string_view a, std::string_view b) {
  return httpc::SameAddress(format::Trim(a), format::Trim(b), {.path = true});
}

errs::Result<auth::MCPToken> bridgeToken(const ctx::Context& parent, const std::string& asked, const Env& env) {
  auto [c, cancel] = parent.WithTimeout(kTokenFetch);
  ctx::CancelAtEnd at_end{cancel};
  auto [session, lerr] = store::Load(env.Keychain.get());
  if (lerr.Is(store::ErrNotSignedIn)) return mcpbridge::SignIn(signedOutSentence());
  if (lerr) return lerr;
  if (auto [server, serr] = cmdenv::updateServer(env); !serr && !session.ServerURL.empty() &&
                                               !sameServer(session.ServerURL, server)) {
    return mcpbridge::SignIn(format::Sprintf(
        "This computer is signed in to %s, but your organization set %s. Run %s login, then restart Claude "
        "Desktop.",
        session.ServerURL, server, buildinfo::BinaryName()));
  }
  auto [mcp, ierr] = installMCPURL(c, env);
  if (ierr) return ierr;
  if (!sameMCPAddress(asked, mcp)) {
    return mcpbridge::SignIn(format::Sprintf("%s is not your organization's MCP gateway; run %s setup again.", asked,
                                             buildinfo::BinaryName()));
  }
  auth::Client signin = client(env, session.GatewayURL);
  auto [access, ferr] = auth::Fresh(c, signin, env.Keychain.get(), session, nowOf(env));
  if (ferr) {
    // Only a sign-in that really ended asks the person to sign in again;
    // being offline or a busy lock is worth another try instead.
    if (ferr.Is(auth::ErrSignedOut) || ferr.Is(store::ErrNotSignedIn)) {
      return mcpbridge::SignIn(format::Sprintf(
          "This computer's tolvane sign-in has ended. Run %s login, then restart Claude Desktop.",
          buildinfo::BinaryName()));
    }
    return ferr;
  }
  auto [endpoint, terr] = signin.TokenEndpoint(c, mcp);
  if (terr.Is(auth::ErrOneSignInRefused)) return oneSignInOff();
  if (terr) return terr;
  auto [token, xerr] = signin.ExchangeForMCP(c, endpoint, mcp, access);
  if (xerr.Is(auth::ErrOneSignInRefused)) return oneSignInOff();
  if (xerr) return xerr;
  return token;
}

errs::Result<std::string> bridgeTokens::get(const ctx::Context& c, bool force) {
  std::lock_guard<std::mutex> lock(mu_);
  const timeutil::Time now = nowOf(env_);
  // The session file alone tells whether the sign-in changed; the keychain
  // (a `security` run each time) is asked only when a token is fetched.
  auto [session, lerr] = store::Peek();
  if (lerr) {
    token_.clear();
    if (lerr.Is(store::ErrNotSignedIn)) return mcpbridge::SignIn(signedOutSentence());
    return lerr;
  }
  const std::string key = signInKey(session);
  if (!force && !token_.empty() && now.Before(expires_) && key == signIn_) return token_;
  token_.clear();
  auto [t, err] = bridgeToken(c, asked_, env_);
  if (err) return err;
  const std::chrono::seconds lifetime = t.ExpiresIn > 0 ? std::chrono::seconds(t.ExpiresIn) : kNoLifetime;
  expires_ = now.Add(std::chrono::duration_cast<timeutil::Duration>(lifetime * 3 / 4));
  signIn_ = key;
  token_ = t.AccessToken;
  return token_;
}

int mcpBridgeCmd(const ctx::Context& c, const Words& rest, std::ostream& out, std::ostream& err, Env env) {
  flags::FlagSet fs("mcp-bridge");
  std::string* url = fs.String("url", "", "the MCP gateway address (written by setup)");
  if (!parseOptions(fs, rest, err)) return 2;

  auto tokens = std::make_shared<bridgeTokens>(env, *url);
  mcpbridge::Bridge b;
  b.URL = *url;
  // Redirects are never followed: each request says so itself.
  std::shared_ptr<httpc::Client> http = env.Stream ? env.Stream : env.HTTP;
  if (!http) http = newStreamClient();
  b.HTTP = *http;
  b.Token = [tokens](const ctx::Context& tc, bool force) { return tokens->get(tc, force); };
  b.Header = "X-Tolvane-Token";
  b.UA = format::Sprintf("%s/%s (%s) mcp-bridge", buildinfo::BinaryName(), buildinfo::Version(), "darwin");
  b.ClientUA = true;
  b.In = env.Stdin ? env.Stdin : std::make_shared<osfs::Input>(STDIN_FILENO);
  b.Out = &out;
  b.Log = &err;
#ifdef TOLVANE_TEST_HOOKS
  // Tests shorten the server stream's waits: each second lasts this many ms.
  if (auto scale = platform::Getenv("TOLVANE_TEST_BRIDGE_SECOND_MS"); scale && !scale->empty()) {
    const int ms = std::atoi(scale->c_str());
    b.Sleep = [ms](const ctx::Context& sc, std::chrono::milliseconds d) {
      return sc.Sleep(std::chrono::milliseconds(d.count() * ms / 1000));
    };
  }
#endif
  if (url->empty()) {
    if (auto [mcp, ierr] = installMCPURL(c, env); !ierr) {
      b.URL = mcp;
      tokens->setAsked(mcp);
    }
  }
  // SIGINT or SIGTERM ends the bridge as the end of its input does: the
  // session is deleted and the exit is quiet.
  if (auto e = b.Run(c); e && !(c.Done() && e.Is(c.Err()))) {
    err << "tolvane mcp-bridge: " << e.Text() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace cli
