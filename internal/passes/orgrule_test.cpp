/*
 * Runs orgRule against a test gateway whose JWKS route lists one generated key, with two people's
 * policy copies under a temporary root: ada's is signed by the listed key and bob's by a key the
 * gateway does not list.
 */
#include "internal/passes/orgrule.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/platform/platform.h"
#include "internal/testsupport/testsupport.h"
#include "test/gateway/fixture.h"
#include "test/gateway/testkit.h"

namespace passes {
namespace {

// People's copies verified with the keys the gateway lists, and the
// recorded rule when the gateway cannot be reached.
TEST(OrgRuleCmdTest, VerifiesWithTheGatewaysKeys) {
  // Writing other accounts' files and giving them to other uids needs root, so the test is skipped
  // otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "reads other accounts' files as root";
  testgateway::Gateway gw;
  ASSERT_EQ(gw.Error(), "");
  testgateway::EnvScope scope{gw};
  testsupport::TempDir t;
  platform::ScopedOverrides over(platform::Overrides{.root = t.path()});

  const testkit::ES256Key listed = testkit::ES256Key::Generate(), unlisted = testkit::ES256Key::Generate();
  nlohmann::json params = {{"extra", nlohmann::json::array({nlohmann::json::parse(listed.JWK("org-key"))})}};
  gw.SetRoutes({{.host = "gateway.test", .path = "/.well-known/jwks.json", .handler = "jwks",
                 .params = params.dump()}});
  const std::string gateway = gw.Origin();
  const int64_t now = ::time(nullptr);
  auto token = [&](const testkit::ES256Key& key, const std::string& sub, const nlohmann::json& pol) {
    nlohmann::json header = {{"alg", "ES256"}, {"typ", "tolvane-quorlin-policy+jwt"}, {"kid", "org-key"}};
    nlohmann::json claims = {{"iss", gateway}, {"aud", "org-1"}, {"sub", sub},
                             {"exp", now + 3600}, {"iat", now},  {"policy", pol}};
    return testkit::MakeJWS(key, header.dump(), claims.dump());
  };
  auto home = [&](const std::string& name, uid_t uid, const std::string& copy) {
    const std::string h = t.path() + "/Users/" + name;
    testsupport::WriteFile(managed::PolicyFile(h), copy, 0600);
    // Walks from the policy file up through each parent folder to the home itself, giving each to
    // the person's uid so the files look owned by that account.
    for (std::string p = managed::PolicyFile(h); p.size() >= h.size(); p = p.substr(0, p.rfind('/'))) {
      ASSERT_EQ(::chown(p.c_str(), uid, uid), 0);
    }
  };
  home("ada", 501, token(listed, "ada", {{"mcp_servers", "enforce"}, {"secrets_on_disk", "block"}}));
  home("bob", 502, token(unlisted, "bob", {{"mcp_servers", "enforce"}, {"local_skills", "block"}}));

  cmdenv::Env env;
  env.Now = [] { return timeutil::SystemNow(); };
  // Only ada's copy verifies, so her enforce and block apply, skills stay allow, one person is
  // seen, and the single note says bob's file was ignored.
  managed::OrgRule r = orgRule(ctx::Context::Background(), "", "https://s", gateway, env);
  EXPECT_EQ(r.Rule, "enforce");
  EXPECT_EQ(r.Secrets, "block");
  EXPECT_EQ(r.Skills, "allow");
  EXPECT_EQ(r.PeopleSeen, 1);
  ASSERT_EQ(r.Notes.size(), 1u);
  EXPECT_EQ(r.Notes[0].rfind("ignored " + managed::PolicyFile(t.path() + "/Users/bob") + ": ", 0), 0u)
      << r.Notes[0];

  // With the keys route answering 503, the rule recorded by the first call still gives enforce and
  // one person seen, and the only note is the one about the keys.
  gw.SetRoutes({{.host = "gateway.test", .path = "/.well-known/jwks.json", .status = 503}});
  r = orgRule(ctx::Context::Background(), "", "https://s", gateway, env);
  EXPECT_EQ(r.Rule, "enforce");
  EXPECT_EQ(r.PeopleSeen, 1);
  ASSERT_EQ(r.Notes.size(), 1u);
  EXPECT_EQ(r.Notes[0].rfind("could not read the AI Gateway's signing keys, so the rule recorded last applies: ", 0),
            0u)
      << r.Notes[0];
}

}  // namespace
}  // namespace passes
