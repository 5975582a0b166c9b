// mcp-headers: the MCP gateway token header Claude Code signs in with, and
// the address helpers the MCP bridge shares.

#include <nlohmann/json.hpp>

#include "internal/cmdenv/updateserver.h"
#include "internal/passes/account.h"
#include "internal/cli/configcmd.h"
#include "internal/cli/handlers.h"
#include "internal/cli/mcpbridgecmd.h"
#include "internal/discovery/discovery.h"
#include "internal/format/format.h"
#include "internal/httpc/httpc.h"
#include "internal/httpc/url.h"
#include "internal/platform/platform.h"
#include "internal/store/store.h"
#include "internal/toolfiles/tools.h"

namespace cli {
namespace {

constexpr std::chrono::seconds kHeaderLimit{10};

}  // namespace

errs::Result<std::string> installMCPURL(const ctx::Context& c, const Env& env) {
  auto [server, serr] = cmdenv::updateServer(env);
  if (serr) return serr;
  std::shared_ptr<httpc::Client> http = env.HTTP;
  auto [install, lerr] = discovery::Lookup(c, *http, server);
  if (lerr) return lerr;
  if (install.MCPGatewayURL.empty()) return errs::Error::New("your tolvane install serves no Ruvo MCP Gateway");
  return install.MCPGatewayURL;
}

bool sameMCPAddress(std::string_view a, std::string_view b) {
  return httpc::SameAddress(format::Trim(a), format::Trim(b), {.path = true});
}

bool desktopEntryName(std::string_view name) { return toolfiles::GatewayEntry(name); }

errs::Result<std::string> mcpGatewayToken(const ctx::Context& parent, bool for_desktop, const Env& env) {
  auto [c, cancel] = parent.WithTimeout(kHeaderLimit);
  ctx::CancelAtEnd at_end{cancel};
  std::string asked = platform::Getenv("CLAUDE_CODE_MCP_SERVER_URL").value_or("");
  const bool install_asked = asked.empty() && for_desktop &&
                             desktopEntryName(platform::Getenv("CLAUDE_CODE_MCP_SERVER_NAME").value_or(""));
  if (asked.empty() && !install_asked) {
    return errs::Error::New("no MCP server was named (CLAUDE_CODE_MCP_SERVER_URL)");
  }
  auto [mcp, ierr] = installMCPURL(c, env);
  if (ierr) return ierr;
  if (install_asked) asked = mcp;
  if (!sameMCPAddress(asked, mcp)) return errs::Errorf("%s is not your organization's MCP gateway", asked);
  auto [session, lerr] = store::Load(env.Keychain.get());
  if (lerr) return lerr;
  auth::Client signin = client(env, session.GatewayURL);
  auto [access, ferr] = auth::Fresh(c, signin, env.Keychain.get(), session, nowOf(env));
  if (ferr) return ferr;
  auto [endpoint, terr] = signin.TokenEndpoint(c, mcp);
  if (terr) return terr;
  auto [token, xerr] = signin.ExchangeForMCP(c, endpoint, mcp, access);
  if (xerr.Is(auth::ErrOneSignInRefused)) return xerr;
  if (xerr) return errs::Errorf("could not reach your organization's MCP gateway: %w", xerr);
  return token.AccessToken;
}

int mcpHeadersCmd(const ctx::Context& c, const Words& rest, std::ostream& out, std::ostream& err, Env env) {
  bool for_desktop = false;
  for (const auto& a : rest) for_desktop = for_desktop || a == "--claude-desktop";
  nlohmann::ordered_json headers = nlohmann::ordered_json::object();
  auto [token, terr] = mcpGatewayToken(c, for_desktop, env);
  if (terr) {
    err << "tolvane-quorlin: one sign-in skipped: " << terr.Text() << "\n";
  } else {
    headers["X-Tolvane-Token"] = token;
  }
  writeJSON(out, headers);
  return 0;
}

}  // namespace cli
