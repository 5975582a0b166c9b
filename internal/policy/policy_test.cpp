/*
 * Tests the signed-policy path in three groups. PolicyVerify signs real ES256 tokens from any
 * header and claims it is given, then checks Verify offline against a fixed clock. Because every
 * malformed token still carries a genuine signature, each refusal is traced to one specific check.
 * PolicyRecord decodes the "policy" claim alone to pin down what null, missing and empty mean.
 * PolicyGateway runs Fetch, Keys and Checksum against the test gateway and inspects the requests
 * it recorded, including their order and headers.
 */
#include "internal/policy/policy.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <nlohmann/json.hpp>

#include "internal/cryptox/cryptox.h"
#include "test/gateway/fixture.h"
#include "test/gateway/testkit.h"

namespace policy {
namespace {

using nlohmann::json;

// The issuer written into "iss" and also passed as the gateway argument, so the default claims
// pass the issuer check.
constexpr std::string_view kGateway = "https://gateway.example";
// The fixed clock for PolicyVerify; Claims() sets "exp" 600 seconds after it and "iat" 60 seconds
// before, so no result depends on the real time.
const int64_t kNow = 1800000000;

// The nanosecond argument lets tests probe expiry below whole seconds, as in At(kNow - 1,
// 999999999).
timeutil::Time At(int64_t sec, int32_t nsec = 0) { return timeutil::FromUnix(sec, nsec); }

// Each test gets a newly generated key and a key set holding only that key under id "k1", which is
// the id Header() names.
class PolicyVerify : public ::testing::Test {
 protected:
  void SetUp() override {
    // Jwk below reads X and Y from the key, so a failed generation must stop the test before that
    // point.
    ASSERT_TRUE(key_.ok());
    keys_.Keys.push_back(Jwk(key_, "k1"));
  }

  // The fields follow JWK's order Kty, Crv, Kid, X, Y, with the coordinates in unpadded base64url.
  static JWK Jwk(const testkit::ES256Key& k, const std::string& kid) {
    return {"EC", "P-256", kid, testkit::B64URL(k.X()), testkit::B64URL(k.Y())};
  }

  // A copy of a header that passes; tests edit copies of it to break a single rule at a time.
  json Header() const { return {{"alg", "ES256"}, {"typ", "tolvane-quorlin-policy+jwt"}, {"kid", "k1"}}; }
  json Claims() const {
    return {{"iss", std::string(kGateway)}, {"aud", "org"}, {"sub", "ann@example.com"},
            {"exp", kNow + 600}, {"iat", kNow - 60}, {"policy", {{"revision", 7}}}};
  }
  // Signs the exact dumped text, so a header or claims that break a rule still carry a valid
  // signature.
  std::string Sign(const json& header, const json& claims) const {
    return testkit::MakeJWS(key_, header.dump(), claims.dump());
  }

  testkit::ES256Key key_ = testkit::ES256Key::Generate();
  KeySet keys_;
};

TEST_F(PolicyVerify, GoodPolicy) {
  std::string text = Sign(Header(), Claims());
  auto [v, err] = Verify(text, keys_, kGateway, At(kNow));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(v.Policy.Revision, 7);
  EXPECT_EQ(v.Audience, "org");
  EXPECT_EQ(v.Subject, "ann@example.com");
  EXPECT_EQ(v.ExpiresAt.sec, kNow + 600);
  EXPECT_EQ(v.IssuedAt.sec, kNow - 60);
  EXPECT_EQ(v.Raw, text);
  // The method form is the same check.
  EXPECT_FALSE(keys_.Verify(text, kGateway, At(kNow)).err);
}

// Every malformed shape reports the bare ErrBadSignature text; only an unknown key id adds a
// detail.
TEST_F(PolicyVerify, MalformedTokens) {
  std::string good = Sign(Header(), Claims());
  // The middle segment runs from after the first '.' to before the last, with length rfind − find
  // − 1.
  std::vector<std::string> seg = {good.substr(0, good.find('.')),
                                  good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1),
                                  good.substr(good.rfind('.') + 1)};
  // The raw signature bytes are needed to build 63-byte (first byte dropped) and 65-byte (one byte
  // appended) versions.
  auto [sig, serr] = cryptox::Base64RawURLDecode(seg[2]);
  ASSERT_FALSE(serr);
  json no_typ = Header();
  no_typ.erase("typ");
  json upper_typ = Header();
  upper_typ["typ"] = "TOLVANE-QUORLIN-POLICY+JWT";
  json hs256 = Header();
  hs256["alg"] = "HS256";
  json other_kid = Header();
  other_kid["kid"] = "k2";

  // In "signature of other claims" the claims gain a trailing space: the JSON means the same, but
  // the signed bytes differ, so the original signature fails.
  const struct {
    std::string name, text, want;
  } cases[] = {
      {"two segments", seg[0] + "." + seg[1], ErrBadSignature.Text()},
      {"four segments", good + "." + seg[2], ErrBadSignature.Text()},
      {"padded header", seg[0] + "=." + seg[1] + "." + seg[2], ErrBadSignature.Text()},
      {"padded signature", seg[0] + "." + seg[1] + "." + seg[2] + "=", ErrBadSignature.Text()},
      {"header not JSON", testkit::B64URL("{") + "." + seg[1] + "." + seg[2], ErrBadSignature.Text()},
      {"no typ", Sign(no_typ, Claims()), ErrBadSignature.Text()},
      {"typ in capitals", Sign(upper_typ, Claims()), ErrBadSignature.Text()},
      {"other alg", Sign(hs256, Claims()), ErrBadSignature.Text()},
      {"unknown key id", Sign(other_kid, Claims()), ErrBadSignature.Text() + ": unknown signing key"},
      {"63-byte signature", seg[0] + "." + seg[1] + "." + testkit::B64URL(sig.substr(1)), ErrBadSignature.Text()},
      {"65-byte signature", seg[0] + "." + seg[1] + "." + testkit::B64URL(sig + "\x01"), ErrBadSignature.Text()},
      {"signature of other claims", seg[0] + "." + testkit::B64URL(Claims().dump() + " ") + "." + seg[2],
       ErrBadSignature.Text()},
  };
  for (const auto& c : cases) {
    auto [v, err] = Verify(c.text, keys_, kGateway, At(kNow));
    EXPECT_EQ(err.Text(), c.want) << c.name;
    EXPECT_TRUE(err.Is(ErrBadSignature)) << c.name;
  }
}

// A signed policy with a field of the wrong type names the field and the
// type: the signature verified, so the keys are not to blame.
TEST_F(PolicyVerify, WrongTypesNameTheField) {
  // Top-level claims are named "claims.<key>" and fields inside the policy object
  // "Policy.policy.<key>", each followed by the expected type.
  const std::string unreadable = ErrUnreadable.Text() + ": json: cannot unmarshal ";
  const struct {
    std::string name, field;
    json value;
    std::string want;
  } cases[] = {
      {"expiry as text", "exp", "soon", "string into field claims.exp (an integer)"},
      {"policy as text", "policy", "strict", "string into field claims.policy (an object)"},
      {"MCP rule as a number", "mcp_servers", 2, "number into field Policy.policy.mcp_servers (a string)"},
      {"keys rule as true", "secrets_on_disk", true, "bool into field Policy.policy.secrets_on_disk (a string)"},
      {"skills rule as a list", "local_skills", json::array({"block"}),
       "array into field Policy.policy.local_skills (a string)"},
  };
  for (const auto& c : cases) {
    json claims = Claims();
    // Only "exp" and "policy" are top-level claims; every other field is placed inside the policy
    // object.
    if (c.field == "exp" || c.field == "policy") {
      claims[c.field] = c.value;
    } else {
      claims["policy"][c.field] = c.value;
    }
    auto [v, err] = Verify(Sign(Header(), claims), keys_, kGateway, At(kNow));
    EXPECT_EQ(err.Text(), unreadable + c.want) << c.name;
    EXPECT_TRUE(err.Is(ErrUnreadable)) << c.name;
    // The signature verified, so a decode failure must not also match ErrBadSignature.
    EXPECT_FALSE(err.Is(ErrBadSignature)) << c.name;
  }
}

// x + p names the same point modulo p; a parser that reduces would accept it.
std::string PlusPrime(const std::string& x) {
  // BIGNUM arithmetic on big-endian bytes; the output length comes from BN_num_bytes, so the sum
  // can be wider than the input.
  BIGNUM* p = nullptr;
  BN_hex2bn(&p, "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF");
  BIGNUM* v = BN_bin2bn(reinterpret_cast<const unsigned char*>(x.data()), static_cast<int>(x.size()), nullptr);
  BN_add(v, v, p);
  std::string out(static_cast<size_t>(BN_num_bytes(v)), '\0');
  BN_bn2bin(v, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(p);
  BN_free(v);
  return out;
}

// Each case checks Public()'s text and then verifies with that key alone. An unusable key is
// dropped from the set, so Verify reports an unknown signing key instead of the key's own error.
TEST_F(PolicyVerify, KeysOffTheCurveAreRefused) {
  std::string y = key_.Y();
  std::string y_off = y;
  // Flipping one bit of y leaves x unchanged but moves the point off the curve.
  y_off[31] ^= 1;
  // Three zero bytes in front keep the same number in a longer encoding; the last case shows this
  // is accepted.
  std::string x_zero_padded = std::string(3, '\0') + key_.X();
  const struct {
    std::string name;
    JWK key;
    std::string want;  // of Public()
  } cases[] = {
      {"point off the curve", {"EC", "P-256", "k1", testkit::B64URL(key_.X()), testkit::B64URL(y_off)},
       "key not on curve"},
      {"x at or above the prime", {"EC", "P-256", "k1", testkit::B64URL(PlusPrime(key_.X())), testkit::B64URL(y)},
       "key not on curve"},
      {"y at or above the prime", {"EC", "P-256", "k1", testkit::B64URL(key_.X()), testkit::B64URL(PlusPrime(y))},
       "key not on curve"},
      {"other curve", {"EC", "P-384", "k1", testkit::B64URL(key_.X()), testkit::B64URL(y)}, "not a P-256 key"},
      {"other type", {"RSA", "P-256", "k1", testkit::B64URL(key_.X()), testkit::B64URL(y)}, "not a P-256 key"},
      {"padded x", {"EC", "P-256", "k1", testkit::B64URL(key_.X()) + "=", testkit::B64URL(y)},
       "illegal base64 data at input byte 43"},
      {"leading zeros are fine", {"EC", "P-256", "k1", testkit::B64URL(x_zero_padded), testkit::B64URL(y)}, ""},
  };
  std::string text = Sign(Header(), Claims());
  for (const auto& c : cases) {
    EXPECT_EQ(c.key.Public().err.Text(), c.want) << c.name;
    KeySet only{{c.key}};
    auto [v, err] = Verify(text, only, kGateway, At(kNow));
    EXPECT_EQ(err.Text(), c.want.empty() ? "" : ErrBadSignature.Text() + ": unknown signing key") << c.name;
  }
}

// When a key id repeats, keys that fail Public() are skipped and the last usable one is used, so
// order in the set decides.
TEST_F(PolicyVerify, RepeatedKeyIdUsesTheLastUsableKey) {
  testkit::ES256Key other = testkit::ES256Key::Generate();
  JWK off = Jwk(key_, "k1");
  off.Y = testkit::B64URL(std::string(32, '\x01'));
  std::string text = Sign(Header(), Claims());
  // The second entry is off the curve: the first verifies.
  EXPECT_FALSE(Verify(text, KeySet{{Jwk(key_, "k1"), off}}, kGateway, At(kNow)).err);
  // Both usable: the second is used, and it did not sign.
  EXPECT_EQ(Verify(text, KeySet{{Jwk(key_, "k1"), Jwk(other, "k1")}}, kGateway, At(kNow)).err.Text(),
            ErrBadSignature.Text());
  EXPECT_FALSE(Verify(text, KeySet{{Jwk(other, "k1"), Jwk(key_, "k1")}}, kGateway, At(kNow)).err);
}

// Trailing slashes are trimmed on both sides, including several in a row. Any other difference,
// even letter case in the host, is refused and reported with the issuer as received.
TEST_F(PolicyVerify, Issuer) {
  const struct {
    std::string iss, gateway, want;
  } cases[] = {
      {"https://gateway.example", "https://gateway.example", ""},
      {"https://gateway.example/", "https://gateway.example", ""},
      {"https://gateway.example///", "https://gateway.example", ""},
      {"https://gateway.example", "https://gateway.example/", ""},
      {"https://Gateway.example", "https://gateway.example", ErrBadSignature.Text() + ": issued by https://Gateway.example"},
      {"https://other.example", "https://gateway.example", ErrBadSignature.Text() + ": issued by https://other.example"},
  };
  for (const auto& c : cases) {
    json claims = Claims();
    claims["iss"] = c.iss;
    auto [v, err] = Verify(Sign(Header(), claims), keys_, c.gateway, At(kNow));
    EXPECT_EQ(err.Text(), c.want) << c.iss;
  }
}

// "exp" equal to now already counts as expired, while a time one nanosecond earlier passes. Expiry
// is reported on its own and not as a bad signature.
TEST_F(PolicyVerify, ExpiryAndIssueTime) {
  const std::string expired = "the policy has expired; run setup again";
  json claims = Claims();
  claims["exp"] = kNow;
  std::string at_now = Sign(Header(), claims);
  EXPECT_EQ(Verify(at_now, keys_, kGateway, At(kNow)).err.Text(), expired);
  EXPECT_FALSE(Verify(at_now, keys_, kGateway, At(kNow - 1, 999999999)).err);
  auto err = Verify(at_now, keys_, kGateway, At(kNow + 1)).err;
  EXPECT_EQ(err.Text(), expired);
  EXPECT_FALSE(err.Is(ErrBadSignature));

  claims.erase("exp");
  // A missing "exp" is treated as expired, not as a token that never expires.
  EXPECT_EQ(Verify(Sign(Header(), claims), keys_, kGateway, At(kNow)).err.Text(), expired);

  claims = Claims();
  claims.erase("iat");
  auto [v, verr] = Verify(Sign(Header(), claims), keys_, kGateway, At(kNow));
  ASSERT_FALSE(verr);
  EXPECT_TRUE(v.IssuedAt.Equal(v.ExpiresAt));
  // Only expiry is checked against the clock; "iat" is not compared with now.
  claims["iat"] = kNow + 3600;  // a future issue time is accepted
  EXPECT_FALSE(Verify(Sign(Header(), claims), keys_, kGateway, At(kNow)).err);
}

// DecodePolicy's own result is dropped inside the callback; the test relies on Unmarshal's result
// for failures.
Policy Decode(const std::string& text) {
  Policy p;
  errs::Error err = jsonx::Unmarshal(text, "policy.Policy", [&](jsonx::ObjectReader& r) { errs::Ignore(DecodePolicy(r, p)); });
  EXPECT_FALSE(err) << err.Text();
  return p;
}

// With no keys, PlanClient is false even for claude_code because personal_subscriptions defaults
// to false.
TEST(PolicyRecord, NullMissingAndEmpty) {
  Policy none = Decode("{}");
  EXPECT_FALSE(none.DefaultModel);
  EXPECT_TRUE(none.CloudSessionsAllowed());
  EXPECT_TRUE(none.PlanClient("claude_code") == false);  // no personal subscriptions
  EXPECT_FALSE(none.ACPAgent("x"));
  EXPECT_FALSE(none.CloudOnly());

  Policy nulls = Decode(R"({"default_model":null,"cloud_sessions":null,"plan_clients":null,"acp_agents":null,
                            "personal_subscriptions":true})");
  EXPECT_FALSE(nulls.DefaultModel);
  EXPECT_TRUE(nulls.CloudSessionsAllowed());
  // A null plan_clients with personal subscriptions on allows claude_code and no other tool.
  EXPECT_TRUE(nulls.PlanClient("claude_code"));
  EXPECT_FALSE(nulls.PlanClient("codex"));
  EXPECT_FALSE(nulls.ACPAgents);

  Policy empty = Decode(R"({"plan_clients":[],"personal_subscriptions":true,"cloud_sessions":false})");
  // An empty list, unlike null, allows no tool at all.
  EXPECT_FALSE(empty.PlanClient("claude_code"));
  EXPECT_FALSE(empty.CloudSessionsAllowed());

  Policy full = Decode(R"({"gateway_url":"https://g","revision":3,"enforce":"strict",
      "clients":{"claude_code":"configure","codex":"unset"},"default_model":"m1","models":["m1","m2"],
      "local_skills":"block","mcp_servers":"enforce","secrets_on_disk":"report","claude_code_runs":"cloud",
      "personal_subscriptions":true,"plan_clients":["codex"],
      "acp_agents":{"allowed":[{"id":"a","name":"A","command":"a-bin","args":["--x"],"model_env":{"K":"{token}"}},
                               {"id":"a","command":"second"}],"allow_custom":true}})");
  EXPECT_EQ(full.GatewayURL, "https://g");
  EXPECT_EQ(full.Revision, 3);
  EXPECT_EQ(full.Enforce, "strict");
  EXPECT_TRUE(full.Configure("claude_code"));
  EXPECT_FALSE(full.Configure("codex"));
  EXPECT_FALSE(full.Configure("cursor"));
  EXPECT_EQ(*full.DefaultModel, "m1");
  EXPECT_EQ(full.Models, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(full.LocalSkills, "block");
  EXPECT_EQ(full.McpServers, "enforce");
  EXPECT_EQ(full.SecretsOnDisk, "report");
  EXPECT_TRUE(full.CloudOnly());
  EXPECT_TRUE(full.PlanClient("codex"));
  EXPECT_FALSE(full.PlanClient("claude_code"));
  ASSERT_TRUE(full.ACPAgents);
  EXPECT_TRUE(full.ACPAgents->AllowCustom);
  // Two agents share id "a"; the first in the list is returned, as its command "a-bin" shows.
  auto a = full.ACPAgent("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Command, "a-bin");
  EXPECT_EQ(a->Args, (std::vector<std::string>{"--x"}));
  EXPECT_EQ(a->ModelEnv.at("K"), "{token}");
  // Lookup matches the id, never the display name.
  EXPECT_FALSE(full.ACPAgent("A"));

  // A string for a boolean field must make decoding fail rather than fall back to the zero value.
  Policy bad;
  errs::Error err = jsonx::Unmarshal(R"({"cloud_sessions":"yes"})", "policy.Policy",
                                     [&](jsonx::ObjectReader& r) { errs::Ignore(DecodePolicy(r, bad)); });
  EXPECT_TRUE(err);
}

// Against the test gateway: its policy handler signs with a key made at
// start, and the key set it serves holds that key.
class PolicyGateway : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(gw_.Error(), ""); }
  // Serves both the policy and key-set routes on one host, so the gateway the client uses and the
  // issuer the handler signs can match; each handler takes its own parameters.
  void Serve(const std::string& params, const std::string& jwks_params = "{}") {
    gw_.SetRoutes({{.host = "gateway.test", .path = "/quorlin/policy", .handler = "policy", .params = params},
                   {.host = "gateway.test", .path = "/.well-known/jwks.json", .handler = "jwks", .params = jwks_params}});
  }
  std::string Gateway() const { return gw_.Origin("gateway.test"); }

  testgateway::Gateway gw_;
  testgateway::EnvScope env_{gw_};
  httpc::Client client_{std::chrono::seconds(30)};
  ctx::Context c_ = ctx::Context::Background();
};

// A fetch costs exactly two requests in order: the policy with the bearer token, then the key set
// with no Authorization header.
TEST_F(PolicyGateway, FetchVerifiesTheSignedPolicy) {
  Serve(R"({"policy":{"revision":12,"clients":{"codex":"configure"}},"require_token":"tok"})");
  auto [v, err] = Fetch(c_, client_, Gateway(), "tok", timeutil::SystemNow());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(v.Policy.Revision, 12);
  EXPECT_TRUE(v.Policy.Configure("codex"));
  auto seen = gw_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/quorlin/policy");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen[1].path, "/.well-known/jwks.json");
  EXPECT_FALSE(seen[1].HasHeader("Authorization"));

  // Nothing is cached: a second fetch asks for the key set again.
  ASSERT_FALSE(Fetch(c_, client_, Gateway(), "tok", timeutil::SystemNow()).err);
  EXPECT_EQ(gw_.Requests().size(), 4u);

  // The handler requires "tok", so another token is reported as the ErrGatewayRefused sentinel.
  EXPECT_EQ(Fetch(c_, client_, Gateway(), "old", timeutil::SystemNow()).err, ErrGatewayRefused);
}

// Handler parameters change the served header or claims; each case breaks one check and expects
// that check's message.
TEST_F(PolicyGateway, FetchRefusals) {
  const struct {
    std::string params, want;
  } cases[] = {
      {R"({"typ":"JWT"})", ErrBadSignature.Text()},
      {R"({"kid":"nobody"})", ErrBadSignature.Text() + ": unknown signing key"},
      {R"({"iss":"https://other.test"})", ErrBadSignature.Text() + ": issued by https://other.test"},
      {R"({"exp":1000})", "the policy has expired; run setup again"},
  };
  for (const auto& c : cases) {
    Serve(c.params);
    EXPECT_EQ(Fetch(c_, client_, Gateway(), "tok", timeutil::SystemNow()).err.Text(), c.want) << c.params;
  }
  // An unusable key under the same id before the good one does not matter.
  Serve("{}", R"({"extra":[{"kty":"EC","crv":"P-256","kid":"test-1","x":"AA","y":"AA"}]})");
  EXPECT_FALSE(Fetch(c_, client_, Gateway(), "tok", timeutil::SystemNow()).err);
}

// A non-success status is reported as the URL followed by " answered " and the code; the key-set
// decode error names KeySet.keys and the expected type.
TEST_F(PolicyGateway, AnswersThatAreNotAPolicy) {
  gw_.SetRoutes({{.path = "/quorlin/policy", .status = 500, .body = "down"},
                 {.path = "/.well-known/jwks.json", .json = R"({"keys":"none"})"}});
  EXPECT_EQ(Fetch(c_, client_, Gateway(), "tok", timeutil::SystemNow()).err.Text(),
            Gateway() + "/quorlin/policy answered 500");
  EXPECT_EQ(Keys(c_, client_, Gateway()).err.Text(),
            "json: cannot unmarshal string into field KeySet.keys (a list of objects)");
  gw_.SetRoutes({{.path = "/.well-known/jwks.json", .status = 401}});
  // Without a token a 401 is just another status.
  EXPECT_EQ(Keys(c_, client_, Gateway()).err.Text(), Gateway() + "/.well-known/jwks.json answered 401");
}

// Checksum sends one request per call and never fetches the key set, which is why five calls leave
// five requests.
TEST_F(PolicyGateway, Checksum) {
  Serve(R"({"checksum":"abc","require_token":"tok"})");
  EXPECT_EQ(Checksum(c_, client_, Gateway(), "tok", "").value, "abc");
  // A non-empty previous value is sent as a quoted If-None-Match; a 304 answer returns it
  // unchanged.
  EXPECT_EQ(Checksum(c_, client_, Gateway(), "tok", "abc").value, "abc");  // 304
  EXPECT_EQ(Checksum(c_, client_, Gateway(), "tok", "old").value, "abc");
  EXPECT_EQ(Checksum(c_, client_, Gateway(), "bad", "old").err, ErrGatewayRefused);
  // An empty token still sends a bare "Bearer" header, and the gateway refuses it.
  EXPECT_EQ(Checksum(c_, client_, Gateway(), "", "old").err, ErrGatewayRefused);
  auto seen = gw_.Requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_FALSE(seen[0].HasHeader("If-None-Match"));
  EXPECT_EQ(seen[1].Header("If-None-Match"), "\"abc\"");
  // Index 4 is the empty-token call.
  EXPECT_EQ(seen[4].Header("Authorization"), "Bearer");

  gw_.SetRoutes({{.path = "/quorlin/policy", .status = 304}});
  EXPECT_EQ(Checksum(c_, client_, Gateway(), "tok", "prev").value, "prev");
  // An empty checksum or an answer without one returns the previous value, just as a 304 does.
  gw_.SetRoutes({{.path = "/quorlin/policy", .json = R"({"checksum":""})"}});
  EXPECT_EQ(Checksum(c_, client_, Gateway(), "tok", "prev").value, "prev");
  gw_.SetRoutes({{.path = "/quorlin/policy", .json = R"({"signed":"x"})"}});
  EXPECT_EQ(Checksum(c_, client_, Gateway(), "tok", "prev").value, "prev");
  gw_.SetRoutes({{.path = "/quorlin/policy", .status = 503}});
  EXPECT_EQ(Checksum(c_, client_, Gateway(), "tok", "prev").err.Text(), Gateway() + "/quorlin/policy answered 503");
}

}  // namespace
}  // namespace policy
