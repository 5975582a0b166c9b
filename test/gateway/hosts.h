// The names the test gateway answers for. Its certificate covers each, and
// the fixture pins each to 127.0.0.1 through TOLVANE_TEST_RESOLVE.
#pragma once

#include <string>
#include <vector>

namespace testgateway {

inline const std::vector<std::string>& HostNames() {
  static const std::vector<std::string> names = {
      "gateway.test",           // the model gateway
      "app.test",               // an organization's server (web application)
      "chat.app.test",          // a server whose backend is derived from its "chat." name
      "chat-backend.app.test",  // that backend
      "other.test",             // somebody else's origin
      "mcp.test",               // MCP gateway
      "feed.test",              // release feed
      "mcp.org.test",           // an MCP gateway under a parent of two labels
      "auth.org.test",          // its sign-in server beside it
      "localhost",
  };
  return names;
}

}  // namespace testgateway
