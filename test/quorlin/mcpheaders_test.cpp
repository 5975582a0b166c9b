// mcp-headers and desktop-headers of the built program: exactly one JSON
// object on standard output, notes on standard error, always exit 0.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/format/format.h"
#include "internal/timeutil/timeutil.h"
#include "quorlin_e2e.h"
#include "test/gateway/fixture.h"
#include "test/gateway/mcp_routes.h"

namespace e2e {
namespace {

using nlohmann::json;

// Routes are installed, but the fixture does not sign in; each test calls Login itself when it
// needs a sign-in.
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
    // Every run must exit 0 and print exactly one newline-ended line, whatever its notes; the
    // parse does not throw, so unusable output yields a value that fails the test's comparisons.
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
  // Scheme and host case and trailing slashes do not matter, but path case does. A server name
  // alone counts only with --claude-desktop, and then only for the two lowercase names; the
  // capitalised name and the single-dash flag give the no-server note.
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
    // The env set through q_ persists from row to row, so each row sets or clears both variables.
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
      // A token answer holds only the token member.
      ASSERT_TRUE(h.is_object() && h.size() == 1) << r.out << r.err;
      EXPECT_TRUE(format::HasPrefix(h.value("X-Tolvane-Token", ""), "mcp_")) << r.out;
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.out, "{}\n");
      EXPECT_EQ(r.err, row.note);
    }
  }
}

// mcp-headers keeps its token for the sign-in it was fetched under, until
// shortly before it expires: the next run asks the gateway nothing, another
// sign-in and a signed-out computer never get it.
TEST_F(HeadersE2E, TheTokenIsKeptForItsSignInUntilShortlyBeforeItExpires) {
  Login();
  q_.Setenv("CLAUDE_CODE_MCP_SERVER_URL", MCP());
  // Runs of mcp-headers keep their token in this file, under the state directory.
  const std::string kept = q_.StateDir() + "/mcp-headers.json";
  auto token = [&] {
    Result r;
    json h = Headers({"mcp-headers"}, &r);
    EXPECT_EQ(r.err, "");
    return h.is_object() ? h.value("X-Tolvane-Token", "") : "";
  };
  // Returns host plus path for each request the gateway has recorded, then clears the log, so that
  // each call covers one run.
  auto asked = [&] {
    std::vector<std::string> out;
    for (const auto& r : gw_.Requests()) out.push_back(r.host + r.path);
    gw_.ClearRequests();
    return out;
  };
  // A fresh token costs these four requests in this order: client config, protected-resource
  // metadata, authorization-server metadata, and the token exchange.
  const std::vector<std::string> fetch = {"app.test/chat-backend/desktop/client-config",
                                          "mcp.org.test/.well-known/oauth-protected-resource/mcp",
                                          "auth.org.test/.well-known/oauth-authorization-server",
                                          "auth.org.test/oauth/token"};
  gw_.ClearRequests();
  const timeutil::Time start = timeutil::SystemNow();
  const std::string first = token();
  EXPECT_TRUE(format::HasPrefix(first, "mcp_")) << first;
  EXPECT_EQ(asked(), fetch);
  struct stat st {};
  ASSERT_EQ(stat(kept.c_str(), &st), 0);
  // The kept file is readable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The exchange gave 300 seconds: kept for the first 240 of them.
  json record = json::parse(testsupport::ReadFile(kept));
  auto until = timeutil::ParseRFC3339(record.value("use_until", ""));
  ASSERT_TRUE(until) << record.dump();
  // The bounds bracket the run: use_until falls between start+240 s and now+241 s, which is 60 s
  // short of the exchange's 300-second lifetime.
  EXPECT_FALSE(until->Before(start.Add(std::chrono::seconds(240))));
  EXPECT_TRUE(until->Before(timeutil::SystemNow().Add(std::chrono::seconds(241))));
  EXPECT_EQ(record.dump().find("gat_"), std::string::npos);  // no gateway token in it

  EXPECT_EQ(token(), first);
  // The second run sent no request at all, answering from the kept file.
  EXPECT_EQ(asked(), std::vector<std::string>{});

  // Shortly before it expires it is fetched anew.
  record["use_until"] = timeutil::FormatRFC3339Nano(timeutil::SystemNow().Add(std::chrono::seconds(-1)));
  testsupport::WriteFile(kept, record.dump(), 0600);
  const std::string renewed = token();
  EXPECT_NE(renewed, first);
  EXPECT_EQ(asked(), fetch);

  // Another sign-in finds the file but never takes its token.
  Login();
  gw_.ClearRequests();
  const std::string other = token();
  EXPECT_NE(other, renewed);
  EXPECT_EQ(asked(), fetch);

  // logout removes it; put back, a signed-out computer still gets nothing.
  const std::string left = testsupport::ReadFile(kept);
  ASSERT_EQ(q_.Run({"logout"}).code, 0);
  EXPECT_FALSE(testsupport::Exists(kept));
  testsupport::WriteFile(kept, left, 0600);
  Result r;
  // The file put back by hand still gives no token once signed out.
  EXPECT_EQ(Headers({"mcp-headers"}, &r), json::object());
  EXPECT_EQ(r.err, "tolvane-quorlin: one sign-in skipped: not signed in; run login\n");
}

// The install moves its MCP gateway (sync points Claude Code's entry at the
// new address) while a token for the old one is kept: the new address is
// looked up and gets a token of its own, after which the old one is no
// longer the organization's.
TEST_F(HeadersE2E, AMovedGatewayIsLookedUpAgainDespiteAKeptToken) {
  Login();
  q_.Setenv("CLAUDE_CODE_MCP_SERVER_URL", MCP());
  Result r;
  const std::string old_token = Headers({"mcp-headers"}, &r).value("X-Tolvane-Token", "");
  ASSERT_TRUE(format::HasPrefix(old_token, "mcp_")) << r.out << r.err;

  const std::string moved = gw_.Origin("mcp.org.test") + "/v2/mcp";
  const std::string record = R"({"app_url":")" + gw_.Origin("app.test") + R"(","llm_gateway_url":")" +
                             gw_.Origin("gateway.test") + R"(","mcp_gateway_url":")" + moved + R"("})";
  // The client config now names the moved address, and the protected-resource metadata is served
  // at its path, so the lookup for it can succeed.
  gw_.SetRoutes(testgateway::MCPRoutes(
      gw_, "", "",
      {{.host = "app.test", .path = "/chat-backend/desktop/client-config", .json = record},
       {.host = "mcp.org.test", .path = "/.well-known/oauth-protected-resource/v2/mcp",
        .handler = "protected_resource",
        .params = R"({"authorization_servers": [")" + gw_.Origin("auth.org.test") + R"("]})"}}));

  q_.Setenv("CLAUDE_CODE_MCP_SERVER_URL", moved);
  const std::string new_token = Headers({"mcp-headers"}, &r).value("X-Tolvane-Token", "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(format::HasPrefix(new_token, "mcp_")) << r.out;
  EXPECT_NE(new_token, old_token);
  json kept = json::parse(testsupport::ReadFile(q_.StateDir() + "/mcp-headers.json"));
  // The kept file now records the moved gateway.
  EXPECT_EQ(kept.value("mcp_gateway", ""), moved);

  q_.Setenv("CLAUDE_CODE_MCP_SERVER_URL", MCP());
  // The old address is refused, although a token was kept for it earlier.
  EXPECT_EQ(Headers({"mcp-headers"}, &r), json::object());
  EXPECT_EQ(r.err, "tolvane-quorlin: one sign-in skipped: " + MCP() + " is not your organization's MCP gateway\n");
}

TEST_F(HeadersE2E, SignedOut) {
  q_.Setenv("CLAUDE_CODE_MCP_SERVER_URL", MCP());
  // With no sign-in, this variable gives the program the app origin that the sign-in would
  // otherwise have supplied.
  q_.Setenv("TOLVANE_QUORLIN_SERVER_URL", gw_.Origin("app.test"));
  Result r;
  EXPECT_EQ(Headers({"mcp-headers"}, &r), json::object());
  EXPECT_EQ(r.err, "tolvane-quorlin: one sign-in skipped: not signed in; run login\n");
  json d = Headers({"desktop-headers", "ignored"}, &r);
  // The extra word is ignored, and the program's path is still sent when signed out.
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
  // An offset of 1 means Authorization is the first member, right after the brace.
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
  // The folder with a space is sent; the folder with non-ASCII bytes and the one with a tab are
  // both left out.
  for (const Row& row : {Row{"My Tools", true}, Row{"zo\xc3\xab", false}, Row{"a\tb", false}}) {
    const std::string folder = dir.path() + "/" + row.folder;
    std::filesystem::create_directories(folder);
    const std::string program = folder + "/tolvane-quorlin";
    // Each copy runs from its own folder, so the path it reports is that of the copy.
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
