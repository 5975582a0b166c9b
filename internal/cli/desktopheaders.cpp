// desktop-headers: the headers Claude Desktop signs in to the organization
// with: the gateway access token and this program's path.

#include <nlohmann/json.hpp>

#include "internal/passes/account.h"
#include "internal/cli/handlers.h"
#include "internal/flags/flags.h"
#include "internal/cli/mcpbridgecmd.h"
#include "internal/format/format.h"
#include "internal/httpc/url.h"
#include "internal/managed/managed.h"
#include "internal/platform/platform.h"
#include "internal/store/store.h"

namespace cli {

// A replaceable hook that returns the bootstrap address of Claude Desktop's profile for an
// account. It starts as managed::claudeDesktopBootstrapURL and is read only by desktopToken.
constinit platform::Seam<std::string(const std::string& account)> desktopBootstrapURL{
    managed::claudeDesktopBootstrapURL};

// Used only to name both sides in the mismatch error, trimmed and in comparable form.
std::string originOf(std::string_view address) {
  return httpc::ComparableAddress(format::Trim(address), {.foldDefaultPort = true});
}

// Trims both addresses before comparing them with the default port folded, so stray spaces in the
// profile do not cause a mismatch.
bool sameOrigin(std::string_view a, std::string_view b) {
  return httpc::SameAddress(format::Trim(a), format::Trim(b), {.foldDefaultPort = true});
}

// An empty text fails. Any byte outside printable ASCII (32 through 126) also fails, so a tab, a
// newline or any byte of a multi-byte UTF-8 character rejects the whole text.
bool headerSafe(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (c < 32 || c > 126) return false;
  }
  return true;
}

std::string accountName() { return platform::UserName(); }

// Loads the session, then refuses when the profile names a bootstrap address whose origin differs
// from the session's gateway. An empty bootstrap address skips that check. Otherwise the token
// comes from auth::Fresh, all within a 10-second limit.
errs::Result<std::string> desktopToken(const ctx::Context& parent, const Env& env) {
  auto [c, cancel] = parent.WithTimeout(std::chrono::seconds(10));
  // Cancels the timed context on every return path, including the early error returns.
  ctx::CancelAtEnd at_end{cancel};
  auto [session, lerr] = store::Load(env.Keychain.get());
  if (lerr) return lerr;
  const std::string bootstrap = desktopBootstrapURL(accountName());
  if (!bootstrap.empty() && !sameOrigin(bootstrap, session.GatewayURL)) {
    return errs::Errorf(
        "Claude Desktop's profile points at %s, but this computer is signed in to %s; sign in to the install the "
        "profile names",
        originOf(bootstrap), originOf(session.GatewayURL));
  }
  return auth::Fresh(c, client(env, session.GatewayURL), env.Keychain.get(), session, nowOf(env));
}

// Apart from help, this always exits 0. Each header is added only when it can be produced, and a
// failure is explained on standard error, so the JSON may come out with one member or none.
int desktopHeadersCmd(const ctx::Context& c, const Words& rest, std::ostream& out, std::ostream& err, Env env) {
  // Claude Desktop runs it without words and other words are not read; help
  // is answered instead of printing a live token.
  if (helpAsked(rest)) {
    printUsage(flags::FlagSet("desktop-headers"), err);
    return 2;
  }
  nlohmann::json headers = nlohmann::json::object();  // members in name order
  if (auto [path, perr] = selfPath(); perr) {
    err << "tolvane-quorlin: could not find this program's path: " << perr.Text() << "\n";
  } else if (!headerSafe(path)) {
    err << "tolvane-quorlin: this program's path is not plain ASCII, so it is not sent: " << path << "\n";
  } else {
    headers["X-Tolvane-Quorlin-Path"] = path;
  }
  if (auto [token, terr] = desktopToken(c, env); terr) {
    err << "tolvane-quorlin: not signed in for Claude Desktop: " << terr.Text() << "\n";
  } else {
    headers["Authorization"] = "Bearer " + token;
  }
  // The object's members are already in name order, and converting to ordered_json keeps that
  // order, so Authorization comes before X-Tolvane-Quorlin-Path.
  writeJSON(out, nlohmann::ordered_json(headers));
  return 0;
}

}  // namespace cli
