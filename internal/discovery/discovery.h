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
#include "internal/jsonx/record.h"

namespace discovery {

struct Desktop {
  static constexpr std::string_view kJSONName = "discovery.Desktop";
  std::string UpdateFeedURL;  // the desktop application's feed
};

template <class V>
void Fields(V& v, Desktop& d) {
  v("update_feed_url", d.UpdateFeedURL);
}

// The answer of "/desktop/client-config".
struct Install {
  static constexpr std::string_view kJSONName = "discovery.Install";
  std::string Environment;
  std::string AppURL;
  std::string LLMGatewayURL;  // https, no trailing "/"
  std::string MCPGatewayURL;  // https or emptied
  std::string QuorlinUpdateURL;
  discovery::Desktop Desktop;

  // This program's feed for the flavor, ending in "/", or "" when the
  // record names no usable feed.
  std::string QuorlinFeed(std::string_view flavor) const;
};

template <class V>
void Fields(V& v, Install& r) {
  v("environment", r.Environment);
  v("app_url", r.AppURL);
  v("llm_gateway_url", r.LLMGatewayURL);
  v("mcp_gateway_url", r.MCPGatewayURL);
  v("quorlin_update_url", r.QuorlinUpdateURL);
  v("desktop", r.Desktop);
}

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
