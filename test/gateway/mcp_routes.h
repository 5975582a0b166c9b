// Routes for an install with an MCP gateway ("mcp.org.test/mcp", the "mcp"
// handler) whose sign-in server beside it ("auth.org.test") exchanges
// gateway tokens for MCP gateway tokens; the model gateway signs in as in
// oauth_routes.h.
#pragma once

#include <string>
#include <vector>

#include "test/gateway/fixture.h"
#include "test/gateway/oauth_routes.h"

namespace testgateway {

inline std::string MCPGatewayURL(const Gateway& gw) { return gw.Origin("mcp.org.test") + "/mcp"; }

// `mcp` are the handler's params, `exchange` the token route's params;
// `before` routes answer first (a 401 once, a redirect, ...).
inline std::vector<Route> MCPRoutes(const Gateway& gw, const std::string& mcp = "", const std::string& exchange = "",
                                    std::vector<Route> before = {}) {
  std::vector<Route> routes = std::move(before);
  const std::string record = R"({"environment":"test","app_url":")" + gw.Origin("app.test") +
                             R"(","llm_gateway_url":")" + gw.Origin("gateway.test") +
                             R"(","mcp_gateway_url":")" + MCPGatewayURL(gw) + R"("})";
  routes.push_back({.host = "app.test", .path = "/chat-backend/desktop/client-config", .json = record});
  for (auto& r : SignInRoutes(gw)) {
    if (r.host != "app.test") routes.push_back(r);
  }
  routes.push_back({.host = "mcp.org.test", .path = "/.well-known/oauth-protected-resource/mcp",
                    .handler = "protected_resource",
                    .params = R"({"authorization_servers": [")" + gw.Origin("auth.org.test") + R"("]})"});
  routes.push_back({.host = "auth.org.test", .path = "/.well-known/oauth-authorization-server",
                    .handler = "authorization_server"});
  routes.push_back({.host = "auth.org.test", .method = "POST", .path = "/oauth/token", .handler = "token",
                    .params = exchange});
  routes.push_back({.host = "mcp.org.test", .path = "/mcp", .handler = "mcp", .params = mcp});
  return routes;
}

}  // namespace testgateway
