// The gateway's OAuth endpoints: device sign-in, the token endpoint (device
// code, refresh and token-exchange grants), revocation, the two metadata
// documents of an MCP gateway and its sign-in server, and a bearer check.
// Every code and token is random per run.
//
// Route "params" (all optional):
//   device_authorization:
//     "interval" (1), "expires_in" (600), "verification_uri" ("{{origin}}/device"),
//     "complete" (true: also verification_uri_complete), "email"
//     ("person@example.com"; null: none), "omit": [answer keys to leave out],
//     "script": [answers to the first polls before approval: a text is an
//       OAuth error code with status 400; {"status": N, "error": TEXT} gives
//       that status with or without a code],
//     "tokens": {"expires_in": N (28800), "omit": [keys]} for the approval
//   token (the device code grant reads what its sign-in started with):
//     "refresh": {"error": CODE, "status": N (400), "omit": [keys],
//                 "expires_in": N (28800), "rotate": true}
//     "exchange": {"error": CODE, "status": N (400), "description": TEXT,
//                  "omit": [keys], "expires_in": N (300)}
//   protected_resource: "authorization_servers" (["{{origin}}"])
//   authorization_server: "token_endpoint" ("{{origin}}/oauth/token"),
//     "grant_types_supported" (device code, refresh, token exchange)
//   revoke: forgets the refresh token; bearer: 200 with the e-mail for an
//   access token this gateway issued, else 401; live_refresh: the refresh
//   tokens it still accepts, {"refresh": {TOKEN: {"device_key", ...}}}.
#include <openssl/rand.h>

#include "test/gateway/handlers.h"

namespace testgateway {
namespace {

using nlohmann::json;

// Fills `bytes` random bytes into a 64-byte buffer, so callers pass at most 64, and writes each
// byte as two lowercase hex digits, high nibble first. Random(24) gives 48 characters, so "gat_" +
// Random(24) is 52 long.
std::string Random(size_t bytes) {
  unsigned char buf[64];
  RAND_bytes(buf, static_cast<int>(bytes));
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    out += hex[buf[i] >> 4];
    out += hex[buf[i] & 15];
  }
  return out;
}

// Builds an eight-letter code with a dash after the fourth letter, in the form "ABCD-EFGH". Each
// random byte picks a letter by its value mod 20, the length of `letters`.
std::string UserCode() {
  unsigned char buf[8];
  RAND_bytes(buf, sizeof buf);
  static const char* letters = "BCDFGHJKLMNPQRSTVWXZ";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == 4) out += '-';
    out += letters[buf[i] % 20];
  }
  return out;
}

// Returns -1 for any character that is not a hex digit, which Unescape treats as "not an escape".
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form encoding: '+' becomes a space and '%' followed by two hex digits becomes that byte.
// A '%' that does not meet the condition below is copied through as it is, so "a%zz" stays "a%zz".
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && Unhex(s[i + 1]) >= 0 && Unhex(s[i + 2]) >= 0) {
      out += static_cast<char>(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits the body on '&' and each pair on its first '='. A pair with no '=' maps to "", empty
// pairs such as in "a=1&&b=2" are skipped, and a repeated key keeps its last value. The `<=` lets
// the final pair after the last '&' be read; an empty body gives an empty map.
std::map<std::string, std::string> Form(const std::string& body) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    std::string pair = body.substr(start, end - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      out[Unescape(pair.substr(0, eq))] = eq == std::string::npos ? "" : Unescape(pair.substr(eq + 1));
    }
    start = end + 1;
  }
  return out;
}

std::string Origin(const httplib::Request& req) { return "https://" + req.get_header_value("Host"); }

std::string Subst(std::string s, const httplib::Request& req) {
  const std::string key = "{{origin}}";
  // Replaces every "{{origin}}", not only the first.
  for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), Origin(req));
  return s;
}

// Params that are missing or not an object are treated as {}, so the `.value()` defaults below
// always apply.
json Params(const json& route) {
  return route.contains("params") && route["params"].is_object() ? route["params"] : json::object();
}

void Reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void Omit(json& body, const json& settings) {
  if (!settings.is_object() || !settings.contains("omit")) return;
  // Each "omit" entry is read as a string key. Erasing a key the body lacks does nothing.
  for (const auto& key : settings["omit"]) body.erase(key.get<std::string>());
}

// Creates the token store on first use. Every caller in this file already holds state.mu. The
// "mcp" map is not made here; ExchangeGrant creates it on demand.
json& OAuth(State& state) {
  json& o = state.store["oauth"];
  if (o.is_null()) o = {{"devices", json::object()}, {"refresh", json::object()}, {"access", json::object()}};
  return o;
}

// New access and refresh tokens for a person; `settings` may drop keys.
json Issue(State& state, const json& who, const json& settings) {
  json& o = OAuth(state);
  std::string access = "gat_" + Random(24), refresh = "grt_" + Random(24);
  // Both tokens are recorded before Omit runs, so an omitted access_token is still accepted by
  // Bearer and ExchangeGrant.
  o["access"][access] = who;
  o["refresh"][refresh] = who;
  json body = {{"access_token", access},
               {"refresh_token", refresh},
               {"token_type", "Bearer"},
               {"expires_in", settings.is_object() ? settings.value("expires_in", 28800) : 28800}};
  if (who.contains("email") && who["email"].is_string()) body["email"] = who["email"];
  Omit(body, settings);
  // A refresh token the client never receives is forgotten, so it cannot be used or listed by
  // LiveRefresh.
  if (!body.contains("refresh_token")) o["refresh"].erase(refresh);
  return body;
}

// An error answer from a script entry or an error setting.
void ScriptedError(httplib::Response& res, const json& entry) {
  // A bare string is an error code sent with status 400. An object may give any status; for
  // example {"status":503} answers 503 with {}.
  if (entry.is_string()) {
    Reply(res, 400, {{"error", entry}});
    return;
  }
  json body = json::object();
  if (entry.contains("error")) body["error"] = entry["error"];
  if (entry.contains("description")) body["error_description"] = entry["description"];
  Reply(res, entry.value("status", 400), body);
}

void DeviceAuthorization(const httplib::Request& req, httplib::Response& res, const json& route, State& state) {
  auto form = Form(req.body);
  // Only this exact surface value and a non-empty device_key start a sign-in.
  if (form["surface"] != "tolvane_quorlin" || form["device_key"].empty()) {
    Reply(res, 400, {{"error", "invalid_request"}, {"error_description", "surface and device_key are required"}});
    return;
  }
  json p = Params(route);
  std::string code = "gdc_" + Random(16), user = UserCode();
  std::string uri = Subst(p.value("verification_uri", "{{origin}}/device"), req);
  json who = {{"device_key", form["device_key"]}};
  // No "email" param means the default address, a string means that address, and any other value
  // (such as null) leaves the person without an e-mail.
  if (!p.contains("email")) {
    who["email"] = "person@example.com";
  } else if (p["email"].is_string()) {
    who["email"] = p["email"];
  }
  std::lock_guard<std::mutex> lock(state.mu);
  // The device record keeps the script and token settings of this route, so a later token request
  // uses them whatever its own params say.
  OAuth(state)["devices"][code] = {{"polls", 0},
                                   {"script", p.value("script", json::array())},
                                   {"who", who},
                                   {"tokens", p.value("tokens", json::object())}};
  json body = {{"device_code", code},
               {"user_code", user},
               {"verification_uri", uri},
               {"expires_in", p.value("expires_in", 600)},
               {"interval", p.value("interval", 1)}};
  if (p.value("complete", true)) body["verification_uri_complete"] = uri + "?user_code=" + user;
  Omit(body, p);
  Reply(res, 200, body);
}

void DeviceGrant(httplib::Response& res, const std::string& code, State& state) {
  json& devices = OAuth(state)["devices"];
  if (!devices.contains(code)) {
    Reply(res, 400, {{"error", "invalid_grant"}});
    return;
  }
  json& d = devices[code];
  // Each poll is counted before it is answered. With a two-entry script, polls 1 and 2 get the
  // scripted errors and poll 3 gets tokens. The code is then erased, so a 4th poll gets
  // invalid_grant. With an empty script the first poll succeeds.
  int polls = d["polls"].get<int>() + 1;
  d["polls"] = polls;
  if (static_cast<size_t>(polls) <= d["script"].size()) {
    ScriptedError(res, d["script"][polls - 1]);
    return;
  }
  json body = Issue(state, d["who"], d["tokens"]);
  devices.erase(code);
  Reply(res, 200, body);
}

void RefreshGrant(httplib::Response& res, const std::string& refresh, const json& p, State& state) {
  json settings = p.value("refresh", json::object());
  json& o = OAuth(state);
  // A scripted failure comes before the token lookup, so even a valid refresh token is refused and
  // stays live.
  if (settings.contains("error") || settings.contains("status")) {
    ScriptedError(res, settings);
    return;
  }
  if (!o["refresh"].contains(refresh)) {
    Reply(res, 400, {{"error", "invalid_grant"}, {"error_description", "unknown refresh token"}});
    return;
  }
  json who = o["refresh"][refresh];
  json body = Issue(state, who, settings);
  // Rotation (the default) retires the presented token in favour of the new one. Without rotation
  // the newly minted refresh token is discarded and the presented one is returned again.
  if (settings.value("rotate", true)) {
    o["refresh"].erase(refresh);
  } else {
    if (body.contains("refresh_token")) o["refresh"].erase(body["refresh_token"].get<std::string>());
    body["refresh_token"] = refresh;
  }
  // Omit runs again here because the no-rotate branch may have put refresh_token back into the
  // body.
  Omit(body, settings);
  Reply(res, 200, body);
}

void ExchangeGrant(httplib::Response& res, std::map<std::string, std::string>& form, const json& p, State& state) {
  json settings = p.value("exchange", json::object());
  // Scripted failures come before any check of the request.
  if (settings.contains("error") || settings.contains("status")) {
    ScriptedError(res, settings);
    return;
  }
  const std::string type = "urn:ietf:params:oauth:token-type:access_token";
  // Both token types must be the access-token URN and a resource must be named. Missing form
  // fields read as "" and fail here.
  if (form["subject_token_type"] != type || form["requested_token_type"] != type || form["resource"].empty()) {
    Reply(res, 400, {{"error", "invalid_request"}});
    return;
  }
  // The subject must be an access token this store issued. Refresh or MCP tokens are not accepted.
  if (!OAuth(state)["access"].contains(form["subject_token"])) {
    Reply(res, 400, {{"error", "invalid_grant"}, {"error_description", "unknown subject token"}});
    return;
  }
  json body = {{"access_token", "mcp_" + Random(24)},
               {"issued_token_type", type},
               {"token_type", "Bearer"},
               {"expires_in", settings.value("expires_in", 300)}};
  Omit(body, settings);
  OAuth(state)["mcp"][body.value("access_token", "")] = true;  // the MCP handler checks it
  Reply(res, 200, body);
}

void Token(const httplib::Request& req, httplib::Response& res, const json& route, State& state) {
  auto form = Form(req.body);
  json p = Params(route);
  // The lock is held across the whole grant, so concurrent polls of one device code are counted
  // one at a time.
  std::lock_guard<std::mutex> lock(state.mu);
  const std::string& grant = form["grant_type"];
  if (grant == "urn:ietf:params:oauth:grant-type:device_code") {
    DeviceGrant(res, form["device_code"], state);
  } else if (grant == "refresh_token") {
    RefreshGrant(res, form["refresh_token"], p, state);
  } else if (grant == "urn:ietf:params:oauth:grant-type:token-exchange") {
    ExchangeGrant(res, form, p, state);
  } else {
    // A missing grant_type reads as "" and lands here.
    Reply(res, 400, {{"error", "unsupported_grant_type"}});
  }
}

void Revoke(const httplib::Request& req, httplib::Response& res, const json&, State& state) {
  auto form = Form(req.body);
  std::lock_guard<std::mutex> lock(state.mu);
  // Answers 200 whether or not the token was known. Access tokens issued with it stay valid for
  // Bearer.
  OAuth(state)["refresh"].erase(form["token"]);
  Reply(res, 200, json::object());
}

void ProtectedResource(const httplib::Request& req, httplib::Response& res, const json& route, State&) {
  json p = Params(route);
  json servers = json::array();
  // Each server entry must be a string. By default the list names this host itself as its sign-in
  // server.
  for (const auto& s : p.value("authorization_servers", json::array({"{{origin}}"}))) {
    servers.push_back(Subst(s.get<std::string>(), req));
  }
  // The resource is the bare origin, without the request path.
  Reply(res, 200, {{"resource", Origin(req)}, {"authorization_servers", servers}});
}

void AuthorizationServer(const httplib::Request& req, httplib::Response& res, const json& route, State&) {
  json p = Params(route);
  json body = {{"issuer", Origin(req)},
               {"token_endpoint", Subst(p.value("token_endpoint", "{{origin}}/oauth/token"), req)},
               {"grant_types_supported",
                p.value("grant_types_supported", json::array({"urn:ietf:params:oauth:grant-type:device_code",
                                                              "refresh_token",
                                                              "urn:ietf:params:oauth:grant-type:token-exchange"}))}};
  Reply(res, 200, body);
}

void Bearer(const httplib::Request& req, httplib::Response& res, const json&, State& state) {
  std::string auth = req.get_header_value("Authorization");
  // Needs the exact prefix "Bearer ". The 7 skips that prefix, so "Bearer" alone or "bearer x"
  // gives an empty token and a 401.
  std::string token = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : "";
  std::lock_guard<std::mutex> lock(state.mu);
  json& access = OAuth(state)["access"];
  if (token.empty() || !access.contains(token)) {
    Reply(res, 401, {{"error", "invalid_token"}});
    return;
  }
  // A person recorded without an e-mail is reported as "".
  Reply(res, 200, {{"email", access[token].value("email", "")}});
}

void LiveRefresh(const httplib::Request&, httplib::Response& res, const json&, State& state) {
  std::lock_guard<std::mutex> lock(state.mu);
  // Dumps the whole refresh map, token to person record, as it stands under the lock.
  Reply(res, 200, {{"refresh", OAuth(state)["refresh"]}});
}

}  // namespace

void AddOAuthHandlers(std::map<std::string, Handler>& handlers) {
  handlers["device_authorization"] = DeviceAuthorization;
  handlers["token"] = Token;
  handlers["revoke"] = Revoke;
  handlers["protected_resource"] = ProtectedResource;
  handlers["authorization_server"] = AuthorizationServer;
  handlers["bearer"] = Bearer;
  handlers["live_refresh"] = LiveRefresh;
}

}  // namespace testgateway
