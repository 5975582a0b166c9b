// "policy" answers GET /quorlin/policy with {"signed": JWS, "checksum": C}.
// Params (all optional):
//   "policy": the policy claim (default {}),
//   "iss" (default the request's origin), "aud", "sub",
//   "exp_in": seconds from now until expiry (default 3600), or "exp": exact,
//   "iat": exact issue time (default now; 0 leaves it out),
//   "typ" (default "tolvane-quorlin-policy+jwt"), "alg" (default "ES256"),
//   "kid" (default "test-1"),
//   "checksum" (default "c1"): an If-None-Match of it in quotes gets 304,
//   "require_token": a bearer token; any other gets 401.
// "jwks" answers with the key set: {"keys": [the gateway's key as "test-1"]},
// plus params "extra": [JWK objects] placed before it.
#include <chrono>

#include "test/gateway/signed_handlers.h"
#include "test/gateway/testkit.h"

namespace testgateway {
namespace {

const testkit::ES256Key& PolicyKey() {
  static const testkit::ES256Key key = testkit::ES256Key::Generate();
  return key;
}

// Made when the gateway starts, not at the first request.
[[maybe_unused]] const testkit::ES256Key& g_made_at_start = PolicyKey();

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void PolicyHandler(const httplib::Request& req, httplib::Response& res, const nlohmann::json& route, State&) {
  nlohmann::json p = route.value("params", nlohmann::json::object());
  if (p.contains("require_token") &&
      req.get_header_value("Authorization") != "Bearer " + p["require_token"].get<std::string>()) {
    res.status = 401;
    res.set_content(R"({"error":"invalid_token"})", "application/json");
    return;
  }
  std::string checksum = p.value("checksum", "c1");
  if (!checksum.empty() && req.get_header_value("If-None-Match") == "\"" + checksum + "\"") {
    res.status = 304;
    return;
  }
  int64_t now = NowSeconds();
  nlohmann::json header = {{"alg", p.value("alg", "ES256")},
                           {"typ", p.value("typ", "tolvane-quorlin-policy+jwt")},
                           {"kid", p.value("kid", "test-1")}};
  nlohmann::json claims = {{"iss", p.value("iss", "https://" + req.get_header_value("Host"))},
                           {"aud", p.value("aud", "org-1")},
                           {"sub", p.value("sub", "person@example.com")},
                           {"exp", p.contains("exp") ? p["exp"].get<int64_t>() : now + p.value("exp_in", 3600)},
                           {"policy", p.value("policy", nlohmann::json::object())}};
  int64_t iat = p.value("iat", now);
  if (iat != 0) claims["iat"] = iat;
  nlohmann::json answer = {{"signed", testkit::MakeJWS(PolicyKey(), header.dump(), claims.dump())},
                           {"checksum", checksum}};
  res.status = 200;
  res.set_content(answer.dump(), "application/json");
}

void KeySetHandler(const httplib::Request&, httplib::Response& res, const nlohmann::json& route, State&) {
  nlohmann::json p = route.value("params", nlohmann::json::object());
  nlohmann::json keys = p.value("extra", nlohmann::json::array());
  keys.push_back(nlohmann::json::parse(PolicyKey().JWK("test-1")));
  res.status = 200;
  res.set_content(nlohmann::json{{"keys", keys}}.dump(), "application/json");
}

}  // namespace testgateway
