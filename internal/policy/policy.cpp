/*
 * Fetches a signed policy from a gateway and checks it. Fetch reads the signed text from
 * /quorlin/policy and VerifyAt loads the gateway's JWKS key set. Verify splits the text into three
 * dot-separated parts and checks an ES256 signature over the first two, using the P-256 key that
 * matches the header's kid. It then decodes the claims and checks the issuer and the expiry.
 * DecodePolicy fills a Policy from a JSON reader that keeps its own errors, and Checksum queries
 * the same endpoint with If-None-Match for a change check.
 */
#include "internal/policy/policy.h"

#include "internal/cryptox/cryptox.h"
#include "internal/format/format.h"

namespace policy {
namespace {

// Each gateway answer may be at most 1048576 bytes (1 MiB).
constexpr size_t kAnswerLimit = 1048576;
// Each request's own time limit, on top of the caller's context.
constexpr auto kRequestTimeout = std::chrono::seconds(15);

std::string TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

void DecodeAgent(jsonx::ObjectReader& r, ACPAgent& a) {
  r.Str("id", a.ID);
  r.Str("name", a.Name);
  r.Str("command", a.Command);
  r.Strings("args", a.Args);
  r.StringMap("model_env", a.ModelEnv);
}

struct Header {
  std::string Alg, Typ, Kid;
};

struct Claims {
  std::string Iss, Aud, Sub;
  int64_t Exp = 0, Iat = 0;
  policy::Policy Policy;
};

}  // namespace

// Only the exact value "configure" counts; a tool missing from the map does not.
bool Policy::Configure(std::string_view tool) const {
  auto it = Clients.find(std::string(tool));
  return it != Clients.end() && it->second == "configure";
}

// With personal subscriptions off, no tool qualifies; with no plan_clients list, only claude_code
// does; with a list, even an empty one, only the tools named in it qualify.
bool Policy::PlanClient(std::string_view tool) const {
  if (!PersonalSubscriptions) return false;
  if (!PlanClients) return tool == "claude_code";
  for (const auto& name : *PlanClients) {
    if (name == tool) return true;
  }
  return false;
}

bool Policy::CloudOnly() const { return ClaudeCodeRuns == "cloud"; }

// An absent cloud_sessions means allowed; only an explicit false forbids.
bool Policy::CloudSessionsAllowed() const { return !CloudSessions || *CloudSessions; }

std::optional<policy::ACPAgent> Policy::ACPAgent(std::string_view id) const {
  if (!ACPAgents) return std::nullopt;
  for (const auto& a : ACPAgents->Allowed) {
    if (a.ID == id) return a;
  }
  return std::nullopt;
}

errs::Error DecodePolicy(jsonx::ObjectReader& r, Policy& p) {
  r.Str("gateway_url", p.GatewayURL);
  r.Int("revision", p.Revision);
  r.Str("enforce", p.Enforce);
  r.StringMap("clients", p.Clients);
  // Stored only when present, so an absent key leaves DefaultModel unset; a value that is not a
  // string is recorded as a type error by the reader.
  if (const auto* v = r.Get("default_model")) {
    if (v->is_string()) {
      p.DefaultModel = v->get<std::string>();
    } else {
      r.TypeError("default_model", *v, jsonx::kWantString);
    }
  }
  r.Strings("models", p.Models);
  r.Str("local_skills", p.LocalSkills);
  r.Str("mcp_servers", p.McpServers);
  r.Str("secrets_on_disk", p.SecretsOnDisk);
  // Left unset when absent, which CloudSessionsAllowed treats as allowed.
  if (const auto* v = r.Get("cloud_sessions")) {
    if (v->is_boolean()) {
      p.CloudSessions = v->get<bool>();
    } else {
      r.TypeError("cloud_sessions", *v, jsonx::kWantBool);
    }
  }
  r.Str("claude_code_runs", p.ClaudeCodeRuns);
  r.Bool("personal_subscriptions", p.PersonalSubscriptions);
  // Presence alone sets PlanClients, so an empty list in the JSON means no tool qualifies rather
  // than the claude_code default.
  if (r.Get("plan_clients") != nullptr) {
    std::vector<std::string> list;
    r.Strings("plan_clients", list);
    p.PlanClients = std::move(list);
  }
  r.Object("acp_agents", "policy.ACPAgents", [&](jsonx::ObjectReader& a) {
    policy::ACPAgents agents;
    a.Objects<policy::ACPAgent>("allowed", "policy.ACPAgent", agents.Allowed, DecodeAgent);
    a.Bool("allow_custom", agents.AllowCustom);
    p.ACPAgents = std::move(agents);
  });
  // Type errors do not stop the decoding; the reader keeps them and they are returned here.
  return r.Err();
}

errs::Result<cryptox::P256Key> JWK::Public() const {
  // Only EC keys on P-256 are usable; X and Y are base64url without padding.
  if (Kty != "EC" || Crv != "P-256") return errs::Error::New("not a P-256 key");
  auto [x, xerr] = cryptox::Base64RawURLDecode(X);
  if (xerr) return xerr;
  auto [y, yerr] = cryptox::Base64RawURLDecode(Y);
  if (yerr) return yerr;
  return cryptox::P256PublicKey(x, y);
}

// One token part: base64url without padding, then JSON decoded into the named record.
errs::Error decodeSegment(std::string_view segment, std::string_view record_name,
                          const std::function<void(jsonx::ObjectReader&)>& fill) {
  auto [bytes, err] = cryptox::Base64RawURLDecode(segment);
  if (err) return err;
  return jsonx::Unmarshal(bytes, record_name, fill);
}

errs::Result<Verified> Verify(std::string_view text, const KeySet& keys, std::string_view gateway,
                              const timeutil::Time& now) {
  std::vector<std::string> parts = format::Split(text, ".");
  // Any other count, two parts or four, is a bad signature.
  if (parts.size() != 3) return ErrBadSignature;

  Header h;
  errs::Error herr = decodeSegment(parts[0], "policy.header", [&](jsonx::ObjectReader& r) {
    r.Str("alg", h.Alg);
    r.Str("typ", h.Typ);
    r.Str("kid", h.Kid);
  });
  // The header must name ES256 and the expected token type before any key is tried.
  if (herr || h.Alg != "ES256" || h.Typ != kTokenType) return ErrBadSignature;

  // The last usable key of that id: a key set may list a rotated key again.
  cryptox::P256Key key;
  // A key with the matching kid that is not P-256, or whose coordinates fail to decode, is skipped
  // rather than failing the check.
  for (const auto& k : keys.Keys) {
    if (k.Kid != h.Kid) continue;
    auto [pub, perr] = k.Public();
    if (!perr) key = pub;
  }
  if (!key.ok()) return errs::Errorf("%w: unknown signing key", ErrBadSignature);

  auto [sig, serr] = cryptox::Base64RawURLDecode(parts[2]);
  // An ES256 signature is r and s, 32 bytes each, joined: 64 bytes.
  if (serr || sig.size() != 64) return ErrBadSignature;
  // The signed part is taken from the input, not rejoined: for "aa.bbb.cc" it is the first 2 + 1 +
  // 3 = 6 characters, "aa.bbb".
  std::string_view signed_part = text.substr(0, parts[0].size() + 1 + parts[1].size());
  if (!cryptox::VerifyES256(key, signed_part, sig)) return ErrBadSignature;

  // Claims are decoded only after the signature holds.
  Claims cl;
  errs::Error cerr = decodeSegment(parts[1], "policy.claims", [&](jsonx::ObjectReader& r) {
    r.Str("iss", cl.Iss);
    r.Str("aud", cl.Aud);
    r.Str("sub", cl.Sub);
    r.Int("exp", cl.Exp);
    r.Int("iat", cl.Iat);
    r.Object("policy", "policy.Policy", [&](jsonx::ObjectReader& p) {
      errs::Ignore(DecodePolicy(p, cl.Policy));  // the reader keeps its errors
    });
  });
  // The signature holds: a field of the wrong type is the policy's own
  // fault, named as such rather than blamed on the keys.
  if (cerr) return errs::Errorf("%w: %v", ErrUnreadable, cerr);

  // A validly signed policy whose issuer is another gateway is still refused as a bad signature,
  // with the issuer named.
  if (TrimTrailingSlashes(cl.Iss) != TrimTrailingSlashes(gateway)) {
    return errs::Errorf("%w: issued by %s", ErrBadSignature, cl.Iss);
  }
  timeutil::Time expires = timeutil::FromUnix(cl.Exp);
  // The expiry is exclusive: a now equal to exp already counts as expired.
  if (!now.Before(expires)) return errs::Error::New("the policy has expired; run setup again");

  Verified v;
  v.Policy = std::move(cl.Policy);
  v.Audience = std::move(cl.Aud);
  v.Subject = std::move(cl.Sub);
  v.ExpiresAt = expires;
  // A missing or zero iat falls back to the expiry time.
  v.IssuedAt = cl.Iat >= 1 ? timeutil::FromUnix(cl.Iat) : expires;
  v.Raw = std::string(text);
  return v;
}

errs::Error getJSON(const ctx::Context& parent, const httpc::Client& client, const std::string& url,
                    std::string_view token, std::string_view record_name,
                    const std::function<void(jsonx::ObjectReader&)>& fill) {
  // The timeout applies on top of the parent's deadline, and at_end cancels the derived context
  // when the function returns.
  auto [c, cancel] = parent.WithTimeout(kRequestTimeout);
  ctx::CancelAtEnd at_end{cancel};
  httpc::Request req;
  req.url = url;
  if (!token.empty()) req.headers.Add("Authorization", "Bearer " + std::string(token));
  req.max_body = kAnswerLimit;
  req.limit_mode = httpc::LimitMode::kCut;
  auto [resp, err] = client.Do(c, req);
  // The order matters: an error with no status is a transport failure, a 401 with a token is the
  // gateway refusing it, and any other non-200 is reported by its status; only after these is an
  // error that came with a 200 returned.
  if (err && resp.status == 0) return err;
  if (resp.status == 401 && !token.empty()) return ErrGatewayRefused;
  if (resp.status != 200) return httpc::CheckStatus(url, resp.status);
  if (err) return err;
  auto [v, perr] = jsonx::ParseFirst(resp.body);
  if (perr) return perr;
  jsonx::ObjectReader r(v, record_name);
  // fill runs only for a JSON object; for any other value the record is left as it was and the
  // reader's error state is returned.
  if (v.is_object()) fill(r);
  return r.Err();
}

errs::Result<KeySet> Keys(const ctx::Context& c, const httpc::Client& client, std::string_view gateway) {
  KeySet set;
  // No token is sent for the key set, so a 401 here is reported by its status rather than as
  // ErrGatewayRefused.
  errs::Error err = getJSON(c, client, std::string(gateway) + "/.well-known/jwks.json", "", "policy.KeySet",
                            [&](jsonx::ObjectReader& r) {
                              r.Objects<JWK>("keys", "policy.jwk", set.Keys, [](jsonx::ObjectReader& k, JWK& j) {
                                k.Str("kty", j.Kty);
                                k.Str("crv", j.Crv);
                                k.Str("kid", j.Kid);
                                k.Str("x", j.X);
                                k.Str("y", j.Y);
                              });
                            });
  if (err) return err;
  return set;
}

errs::Result<Verified> VerifyAt(const ctx::Context& c, const httpc::Client& client, std::string_view gateway,
                                std::string_view signed_text, const timeutil::Time& now) {
  auto [keys, err] = Keys(c, client, gateway);
  if (err) return err;
  return Verify(signed_text, keys, gateway, now);
}

errs::Result<Verified> Fetch(const ctx::Context& c, const httpc::Client& client, std::string_view gateway,
                             std::string_view token, const timeutil::Time& now) {
  std::string signed_text;
  errs::Error err = getJSON(c, client, std::string(gateway) + "/quorlin/policy", token, "policy.answer",
                            [&](jsonx::ObjectReader& r) { r.Str("signed", signed_text); });
  if (err) return err;
  // Each fetch loads the key set afresh before verifying.
  return VerifyAt(c, client, gateway, signed_text, now);
}

errs::Result<std::string> Checksum(const ctx::Context& parent, const httpc::Client& client,
                                   std::string_view gateway, std::string_view token, std::string_view previous) {
  auto [c, cancel] = parent.WithTimeout(kRequestTimeout);
  ctx::CancelAtEnd at_end{cancel};
  httpc::Request req;
  req.url = std::string(gateway) + "/quorlin/policy";
  req.headers.Add("Authorization", "Bearer " + std::string(token));
  // The previous checksum goes out as a quoted entity tag, so the gateway can answer 304 when
  // nothing changed.
  if (!previous.empty()) req.headers.Add("If-None-Match", "\"" + std::string(previous) + "\"");
  req.max_body = kAnswerLimit;
  req.limit_mode = httpc::LimitMode::kCut;
  auto [resp, err] = client.Do(c, req);
  if (err && resp.status == 0) return err;
  switch (resp.status) {
    case 200: {
      if (err) return err;
      std::string sum;
      auto [v, perr] = jsonx::ParseFirst(resp.body);
      if (perr) return perr;
      jsonx::ObjectReader r(v, "policy.answer");
      if (v.is_object()) r.Str("checksum", sum);
      if (r.Err()) return r.Err();
      // A 200 with no checksum keeps the previous value instead of returning an empty one.
      return sum.empty() ? std::string(previous) : sum;
    }
    // 304: unchanged, so the previous checksum stands.
    case 304: return std::string(previous);
    // Checksum always sends a token, so every 401 counts as the gateway refusing it.
    case 401: return ErrGatewayRefused;
    // Any other status becomes an error naming the endpoint and the status.
    default: return errs::Errorf("%s/quorlin/policy answered %d", gateway, resp.status);
  }
}

}  // namespace policy
