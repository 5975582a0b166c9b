// Text from the gateway, the policy and the environment that the built
// program prints: a value with an escape sequence and a line feed shows
// escaped, so it can neither colour the terminal nor add a line of its own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "quorlin_e2e.h"
#include "test/gateway/fixture.h"
#include "test/gateway/mcp_routes.h"

namespace e2e {
namespace {

using nlohmann::json;
using testgateway::Route;

// A hostile value naming its source; `Shown` is how it must appear.
std::string Hostile(const std::string& source) { return source + "\x1b[31m\nnote: forged " + source; }
std::string Shown(const std::string& source) { return source + R"(\x1b[31m\nnote: forged )" + source; }

class OutsideTextE2E : public GatewayTest {};

TEST_F(OutsideTextE2E, HostileValuesAreEscapedOnTheTerminal) {
  const std::string mcp = testgateway::MCPGatewayURL(gw_);
  json agents = json::array({
      {{"id", Hostile("id")}, {"name", Hostile("name")}, {"command", Hostile("command")}, {"args", {Hostile("arg")}}},
      {{"id", Hostile("bare")}, {"command", Hostile("missing")}},
      {{"id", "nocmd"}, {"name", Hostile("nameless")}},
  });
  std::vector<Route> before = {
      {.host = "gateway.test", .method = "POST", .path = "/oauth/device_authorization",
       .handler = "device_authorization", .params = json{{"email", Hostile("mail")}}.dump()},
      {.host = "gateway.test", .path = "/.well-known/jwks.json", .handler = "jwks"},
      {.host = "gateway.test", .path = "/quorlin/policy", .handler = "policy",
       .params = json{{"policy", {{"acp_agents", {{"allowed", agents}}}}}}.dump()},
  };
  gw_.SetRoutes(testgateway::MCPRoutes(gw_, "", json{{"exchange", {{"error", Hostile("code")}}}}.dump(), before));

  struct Row {
    std::vector<std::string> args;
    std::string url;                  // CLAUDE_CODE_MCP_SERVER_URL
    int code;
    std::vector<std::string> shown;   // sources shown escaped
  };
  const std::vector<Row> rows = {
      {{"login", "--no-browser", "--server", gw_.Origin("app.test")}, "", 0, {"mail"}},
      {{"status"}, "", 0, {"mail"}},
      {{"acp", "list"}, "", 0, {"id", "name", "command", "arg", "bare", "missing", "nameless"}},
      {{"acp", "run", Hostile("bare")}, "", 127, {"bare", "missing"}},
      {{"acp", "run", "nocmd"}, "", 1, {"nameless"}},
      {{"mcp-headers"}, Hostile("url"), 0, {"url"}},
      {{"mcp-headers"}, mcp, 0, {"code"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0] + " " + (row.args.size() > 1 ? row.args[1] : "") + " " + row.url);
    if (row.url.empty()) {
      q_.Unsetenv("CLAUDE_CODE_MCP_SERVER_URL");
    } else {
      q_.Setenv("CLAUDE_CODE_MCP_SERVER_URL", row.url);
    }
    Result r = q_.Run(row.args);
    EXPECT_EQ(r.code, row.code) << r.out << r.err;
    for (const std::string* said : {&r.out, &r.err}) {
      EXPECT_EQ(said->find('\x1b'), std::string::npos) << *said;
      EXPECT_EQ(said->find("\nnote: forged"), std::string::npos) << *said;
      EXPECT_FALSE(said->starts_with("note: forged")) << *said;
    }
    for (const auto& source : row.shown) EXPECT_NE((r.out + r.err).find(Shown(source)), std::string::npos) << source;
  }
}

}  // namespace
}  // namespace e2e
