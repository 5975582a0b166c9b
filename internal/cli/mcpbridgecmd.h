// The MCP bridge command and the header commands, and the helpers they
// share: the install's MCP gateway address, address comparisons, and the
// MCP gateway token cache of one bridge run.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/auth/auth.h"
#include "internal/cli/cli.h"
#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/platform/seam.h"
#include "internal/timeutil/timeutil.h"

namespace cli {

// The install's MCP gateway address (the configured server's install
// record); "your tolvane install serves no Ruvo MCP Gateway" when empty.
errs::Result<std::string> installMCPURL(const ctx::Context& c, const Env& env);
// The same for the server address `server`.
errs::Result<std::string> mcpURLOf(const ctx::Context& c, const Env& env, const std::string& server);
// "mcp-headers.json" in the state folder: the MCP gateway token mcp-headers
// keeps (0600) for the sign-in and server it was fetched under, until
// shortly before it expires; logout removes it.
errs::Result<std::string> mcpHeadersFile();

// Scheme and host with port in lower case, the path without trailing "/";
// false when `a` is no address with a host.
bool sameMCPAddress(std::string_view a, std::string_view b);
// Two server addresses, trimmed of white space: scheme and host with port
// without regard to case, the path without trailing "/".
bool sameServer(std::string_view a, std::string_view b);
// "scheme://host" in lower case, with the port when it is not the scheme's
// default; empty for text that is no address with a host.
std::string originOf(std::string_view address);
bool sameOrigin(std::string_view a, std::string_view b);
// Not empty and printable ASCII only.
bool headerSafe(std::string_view text);
// The MCP server names under which Claude Desktop keeps the gateway's entry.
bool desktopEntryName(std::string_view name);
// The current user's account name; empty when unknown.
std::string accountName();

// An MCP gateway token for the install's MCP gateway, for Claude Code
// (`for_desktop`: also when Claude Desktop names its entry), within 10 s.
errs::Result<std::string> mcpGatewayToken(const ctx::Context& c, bool for_desktop, const Env& env);
// The gateway access token for Claude Desktop, within 10 s.
errs::Result<std::string> desktopToken(const ctx::Context& c, const Env& env);
// Claude Desktop's bootstrap address from its managed profile; tests
// replace it.
extern platform::Seam<std::string(const std::string& account)> desktopBootstrapURL;

// The MCP gateway token of one exchange and its lifetime in seconds, or the
// sentence the person must act on (a sign-in error of the bridge).
errs::Result<auth::MCPToken> bridgeToken(const ctx::Context& c, const std::string& asked, const Env& env);

// The bridge's tokens: one fetch at a time, each token handed out for three
// quarters of its lifetime (45 minutes when it has none) and only while the
// saved sign-in is the one it was fetched under.
class bridgeTokens {
 public:
  bridgeTokens(Env env, std::string asked) : env_(std::move(env)), asked_(std::move(asked)) {}
  void setAsked(std::string asked) {
    std::lock_guard<std::mutex> lock(mu_);
    asked_ = std::move(asked);
  }
  errs::Result<std::string> get(const ctx::Context& c, bool force);

 private:
  Env env_;
  std::string asked_;
  std::mutex mu_;
  std::string token_;
  timeutil::Time expires_;
  std::string signIn_;
};

}  // namespace cli
