// OAuth 2.0 with the organization's model gateway: the device sign-in
// (RFC 8628), the refresh of the short-lived access token, revocation at
// sign-out, and the exchange of a gateway token for an MCP gateway token
// (RFC 8693, its endpoint found through RFC 9728 and RFC 8414 metadata).
//
// Fresh is the one way the program obtains a gateway access token: it hands
// out the saved one while more than an hour is left and otherwise refreshes
// it under session.lock, so that many processes needing a token at once
// cause one refresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/httpc/httpc.h"
#include "internal/platform/seam.h"
#include "internal/store/store.h"
#include "internal/timeutil/timeutil.h"

namespace auth {

inline const errs::Error ErrDenied{errs::kSentinel, "sign-in was denied"};
inline const errs::Error ErrCodeExpired{errs::kSentinel, "sign-in code expired; run login again"};
// After this the saved session and its keychain item are already gone.
inline const errs::Error ErrSignedOut{
    errs::kSentinel,
    "this computer is no longer signed in to tolvane (signed out, or removed by an admin); run login again"};
inline const errs::Error ErrCouldNotConfirm{errs::kSentinel,
                                            "tolvane could not confirm the sign-in right now; try again shortly"};
// The MCP gateway's sign-in server does not offer, or refuses, the exchange.
inline const errs::Error ErrOneSignInRefused{errs::kSentinel, "one sign-in was refused"};

// Answers are read up to this size; longer ones are cut.
inline constexpr size_t kAnswerLimit = 1 << 20;
inline constexpr std::chrono::seconds kDefaultInterval{5};
inline constexpr std::chrono::seconds kSlowDownStep{5};
// An access token is handed out again while more than this is left.
inline constexpr std::chrono::hours kReuseMargin{1};

inline constexpr std::string_view kDeviceCodeGrant = "urn:ietf:params:oauth:grant-type:device_code";
inline constexpr std::string_view kTokenExchangeGrant = "urn:ietf:params:oauth:grant-type:token-exchange";
inline constexpr std::string_view kAccessTokenType = "urn:ietf:params:oauth:token-type:access_token";

// What the computer tells the gateway when a sign-in starts.
struct Device {
  std::string DeviceKey;
  std::string DeviceName;
  std::string Platform;
  std::string OSVersion;
  std::string AppVersion;
};

// A started device sign-in.
struct Pending {
  std::string DeviceCode;               // "device_code"
  std::string UserCode;                 // "user_code"
  std::string VerificationURI;          // "verification_uri"
  std::string VerificationURIComplete;  // "verification_uri_complete"
  int64_t ExpiresIn = 0;                // "expires_in", seconds
  int64_t Interval = 0;                 // "interval", seconds
};

struct Tokens {
  std::string AccessToken;   // "access_token"
  std::string RefreshToken;  // "refresh_token"
  std::string Email;         // "email"
  int64_t ExpiresIn = 0;     // "expires_in", seconds
};

struct MCPToken {
  std::string AccessToken;  // "access_token"
  int64_t ExpiresIn = 0;    // "expires_in", seconds
};

// The outcome of one form request that reached the gateway.
struct Answer {
  int status = 0;
  std::string code;         // "error" of an answer other than 200
  std::string description;  // "error_description"
};

// Decodes a 200 answer's body into a record.
using Decoder = std::function<errs::Error(std::string_view body)>;

// The waiting of Wait, replaceable in tests: `sleep` waits or returns false
// when the context ended first; `now` is a monotonic clock.
struct PollClock {
  platform::Seam<std::chrono::steady_clock::time_point()> now;
  platform::Seam<bool(const ctx::Context&, std::chrono::steady_clock::duration)> sleep;
};
extern PollClock pollClock;

// The sign-in client for one gateway.
struct Client {
  std::string BaseURL;  // the gateway address; paths are appended as they are
  httpc::Client HTTP;
  std::string UserAgent;  // sent when not empty

  // The package's one form request: POST BaseURL + path.
  errs::Result<Answer> post(const ctx::Context& c, std::string_view path,
                            const std::vector<std::pair<std::string, std::string>>& form,
                            const Decoder& decode) const;

  errs::Result<Pending> Start(const ctx::Context& c, const Device& d) const;
  // Polls until the person approves, refuses, or the code expires.
  errs::Result<Tokens> Wait(const ctx::Context& c, const Pending& p) const;
  errs::Result<Tokens> Refresh(const ctx::Context& c, const std::string& refresh_token) const;
  // The outcome is not looked at.
  void Revoke(const ctx::Context& c, const std::string& refresh_token) const;

  // The token endpoint of the MCP gateway's sign-in server, found through
  // its metadata; redirects are not followed.
  errs::Result<std::string> TokenEndpoint(const ctx::Context& c, std::string_view mcp_gateway) const;
  // Trades a gateway access token for an MCP gateway token at `endpoint`.
  errs::Result<MCPToken> ExchangeForMCP(const ctx::Context& c, std::string_view endpoint,
                                        std::string_view mcp_gateway,
                                        const std::string& gateway_token) const;
};

// "<program>/<version> (darwin)".
std::string UserAgent();

// A usable access token for the saved session, refreshed under session.lock
// when less than an hour is left.
errs::Result<std::string> Fresh(const ctx::Context& c, const Client& client, store::Keychain* keychain,
                                const store::Session& session, timeutil::Time now);
// Whether the saved access token is handed out as it is: more than
// kReuseMargin of it left.
bool Reusable(const store::Session& s, timeutil::Time now);
// Fresh for a caller that already holds session.lock (`held`): locks are
// not re-entrant, so it refreshes without taking the lock again.
errs::Result<std::string> FreshHeld(const ctx::Context& c, const Client& client, store::Keychain* keychain,
                                    const store::Session& session, timeutil::Time now, const store::LockGuard& held);
// FreshHeld's whole session: the access token it hands out and the refresh
// token the gateway now knows (after a rotation the new one, which comes
// back with the save's error when it could not be saved).
errs::Result<store::Session> FreshSessionHeld(const ctx::Context& c, const Client& client,
                                              store::Keychain* keychain, const store::Session& session,
                                              timeutil::Time now, const store::LockGuard& held);
// The same after the gateway refused `refused`: forces one refresh, and
// never hands `refused` out again.
errs::Result<std::string> Rejected(const ctx::Context& c, const Client& client,
                                   store::Keychain* keychain, const store::Session& session,
                                   timeutil::Time now, const std::string& refused);
errs::Result<std::string> fresh(const ctx::Context& c, const Client& client, store::Keychain* keychain,
                                const store::Session& session, timeutil::Time now,
                                const std::string& refused);

// "qv_" and 18 random bytes in URL-safe base64 without padding.
std::string NewDeviceKey();

// Whether `other` may serve sign-in for `gateway` (host names without
// ports): the same host, or a sibling under a parent domain of at least two
// labels. IP literals have no siblings.
bool beside(std::string_view gateway, std::string_view other);

// Whether a link from the gateway may be shown and opened: https, or http
// on localhost or 127.0.0.1, with a host and no control characters.
bool OpenableLink(std::string_view link);

}  // namespace auth
