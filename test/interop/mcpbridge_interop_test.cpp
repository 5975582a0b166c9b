// mcp-bridge between the official MCP SDK's stdio client and an SDK
// Streamable HTTP server in node (HTTPS with the test gateway's certificate,
// OAuth metadata, a token exchange and X-Tolvane-Token checked).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/format/format.h"
#include "internal/osfs/osfs.h"
#include "internal/proc/proc.h"
#include "internal/testsupport/testsupport.h"
#include "test/gateway/fixture.h"
#include "test/gateway/oauth_routes.h"
#include "test/interop/interop.h"

namespace {

using nlohmann::json;

const interop::Package kSDK{"@modelcontextprotocol/sdk", "1.32.2", ""};

// Binds port 0 on loopback so the kernel picks a free port, reads it back with getsockname and
// closes the socket; any failure, including a failed socket() leaving fd -1, returns 0.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return 0;
  }
  close(fd);
  return ntohs(a.sin_port);
}

// Signs the program in through the test gateway, then has a node script drive the SDK's stdio
// client through the program's bridge to an SDK HTTPS server on the chosen port and print what it
// saw as JSON.
TEST(MCPBridgeInterop, SDKClientReachesSDKServerThroughTheBridge) {
  auto sdk = interop::Ensure(kSDK);
  if (!sdk.skip.empty()) GTEST_SKIP() << "the MCP SDK cannot be installed: " << sdk.skip;
  ASSERT_EQ(sdk.error, "");
  testgateway::Gateway gw;
  ASSERT_EQ(gw.Error(), "");
  const int port = FreePort();
  ASSERT_GT(port, 0);
  const std::string mcp = format::Sprintf("https://mcp.test:%d/mcp", port);
  auto routes = testgateway::SignInRoutes(gw, R"({"interval": 1})");
  // The first sign-in route's body is replaced so its JSON also names mcp_gateway_url, which
  // points at the SDK server.
  routes[0].json = R"({"environment":"test","app_url":")" + gw.Origin("app.test") + R"(","llm_gateway_url":")" +
                   gw.Origin("gateway.test") + R"(","mcp_gateway_url":")" + mcp + R"("})";
  gw.SetRoutes(routes);

  testsupport::TempDir home, root, work;
  testsupport::InstallSecurity(root.path());
  testsupport::InstallSwVers(root.path());
  testsupport::InstallDefaults(root.path());
  // One environment serves both the login below and the bridge run, carried to the node script in
  // cfg, so both see the same home, root, CA and host mapping; every value must be a string for
  // the get<std::string> that follows.
  json env = {{"HOME", home.path()},
              {"TOLVANE_TEST_ROOT", root.path()},
              {"PATH", "/usr/bin:/bin"},
              {"ASAN_OPTIONS", "detect_leaks=0"},
              {"TOLVANE_TEST_CA", gw.CAFile()},
              {"TOLVANE_TEST_RESOLVE", gw.Resolve() + format::Sprintf(",mcp.test:%d:127.0.0.1", port)}};
  proc::Options o;
  o.timeout = std::chrono::seconds(60);
  for (const auto& [k, v] : env.items()) o.env_set.push_back(k + "=" + v.get<std::string>());
  // Login has to succeed first, since the bridge run that follows uses the same home and root.
  auto [login, lerr] = proc::Run({TOLVANE_QUORLIN_BIN, "login", "--server", gw.Origin("app.test"), "--no-browser"}, o);
  ASSERT_EQ(login.exit_code, 0) << login.err;

  const std::string dir = osfs::Dir(gw.CAFile());
  // node_modules is taken as two folders above the SDK's bin path, and the server's certificate
  // and key are read from the folder holding the gateway's CA file.
  const json cfg = {{"node_modules", osfs::Dir(osfs::Dir(sdk.bin))},
                    {"port", port},
                    {"cert", dir + "/server.pem"},
                    {"key", dir + "/server-key.pem"},
                    {"bin", TOLVANE_QUORLIN_BIN},
                    {"url", mcp},
                    {"env", env}};
  testsupport::WriteFile(work.path() + "/config.json", cfg.dump());
  auto out = interop::RunOffline({"node", TOLVANE_BRIDGE_CHECK, work.path() + "/config.json"}, work.path(), true);
  ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
  json got = json::parse(out.out, nullptr, false);
  ASSERT_TRUE(got.is_object()) << out.out << out.err;
  EXPECT_EQ(got["server"], "sdk-test");
  EXPECT_EQ(got["tools"], json({"announce", "echo", "forget"}));
  EXPECT_EQ(got["echo"], "hello");
  EXPECT_EQ(got["postStreamNotifications"], 1);  // a notification in the call's own stream
  EXPECT_EQ(got["getOpened"], true);
  EXPECT_EQ(got["listChanged"], 1);  // on the server stream
  // After the connection is lost at least once, a later call still returns "again".
  EXPECT_EQ(got["afterLoss"], "again");
  EXPECT_GE(got["lost"].get<int>(), 1);
  EXPECT_EQ(got["inits"], json({0, "tolvane-bridge-reinit-1"}));
  EXPECT_EQ(got["deleted"], true);
  // The bridge must write nothing to stderr during the whole exchange.
  EXPECT_EQ(got["stderr"], "") << got["stderr"];
}

}  // namespace
