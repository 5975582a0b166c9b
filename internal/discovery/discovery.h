// Finding an organization's install record: the small JSON document on the
// install's chat backend that names its model gateway, MCP gateway and
// update feeds.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/httpc/httpc.h"

namespace discovery {

struct Desktop {
  std::string UpdateFeedURL;  // "update_feed_url": the desktop application's feed
};

// The answer of "/desktop/client-config".
struct Install {
  std::string Environment;       // "environment"
  std::string AppURL;            // "app_url"
  std::string LLMGatewayURL;     // "llm_gateway_url": https, no trailing "/"
  std::string MCPGatewayURL;     // "mcp_gateway_url": https or emptied
  std::string QuorlinUpdateURL;  // "quorlin_update_url"
  discovery::Desktop Desktop;    // "desktop"

  // This program's feed for the flavor, ending in "/", or "" when the
  // record names no usable feed.
  std::string QuorlinFeed(std::string_view flavor) const;
};

// Comes with an otherwise complete record whose model gateway is missing or
// unusable.
inline const errs::Error ErrNoGateway{errs::kSentinel, "this tolvane install has no AI Gateway"};

// The install record of `server` (a normalized server address). One 10-second
// deadline covers all its requests.
errs::Result<Install> Lookup(const ctx::Context& c, const httpc::Client& client, std::string_view server);

// The first guess of the chat backend: "chat." hosts have theirs at
// "chat-backend.", others under "/chat-backend".
errs::Result<std::string> ChatBackend(std::string_view server);

// Internal steps, exposed for tests.

// Lower-cased scheme, "://" and host with port; "" when unparsable or hostless.
std::string origin(std::string_view address);
// The record at backend + "/desktop/client-config".
errs::Result<Install> fetchConfig(const ctx::Context& c, const httpc::Client& client,
                                  std::string_view backend);
// The backend that the web application's "/tolvane-config.js" names.
errs::Result<std::string> runtimeChatBackend(const ctx::Context& c, const httpc::Client& client,
                                             std::string_view server);
// The shared deadline of Lookup (tests shorten it, also while other threads
// look up).
extern std::atomic<std::chrono::milliseconds> lookupTimeout;

}  // namespace discovery
