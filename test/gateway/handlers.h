// Named answers a route can hand its request to ("handler": "NAME"), for
// endpoints that need more than a fixed answer. New endpoints (device
// sign-in, signed policy, reports, skills, cloud, MCP) register here.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace testgateway {

// Lives for the whole gateway run; handlers keep what they must remember
// between requests in `store` under their own key, holding `mu`.
struct State {
  std::string dir;  // the gateway's folder (certificates, routes, records)
  std::mutex mu;
  nlohmann::json store = nlohmann::json::object();
};

// `route` is the matching route object; handler-specific settings sit
// under its "params".
using Handler = std::function<void(const httplib::Request& req, httplib::Response& res,
                                   const nlohmann::json& route, State& state)>;

const std::map<std::string, Handler>& Handlers();

// Handlers that read a POST body as it arrives (at most 64 MiB).
using StreamingHandler = std::function<void(const httplib::Request& req, httplib::Response& res,
                                            const nlohmann::json& route, State& state,
                                            const httplib::ContentReader& reader)>;
const std::map<std::string, StreamingHandler>& StreamingHandlers();

// The OAuth endpoints (oauth.cpp).
void AddOAuthHandlers(std::map<std::string, Handler>& handlers);
// The cloud Claude Code endpoints (cloud_handlers.cpp).
void AddCloudHandlers(std::map<std::string, Handler>& handlers);

// Lower-case hex of bytes.
std::string Hex(const unsigned char* p, size_t n);
// The MCP gateway for the bridge's tests (mcp_handler.cpp).
void AddMCPHandler(std::map<std::string, Handler>& handlers);
// A model that calls one tool, for agents run against the gateway
// (model_handlers.cpp).
void AddModelHandlers(std::map<std::string, Handler>& handlers);

// The request as the JSON object the gateway records.
nlohmann::json RequestJSON(const httplib::Request& req);

}  // namespace testgateway
