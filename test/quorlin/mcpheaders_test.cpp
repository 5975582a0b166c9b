// mcp-headers and desktop-headers of the built program: exactly one JSON
// object on standard output, notes on standard error, always exit 0.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/format/format.h"
#include "quorlin_e2e.h"
#include "test/gateway/fixture.h"
#include "test/gateway/mcp_routes.h"

namespace e2e {
namespace {

using nlohmann::json;

class HeadersE2E : public GatewayTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GatewayTest::SetUp());
    gw_.SetRoutes(testgateway::MCPRoutes(gw_));
  }
  std::string MCP() { return testgateway::MCPGatewayURL(gw_); }
  // Runs the command; its one output object.
  json Headers(const std::vector<std::string>& args, Result* r, const std::string& program = TOLVANE_QUORLIN_BIN) {
    *r = q_.RunProgram(program, args);
    EXPECT_EQ(r->code, 0) << r->err;
    EXPECT_EQ(std::count(r->out.begin(), r->out.end(), '\n'), 1) << r->out;
    return json::parse(r->out, nullptr, false);
  }
};

TEST_F(HeadersE2E, MCPHeadersForTheAddressClaudeCodeNames) {
  Login();
  const std::string port = std::to_string(gw_.Port());
  struct Row {
    std::string url;   // CLAUDE_CODE_MCP_SERVER_URL ("-": unset)
    std::string name;  // CLAUDE_CODE_MCP_SERVER_NAME ("-": unset)
    std::vector<std::string> args;
    std::string note;  // "": a token comes back
  };
  const std::string none = "tolvane-quorlin: one sign-in skipped: no MCP server was named (CLAUDE_CODE_MCP_SERVER_URL)\n";
  const std::vector<Row> rows = {
      {MCP(), "-", {}, ""},
      {"HTTPS://MCP.ORG.test:" + port + "/mcp//", "-", {"extra", "words"}, ""},
      {"https://mcp.org.test:" + port + "/MCP", "-", {},
       "tolvane-quorlin: one sign-in skipped: https://mcp.org.test:" + port +
           "/MCP is not your organization's MCP gateway\n"},
      {"-", "-", {}, none},
      {"-", "ruvo", {}, none},
      {"-", "ruvo", {"--claude-desktop"}, ""},
      {"-", "tolvane", {"--claude-desktop"}, ""},
      {"-", "Ruvo", {"--claude-desktop"}, none},
      {"-", "ruvo", {"-claude-desktop"}, none},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url + " " + row.name + " " + format::JoinWords(row.args, " "));
    if (row.url == "-") {
      q_.Unsetenv("CLAUDE_CODE_MCP_SERVER_URL");
    } else {
      q_.Setenv("CLAUDE_CODE_MCP_SERVER_URL", row.url);
    }
    if (row.name == "-") {
      q_.Unsetenv("CLAUDE_CODE_MCP_SERVER_NAME");
    } else {
      q_.Setenv("CLAUDE_CODE_MCP_SERVER_NAME", row.name);
    }
    std::vector<std::string> args{"mcp-headers"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    Result r;
    json h = Headers(args, &r);
    if (row.note.empty()) {
      ASSERT_TRUE(h.is_object() && h.size() == 1) << r.out << r.err;
      EXPECT_TRUE(format::HasPrefix(h.value("X-Tolvane-Token", ""), "mcp_")) << r.out;
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.out, "{}\n");
      EXPECT_EQ(r.err, row.note);
    }
  }
}

TEST_F(HeadersE2E, SignedOut) {
  q_.Setenv("CLAUDE_CODE_MCP_SERVER_URL", MCP());
  q_.Setenv("TOLVANE_QUORLIN_SERVER_URL", gw_.Origin("app.test"));
  Result r;
  EXPECT_EQ(Headers({"mcp-headers"}, &r), json::object());
  EXPECT_EQ(r.err, "tolvane-quorlin: one sign-in skipped: not signed in; run login\n");
  json d = Headers({"desktop-headers", "ignored"}, &r);
  EXPECT_EQ(d, json({{"X-Tolvane-Quorlin-Path", TOLVANE_QUORLIN_BIN}}));
  EXPECT_EQ(r.err, "tolvane-quorlin: not signed in for Claude Desktop: not signed in; run login\n");
}

TEST_F(HeadersE2E, DesktopHeadersAndTheProfilesOrigin) {
  Login();
  Result r;
  json d = Headers({"desktop-headers"}, &r);
  ASSERT_EQ(d.size(), 2u) << r.out << r.err;
  EXPECT_TRUE(format::HasPrefix(d.value("Authorization", ""), "Bearer gat_"));
  EXPECT_EQ(d["X-Tolvane-Quorlin-Path"], TOLVANE_QUORLIN_BIN);
  EXPECT_EQ(r.out.find("\"Authorization\""), 1u);  // members in name order

  const std::string domain = "com.anthropic.claudefordesktop";
  const std::string port = std::to_string(gw_.Port());
  testsupport::WriteManagedPlist(q_.root(), "", domain,
                                 "<key>bootstrapUrl</key><string>HTTPS://gateway.test:" + port + "/x</string>");
  d = Headers({"desktop-headers"}, &r);
  EXPECT_TRUE(d.contains("Authorization")) << r.err;
  testsupport::WriteManagedPlist(q_.root(), "", domain,
                                 "<key>bootstrapUrl</key><string>https://other.test:" + port + "</string>");
  d = Headers({"desktop-headers"}, &r);
  EXPECT_FALSE(d.contains("Authorization"));
  EXPECT_EQ(r.err, "tolvane-quorlin: not signed in for Claude Desktop: Claude Desktop's profile points at "
                   "https://other.test:" + port + ", but this computer is signed in to https://gateway.test:" +
                       port + "; sign in to the install the profile names\n");
}

TEST_F(HeadersE2E, ProgramPathsThatAreNotPlainASCIIAreLeftOut) {
  testsupport::TempDir dir;
  struct Row {
    std::string folder;
    bool sent;
  };
  for (const Row& row : {Row{"My Tools", true}, Row{"zo\xc3\xab", false}, Row{"a\tb", false}}) {
    const std::string folder = dir.path() + "/" + row.folder;
    std::filesystem::create_directories(folder);
    const std::string program = folder + "/tolvane-quorlin";
    std::filesystem::copy_file(TOLVANE_QUORLIN_BIN, program, std::filesystem::copy_options::overwrite_existing);
    Result r;
    json d = Headers({"desktop-headers"}, &r, program);
    EXPECT_EQ(d.contains("X-Tolvane-Quorlin-Path"), row.sent) << row.folder << ": " << r.out;
    if (!row.sent) {
      EXPECT_NE(r.err.find("tolvane-quorlin: this program's path is not plain ASCII, so it is not sent: " + program),
                std::string::npos)
          << r.err;
    }
  }
}

}  // namespace
}  // namespace e2e
