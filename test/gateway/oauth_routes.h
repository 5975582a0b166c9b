// Routes for a gateway that signs computers in, for tests and the demo: the
// install record of the server "app.test" naming "gateway.test" as its model
// gateway, and the OAuth endpoints of oauth.cpp on "gateway.test".
#pragma once

#include <string>
#include <vector>

#include "test/gateway/fixture.h"

namespace testgateway {

// `device` and `token` are the JSON params of the device_authorization and
// token routes (see oauth.cpp); empty for the defaults.
inline std::vector<Route> SignInRoutes(const Gateway& gw, const std::string& device = "",
                                       const std::string& token = "") {
  const std::string record = R"({"environment":"test","app_url":")" + gw.Origin("app.test") +
                             R"(","llm_gateway_url":")" + gw.Origin("gateway.test") +
                             R"(","mcp_gateway_url":")" + gw.Origin("mcp.org.test") + R"("})";
  return {
      {.host = "app.test", .path = "/chat-backend/desktop/client-config", .json = record},
      {.host = "gateway.test", .method = "POST", .path = "/oauth/device_authorization",
       .handler = "device_authorization", .params = device},
      {.host = "gateway.test", .method = "POST", .path = "/oauth/token", .handler = "token", .params = token},
      {.host = "gateway.test", .method = "POST", .path = "/oauth/revoke", .handler = "revoke"},
      {.host = "gateway.test", .path = "/whoami", .handler = "bearer"},
  };
}

// How many requests of a form grant reached the token endpoint.
inline int GrantRequests(const Gateway& gw, const std::string& grant_type) {
  int n = 0;
  for (const auto& r : gw.Requests()) {
    if (r.path == "/oauth/token" && r.body.find("grant_type=" + grant_type) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace testgateway
