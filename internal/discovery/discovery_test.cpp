/*
 * Tests the discovery steps with gtest. ChatBackend, origin and QuorlinFeed are checked with
 * tables. LookupTest runs Lookup against a testgateway::Gateway whose routes each test sets, with
 * an EnvScope held for each test's duration. Route bodies may contain "{{port}}", which the
 * gateway replaces with its port. The deadline tests change lookupTimeout only through timeout_.
 */
#include "internal/discovery/discovery.h"

#include <gtest/gtest.h>

#include "internal/format/format.h"
#include "internal/testsupport/override.h"
#include "test/gateway/fixture.h"

namespace discovery {
namespace {

using testgateway::Route;

TEST(ChatBackend, Cases) {
  const struct {
    std::string server, want, err;
  } cases[] = {
      {"https://chat.example.com", "https://chat-backend.example.com"},
      {"https://chat.example.com:8443/some/path?q#f", "https://chat-backend.example.com:8443"},
      {"https://app.example.com/ignored", "https://app.example.com/chat-backend"},
      {"https://Chat.example.com", "https://Chat.example.com/chat-backend"},  // case-sensitive
      {"http://localhost:3000", "http://localhost:3000/chat-backend"},
      {"example.com", "", R"(bad server URL "example.com")"},
      {"https://exa mple.com", "", R"(bad server URL "https://exa mple.com")"},
  };
  // An empty want and an err of "" mean success; Text() of an empty Error is "".
  for (const auto& c : cases) {
    auto [got, err] = ChatBackend(c.server);
    EXPECT_EQ(got, c.want) << c.server;
    EXPECT_EQ(err.Text(), c.err) << c.server;
  }
}

TEST(Origin, Cases) {
  // Scheme and host are lower-cased, an explicit port is kept, and path and query are dropped.
  EXPECT_EQ(origin("HTTPS://App.Example.COM:443/x?y"), "https://app.example.com:443");
  EXPECT_EQ(origin("https://app.example.com"), "https://app.example.com");
  EXPECT_EQ(origin(""), "");
  EXPECT_EQ(origin("app.example.com"), "");
  EXPECT_EQ(origin("https://a b"), "");
}

TEST(QuorlinFeed, Cases) {
  const struct {
    std::string quorlin, desktop, flavor, want;
  } cases[] = {
      {"", "", "prod", ""},
      {"https://feed.example/releases", "", "prod", "https://feed.example/releases/prod/"},
      {"https://feed.example/releases///", "", "staging", "https://feed.example/releases/staging/"},
      {"https://feed.example/prod/", "", "prod", "https://feed.example/prod/"},
      {"https://feed.example/prod", "", "staging", "https://feed.example/prod/staging/"},
      {"", "https://desk.example/feed/", "prod", "https://desk.example/feed/quorlin/prod/"},
      {"https://q.example", "https://desk.example", "prod", "https://q.example/prod/"},
      {"http://feed.example", "", "prod", ""},
      {"https://", "", "prod", ""},
      {"", "http://desk.example", "prod", ""},
  };
  for (const auto& c : cases) {
    Install in;
    in.QuorlinUpdateURL = c.quorlin;
    in.Desktop.UpdateFeedURL = c.desktop;
    EXPECT_EQ(in.QuorlinFeed(c.flavor), c.want) << c.quorlin << " | " << c.desktop;
  }
}

class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The gateway must have started cleanly before any route is set.
    ASSERT_EQ(gw_.Error(), "");
    env_ = std::make_unique<testgateway::EnvScope>(gw_);
  }
  void TearDown() override { env_.reset(); }

  errs::Result<Install> Look(const std::string& server) {
    return Lookup(ctx::Context::Background(), client_, server);
  }
  std::string Server() { return gw_.Origin("app.test"); }
  // The first guess for a host without the "chat." prefix.
  std::string FirstGuess() { return Server() + "/chat-backend"; }

  // The default LLM URL ends in "/" to check trimming, and "extra" checks that an unknown field
  // does not break decoding. The three "{{port}}" marks become the gateway's port.
  static std::string Record(const std::string& app, const std::string& llm = "https://gateway.test:{{port}}/") {
    return R"({"environment":"test","app_url":")" + app + R"(","llm_gateway_url":")" + llm +
           R"(","mcp_gateway_url":"https://mcp.test:{{port}}/mcp","quorlin_update_url":"https://feed.test/q",)"
           R"("desktop":{"update_feed_url":"https://feed.test/desktop"},"extra":[1,2]})";
  }

  testgateway::Gateway gw_;
  std::unique_ptr<testgateway::EnvScope> env_;
  httpc::Client client_{std::chrono::seconds(30)};
  // Tests set the deadline with timeout_.Set; each starts with the default.
  testsupport::Override<decltype(lookupTimeout)> timeout_{lookupTimeout};
};

TEST_F(LookupTest, ReadsTheRecordFromTheFirstGuess) {
  gw_.SetRoutes({{.host = "app.test", .path = "/chat-backend/desktop/client-config",
                  .json = Record("https://app.test:{{port}}")}});
  auto [rec, err] = Look(Server());
  ASSERT_FALSE(err) << err.Text();
  std::string port = std::to_string(gw_.Port());
  EXPECT_EQ(rec.Environment, "test");
  EXPECT_EQ(rec.AppURL, "https://app.test:" + port);
  EXPECT_EQ(rec.LLMGatewayURL, "https://gateway.test:" + port);  // trailing "/" removed
  EXPECT_EQ(rec.MCPGatewayURL, "https://mcp.test:" + port + "/mcp");
  EXPECT_EQ(rec.QuorlinUpdateURL, "https://feed.test/q");
  EXPECT_EQ(rec.Desktop.UpdateFeedURL, "https://feed.test/desktop");
  auto seen = gw_.Requests();
  // A single request shows that the fallback is not tried when the first guess answers.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_FALSE(seen[0].HasHeader("Authorization"));
  // The lookup sends neither credentials nor an Accept header.
  EXPECT_FALSE(seen[0].HasHeader("Accept"));
}

TEST_F(LookupTest, ChatHostsUseTheirBackendHost) {
  // A "chat." server's backend is the "chat-backend." host at its root path.
  gw_.SetRoutes({{.host = "chat-backend.app.test", .path = "/desktop/client-config",
                  .json = Record("https://chat.app.test:{{port}}")}});
  auto [rec, err] = Look(gw_.Origin("chat.app.test"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(rec.AppURL, gw_.Origin("chat.app.test"));
}

TEST_F(LookupTest, FallsBackToTheBackendTheWebApplicationNames) {
  // The key follows another key and has whitespace and a newline around its colon. Its value
  // carries a path, "{agent_id}" and trailing slashes, so the second backend becomes ".../v1".
  const std::string script =
      "window.__CFG__ = {\"OTHER\": \"x\", \"VITE_CHAT_BACKEND_URL\" :\n \"https://chat-backend.app.test:{{port}}/v1/{agent_id}//\"};";
  for (const auto& [app, want_err] : std::vector<std::pair<std::string, std::string>>{
           {"https://APP.test:{{port}}", ""},
           {"https://other.test:{{port}}", "belongs"},
       }) {
    SCOPED_TRACE(app);
    gw_.SetRoutes({
        {.host = "app.test", .path = "/chat-backend/desktop/client-config", .status = 404},
        {.host = "app.test", .path = "/tolvane-config.js", .body = script},
        {.host = "chat-backend.app.test", .path = "/v1/desktop/client-config", .json = Record(app)},
    });
    // The trailing "/" checks the trimming before "/tolvane-config.js" is added; the error message
    // quotes the server as given.
    auto [rec, err] = Look(Server() + "/");
    std::string port = std::to_string(gw_.Port());
    if (want_err.empty()) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(rec.LLMGatewayURL, gw_.Origin("gateway.test"));
    } else {
      EXPECT_EQ(err.Text(), "https://chat-backend.app.test:" + port + "/v1 belongs to https://other.test:" +
                                port + ", not " + Server() + "/");
      // A record from another origin is not handed back, not even in part.
      EXPECT_EQ(rec.AppURL, "");
      EXPECT_EQ(rec.LLMGatewayURL, "");
    }
  }
}

TEST_F(LookupTest, FallbackThatGivesNothingNewEndsWithTheFirstError) {
  const std::string first_404 = FirstGuess() + " answered 404";
  const struct {
    std::string name;
    std::optional<std::string> script;  // nullopt: no script (404)
  } cases[] = {
      {"no script", std::nullopt},
      {"no key", "var x = {\"VITE_OTHER\": \"https://a.test\"};"},
      {"same backend", "{\"VITE_CHAT_BACKEND_URL\":\"https://app.test:{{port}}/chat-backend/\"}"},
      {"http backend", "{\"VITE_CHAT_BACKEND_URL\":\"http://chat-backend.app.test:{{port}}\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Route> routes = {{.host = "app.test", .path = "/chat-backend/desktop/client-config", .status = 404}};
    if (c.script) routes.push_back({.host = "app.test", .path = "/tolvane-config.js", .body = *c.script});
    gw_.SetRoutes(routes);
    auto [rec, err] = Look(Server());
    EXPECT_EQ(err.Text(), first_404);
    EXPECT_EQ(rec.Environment, "");
  }
}

TEST_F(LookupTest, RuntimeBackendMessages) {
  const std::string port = std::to_string(gw_.Port());
  const struct {
    std::string script;
    int status;
    std::string want, err;
  } cases[] = {
      {R"({"VITE_CHAT_BACKEND_URL": "https://b.test/api/{agent_id}/{agent_id}//"})", 200, "https://b.test/api"},
      {R"({"VITE_CHAT_BACKEND_URL":"http://b.test"})", 200, "",
       R"(tolvane-config.js names an unusable chat backend "http://b.test")"},
      {R"({"VITE_CHAT_BACKEND_URL":"https://u:p@b.test/"})", 200, "",
       R"(tolvane-config.js names an unusable chat backend "https://u:p@b.test")"},
      {R"({"VITE_CHAT_BACKEND_URL":""} )", 200, "", "tolvane-config.js names no chat backend"},
      {"", 500, "", "tolvane-config.js answered 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    gw_.SetRoutes({{.path = "/tolvane-config.js", .status = c.status, .body = c.script}});
    // Called directly, so only the script request is involved.
    auto [got, err] = runtimeChatBackend(ctx::Context::Background(), client_, Server());
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(err.Text(), c.err);
  }
}

TEST_F(LookupTest, ScriptIsReadOnlyUpTo256KiB) {
  const std::string key = R"("VITE_CHAT_BACKEND_URL":"https://b.test")";
  // Within the first 256 KiB and followed by much more: found, no error.
  gw_.SetRoutes({{.path = "/tolvane-config.js", .body = key, .fill_count = 2 << 20}});
  auto [got, err] = runtimeChatBackend(ctx::Context::Background(), client_, Server());
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(got, "https://b.test");
  // Starting past the limit: not seen.
  std::string padding((256 << 10) - 10, ' ');
  gw_.SetRoutes({{.path = "/tolvane-config.js", .body = padding + key}});
  auto [got2, err2] = runtimeChatBackend(ctx::Context::Background(), client_, Server());
  EXPECT_EQ(err2.Text(), "tolvane-config.js names no chat backend");
}

TEST_F(LookupTest, RecordLimitIsOneMiB) {
  const std::string body = Record("https://app.test:{{port}}");
  // The gateway puts its port in place of each "{{port}}" before the fill.
  size_t marks = 0;
  for (size_t at = body.find("{{port}}"); at != std::string::npos; at = body.find("{{port}}", at + 1)) ++marks;
  // Each 8-character "{{port}}" becomes the port's digits; with a 5-digit port, each of the 3
  // marks shrinks the body by 3 bytes. The fill then brings the body to exactly 1 MiB, and extra 1
  // goes one byte over.
  const size_t expanded = body.size() - marks * 8 + marks * std::to_string(gw_.Port()).size();
  for (const auto& [extra, ok] : std::vector<std::pair<size_t, bool>>{{0, true}, {1, false}}) {
    gw_.SetRoutes({{.path = "/chat-backend/desktop/client-config", .body = body,
                    .fill_count = (1 << 20) - expanded + extra, .fill_byte = ' '}});
    auto [rec, err] = Look(Server());
    if (ok) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(rec.Environment, "test");
    } else {
      EXPECT_EQ(err.Text(), "read client-config: http: response body too large");
      EXPECT_EQ(rec.Environment, "");
    }
  }
}

TEST_F(LookupTest, UnusableGatewaysKeepTheRestOfTheRecord) {
  // Empty, http, hostless and unparsable LLM URLs each give ErrNoGateway but keep the MCP gateway
  // and feeds.
  for (const std::string llm : {"", "http://gateway.test", "https://", "not a url"}) {
    SCOPED_TRACE(llm);
    gw_.SetRoutes({{.path = "/chat-backend/desktop/client-config", .json = Record("x", llm)}});
    auto [rec, err] = Look(Server());
    // Compared by identity with the sentinel, not by text.
    EXPECT_EQ(err, ErrNoGateway);
    EXPECT_EQ(err.Text(), "this tolvane install has no AI Gateway");
    EXPECT_EQ(rec.LLMGatewayURL, "");
    EXPECT_EQ(rec.MCPGatewayURL, gw_.Origin("mcp.test") + "/mcp");
    EXPECT_EQ(rec.QuorlinFeed("prod"), "https://feed.test/q/prod/");
  }
  // An http MCP gateway is dropped without an error.
  gw_.SetRoutes({{.path = "/chat-backend/desktop/client-config",
                  .json = R"({"llm_gateway_url":"https://gateway.test","mcp_gateway_url":"http://mcp.test"})"}});
  auto [rec, err] = Look(Server());
  EXPECT_FALSE(err);
  EXPECT_EQ(rec.MCPGatewayURL, "");
}

TEST_F(LookupTest, BadAnswers) {
  const std::string port = std::to_string(gw_.Port());
  const std::string url = FirstGuess() + "/desktop/client-config";
  const struct {
    std::string name;
    Route route;
    std::string err;
  } cases[] = {
      {"not JSON", {.body = "<html>hello</html>"},
       "read client-config: invalid character '<' looking for beginning of value"},
      {"empty", {.body = ""}, "read client-config: EOF"},
      {"truncated JSON", {.body = R"({"llm_gateway_url": "https://gate)"}, "read client-config: unexpected EOF"},
      {"cut connection", {.body = Record("x"), .cut_after = 20},
       "read client-config: the connection to app.test:" + port + " was cut off"},
      {"wrong type", {.json = R"({"llm_gateway_url": 5})"},
       "read client-config: json: cannot unmarshal number into field Install.llm_gateway_url (a string)"},
      {"not an object", {.json = "[1]"},
       "read client-config: json: cannot unmarshal array into Install (an object)"},
      {"error status", {.status = 500, .body = "{}"}, FirstGuess() + " answered 500"},
      {"redirect to another scheme", {.redirect = "ftp://other.test/x"},
       "reach " + FirstGuess() + R"(: Get "ftp://other.test/x": unsupported protocol scheme "ftp")"},
  };
  // Each case answers at the first-guess path, and no script route is set, so Lookup returns the
  // first error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Route r = c.route;
    r.path = "/chat-backend/desktop/client-config";
    gw_.SetRoutes({r});
    auto [rec, err] = Look(Server());
    EXPECT_EQ(err.Text(), c.err);
    EXPECT_EQ(rec.AppURL, "");
  }
}

TEST_F(LookupTest, BadServerAddress) {
  auto [rec, err] = Look("https://exa mple");
  EXPECT_EQ(err.Text(), R"(bad server URL "https://exa mple")");
  // No request reaches the gateway.
  EXPECT_TRUE(gw_.Requests().empty());
}

TEST_F(LookupTest, SlowAnswerPastTheDeadline) {
  // The 300 ms deadline is far below the route's 5000 ms delay.
  timeout_.Set(std::chrono::milliseconds(300));
  gw_.SetRoutes({{.path = "/chat-backend/desktop/client-config", .json = Record("x"), .delay_ms = 5000}});
  auto [rec, err] = Look(Server());
  // The limit named is what the deadline left the request: 300 ms, less
  // what passed before it started.
  const std::string said = "reach " + FirstGuess() + ": app.test:" + std::to_string(gw_.Port()) +
                           " did not answer within ";
  // Only the prefix and the " ms" suffix are checked, since the time left varies.
  EXPECT_EQ(err.Text().rfind(said, 0), 0u) << err.Text();
  EXPECT_TRUE(format::HasSuffix(err.Text(), " ms")) << err.Text();
  // The deadline error is wrapped with %w, so Is finds it through the message.
  EXPECT_TRUE(err.Is(ctx::DeadlineExceeded));
}

TEST_F(LookupTest, OneDeadlineCoversEveryRequest) {
  // Each answer alone comes well within the deadline; together they do not.
  const std::string script = R"({"VITE_CHAT_BACKEND_URL":"https://chat-backend.app.test:{{port}}"})";
  // Three 800 ms delays total 2400 ms, which is more than the 2000 ms deadline; the third request
  // runs out of time.
  gw_.SetRoutes({
      {.host = "app.test", .path = "/warm"},
      {.host = "app.test", .path = "/chat-backend/desktop/client-config", .status = 404, .delay_ms = 800},
      {.host = "app.test", .path = "/tolvane-config.js", .body = script, .delay_ms = 800},
      {.host = "chat-backend.app.test", .path = "/desktop/client-config",
       .json = Record("https://app.test:{{port}}"), .delay_ms = 800},
  });
  // Connect and load the trust store first, so that only the answers' delays count.
  ASSERT_FALSE(client_.Do(ctx::Context::Background(), httpc::Request{.url = Server() + "/warm"}).err);
  // Clearing after the warm-up leaves only the lookup's requests to count.
  gw_.ClearRequests();
  timeout_.Set(std::chrono::milliseconds(2000));
  auto [rec, err] = Look(Server());
  const std::string second = gw_.Origin("chat-backend.app.test");
  // The last request had only what the others left of the deadline.
  EXPECT_EQ(err.Text().rfind("reach " + second + ": chat-backend.app.test:" + std::to_string(gw_.Port()) +
                                 " did not answer within ",
                             0),
            0u)
      << err.Text();
  EXPECT_TRUE(err.Is(ctx::DeadlineExceeded));
  // The first guess, the script and the second backend were all asked.
  EXPECT_EQ(gw_.Requests().size(), 3u);

  // With time enough the same answers succeed.
  timeout_.Set(std::chrono::seconds(10));
  auto [rec2, err2] = Look(Server());
  EXPECT_FALSE(err2) << err2.Text();
}

}  // namespace
}  // namespace discovery
