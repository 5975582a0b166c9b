// The organization's signed policy: the record every applied setting comes
// from, fetched from the model gateway as a compact JWS (ES256) and checked
// against the gateway's published key set before any field is trusted.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cryptox/sign.h"
#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/httpc/httpc.h"
#include "internal/jsonx/jsonx.h"
#include "internal/timeutil/timeutil.h"

namespace policy {

// An editor agent people may start.
struct ACPAgent {
  std::string ID;                               // "id": matched exactly
  std::string Name;                             // "name": shown; the id when empty
  std::string Command;                          // "command": looked up on the search path
  std::vector<std::string> Args;                // "args": before the person's own
  std::map<std::string, std::string> ModelEnv;  // "model_env": "{gateway}" and "{token}" expand
};

struct ACPAgents {
  std::vector<policy::ACPAgent> Allowed;  // "allowed", in the organization's order
  bool AllowCustom = false;               // "allow_custom"
};

// The "policy" claim. Every key is optional; a missing one leaves the zero
// value. Fields whose null means something are optional here.
struct Policy {
  std::string GatewayURL;                  // "gateway_url": empty means the signed-in gateway
  int64_t Revision = 0;                    // "revision"
  std::string Enforce;                     // "enforce": carried, not acted on
  std::map<std::string, std::string> Clients;  // "clients": tool name -> "configure" or other
  std::optional<std::string> DefaultModel;     // "default_model": null or missing means none
  std::vector<std::string> Models;             // "models"
  std::string LocalSkills;                     // "local_skills"
  std::string McpServers;                      // "mcp_servers"
  std::string SecretsOnDisk;                   // "secrets_on_disk"
  std::optional<bool> CloudSessions;           // "cloud_sessions": null or missing means allowed
  std::string ClaudeCodeRuns;                  // "claude_code_runs": "cloud" or anything else
  bool PersonalSubscriptions = false;          // "personal_subscriptions"
  // "plan_clients": null or missing means Claude Code alone, empty means none.
  std::optional<std::vector<std::string>> PlanClients;
  std::optional<policy::ACPAgents> ACPAgents;  // "acp_agents": null or missing means none

  // The tool is mapped to exactly "configure".
  bool Configure(std::string_view tool) const;
  // The tool may use a personal plan through the gateway.
  bool PlanClient(std::string_view tool) const;
  // Claude Code runs on the organization's cloud agent.
  bool CloudOnly() const;
  bool CloudSessionsAllowed() const;
  // The first allowed agent with exactly this id.
  std::optional<policy::ACPAgent> ACPAgent(std::string_view id) const;
};

// Fills a Policy from the JSON of the "policy" claim (Go's decoding rules).
errs::Error DecodePolicy(jsonx::ObjectReader& r, Policy& p);

// A verified policy.
struct Verified {
  policy::Policy Policy;
  std::string Audience;  // "aud", unchecked
  std::string Subject;   // "sub", unchecked
  timeutil::Time ExpiresAt;
  timeutil::Time IssuedAt;  // the expiry when "iat" is missing or below 1
  std::string Raw;          // the signed text as received
};

// One entry of the gateway's key set; other members are ignored.
struct JWK {
  std::string Kty, Crv, Kid, X, Y;
  // The key as a P-256 public key: "not a P-256 key", a base64 error, or
  // "key not on curve".
  errs::Result<cryptox::P256Key> Public() const;
};

class KeySet;

// The signed text against `keys`, as issued by `gateway` and unexpired at
// `now`. Makes no request.
errs::Result<Verified> Verify(std::string_view signed_text, const KeySet& keys, std::string_view gateway,
                              const timeutil::Time& now);

// The gateway's keys as fetched.
class KeySet {
 public:
  std::vector<JWK> Keys;
  errs::Result<Verified> Verify(std::string_view signed_text, std::string_view gateway,
                                const timeutil::Time& now) const {
    return policy::Verify(signed_text, *this, gateway, now);
  }
};

inline const errs::Error ErrBadSignature{errs::kSentinel, "the policy signature does not verify"};
// A signed policy whose claims do not decode (a field of the wrong type);
// the error names the field and the type.
inline const errs::Error ErrUnreadable{errs::kSentinel, "the signed policy cannot be read"};
inline const errs::Error ErrGatewayRefused{errs::kSentinel, "the gateway did not accept this computer's sign-in"};

// The type every signed policy's header carries.
inline constexpr std::string_view kTokenType = "tolvane-quorlin-policy+jwt";

// GET gateway + "/quorlin/policy" with the bearer token, then VerifyAt.
errs::Result<Verified> Fetch(const ctx::Context& c, const httpc::Client& client, std::string_view gateway,
                             std::string_view token, const timeutil::Time& now);
// Fetches the key set (never cached) and verifies.
errs::Result<Verified> VerifyAt(const ctx::Context& c, const httpc::Client& client, std::string_view gateway,
                                std::string_view signed_text, const timeutil::Time& now);
// The key set at gateway + "/.well-known/jwks.json", fetched without a token.
errs::Result<KeySet> Keys(const ctx::Context& c, const httpc::Client& client, std::string_view gateway);
// The policy's current checksum; `previous` when the gateway says nothing
// changed (304) or names none.
errs::Result<std::string> Checksum(const ctx::Context& c, const httpc::Client& client, std::string_view gateway,
                                   std::string_view token, std::string_view previous);

// Internal steps, exposed for tests.

// GET with a 15-second deadline and a 1 MiB read limit, decoding the answer
// into a record. An empty token sends no Authorization header.
errs::Error getJSON(const ctx::Context& c, const httpc::Client& client, const std::string& url,
                    std::string_view token, std::string_view record_name,
                    const std::function<void(jsonx::ObjectReader&)>& fill);
// Unpadded base64url, then JSON into the record.
errs::Error decodeSegment(std::string_view segment, std::string_view record_name,
                          const std::function<void(jsonx::ObjectReader&)>& fill);

}  // namespace policy
